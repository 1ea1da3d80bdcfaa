#!/usr/bin/python3
"""zelvo-service's network diagnostics ("getPingStat") on a routed network of the test's own:
network namespaces client - r1 - r2 - target (and a second target behind r2), joined by veth
pairs; the service and the page's link run in the client's namespace. Needs root.

Usage: diagnostics_test.py <installed folder> <link-client.py>
"""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402

INSTALLED = LINK_CLIENT = None
link = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds

PREFIX = f"zd{os.getpid()}"
CLIENT, R1, R2, TARGET, SILENT = (f"{PREFIX}{name}" for name in ("c", "r1", "r2", "t", "s"))
ANSWERING_HOST = "10.3.0.2"
SILENT_HOST = "10.4.0.2"
ROUTE = "1: 10.1.0.2; 2: 10.2.0.2; 3: 10.3.0.2"
# Fast waits so that silent hops cost little.
SETTINGS = "diagnostics.reply-wait = 400\ndiagnostics.send-gap = 50\n"

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, namespace=None, check=True):
    command = (["ip", "netns", "exec", namespace] if namespace else []) + list(args)
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def in_namespace(namespace, action):
    """Runs action with the calling thread in the namespace; sockets made there stay in it."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    other = os.open(f"/var/run/netns/{namespace}", os.O_RDONLY)
    try:
        if libc.setns(other, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return action()
        finally:
            libc.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(other)


def build_network():
    """client 10.1.0.1 | 10.1.0.2 r1 10.2.0.1 | 10.2.0.2 r2 10.3.0.1 | 10.3.0.2 target;
    r2 10.4.0.1 | 10.4.0.2 silent target (echo requests ignored)."""
    for namespace in (CLIENT, R1, R2, TARGET, SILENT):
        ip("ip", "netns", "add", namespace)
        ip("ip", "link", "set", "lo", "up", namespace=namespace)
        # ICMP errors unlimited: the tests send probes in quick succession.
        ip("sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0", namespace=namespace)
    links = [(CLIENT, "10.1.0.1", R1, "10.1.0.2"), (R1, "10.2.0.1", R2, "10.2.0.2"),
             (R2, "10.3.0.1", TARGET, "10.3.0.2"), (R2, "10.4.0.1", SILENT, "10.4.0.2")]
    for index, (left, left_address, right, right_address) in enumerate(links):
        a, b = f"{PREFIX}a{index}", f"{PREFIX}b{index}"
        ip("ip", "link", "add", a, "netns", left, "type", "veth", "peer", "name", b, "netns", right)
        ip("ip", "addr", "add", f"{left_address}/24", "dev", a, namespace=left)
        ip("ip", "addr", "add", f"{right_address}/24", "dev", b, namespace=right)
        ip("ip", "link", "set", a, "up", namespace=left)
        ip("ip", "link", "set", b, "up", namespace=right)
    for router in (R1, R2):
        ip("sysctl", "-q", "-w", "net.ipv4.ip_forward=1", namespace=router)
    ip("ip", "route", "add", "default", "via", "10.1.0.2", namespace=CLIENT)
    ip("ip", "route", "add", "10.3.0.0/24", "via", "10.2.0.2", namespace=R1)
    ip("ip", "route", "add", "10.4.0.0/24", "via", "10.2.0.2", namespace=R1)
    ip("ip", "route", "add", "default", "via", "10.2.0.1", namespace=R2)
    ip("ip", "route", "add", "default", "via", "10.3.0.1", namespace=TARGET)
    ip("ip", "route", "add", "default", "via", "10.4.0.1", namespace=SILENT)
    ip("sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1", namespace=SILENT)
    # Names resolve in the client's namespace against a server that is not there: a name that
    # does not resolve fails at once.
    os.makedirs(f"/etc/netns/{CLIENT}", exist_ok=True)
    with open(f"/etc/netns/{CLIENT}/resolv.conf", "w") as out:
        out.write("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")


def remove_network():
    for namespace in (CLIENT, R1, R2, TARGET, SILENT):
        ip("ip", "netns", "del", namespace, check=False)
    shutil.rmtree(f"/etc/netns/{CLIENT}", True)


def connection_records(messages):
    records = []
    for message in messages:
        if message.get("name") == "sendStat":
            data = message["data"]
            data = json.loads(data) if isinstance(data, str) else data
            if data.get("type") == "connection":
                records.append(data["data"])
    return records


def ping_entries(text):
    return [entry for entry in text.split("; ")] if text else []


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and iproute2")
class DiagnosticsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(remove_network)
        build_network()

    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-diag-test-"), INSTALLED,
                                           ports=(10000, 20000, 41))
        self.service.write_games(servicetest.games_document(servicetest.plain_game(11)))
        self.addCleanup(self.service.remove)
        self.pages = []
        self.addCleanup(lambda: [page.close() for page in self.pages])

    def start(self, settings=SETTINGS):
        self.service.start(settings, command_prefix=["ip", "netns", "exec", CLIENT])
        port = self.service.port
        self.assertTrue(servicetest.wait_until(
            lambda: in_namespace(CLIENT, lambda: servicetest.listening(port)), WAIT), self.service.log())

    def page(self):
        page = in_namespace(CLIENT, lambda: servicetest.Link(self.service.port, link, WAIT))
        self.pages.append(page)
        return page

    def records(self, page, count, timeout=WAIT):
        self.assertIsNotNone(page.wait_for(lambda m: len(connection_records(page.messages)) >= count, timeout),
                             self.service.log()[-3000:])
        return connection_records(page.messages)

    def assert_answered(self, record):
        self.assertEqual(ROUTE, record["tracert"])
        entries = ping_entries(record["ping"])
        self.assertEqual([str(n) for n in range(1, 11)], [entry.split(":")[0] for entry in entries], record)
        for entry in entries:
            self.assertRegex(entry, r"^\d+:62,\d+$")

    def test_route_and_pings_of_an_answering_host(self):
        self.start()
        page = self.page()
        page.send("getPingStat", {"ip": ANSWERING_HOST})
        [record] = self.records(page, 1)
        self.assert_answered(record)
        self.assertEqual(["zGUID", "zInstallDate", "date", "ping", "tracert"], list(record))

    def test_a_silent_router_leaves_its_hop_out(self):
        ip("ip", "rule", "add", "iif", "lo", "to", "10.1.0.0/24", "blackhole", namespace=R2)
        self.addCleanup(ip, "ip", "rule", "del", "iif", "lo", "to", "10.1.0.0/24", "blackhole", namespace=R2,
                        check=False)
        self.start()
        page = self.page()
        page.send("getPingStat", {"ip": ANSWERING_HOST})
        [record] = self.records(page, 1)
        self.assertEqual("1: 10.1.0.2; 3: 10.3.0.2", record["tracert"])

    def test_a_host_ignoring_echo_requests_gives_ten_misses(self):
        ip("sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1", namespace=TARGET)
        self.addCleanup(ip, "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=0", namespace=TARGET)
        self.start()
        page = self.page()
        page.send("getPingStat", {"ip": ANSWERING_HOST})
        [record] = self.records(page, 1)
        self.assertEqual("; ".join(f"{n}:-1" for n in range(1, 11)), record["ping"])
        self.assertEqual("1: 10.1.0.2; 2: 10.2.0.2", record["tracert"])

    def test_two_targets_at_once_each_get_their_own_results(self):
        self.start()
        page = self.page()
        page.send("getPingStat", {"ip": SILENT_HOST})
        page.send("getPingStat", {"ip": ANSWERING_HOST})
        records = self.records(page, 2)
        self.assertEqual(2, len(records))
        answering = [record for record in records if record["tracert"].endswith(ANSWERING_HOST)]
        silent = [record for record in records if not record["tracert"].endswith(ANSWERING_HOST)]
        self.assertEqual(1, len(answering), records)
        self.assert_answered(answering[0])
        self.assertEqual("1: 10.1.0.2; 2: 10.2.0.2", silent[0]["tracert"])
        self.assertEqual("; ".join(f"{n}:-1" for n in range(1, 11)), silent[0]["ping"])

    def test_a_name_that_does_not_resolve_sends_empty_texts(self):
        self.start()
        page = self.page()
        page.send("getPingStat", {"ip": "no-such-host.invalid"})
        [record] = self.records(page, 1)
        self.assertEqual(("", ""), (record["tracert"], record["ping"]))
        self.assertTrue(self.service.stop())
        self.assertIn("TNetStat::Run ", self.service.log())

    def test_a_stop_ends_the_runs_under_way_and_more_than_the_limit_are_dropped(self):
        # Default waits: a silent host would keep a run for minutes.
        self.start("diagnostics.max-runs = 2\n")
        page = self.page()
        for _ in range(3):
            page.send("getPingStat", {"ip": SILENT_HOST})
        time.sleep(2)
        started = time.monotonic()
        self.assertTrue(self.service.stop(timeout=30))
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual([], connection_records(page.collect(quiet=0.5)))
        self.assertEqual(1, self.service.log().count("diagnostics are under way already"))


if __name__ == "__main__":
    INSTALLED, LINK_CLIENT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(verbosity=2)
