#!/usr/bin/env python3
"""lanvex-check's outcomes produced by real network conditions: two network namespaces made by
the test, joined by a veth pair (IPv4 and IPv6), lanvex-serve in one, lanvex-check in the other,
and nftables rules in the server's namespace that drop, reset or reject with each ICMP kind.
No packet leaves the namespaces.

Needs root, iproute2 and nftables; without them it says why and exits 77, which CTest reports
as skipped.

Usage: lanvex_check_netns_test.py PATH/TO/lanvex-check PATH/TO/lanvex-serve
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

CHECK = None
SERVE = None
WAIT = 10.0
SKIPPED = 77

CLIENT_V4, SERVER_V4 = "10.77.0.1", "10.77.0.2"
CLIENT_V6, SERVER_V6 = "fd77::1", "fd77::2"
TIMEOUT = "1"  # lanvex-check's --timeout for these tests, in seconds

# In the server's namespace: port 8080 is lanvex-serve, 8089 has nothing and no rule, and each
# other port meets one rule.
RULES = """
table inet lanvex_check_test {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport 8081 drop
    tcp dport 8082 reject with tcp reset
    tcp dport 8083 reject with icmpx admin-prohibited
    tcp dport 8084 reject with icmpx host-unreachable
    tcp dport 8085 reject with icmpx no-route
    tcp dport 8086 reject with icmpx port-unreachable
  }
}
"""


def why_not():
    """Why the namespaces cannot be made here; None when they can."""
    if os.geteuid() != 0:
        return "not root (id -u is %d): network namespaces need root" % os.geteuid()
    for tool, package in (("ip", "iproute2"), ("nft", "nftables")):
        if shutil.which(tool) is None:
            return "%s is not installed (Debian package %s)" % (tool, package)
    probe = "lvxprobe%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return "ip netns add fails here"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=WAIT,
                          **kwargs)


class LanvexCheckNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = "lvxc%d" % os.getpid()
        cls.server = "lvxs%d" % os.getpid()
        cls.serve = None
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        run("ip", "netns", "add", cls.client)
        run("ip", "netns", "add", cls.server)
        run("ip", "link", "add", "lvx0", "netns", cls.client, "type", "veth", "peer", "name",
            "lvx1", "netns", cls.server)
        for ns, dev, v4, v6 in ((cls.client, "lvx0", CLIENT_V4, CLIENT_V6),
                                (cls.server, "lvx1", SERVER_V4, SERVER_V6)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", v4 + "/24", "dev", dev)
            run("ip", "-n", ns, "addr", "add", v6 + "/64", "dev", dev, "nodad")
            run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "netns", "exec", cls.server, "nft", "-f", "-", input=RULES)
        cls.serve = subprocess.Popen(["ip", "netns", "exec", cls.server, SERVE, "--port", "8080"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Until lanvex-serve listens and both families pass the link.
        for address in (SERVER_V4, SERVER_V6):
            deadline = time.monotonic() + WAIT
            while True:
                probe = subprocess.run(
                    ["ip", "netns", "exec", cls.client, sys.executable, "-c",
                     "import socket; socket.create_connection((%r, 8080), timeout=1).close()"
                     % address], capture_output=True)
                if probe.returncode == 0:
                    break
                if time.monotonic() > deadline:
                    raise AssertionError("no path to %s:8080 in the namespaces" % address)
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        if cls.serve is not None:
            cls.serve.terminate()
            try:
                cls.serve.wait(WAIT)
            except subprocess.TimeoutExpired:
                cls.serve.kill()
                cls.serve.wait()
        for ns in (cls.client, cls.server):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def check(self, *targets):
        """lanvex-check in the client's namespace; (exit status, JSON results, seconds)."""
        started = time.monotonic()
        out = subprocess.run(["ip", "netns", "exec", self.client, CHECK, "--json", "--timeout",
                              TIMEOUT, *targets], capture_output=True, text=True, timeout=60)
        took = time.monotonic() - started
        self.assertEqual(out.stderr, "")
        return out.returncode, [json.loads(l) for l in out.stdout.splitlines()], took

    def test_each_outcome_from_a_real_network_condition(self):
        cases = [  # port, outcome, exit status, ICMP kind
            (8080, "lanvex", 0, None),
            (8081, "dropped", 5, None),
            (8082, "refused", 3, None),
            (8083, "rejected", 4, "administratively prohibited"),
            (8084, "rejected", 4, "host unreachable"),
            (8085, "rejected", 4, "network unreachable"),
            (8086, "rejected", 4, "port unreachable"),
            (8089, "refused", 3, None),
        ]
        for port, outcome, status, kind in cases:
            for address, host in ((SERVER_V4, SERVER_V4), (SERVER_V6, "[%s]" % SERVER_V6)):
                with self.subTest(port=port, address=address):
                    code, results, took = self.check("%s:%d" % (host, port))
                    self.assertEqual(len(results), 1, results)
                    result = results[0]
                    self.assertEqual((code, result["outcome"], result["kind"]),
                                     (status, outcome, kind), result["line"])
                    # The rejection names who sent it: the server's side of the link.
                    self.assertEqual(result["icmp_from"], address if kind else None)
                    self.assertLess(took, float(TIMEOUT) + 3, result["line"])

    def test_the_lines_a_user_reads(self):
        out = subprocess.run(["ip", "netns", "exec", self.client, CHECK, "--timeout", TIMEOUT,
                              "%s:8080" % SERVER_V4, "%s:8081" % SERVER_V4,
                              "[%s]:8083" % SERVER_V6], capture_output=True, text=True,
                             timeout=60)
        lines = out.stdout.splitlines()
        self.assertEqual(out.returncode, 5)  # the first address that failed: dropped
        self.assertRegex(lines[0], r'^10\.77\.0\.2:8080: reachable: Lanvex answered "Success!" '
                                   r'in \d+ ms$')
        self.assertEqual(lines[1:], [
            "10.77.0.2:8081: no answer within 1 s: the packets are dropped (a firewall that "
            "drops, or the host is down)",
            "[fd77::2]:8083: rejected by the network: administratively prohibited (ICMP from "
            "fd77::2)"])

    def test_no_route_from_this_machine(self):
        # The client's namespace has no default route: nothing leaves it for other networks.
        code, results, _ = self.check("203.0.113.1", "[2001:db8::1]:80")
        self.assertEqual(code, 4)
        for result in results:
            self.assertEqual((result["outcome"], result["kind"], result["icmp_from"]),
                             ("rejected", "network unreachable", None))
            self.assertTrue(result["line"].endswith("(this machine has no route there)"))


if __name__ == "__main__":
    if len(sys.argv) < 3 or not all(os.access(p, os.X_OK) for p in sys.argv[1:3]):
        sys.exit("usage: lanvex_check_netns_test.py PATH/TO/lanvex-check PATH/TO/lanvex-serve")
    CHECK, SERVE = sys.argv.pop(1), sys.argv.pop(1)
    reason = why_not()
    if reason is not None:
        print("SKIPPED: the network-namespace tests of lanvex-check: " + reason)
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
