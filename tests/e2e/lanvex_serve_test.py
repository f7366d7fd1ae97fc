#!/usr/bin/env python3
"""End-to-end tests of lanvex-serve over loopback: raw request bytes, Python's http.client and
curl as clients, the access log (read back by a log analyser too, and through a pipe nobody
reads), several ports, the addresses it prints, usage errors, bind failures with the holder of
a busy port, the per-address limit and stopping by signal.

Usage: lanvex_serve_test.py PATH/TO/lanvex-serve
"""

import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from serve_process import ServeProcess

SERVE = None
# The program itself; SERVE may be a wrapper that adds options to every run (see the end).
REAL_SERVE = None
WAIT = 10.0  # seconds any single step may take
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
# The local address and port reached, then the Common Log Format: host ident user [time]
# "request line" status bytes.
ACCESS = re.compile(
    r'^(?P<local>(?:\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):(?P<port>\d+)) '
    r'(?P<peer>\S+) - - \[(?P<time>\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] '
    r'"(?P<request>(?:[^"\\]|\\x[0-9A-F]{2})*)" (?P<status>\d{3}) (?P<bytes>\d+|-)$')


class Server(ServeProcess):
    """A running lanvex-serve; its port is the one its first listening line names."""

    def __init__(self, *args, command=None, preexec_fn=None):
        command = command or [SERVE, "--port", "0"]
        super().__init__([*command, *args], preexec_fn=preexec_fn)
        first = self.wait_line(lambda l: l.startswith("listening on 0.0.0.0:"))
        self.port = int(first.rsplit(":", 1)[1])

    def access_lines(self):
        return [l for l in self.snapshot() if ACCESS.match(l)]

    def stop(self, sig=signal.SIGTERM):
        return self.end(sig)[0]


# Listens on a port (0: one the system chooses) on IPv4 or, v6-only, IPv6, prints it and holds
# it until its standard input closes.
HOLDER = r"""
import socket, sys
six = sys.argv[1] == "6"
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
if six:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::" if six else "0.0.0.0", int(sys.argv[2])))
s.listen()
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""


class Holder:
    """A child process of the test that holds a port."""

    def __init__(self, family, port=0):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, family, str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        with open("/proc/%d/comm" % self.proc.pid) as f:
            self.comm = f.read().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(WAIT)
        self.proc.stdout.close()


def free_ports(count):
    """count consecutive ports from 20000 up that are free on IPv4 and IPv6 just now."""
    for base in range(20000 + os.getpid() % 1000 * 40, 65000, 97):
        taken = []
        try:
            for port in range(base, base + count):
                for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                    if family == socket.AF_INET6 and not socket.has_ipv6:
                        continue
                    s = socket.socket(family)
                    taken.append(s)
                    if family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind((address, port))
            return list(range(base, base + count))
        except OSError:
            continue
        finally:
            for s in taken:
                s.close()
    raise AssertionError("no free ports")


def user_name():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


def hold_place(port):
    """A connection holding a place with an unfinished request head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    sock.sendall(b"GET / HTTP/1.1\r\n")
    return sock


