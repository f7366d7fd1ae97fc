#!/usr/bin/env python3
"""Holds COUNT connections to 127.0.0.1:PORT until stdin closes.

  idle_clients.py PORT COUNT                idle kept-alive clients: each sends one request
                                            and reads its answer, then sends nothing more
  idle_clients.py PORT COUNT --unfinished   slow clients: each sends the start of a request
                                            head and never finishes it

Prints "ready COUNT" once every connection is open (and, when idle, answered), then waits.
When stdin closes it prints "ended N": how many of them the server ended (closed, or answered
an unfinished head) while they were held, then closes the rest.
"""
import selectors
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
UNFINISHED = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
DEADLINE_S = 120  # for opening them all; holding lasts as long as stdin stays open


def read_answer(sock):
    data = b""
    while b"Success!" not in data:
        part = sock.recv(4096)
        if not part:
            raise ConnectionError("closed before the answer")
        data += part


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    unfinished = "--unfinished" in sys.argv[3:]
    deadline = time.monotonic() + DEADLINE_S
    socks = []
    for _ in range(count):
        if time.monotonic() > deadline:
            sys.exit("idle_clients: deadline passed after %d connections" % len(socks))
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        if unfinished:
            s.sendall(UNFINISHED)
        else:
            s.sendall(REQUEST)
            read_answer(s)
        socks.append(s)
    print("ready", len(socks), flush=True)

    # Anything readable on a held connection is the server ending it: its close, or an answer
    # (a 408, 503) to a head that never finished.
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ)
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    ended = 0
    held = True
    while held:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                if not sys.stdin.buffer.raw.read(4096):
                    held = False
                continue
            sel.unregister(key.fileobj)
            ended += 1
    print("ended", ended, flush=True)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
