#!/usr/bin/env python3
"""End-to-end tests of lanvex-serve over loopback: raw request bytes, Python's http.client and
curl as clients, the access log, usage errors, bind failures and stopping by signal.

Usage: lanvex_serve_test.py PATH/TO/lanvex-serve
"""

import http.client
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

SERVE = None
WAIT = 10.0  # seconds any single step may take
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
ACCESS = re.compile(
    r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (?P<peer>\S+) (?P<method>\S+) (?P<target>.*) "
    r"(?P<status>\d{3})$")


class Server:
    """A running lanvex-serve; its stdout lines are collected by a reader thread."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVE, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.wait_line(lambda l: l.startswith("listening on 0.0.0.0:"))
        self.port = int(first.rsplit(":", 1)[1])

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pred, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("no such line; got %r" % self.lines)
                self.cond.wait(left)

    def access_lines(self):
        with self.cond:
            return [l for l in self.lines if ACCESS.match(l)]

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(WAIT)
            self.proc.stdout.close()
            self.proc.stderr.close()


def raw_exchange(port, request, timeout=WAIT):
    """Sends the bytes, returns everything up to the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


class LanvexServeTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

    def test_default_get_is_byte_exact_apart_from_the_date(self):
        reply = raw_exchange(self.server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(len(DATE.findall(reply)), 1, reply)
        self.assertEqual(DATE.sub(b"Date: *\r\n", reply),
                         b"HTTP/1.1 200 OK\r\nConnection: close\r\n"
                         b"Content-Type: text/html; charset=ISO-8859-1\r\n"
                         b"Content-Length: 8\r\nDate: *\r\n\r\nSuccess!")

    def test_http_client_methods(self):
        cases = [  # method, body sent, status, body expected
            ("GET", None, 200, b"Success!"),
            ("POST", b"a=1", 200, b"Success!"),
            ("HEAD", None, 200, b""),
            ("DELETE", None, 200, b""),
            ("PUT", b"payload", 200, b""),
            ("OPTIONS", None, 200, b""),
        ]
        for method, body, status, expected in cases:
            with self.subTest(method=method):
                conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
                try:
                    conn.request(method, "/path?q=1", body=body)
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, status)
                    self.assertEqual(resp.read(), expected)
                    length = "8" if method in ("GET", "POST", "HEAD") else "0"
                    self.assertEqual(resp.getheader("Content-Length"), length)
                finally:
                    conn.close()
        for method, _, status, _ in cases:
            line = self.server.wait_line(lambda l: " %s /path?q=1 " % method in l)
            m = ACCESS.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual((m["peer"], m["method"], m["target"], m["status"]),
                             ("127.0.0.1", method, "/path?q=1", str(status)))

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_curl_gets_the_message(self):
        out = subprocess.run(["curl", "-sS", "-i", "--max-time", "10",
                              "http://127.0.0.1:%d/x" % self.server.port],
                             capture_output=True, timeout=WAIT + 5)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), out.stdout)
        self.assertTrue(out.stdout.endswith(b"\r\n\r\nSuccess!"), out.stdout)

    def test_peer_reset_mid_request_and_serving_goes_on(self):
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nhalf")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        reply = raw_exchange(self.server.port, b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(reply.endswith(b"\r\n\r\nSuccess!"), reply)


