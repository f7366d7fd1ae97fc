#!/usr/bin/env python3
"""Hostile-peer figures for lanvex-serve on loopback, each run bounded in time and count.

  limits.py SERVE body   [MIB]        one client posts MIB MiB (default 800); peak server RSS
  limits.py SERVE slow   [COUNT]      COUNT clients (default 10000) trickle a header, one byte
                                      per client every 10 s, with the defaults but no per-address
                                      limit (they all come from 127.0.0.1); a probe client
                                      asks every second; reports who was cut when
  limits.py SERVE refuse [SECONDS]    the limit held full (--max-connections 1); two client
                                      processes connect and read the 503 for SECONDS (default 5)

SERVE is the lanvex-serve binary. Prints one result line per figure.
"""
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import time

HARD_STOP_S = 240  # no run lasts longer than this


def start(serve, *args):
    proc = subprocess.Popen([serve, "--port", "0", *args], stdout=subprocess.PIPE, text=True)
    limit = None
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("lanvex-serve ended before listening")
        if line.startswith("connection limit ") and limit is None:
            limit = line.split()[-1]
        if line.startswith("listening on 0.0.0.0:"):
            return proc, int(line.rsplit(":", 1)[1]), limit


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)


def get(port, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            part = s.recv(4096)
            if not part:
                return data
            data += part


def body(serve, mib):
    proc, port, limit = start(serve)
    try:
        base = status(proc.pid, "VmRSS")
        started = time.monotonic()
        piece = b"x" * (1 << 20)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (mib << 20))
            for _ in range(mib):
                if time.monotonic() - started > HARD_STOP_S:
                    raise SystemExit("body: deadline passed")
                s.sendall(piece)
            reply = s.recv(4096)
        took = time.monotonic() - started
        print("body %d MiB: %s in %.1f s; server RSS before %d KiB, peak %d KiB, after %d KiB"
              % (mib, reply.split(b"\r\n")[0].decode(), took, base,
                 status(proc.pid, "VmHWM"), status(proc.pid, "VmRSS")))
    finally:
        stop(proc)


def slow(serve, count):
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(count + 1000, 20000),) * 2)
    # Every client comes from 127.0.0.1: the figure is the server's, not one address's share.
    proc, port, limit = start(serve, "--max-connections-per-address", "0")
    sel = selectors.DefaultSelector()
    opened = refused = cut = 0
    cut_after = []
    peak_threads = peak_rss = 0
    probes = {"200": 0, "503": 0, "other": 0}
    started = time.monotonic()
    clients = {}
    try:
        for i in range(count):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            clients[s] = time.monotonic()
            sel.register(s, selectors.EVENT_READ)
            opened += 1
            if i % 500 == 499:
                time.sleep(0.05)
        time.sleep(1)
        for s in list(clients):
            try:
                s.send(b"GET / HTTP/1.1\r\n")
            except OSError:
                pass
        next_trickle = time.monotonic() + 10
        next_probe = time.monotonic()
        while clients and time.monotonic() - started < HARD_STOP_S:
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.1 503"):
                    refused += 1
                elif not data:
                    cut += 1
                    cut_after.append(time.monotonic() - clients[s])
                else:
                    continue
                sel.unregister(s)
                s.close()
                del clients[s]
            now = time.monotonic()
            if now >= next_trickle:
                for s in list(clients):
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                next_trickle = now + 10
            if now >= next_probe:
                try:
                    reply = get(port)
                    key = reply[9:12].decode() if reply[9:12] in (b"200", b"503") else "other"
                except OSError:
                    key = "other"
                probes[key] += 1
                peak_threads = max(peak_threads, status(proc.pid, "Threads"))
                peak_rss = max(peak_rss, status(proc.pid, "VmRSS"))
                next_probe = now + 1
        cut_after.sort()
        print("slow %d clients, limit %s: opened %d, refused 503 %d, cut without reply %d "
              "(after %.1f s min, %.1f s median, %.1f s max), left %d; server peak %d threads, "
              "peak RSS %d KiB (VmHWM %d KiB); probes 200 %d, 503 %d, other %d; total %.0f s"
              % (count, limit, opened, refused, cut, cut_after[0] if cut_after else 0,
                 cut_after[len(cut_after) // 2] if cut_after else 0,
                 cut_after[-1] if cut_after else 0, len(clients), peak_threads, peak_rss,
                 status(proc.pid, "VmHWM"), probes["200"], probes["503"], probes["other"],
                 time.monotonic() - started))
    finally:
        for s in clients:
            s.close()
        stop(proc)


def refuse_worker(port, seconds, out):
    count = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if get(port).startswith(b"HTTP/1.1 503"):
            count += 1
    out.put(count)


def refuse(serve, seconds):
    proc, port, limit = start(serve, "--max-connections", "1")
    try:
        held = socket.create_connection(("127.0.0.1", port))
        held.sendall(b"GET / HTTP/1.1\r\n")
        deadline = time.monotonic() + 10
        while not get(port).startswith(b"HTTP/1.1 503"):
            if time.monotonic() > deadline:
                raise SystemExit("refuse: the limit never filled")
        out = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=refuse_worker, args=(port, seconds, out))
                   for _ in range(2)]
        cpu0 = os.times()
        stat0 = open("/proc/%d/stat" % proc.pid).read().split()
        for w in workers:
            w.start()
        total = sum(out.get(timeout=seconds + 30) for _ in workers)
        for w in workers:
            w.join()
        stat1 = open("/proc/%d/stat" % proc.pid).read().split()
        ticks = os.sysconf("SC_CLK_TCK")
        server_cpu = (int(stat1[13]) + int(stat1[14]) - int(stat0[13]) - int(stat0[14])) / ticks
        print("refuse: %d refused connections in %d s = %.0f/s; server CPU %.2f s (%.0f us per "
              "refusal)" % (total, seconds, total / seconds, server_cpu,
                            1e6 * server_cpu / max(total, 1)))
        held.close()
    finally:
        stop(proc)


def main():
    serve, what = sys.argv[1], sys.argv[2]
    arg = int(sys.argv[3]) if len(sys.argv) > 3 else None
    if what == "body":
        body(serve, arg or 800)
    elif what == "slow":
        slow(serve, arg or 10000)
    elif what == "refuse":
        refuse(serve, arg or 5)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
