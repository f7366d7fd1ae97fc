#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one request on each and reads
its answer, prints "ready COUNT" and then holds every connection idle until stdin closes."""
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
DEADLINE_S = 120


def read_answer(sock):
    data = b""
    while b"Success!" not in data:
        part = sock.recv(4096)
        if not part:
            raise ConnectionError("closed before the answer")
        data += part


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    deadline = time.monotonic() + DEADLINE_S
    socks = []
    for _ in range(count):
        if time.monotonic() > deadline:
            sys.exit("idle_clients: deadline passed after %d connections" % len(socks))
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(REQUEST)
        read_answer(s)
        socks.append(s)
    print("ready", len(socks), flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