class LanvexServeOptionsTest(unittest.TestCase):
    def test_text_and_keep_alive(self):
        server = Server("--text", "Port open", "--keep-alive")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
            for _ in range(3):
                conn.request("GET", "/")
                resp = conn.getresponse()
                self.assertEqual(resp.getheader("Connection"), "keep-alive")
                self.assertEqual(resp.read(), b"Port open")
            conn.close()
        finally:
            self.assertEqual(server.stop(signal.SIGINT), 0)

    def test_usage_errors_exit_2(self):
        for args in (["--port", "65536"], ["--port", "-1"], ["--port", "x"], ["--port"],
                     ["--nonsense"], ["--text"]):
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(out.returncode, 2)
                self.assertIn("usage: lanvex-serve", out.stderr)

    def test_help(self):
        out = subprocess.run([SERVE, "--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(out.returncode, 0)
        for option in ("--port", "--text", "--keep-alive", "SIGTERM", "--max-connections",
                       "--header-timeout", "--read-timeout", "default 60000", "at most 10000",
                       "64 KiB"):
            self.assertIn(option, out.stdout)

    def test_busy_port_exits_1_with_the_bind_message(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            out = subprocess.run([SERVE, "--port", str(port)], capture_output=True, text=True,
                                 timeout=WAIT)
        self.assertEqual(out.returncode, 1)
        self.assertIn("Could not bind socket", out.stderr)

    def test_read_timeout_closes_silent_clients_only(self):
        server = Server("--read-timeout", "300")
        try:
            silent = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
            partial = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
            partial.sendall(b"GET / HT")
            started = time.monotonic()
            for sock in (silent, partial):
                with sock:
                    self.assertEqual(sock.recv(1), b"")  # closed without a reply
            self.assertGreaterEqual(time.monotonic() - started, 0.25)
            reply = raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        finally:
            self.assertEqual(server.stop(), 0)
        for args in (["--read-timeout", "2147483648"], ["--read-timeout", "1s"],
                     ["--read-timeout"], ["--header-timeout", "-1"], ["--max-connections", "x"]):
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(out.returncode, 2)
                self.assertIn(args[0], out.stderr)

    def test_connection_limit_is_printed_and_connections_beyond_it_get_503(self):
        server = Server()
        try:
            chosen = int(server.wait_line(lambda l: l.startswith("connection limit ")).split()[-1])
            self.assertTrue(1 <= chosen <= 10000, chosen)
        finally:
            self.assertEqual(server.stop(), 0)
        server = Server("--max-connections", "2")
        try:
            server.wait_line(lambda l: l == "connection limit 2")
            held = [socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
                    for _ in range(2)]
            for sock in held:
                sock.sendall(b"GET / HTTP/1.1\r\n")  # unfinished: each holds a worker
            # The two count once their workers run; until then a third may still get in.
            deadline = time.monotonic() + WAIT
            reply = b""
            while time.monotonic() < deadline:
                reply = raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                if reply.startswith(b"HTTP/1.1 503"):
                    break
                time.sleep(0.02)
            self.assertEqual(reply, b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
                                    b"Connection: close\r\nContent-Length: 0\r\n\r\n")
            held.pop().close()
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                reply = raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                if reply.startswith(b"HTTP/1.1 200"):
                    break
                time.sleep(0.02)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
            for sock in held:
                sock.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_header_timeout_cuts_a_trickling_client(self):
        server = Server("--header-timeout", "300")
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
                sock.sendall(b"GET / HTTP/1.1\r\n")
                started = time.monotonic()
                closed = False
                sock.settimeout(0.05)
                while not closed and time.monotonic() - started < WAIT:
                    try:
                        self.assertEqual(sock.recv(1), b"")  # closed without a reply
                        closed = True
                    except socket.timeout:
                        sock.sendall(b"X")
                    except ConnectionResetError:
                        closed = True
                self.assertTrue(closed)
                self.assertLess(time.monotonic() - started, 5)
            reply = raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_a_large_body_is_read_whole_and_the_connection_stays_in_step(self):
        server = Server("--keep-alive")
        try:
            size = 32 * 1024 * 1024
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
            conn.request("POST", "/", body=b"x" * size)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.read(), b"Success!")
            conn.request("GET", "/next")
            resp = conn.getresponse()
            self.assertEqual(resp.read(), b"Success!")
            conn.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_listen_queue(self):
        # The listening socket's backlog is what ss reports as its send queue.
        def backlog(port):
            out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True,
                                 text=True, timeout=WAIT).stdout.split()
            return int(out[2])
        with open("/proc/sys/net/core/somaxconn") as f:
            system_max = int(f.read())
        for args, expected in (([], min(4096, system_max)), (["--listen-queue", "64"], 64)):
            with self.subTest(args=args):
                server = Server(*args)
                try:
                    self.assertEqual(backlog(server.port), expected)
                finally:
                    self.assertEqual(server.stop(), 0)
        for args in (["--listen-queue", "0"], ["--listen-queue", "x"], ["--listen-queue"]):
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(out.returncode, 2)
                self.assertIn("--listen-queue", out.stderr)

    def test_sigterm_during_load_stops_within_two_seconds(self):
        server = Server("--keep-alive")
        stop = threading.Event()
        answered = [0] * 4
        errors = []

        def load(slot):
            deadline = time.monotonic() + WAIT
            while not stop.is_set() and time.monotonic() < deadline and answered[slot] < 5000:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                    conn.request("GET", "/")
                    conn.getresponse().read()
                    conn.close()
                    answered[slot] += 1
                except OSError as e:
                    errors.append(repr(e))
                    return

        # A connection that never sends anything keeps a worker blocked in a read.
        idle = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
        workers = [threading.Thread(target=load, args=(i,)) for i in range(len(answered))]
        for w in workers:
            w.start()
        try:
            deadline = time.monotonic() + WAIT
            while sum(answered) < 50 and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(sum(answered), 50, errors)
            started = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            code = server.proc.wait(WAIT)
            elapsed = time.monotonic() - started
        finally:
            stop.set()
            for w in workers:
                w.join(WAIT)
            idle.close()
            server.stop()
        self.assertEqual(code, 0)
        self.assertLess(elapsed, 2.0)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: lanvex_serve_test.py PATH/TO/lanvex-serve")
    SERVE = sys.argv.pop(1)
    unittest.main(verbosity=2)