def renew_turned_away(held, port):
    """Replaces each held connection the server has answered (turned away with 503): connections
    that arrive together are checked against the limits by whichever worker accepts each, so a
    later one may take the place an earlier one came for."""
    for i, sock in enumerate(held):
        if select.select([sock], [], [], 0)[0]:
            sock.close()
            held[i] = hold_place(port)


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
        for method, _, status, expected in cases:
            line = self.server.wait_line(lambda l: '"%s /path?q=1 ' % method in l)
            m = ACCESS.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual((m["local"], m["peer"], m["request"], m["status"], m["bytes"]),
                             ("127.0.0.1:%d" % self.server.port, "127.0.0.1",
                              "%s /path?q=1 HTTP/1.1" % method, str(status),
                              str(len(expected)) if expected else "-"))

    def test_access_line_is_common_log_format(self):
        # The request line as received, with what would break the quoting escaped; the time is
        # local with its offset; the peer as written by its owners (IPv6 compressed).
        cases = [  # family, address, request bytes, logged request, status, bytes
            (socket.AF_INET, "127.0.0.1", b"GET /abc?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
             "GET /abc?x=1 HTTP/1.1", "200", "8"),
            (socket.AF_INET6, "::1", b"GET /six HTTP/1.0\r\n\r\n", "GET /six HTTP/1.0", "200", "8"),
            (socket.AF_INET, "127.0.0.1", b'GET /"q\\\x01 HTTP/1.0\r\n\r\n',
             'GET /\\x22q\\x5C\\x01 HTTP/1.0', "200", "8"),
        ]
        for family, address, request, logged, status, size in cases:
            with self.subTest(request=request):
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    s.settimeout(WAIT)
                    s.connect((address, self.server.port))
                    s.sendall(request)
                    while s.recv(65536):
                        pass
                line = self.server.wait_line(lambda l: '"%s"' % logged in l)
                m = ACCESS.match(line)
                self.assertIsNotNone(m, line)
                local = "[%s]" % address if ":" in address else address
                self.assertEqual((m["local"], m["peer"], m["status"], m["bytes"]),
                                 ("%s:%d" % (local, self.server.port), address, status, size))
                logged_at = time.strptime(m["time"], "%d/%b/%Y:%H:%M:%S %z")
                offset = time.localtime().tm_gmtoff
                self.assertEqual(logged_at.tm_gmtoff, offset)
                self.assertLess(abs(time.mktime(logged_at) - time.time()), 60)

    @unittest.skipIf(shutil.which("goaccess") is None, "goaccess is not installed")
    def test_log_analyser_reads_the_access_lines(self):
        for path in ("/a", "/b", "/a"):
            raw_exchange(self.server.port, ("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        raw_exchange(self.server.port, b"HEAD /a HTTP/1.0\r\n\r\n")
        # Each line is queued before its answer goes out, so the last line comes last.
        self.server.wait_line(lambda l: '"HEAD /a ' in l)
        log = "\n".join(self.server.access_lines()) + "\n"
        self.assertEqual(len(self.server.access_lines()), 4, log)
        # The prefix is the virtual host of the log tools' convention; taken whole, the port
        # reached shows in the virtual-host panel.
        out = subprocess.run(["goaccess", "-", "--log-format=%v %h %^[%d:%t %^] \"%r\" %s %b",
                              "--date-format=%d/%b/%Y", "--time-format=%T",
                              "--no-global-config", "-o", "json"],
                             input=log, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(out.returncode, 0, out.stderr)
        report = json.loads(out.stdout)
        general = report["general"]
        self.assertEqual((general["total_requests"], general["valid_requests"],
                          general["failed_requests"]), (4, 4, 0), general)
        self.assertEqual(general["bandwidth"], 24)
        hits = {(item["data"], item["method"]): item["hits"]["count"]
                for item in report["requests"]["data"]}
        self.assertEqual(hits, {("/a", "GET"): 2, ("/a", "HEAD"): 1, ("/b", "GET"): 1})
        self.assertEqual([item["data"] for item in report["hosts"]["data"]], ["127.0.0.1"])
        self.assertEqual([item["data"] for item in report["vhosts"]["data"]],
                         ["127.0.0.1:%d" % self.server.port])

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
                     ["--port="], ["-p"], ["-p", "x"], ["--nonsense"], ["-x"], ["--text"],
                     ["-t"], ["--help=1"], ["--keep-alive=yes"], ["surplus"],
                     ["--port", "0", "surplus"], ["-p", "0-5"], ["-p", "9-8"], ["-p", "1-65"],
                     ["-p", "8000-"], ["-p", "-8000"], ["-p", "1-32", "-p", "40-72"],
                     ["--max-connections-per-address", "x"],
                     ["--max-connections-per-address"]):
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(out.returncode, 2)
                self.assertIn("Usage: lanvex-serve", out.stderr)

    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            out = subprocess.run([SERVE, flag], capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(out.returncode, 0)
            for option in ("--port", "-p,", "--text", "-t,", "--keep-alive", "--version",
                           "SIGTERM", "--max-connections", "--header-timeout", "--read-timeout",
                           "default 60000", "at most 10000", "64 KiB", "--defer-accept",
                           "only once its client has sent data", "8000-8010", "at most 64",
                           "--max-connections-per-address", "/64 network", "1 MiB",
                           "at most 2 seconds", "names the program that holds it"):
                self.assertIn(option, out.stdout)
        for flag in ("--version", "-V"):
            out = subprocess.run([SERVE, flag], capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(out.returncode, 0)
            self.assertRegex(out.stdout, r"^lanvex-serve \d+\.\d+\.\d+\n$")

    def test_long_and_short_option_forms(self):
        for args in (["--port=0", "--text=Hi there"], ["--port", "0", "--text", "Hi there"],
                     ["-p", "0", "-t", "Hi there"], ["-p0", "-tHi there"]):
            with self.subTest(args=args):
                server = Server(*args, command=[SERVE])
                try:
                    self.assertEqual(raw_exchange(server.port, b"GET / HTTP/1.0\r\n\r\n")[-8:],
                                     b"Hi there")
                finally:
                    self.assertEqual(server.stop(), 0)

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_port_0_gives_both_families_the_same_port(self):
        for _ in range(3):
            server = Server()
            try:
                six = server.wait_line(lambda l: l.startswith("listening on [::]:"))
                self.assertEqual(int(six.rsplit(":", 1)[1]), server.port)
                with socket.create_connection(("::1", server.port), timeout=WAIT) as s:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    self.assertIn(b"Success!", s.recv(65536) + s.recv(65536))
            finally:
                self.assertEqual(server.stop(), 0)

    def test_several_ports_are_served_and_logged_by_port(self):
        ports = free_ports(3)
        server = Server("-p", str(ports[0]), "-p", "%d-%d" % (ports[1], ports[2]), "-p",
                        str(ports[0]), command=[SERVE])
        try:
            for port in ports:
                server.wait_line(lambda l: l == "listening on 0.0.0.0:%d" % port)
                if socket.has_ipv6:
                    server.wait_line(lambda l: l == "listening on [::]:%d" % port)
            with server.cond:
                self.assertEqual(len([l for l in server.lines if l.startswith("listening on")]),
                                 len(ports) * (2 if socket.has_ipv6 else 1), server.lines)
            for port in ports:
                reply = raw_exchange(port, ("GET /%d HTTP/1.0\r\n\r\n" % port).encode())
                self.assertTrue(reply.endswith(b"Success!"), reply)
                line = server.wait_line(lambda l: '"GET /%d ' % port in l)
                self.assertEqual(ACCESS.match(line)["local"], "127.0.0.1:%d" % port)
            if socket.has_ipv6:
                with socket.create_connection(("::1", ports[2]), timeout=WAIT) as s:
                    s.sendall(b"GET /six HTTP/1.0\r\n\r\n")
                    while s.recv(65536):
                        pass
                line = server.wait_line(lambda l: '"GET /six ' in l)
                self.assertEqual(ACCESS.match(line)["local"], "[::1]:%d" % ports[2])
        finally:
            self.assertEqual(server.stop(), 0)

    def test_the_per_address_share_holds_for_all_ports_together(self):
        ports = free_ports(2)
        server = Server("-p", "%d-%d" % (ports[0], ports[1]), "--max-connections-per-address",
                        "2", "--keep-alive", command=[SERVE])
        try:
            server.wait_line(lambda l: l == "connection limit per address 2")
            # One place taken on each port by the same address: answered and kept alive, so
            # each is surely in before the third comes.
            held = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for port in ports]
            for sock in held:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = b""
                while not answer.endswith(b"Success!"):
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, answer)
                    answer += chunk
            reply = raw_exchange(ports[0], b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), reply)
            for sock in held:
                sock.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_a_busy_port_fails_the_start_names_its_holder_and_leaves_nothing_listening(self):
        for family in ("4", "6") if socket.has_ipv6 else ("4",):
            with self.subTest(family=family):
                holder = Holder(family)
                try:
                    free = free_ports(1)[0]
                    out = subprocess.run([SERVE, "-p", str(free), "-p", str(holder.port)],
                                         capture_output=True, text=True, timeout=WAIT)
                    self.assertEqual(out.returncode, 1)
                    self.assertEqual(out.stderr.splitlines(), [
                        "lanvex-serve: Could not bind socket. Address and port are already in "
                        "use.",
                        "lanvex-serve: port %d is held by %s (pid %d, user %s)"
                        % (holder.port, holder.comm, holder.proc.pid, user_name())])
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection(("127.0.0.1", free), timeout=WAIT).close()
                finally:
                    holder.close()

    def test_a_holder_this_user_may_not_look_into_is_said_so(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run lanvex-serve as another user")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        if subprocess.run([*nobody, "test", "-x", SERVE]).returncode != 0:
            self.skipTest("the user nobody cannot run %s (a private folder above it)" % SERVE)
        holder = Holder("4")
        try:
            out = subprocess.run([*nobody, SERVE, "-p", str(holder.port)], capture_output=True,
                                 text=True, timeout=WAIT)
            self.assertEqual(out.returncode, 1)
            self.assertEqual(out.stderr.splitlines()[1:], [
                "lanvex-serve: port %d is held by a process of user root that this user may "
                "not look into; as root, ss -tanp 'sport = :%d' shows it"
                % (holder.port, holder.port)])
        finally:
            holder.close()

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
                     ["--read-timeout"], ["--header-timeout", "-1"], ["--max-connections", "x"],
                     ["--defer-accept", "3601"], ["--defer-accept", "-1"], ["--defer-accept"]):
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(out.returncode, 2)
                self.assertIn(args[0], out.stderr)

    def test_deferred_accept_hands_a_silent_client_over_once_it_sends_or_the_time_is_up(self):
        def server_side_state(port, client):
            # The server's end of the client's connection as ss sees it, once it is listed.
            peer = "127.0.0.1:%d" % client.getsockname()[1]
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                for line in subprocess.run(["ss", "-tanH", "sport = :%d" % port],
                                           capture_output=True, text=True,
                                           timeout=WAIT).stdout.splitlines():
                    fields = line.split()
                    if fields[-1] == peer:
                        return fields[0]
                time.sleep(0.02)
            raise AssertionError("no server end for " + peer)

        request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
        # Deferred, a silent client stays in the system's handshake queue, out of the server's
        # reach, until it sends; then it is answered.
        server = Server("--defer-accept", "30")
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as silent:
                self.assertEqual(server_side_state(server.port, silent), "SYN-RECV")
                silent.sendall(request)
                self.assertTrue(silent.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        finally:
            self.assertEqual(server.stop(), 0)
        # Not deferred, the connection is ready for the server as soon as it is set up.
        server = Server("--defer-accept", "0")
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as silent:
                self.assertEqual(server_side_state(server.port, silent), "ESTAB")
        finally:
            self.assertEqual(server.stop(), 0)
        # Once the deferral time is up the server takes a silent client anyway, and its read
        # timeout closes it.
        server = Server("--defer-accept", "1", "--read-timeout", "200")
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as silent:
                started = time.monotonic()
                self.assertEqual(silent.recv(1), b"")
                self.assertGreaterEqual(time.monotonic() - started, 0.9)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_connection_limit_is_printed_and_connections_beyond_it_get_503(self):
        server = Server()
        try:
            chosen = int(server.wait_line(lambda l: l.startswith("connection limit ")).split()[-1])
            # A thread per connection caps it at 10,000; fibers (the default) at 100,000.
            cap = 10000 if os.environ.get("LANVEX_TEST_SCHEDULER") == "thread" else 100000
            self.assertTrue(1 <= chosen <= cap, chosen)
        finally:
            self.assertEqual(server.stop(), 0)
        server = Server("--max-connections", "2")
        try:
            server.wait_line(lambda l: l == "connection limit 2")
            held = [hold_place(server.port) for _ in range(2)]  # unfinished: each holds a worker
            # The two count once their workers run; until then a third may still get in.
            deadline = time.monotonic() + WAIT
            reply = b""
            while time.monotonic() < deadline:
                renew_turned_away(held, server.port)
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

    def test_one_address_beyond_its_share_is_told_503_while_another_is_answered(self):
        server = Server()
        try:
            total = int(server.wait_line(lambda l: l.startswith("connection limit ")).split()[-1])
            share = int(server.wait_line(
                lambda l: l.startswith("connection limit per address ")).split()[-1])
            self.assertEqual(share, min(128, max(total // 16, min(total, 16))))
        finally:
            self.assertEqual(server.stop(), 0)
        server = Server("--max-connections-per-address", "2")
        try:
            server.wait_line(lambda l: l == "connection limit per address 2")
            held = [hold_place(server.port) for _ in range(2)]  # unfinished: each holds its place
            deadline = time.monotonic() + WAIT
            reply = b""
            while time.monotonic() < deadline:
                renew_turned_away(held, server.port)
                reply = raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                if reply.startswith(b"HTTP/1.1 503"):
                    break
                time.sleep(0.02)
            self.assertEqual(reply, b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
                                    b"Connection: close\r\nContent-Length: 0\r\n\r\n")
            # Another address at once: its own share is untouched.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as other:
                other.settimeout(WAIT)
                other.bind(("127.0.0.2", 0))
                other.connect(("127.0.0.1", server.port))
                other.sendall(b"GET / HTTP/1.0\r\n\r\n")
                data = b""
                while chunk := other.recv(65536):
                    data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
            server.wait_line(lambda l: l.split()[1:2] == ["127.0.0.2"])
            for sock in held:
                sock.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_the_descriptor_limit_is_raised_to_the_hard_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY:
            with open("/proc/sys/fs/nr_open") as f:
                hard = int(f.read())
        if hard <= 256:
            self.skipTest("the hard limit leaves nothing to raise")
        server = Server(preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
        try:
            server.wait_line(lambda l: l == "descriptor limit %d (raised from 256)" % hard)
            total = int(server.wait_line(lambda l: l.startswith("connection limit ")).split()[-1])
            self.assertGreater(total, 256 - 64)
        finally:
            self.assertEqual(server.stop(), 0)

    def _serve_into_a_pipe(self, read_back):
        """lanvex-serve with its standard output in a pipe that is not read while 300
        requests with long lines are answered; read_back: read it afterwards."""
        port = free_ports(1)[0]
        r, w = os.pipe()
        proc = subprocess.Popen([SERVE, "--port", str(port)], stdout=w, stderr=subprocess.PIPE,
                                text=True)
        os.close(w)
        try:
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
            # 300 access lines of 8 KiB are more than the pipe and the queue together hold.
            path = "/" + "a" * 8000
            for i in range(300):
                reply = raw_exchange(port, ("GET %s%d HTTP/1.0\r\n\r\n" % (path, i)).encode())
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), (i, reply[:100]))
            data = b""
            if read_back:
                # Read what was kept until nothing more comes, then one request more: its line
                # follows the count of what was dropped before it.
                os.set_blocking(r, False)
                deadline = time.monotonic() + WAIT
                quiet_since = time.monotonic()
                last_sent = False
                while b'"GET /last ' not in data:
                    self.assertLess(time.monotonic(), deadline, data[-200:])
                    try:
                        data += os.read(r, 1 << 20)
                        quiet_since = time.monotonic()
                    except BlockingIOError:
                        if not last_sent and time.monotonic() - quiet_since > 0.5:
                            raw_exchange(port, b"GET /last HTTP/1.0\r\n\r\n")
                            last_sent = True
                        time.sleep(0.01)
            started = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(WAIT)
            elapsed = time.monotonic() - started
            return code, elapsed, proc.stderr.read(), data
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            os.close(r)

    def test_an_output_nobody_reads_blocks_neither_requests_nor_the_stop(self):
        code, elapsed, errors, _ = self._serve_into_a_pipe(read_back=False)
        self.assertEqual(code, 0, errors)
        # The stop waits 2 s for the queue, and then ends.
        self.assertLess(elapsed, 5.0)
        lines = errors.splitlines()
        self.assertRegex(lines[-2], r"^lanvex-serve: \d+ access lines were not written: "
                                    r"standard output did not take them$")
        self.assertEqual(lines[-1], "lanvex-serve: stopped by SIGTERM")

    def test_lines_dropped_while_nobody_read_are_counted_once_reading_resumes(self):
        code, elapsed, errors, data = self._serve_into_a_pipe(read_back=True)
        self.assertEqual(code, 0, errors)
        self.assertLess(elapsed, 5.0)
        written = [l for l in data.decode().splitlines() if ACCESS.match(l)]
        told = sum(int(m.group(1)) for m in re.finditer(
            r"lanvex-serve: (\d+) access lines were dropped: standard output did not take "
            r"them in time", errors))
        self.assertGreater(told, 0, errors)
        self.assertEqual(len(written) + told, 301, errors)
        self.assertNotIn("were not written", errors)
        self.assertEqual(errors.splitlines()[-1], "lanvex-serve: stopped by SIGTERM")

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


def in_new_network(setup):
    """A command prefix that runs in a network namespace of its own (loopback up, then the
    shell commands in setup), or None where namespaces cannot be made."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return None
    script = "ip link set lo up && %s && exec \"$@\"" % (setup or "true")
    return ["unshare", "--net", "sh", "-c", script, "sh"]


class LanvexServeNetworkTest(unittest.TestCase):
    """In a network namespace made for the test: addresses that only exist there, and a system
    that keeps ports below 1024 for root. No packet leaves the namespace."""

    def test_prints_where_other_machines_may_reach_it(self):
        # Documentation addresses on an interface with no peer (a dummy, or a bridge with no
        # ports where dummies are not to be had); its link-local IPv6 address has no use
        # for another machine and must not be printed.
        prefix = in_new_network(
            "{ ip link add lanvex0 type dummy 2>/dev/null || ip link add lanvex0 type bridge; } && "
            "ip addr add 192.0.2.10/24 dev lanvex0 && "
            "ip -6 addr add 2001:db8::10/64 dev lanvex0 nodad && ip link set lanvex0 up")
        if prefix is None:
            self.skipTest("cannot make a network namespace here")
        server = Server(command=[*prefix, SERVE, "--port", "0"])
        try:
            server.wait_line(lambda l: l.startswith("listening on [::]:"))
            reach = [server.wait_line(lambda l: "192.0.2.10" in l),
                     server.wait_line(lambda l: "2001:db8::10" in l)]
            self.assertEqual(reach, ["open http://192.0.2.10:%d/ from another machine" % server.port,
                                     "open http://[2001:db8::10]:%d/ from another machine"
                                     % server.port])
            with server.cond:
                self.assertFalse([l for l in server.lines if "fe80" in l or "127.0.0.1" in l],
                                 server.lines)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_only_loopback_says_so(self):
        prefix = in_new_network(None)
        if prefix is None:
            self.skipTest("cannot make a network namespace here")
        server = Server(command=[*prefix, SERVE, "--port", "0"])
        try:
            server.wait_line(lambda l: l == "no network address besides loopback: only this "
                                            "machine can reach the server")
        finally:
            self.assertEqual(server.stop(), 0)

    def test_refused_low_port_adds_the_way_out(self):
        prefix = in_new_network(None)
        if prefix is None or shutil.which("setpriv") is None:
            self.skipTest("cannot make a network namespace here")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        if subprocess.run([*nobody, "test", "-x", SERVE]).returncode != 0:
            self.skipTest("the user nobody cannot run %s (a private folder above it)" % SERVE)
        out = subprocess.run([*prefix, *nobody, SERVE, "--port", "80"],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertEqual(out.stderr.splitlines(), [
            "lanvex-serve: Could not bind socket. Permission denied: ports below 1024 need "
            "administrator rights.",
            "lanvex-serve: to use ports below 1024 as an ordinary user, run once: sudo setcap "
            "cap_net_bind_service=+ep %s (or choose a port from 1024 up, e.g. --port 8080)"
            % os.path.realpath(REAL_SERVE)])


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: lanvex_serve_test.py PATH/TO/lanvex-serve")
    SERVE = REAL_SERVE = sys.argv.pop(1)
    # The whole suite once more with a thread for each connection (CTest's
    # lanvex_serve_e2e_thread): every run goes through a wrapper that chooses that scheduler.
    if os.environ.get("LANVEX_TEST_SCHEDULER") == "thread":
        import tempfile
        import atexit
        folder = tempfile.mkdtemp(prefix="lanvex-e2e-")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        SERVE = os.path.join(folder, "lanvex-serve")
        with open(SERVE, "w") as wrapper:
            wrapper.write('#!/bin/sh\nexec "%s" --scheduler thread "$@"\n' % REAL_SERVE)
        os.chmod(SERVE, 0o755)
    unittest.main(verbosity=2)
