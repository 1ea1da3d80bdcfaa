#!/usr/bin/python3
"""The session user's flood of link connections against zelvo-service (as root) run with the
usual soft limit of 1,024 descriptors (as its hard limit too, so that it cannot raise it):

- the session user opens 1,100 link connections and greets each, holding them all: a new page of
  root is still greeted, and root's page's setData is stored (never answered with 716), since the
  session user's connections past its bound are refused and no descriptor root's work needs is
  taken.

Usage: descriptor_flood_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of  # noqa: E402

INSTALLED = REG = SESSION_USER_SCRIPT = None
link = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
AS_ROOT = os.geteuid() == 0
DESCRIPTORS = 1024
CONNECTIONS = 1100
DATA_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\data"

# Run as the session user: opens the connections and greets each, reads what each is answered
# (so that the service has judged them all), tells how many were greeted, then holds them all
# until its stdin closes.
FLOOD = """
import resource, select, socket, struct, sys, time
count, port = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(count):
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        continue
    hello = b"HELLO I AM PLUGIN"
    connection.sendall(struct.pack("<H", len(hello)) + hello)
    held.append(connection)
greeted = 0
deadline = time.monotonic() + 30
waiting = {connection.fileno(): connection for connection in held}
poller = select.poll()
for fd in waiting:
    poller.register(fd, select.POLLIN)
while waiting and time.monotonic() < deadline:
    for fd, _ in poller.poll(1000):
        poller.unregister(fd)
        try:
            greeted += waiting.pop(fd).recv(4096) != b""
        except OSError:
            pass
print(len(held), greeted, flush=True)
sys.stdin.read()
"""


def failed_writes(messages):
    return [m for m in messages if m.get("name") == "error" and data_of(m).get("code") == 716]


@unittest.skipUnless(AS_ROOT, "needs root: the session user's connections")
class DescriptorFlood(unittest.TestCase):
    def setUp(self):
        servicetest.session_user_service(
            self, "zelvo-descriptor-flood-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.updater_script("os._exit(0)\n", source))
        self.service.start(command_prefix=("prlimit", f"--nofile={DESCRIPTORS}:{DESCRIPTORS}", "--"))
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()

    def stored(self, name):
        result = subprocess.run([REG, "query", DATA_KEY], capture_output=True, text=True, env=self.service.env)
        for line in result.stdout.splitlines():
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[0] == name and fields[1] == "REG_SZ":
                return fields[2]
        return None

    def test_root_is_served_while_the_session_user_holds_more_connections_than_descriptors(self):
        page = servicetest.Link(self.port, link, WAIT)
        self.addCleanup(page.close)
        flood = lifetime.Popen(["/usr/bin/python3", "-c", FLOOD, str(CONNECTIONS), str(self.port)],
                               user=self.account.pw_uid, group=self.account.pw_gid, extra_groups=[],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (flood.kill(), flood.wait(), flood.stdin.close(), flood.stdout.close()))
        held, greeted = (int(field) for field in flood.stdout.readline().split())
        print(f"{held} connections held by the session user, {greeted} greeted", file=sys.stderr)
        self.assertEqual(CONNECTIONS, held)

        try:
            fresh = servicetest.Link(self.port, link, WAIT)
        except (AssertionError, OSError) as failure:
            self.fail(f"root's new page was not greeted ({failure!r}):\n" + self.service.output_text()[-5000:])
        self.addCleanup(fresh.close)

        start = len(page.messages)
        page.send("setData", {"name": "flooded", "value": "kept"})
        outcome = {}

        def settled():
            page.wait_for(lambda m: bool(failed_writes([m])), 0.2, start)
            outcome["failed"] = failed_writes(page.messages[start:])
            return bool(outcome["failed"]) or self.stored("flooded") == "kept"

        self.assertTrue(servicetest.wait_until(settled, WAIT), self.service.output_text()[-5000:])
        self.assertEqual([], outcome["failed"], self.service.output_text()[-5000:])
        self.assertEqual("kept", self.stored("flooded"))
        self.assertIn(f"connection REFUSED: a process of user {self.account.pw_uid} may not connect",
                      self.service.output_text())


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
