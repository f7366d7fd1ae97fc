#!/usr/bin/env python3
"""A browser reaches lanvex-serve's TLS port: headless Chromium, told to trust the certificate
lanvex-serve wrote (by the SHA-256 hash of its public key, the standard way to trust one
certificate without a certificate database), opens https://127.0.0.1:PORT/ and shows the
message; without that trust it does not.

Usage: lanvex_serve_chromium_test.py PATH/TO/lanvex-serve
Exits 77 (skipped) when chromium is not installed.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lanvex_serve_tls_test as tls  # noqa: E402  (the server runner)

CHROMIUM = shutil.which("chromium")
# A headless start of Chromium on a loaded two-core machine takes seconds, under sanitizers
# of the server too; the page itself is a few bytes.
BROWSER_WAIT = 120
MESSAGE = "Chromium reached Lanvex over TLS"


def spki_sha256(pem_file):
    """base64 of SHA-256 over the certificate's DER SubjectPublicKeyInfo."""
    key = subprocess.run(["openssl", "x509", "-in", pem_file, "-noout", "-pubkey"],
                         capture_output=True, check=True, timeout=tls.WAIT).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                         capture_output=True, check=True, timeout=tls.WAIT).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def dump_dom(url, *extra):
    """The DOM Chromium shows for url, from a fresh profile."""
    profile = tempfile.mkdtemp(prefix="lanvex-chromium-")
    try:
        out = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile, *extra, "--dump-dom", url],
            capture_output=True, text=True, timeout=BROWSER_WAIT)
        return out.returncode, out.stdout, out.stderr
    finally:
        shutil.rmtree(profile, True)


class ChromiumTest(unittest.TestCase):
    def test_chromium_shows_the_message_over_tls_once_it_trusts_the_certificate(self):
        folder = tempfile.mkdtemp(prefix="lanvex-chromium-cert-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert = os.path.join(folder, "lanvex.pem")
        server = tls.Server("--tls-port", "0", "--write-cert", cert, "--text", MESSAGE)
        self.addCleanup(lambda: server.stop() if server.alive() else None)
        port = server.tls_ports[0]
        url = "https://127.0.0.1:%d/" % port

        code, dom, err = dump_dom(url, "--ignore-certificate-errors-spki-list=" +
                                  spki_sha256(cert))
        self.assertEqual(code, 0, err[-2000:])
        self.assertIn("<body>%s</body>" % MESSAGE, dom, err[-2000:])
        line = server.wait_line(lambda l: l.startswith("127.0.0.1:%d " % port) and
                                '"GET / HTTP/1.1" 200' in l)
        self.assertTrue(line.endswith(" %d" % len(MESSAGE)), line)

        # Not trusted: the browser's warning, not the page.
        code, dom, err = dump_dom(url)
        self.assertNotIn(MESSAGE, dom)

        code, err = server.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: lanvex_serve_chromium_test.py PATH/TO/lanvex-serve")
    tls.SERVE = sys.argv.pop(1)
    if CHROMIUM is None:
        print("chromium is not installed (scripts/install-deps.sh installs it): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
