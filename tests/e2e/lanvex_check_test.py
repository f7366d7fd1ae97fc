#!/usr/bin/env python3
"""End-to-end tests of lanvex-check over loopback: the two ends of a check (lanvex-serve here,
lanvex-check against it), the lines and JSON objects it prints, its exit status for each
outcome loopback can produce (reachable, wrong text, refused, another server, no HTTP answer,
name not resolved) and its usage errors. The outcomes that need a network in between are in
lanvex_check_netns_test.py.

Usage: lanvex_check_test.py PATH/TO/lanvex-check PATH/TO/lanvex-serve
"""

import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

CHECK = None
SERVE = None
WAIT = 10.0  # seconds any single step may take


class Serve:
    """lanvex-serve on a port the system chooses, for the length of a test."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVE, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        for line in self.proc.stdout:
            if line.startswith("listening on 0.0.0.0:"):
                self.port = int(line.rsplit(":", 1)[1])
                break
        else:
            raise AssertionError("lanvex-serve did not start")
        # The rest of its output is read, so that it never waits for this test.
        self.reader = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self.reader.start()

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(WAIT)
        self.reader.join(WAIT)
        self.proc.stdout.close()
        return code


def check(*args):
    """Runs lanvex-check; returns (exit status, stdout lines, stderr, seconds)."""
    started = time.monotonic()
    out = subprocess.run([CHECK, *args], capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout.splitlines(), out.stderr, time.monotonic() - started


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LanvexCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve("--text", "Port open")

    @classmethod
    def tearDownClass(cls):
        assert cls.serve.stop() == 0

    def test_both_ends_reachable(self):
        port = self.serve.port
        code, lines, err, _ = check("127.0.0.1:%d" % port, "http://127.0.0.1:%d/path?q" % port)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertRegex(line, r'^127\.0\.0\.1:%d: reachable: Lanvex answered "Port open" '
                                   r'in \d+ ms$' % port)
        if socket.has_ipv6:
            code, lines, err, _ = check("[::1]:%d" % port, "--text", "Port open")
            self.assertEqual(code, 0, err)
            self.assertRegex(lines[0], r'^\[::1\]:%d: reachable: Lanvex answered "Port open" in '
                                       r'\d+ ms, the text expected$' % port)

    def test_every_address_of_a_name_is_checked(self):
        addresses = {a[4][0] for a in socket.getaddrinfo("localhost", None,
                                                         type=socket.SOCK_STREAM)}
        code, lines, err, _ = check("localhost:%d" % self.serve.port, "--json")
        self.assertEqual(code, 0, err)
        results = [json.loads(l) for l in lines]
        self.assertEqual({r["address"] for r in results}, addresses)
        for r in results:
            self.assertEqual((r["outcome"], r["exit"], r["status"], r["text"], r["host"]),
                             ("lanvex", 0, 200, "Port open", "localhost"))
            self.assertIn(r["family"], ("ipv4", "ipv6"))

    def test_each_outcome_has_its_line_and_exit_status(self):
        # Another server: Python's own, which names itself in its Server header.
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        # Something that accepts and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        try:
            cases = [  # arguments, exit status, the line
                (["--text", "Success!", "127.0.0.1:%d" % self.serve.port], 1,
                 r'^127\.0\.0\.1:\d+: reachable: Lanvex answered "Port open" in \d+ ms, but not '
                 r'the text expected, "Success!"$'),
                (["127.0.0.1:%d" % closed_port()], 3,
                 r"^127\.0\.0\.1:\d+: refused: the connection was reset \(nothing listens there, "
                 r"or a firewall rejects with a reset\)$"),
                (["127.0.0.1:%d" % other.server_address[1]], 6,
                 r"^127\.0\.0\.1:\d+: reachable, but another server answered: 200 OK, "
                 r"Server: SimpleHTTP/\S+ Python/\S+$"),
                (["--timeout", "0.5", "127.0.0.1:%d" % silent.getsockname()[1]], 7,
                 r"^127\.0\.0\.1:\d+: connected, but no HTTP answer within 0\.5 s \(something "
                 r"else listens there\)$"),
                (["nothing.invalid:8080"], 8, r"^nothing\.invalid:8080: name not resolved: .+$"),
            ]
            for args, status, line in cases:
                with self.subTest(args=args):
                    code, lines, err, took = check(*args)
                    self.assertEqual(code, status, (lines, err))
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], line)
                    self.assertLess(took, 8)
            # Several targets: one line each, in order; the status is the first failure's.
            code, lines, err, _ = check("127.0.0.1:%d" % self.serve.port,
                                        "127.0.0.1:%d" % other.server_address[1],
                                        "127.0.0.1:%d" % closed_port())
            self.assertEqual(code, 6, err)
            self.assertEqual([l.split(": ")[1] for l in lines],
                             ["reachable", "reachable, but another server answered", "refused"])
        finally:
            other.shutdown()
            other.server_close()
            silent.close()

    def test_json_is_one_object_per_line(self):
        code, lines, err, _ = check("--json", "--text", "Port open",
                                    "http://127.0.0.1:%d/x" % self.serve.port,
                                    "127.0.0.1:%d" % closed_port())
        self.assertEqual(code, 3, err)
        first, second = (json.loads(l) for l in lines)
        self.assertEqual({k: first[k] for k in ("target", "host", "port", "path", "address",
                                                "family", "outcome", "exit", "status", "server",
                                                "text", "expected")},
                         {"target": "http://127.0.0.1:%d/x" % self.serve.port,
                          "host": "127.0.0.1", "port": self.serve.port, "path": "/x",
                          "address": "127.0.0.1", "family": "ipv4", "outcome": "lanvex",
                          "exit": 0, "status": 200, "server": None, "text": "Port open",
                          "expected": "Port open"})
        self.assertIsInstance(first["ms"], int)
        self.assertEqual((second["outcome"], second["exit"], second["status"]),
                         ("refused", 3, None))
        self.assertTrue(second["line"].endswith("refused: the connection was reset (nothing "
                                                "listens there, or a firewall rejects with a "
                                                "reset)"))

    def test_usage_errors_exit_2(self):
        for args in ([], ["--timeout", "0", "x"], ["--timeout", "x", "x"], ["--timeout", "3601", "x"],
                     ["--timeout"], ["--text"], ["-t"], ["--json=1", "x"], ["--nonsense", "x"],
                     ["-x", "x"], ["ftp://example.org"], ["example.org:0"],
                     ["example.org:99999"], ["[::1"], ["ok.example", "bad:port"]):
            with self.subTest(args=args):
                code, lines, err, _ = check(*args)
                self.assertEqual(code, 2, (lines, err))
                self.assertEqual(lines, [])
                self.assertIn("Usage: lanvex-check", err)

    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            code, lines, _, _ = check(flag)
            self.assertEqual(code, 0)
            text = "\n".join(lines)
            for part in ("--text", "--timeout", "--json", "HOST:PORT", "http://HOST",
                         "  0   reachable: Lanvex answered", "  1   reachable: Lanvex",
                         "  3   refused", "  4   rejected by the network",
                         "  5   no answer within S s", "  6   reachable, but another server",
                         "  7   connected, but no HTTP answer", "  8   name not resolved",
                         "  9   could not check", "  2   no line: a usage error"):
                self.assertIn(part, text)
        code, lines, _, _ = check("--version")
        self.assertEqual(code, 0)
        self.assertRegex(lines[0], r"^lanvex-check \d+\.\d+\.\d+$")


if __name__ == "__main__":
    if len(sys.argv) < 3 or not all(os.access(p, os.X_OK) for p in sys.argv[1:3]):
        sys.exit("usage: lanvex_check_test.py PATH/TO/lanvex-check PATH/TO/lanvex-serve")
    CHECK, SERVE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
