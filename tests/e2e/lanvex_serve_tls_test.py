#!/usr/bin/env python3
"""End-to-end tests of lanvex-serve's TLS ports over loopback: curl and Python's ssl verify the
certificate it wrote (both families, keep-alive), the fingerprint it printed is that
certificate's, plain HTTP on the TLS port and TLS on the plain port are closed without harm,
and certificates that cannot be used stop the start naming the file and the reason.

Usage: lanvex_serve_tls_test.py PATH/TO/lanvex-serve
LANVEX_TEST_SCHEDULER=thread runs every server with --scheduler thread.
"""

import hashlib
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

from serve_process import ServeProcess

SERVE = None
SCHEDULER = []  # options that choose the scheduler of the run
WAIT = 10.0  # seconds any single step may take
LISTENING = re.compile(r"^listening on (?:0\.0\.0\.0|\[::\]):(\d+)( \(TLS\))?$")
FINGERPRINT = re.compile(r"^TLS certificate SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})$")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


IPV6 = has_ipv6_loopback()


class Server(ServeProcess):
    """A running lanvex-serve with the given options. The plain and TLS ports are read from its
    listening lines."""

    def __init__(self, *args):
        super().__init__([SERVE, *SCHEDULER, *args])
        self.plain_ports = []
        self.tls_ports = []
        try:
            self.wait_line(lambda l: l.startswith("open ") or l.startswith("no network address"))
        except AssertionError:
            self.stop()
            raise
        for line in self.snapshot():
            m = LISTENING.match(line)
            if m:
                ports = self.tls_ports if m.group(2) else self.plain_ports
                if int(m.group(1)) not in ports:
                    ports.append(int(m.group(1)))

    def stop(self):
        """SIGTERM; returns the exit status and standard error."""
        return self.end()


def der_fingerprint(pem_file):
    with open(pem_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", str(WAIT), *args], capture_output=True,
                          text=True, timeout=WAIT * 2)


def hosts():
    return ["127.0.0.1", "::1"] if IPV6 else ["127.0.0.1"]


def url_host(host):
    return "[%s]" % host if ":" in host else host


class TLSServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="lanvex-tls-e2e-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def start(self, *args):
        server = Server(*args)
        self.addCleanup(lambda: server.stop() if server.alive() else None)
        return server

    def test_clients_verify_the_written_certificate_on_both_families_with_keep_alive(self):
        cert = os.path.join(self.dir, "written.pem")
        server = self.start("--port", "0", "--tls-port", "0", "--write-cert", cert,
                            "--keep-alive", "--text", "Port open")
        self.assertEqual(len(server.plain_ports), 1, server.lines)
        self.assertEqual(len(server.tls_ports), 1, server.lines)
        self.assertNotEqual(server.plain_ports[0], server.tls_ports[0])
        port = server.tls_ports[0]

        # The printed fingerprint is the written certificate's, in the form browsers show.
        line = server.wait_line(lambda l: FINGERPRINT.match(l) is not None)
        self.assertEqual(FINGERPRINT.match(line).group(1), der_fingerprint(cert))
        self.assertTrue(any(l.startswith("TLS certificate made at start") and "127.0.0.1" in l
                            for l in server.snapshot()), server.lines)

        for host in hosts():
            with self.subTest(client="curl", host=host):
                # Two requests: the second goes over the first one's connection.
                url = "https://%s:%d/" % (url_host(host), port)
                out = curl("--cacert", cert, "-w", " connects=%{num_connects}\n", url, url + "b")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, "Port open connects=1\nPort open connects=0\n")

            with self.subTest(client="python", host=host):
                context = ssl.create_default_context(cafile=cert)
                context.set_alpn_protocols(["http/1.1"])
                conn = http.client.HTTPSConnection(host, port, timeout=WAIT, context=context)
                try:
                    for path in ("/one", "/two"):
                        conn.request("GET", path)
                        response = conn.getresponse()
                        self.assertEqual((response.status, response.read()), (200, b"Port open"))
                    self.assertEqual(conn.sock.version(), "TLSv1.3")
                    self.assertEqual(conn.sock.selected_alpn_protocol(), "http/1.1")
                    peer = conn.sock.getpeername()
                    conn.request("POST", "/three", body=b"x" * 100000)
                    response = conn.getresponse()
                    self.assertEqual((response.status, response.read()), (200, b"Port open"))
                    self.assertEqual(conn.sock.getpeername(), peer)  # the same connection
                finally:
                    conn.close()

        # Python's ssl refuses the certificate without being told to trust it.
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
                with ssl.create_default_context().wrap_socket(raw, server_hostname="127.0.0.1"):
                    pass

        # The access line's port tells the TLS requests from the plain one.
        out = curl("http://127.0.0.1:%d/plain" % server.plain_ports[0])
        self.assertEqual(out.stdout, "Port open")
        tls_line = server.wait_line(lambda l: '"GET /b HTTP/1.1" 200 9' in l)
        self.assertTrue(tls_line.startswith("127.0.0.1:%d " % port), tls_line)
        plain_line = server.wait_line(lambda l: '"GET /plain HTTP/1.1" 200 9' in l)
        self.assertTrue(plain_line.startswith("127.0.0.1:%d " % server.plain_ports[0]))
        self.assertEqual(server.stop()[0], 0)

    def test_wrong_protocol_on_either_port_is_closed_and_the_server_goes_on(self):
        cert = os.path.join(self.dir, "wrong-protocol.pem")
        server = self.start("--port", "0", "--tls-port", "0", "--write-cert", cert)
        plain, tls = server.plain_ports[0], server.tls_ports[0]
        for host in hosts():
            with self.subTest(case="plain HTTP on the TLS port", host=host):
                with socket.create_connection((host, tls), timeout=WAIT) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    received = b""
                    while True:
                        chunk = s.recv(4096)  # a time-out here fails the test
                        if not chunk:
                            break
                        received += chunk
                    self.assertNotIn(b"HTTP/", received)
                    self.assertNotIn(b"Port open", received)

            with self.subTest(case="TLS on the plain port", host=host):
                context = ssl.create_default_context(cafile=cert)
                with socket.create_connection((host, plain), timeout=WAIT) as raw:
                    with self.assertRaises((ssl.SSLError, ConnectionError)):
                        with context.wrap_socket(raw, server_hostname=host):
                            pass

            with self.subTest(case="curl with TLS on the plain port", host=host):
                out = curl("--cacert", cert, "https://%s:%d/" % (url_host(host), plain))
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("SSL", out.stderr)

        # Still serving, both ports, both families.
        for host in hosts():
            out = curl("--cacert", cert, "https://%s:%d/" % (url_host(host), tls))
            self.assertEqual((out.returncode, out.stdout), (0, "Success!"), out.stderr)
            out = curl("http://%s:%d/" % (url_host(host), plain))
            self.assertEqual((out.returncode, out.stdout), (0, "Success!"), out.stderr)
        code, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_only_tls_ports_and_a_certificate_of_ones_own(self):
        cert = os.path.join(self.dir, "own.pem")
        key = os.path.join(self.dir, "own.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=own.example",
                        "-addext", "subjectAltName=DNS:own.example,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=WAIT * 3)
        server = self.start("--tls-port", "0", "--cert", cert, "--key", key)
        self.assertEqual(server.plain_ports, [])
        self.assertEqual(len(server.tls_ports), 1)
        self.assertTrue(any(l.startswith("TLS certificate from %s (CN=own.example)" % cert)
                            for l in server.snapshot()), server.lines)
        line = server.wait_line(lambda l: FINGERPRINT.match(l) is not None)
        self.assertEqual(FINGERPRINT.match(line).group(1), der_fingerprint(cert))
        out = curl("--cacert", cert, "https://127.0.0.1:%d/" % server.tls_ports[0])
        self.assertEqual((out.returncode, out.stdout), (0, "Success!"), out.stderr)
        # TLS 1.1 is refused.
        out = curl("--cacert", cert, "--tlsv1.1", "--tls-max", "1.1",
                   "https://127.0.0.1:%d/" % server.tls_ports[0])
        self.assertNotEqual(out.returncode, 0)
        self.assertEqual(server.stop()[0], 0)

    def test_certificates_that_cannot_be_used_stop_the_start(self):
        d = self.dir
        cert, key = os.path.join(d, "bad.pem"), os.path.join(d, "bad.key")
        other_key = os.path.join(d, "other.key")
        encrypted = os.path.join(d, "encrypted.key")
        wrong, right = os.path.join(d, "wrong.pass"), os.path.join(d, "right.pass")
        for command in (
                ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=bad"],
                ["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-out", other_key],
                ["openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out",
                 encrypted]):
            subprocess.run(command, check=True, capture_output=True, timeout=WAIT * 3)
        with open(wrong, "w") as f:
            f.write("not the secret\n")
        with open(right, "w") as f:
            f.write("secret\n")
        missing = os.path.join(d, "missing.pem")
        cases = [
            (["--cert", cert, "--key", other_key],
             'The private key in "%s" does not match the certificate in "%s".' % (other_key, cert)),
            (["--cert", missing, "--key", key],
             'Could not read the certificate file "%s": No such file or directory' % missing),
            (["--cert", cert, "--key", encrypted],
             'The private key in "%s" is encrypted and no passphrase was given.' % encrypted),
            (["--cert", cert, "--key", encrypted, "--key-passphrase-file", wrong],
             'Could not decrypt the private key in "%s": wrong passphrase.' % encrypted),
            (["--write-cert", os.path.join(d, "no-such-folder", "c.pem")],
             'Could not write the certificate file "%s": No such file or directory'
             % os.path.join(d, "no-such-folder", "c.pem")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *SCHEDULER, "--tls-port", "0", *args],
                                     capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertEqual(out.stderr, "lanvex-serve: %s\n" % message)
                self.assertNotIn("listening", out.stdout)
        # The right passphrase serves.
        server = self.start("--tls-port", "0", "--cert", cert, "--key", encrypted,
                            "--key-passphrase-file", right)
        out = curl("-k", "https://127.0.0.1:%d/" % server.tls_ports[0])
        self.assertEqual((out.returncode, out.stdout), (0, "Success!"), out.stderr)
        self.assertEqual(server.stop()[0], 0)

    def test_usage_errors(self):
        for args, message in (
                (["--port", "8080", "--tls-port", "8070-8090"],
                 "port 8080 is given to both --port and --tls-port"),
                (["--cert", "c.pem"], "--cert needs --tls-port"),
                (["--write-cert", "c.pem"], "--write-cert needs --tls-port"),
                (["--tls-port", "0", "--key", "k.pem"], "--key needs --cert"),
                (["--port", "1-40", "--tls-port", "41-65"], "--tls-port needs a number")):
            with self.subTest(args=args):
                out = subprocess.run([SERVE, *args], capture_output=True, text=True,
                                     timeout=WAIT)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertTrue(out.stderr.startswith("lanvex-serve: " + message), out.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: lanvex_serve_tls_test.py PATH/TO/lanvex-serve")
    SERVE = sys.argv.pop(1)
    if os.environ.get("LANVEX_TEST_SCHEDULER") == "thread":
        SCHEDULER = ["--scheduler", "thread"]
    unittest.main(verbosity=2)
