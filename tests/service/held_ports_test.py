#!/usr/bin/python3
"""Another local account (uid 4242) holding the real zelvo-service's ports (as root):

- it holds the link's port and the ten after it and the events listener's port before the service
  starts: the service starts, publishes a port of its own, a page is greeted and served, and an
  install's updater registers on the events listener (its progress reaches the page);
- the service restarts while 4242 also grabs, every 5 ms, the port the first run published: the
  second run starts the same way.

Usage: held_ports_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
LINK_RANGE = 11
ASH = 695
link = None

# The stand-in updater reports progress, then ends when told to stop.
WORK = """send(connection, {"name": "progress", "type": "Download", "percent": "10.00", "stage": 1,
                  "proc_vol": 10, "totl_vol": 100, "item": "data/a.pak"})
""" + servicetest.until_stopped(70)

# Run as the other account: listens on every port given, says so, then for each port named on
# its standard input tries to listen there too every 5 ms until it does (or 30 s pass), and says
# which it got.
HOLDER = r"""
import socket, sys, time


def hold(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", port))
        listener.listen(8)
        return listener
    except OSError:
        listener.close()
        return None


held = [hold(int(port)) for port in sys.argv[1:]]
print("held" if all(held) else "not held", flush=True)
for line in sys.stdin:
    port, end, got = int(line), time.monotonic() + 30, None
    while got is None and time.monotonic() < end:
        got = hold(port)
        if got is None:
            time.sleep(0.005)
    held.append(got)
    print("grabbed" if got else "missed", flush=True)
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


@unittest.skipUnless(AS_ROOT, "needs root: another account and the session user's updaters")
class HeldPorts(unittest.TestCase):
    def setUp(self):
        servicetest.session_user_service(
            self, "zelvo-held-ports-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.updater_script(WORK, source))
        servicetest.user_games_folder(self.service, self.account)
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/ash" stage_sizes="100000"/>'))
        self.service.write_properties("games.updater.stop-timeout = 1000\n")
        self.link_ports = range(self.service.port, self.service.port + LINK_RANGE)
        self.holder = lifetime.Popen([sys.executable, "-c", HOLDER, *map(str, self.link_ports),
                                      str(self.events_port())], user=OTHER_UID, group=OTHER_UID, extra_groups=[],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (self.holder.kill(), self.holder.wait(), self.holder.stdin.close(),
                                 self.holder.stdout.close()))
        self.assertEqual("held", self.holder.stdout.readline().strip())

    def events_port(self):
        with open(os.path.join(self.service.bin, "zelvo-service.properties")) as properties:
            return int(next(line.split("=")[1] for line in properties if line.startswith("gueServer.ports")))

    def assert_serves(self, run):
        """The run started, published a port outside the held range, greeted a page and ran its
        install's updater, whose progress reached the page; the published port."""
        self.assertTrue(self.service.published(WAIT), f"run {run}:\n" + self.service.logs()[-20000:])
        port = self.service.registry_port()
        self.assertNotIn(port, self.link_ports)
        page = Link(port)
        self.addCleanup(page.close)
        before = len(self.notes.of(ASH))
        page.send("install", {"serviceId": ASH, "path": "D:\\Games\\ash", "createShortcut": False})
        progress = page.wait_for(lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0
                                               for e in game_records(m, ASH)))
        self.assertIsNotNone(progress, f"run {run}: no progress of the updater:\n" + self.service.logs()[-20000:])
        self.assertEqual(before + 1, len(self.notes.of(ASH)))
        self.assertIsNotNone(page.cancel_heard_idle(ASH, WAIT), f"run {run}:\n" + self.service.logs()[-20000:])
        return port

    def test_the_service_starts_and_serves_on_ports_of_its_own_across_a_restart(self):
        self.service.launch()
        first = self.assert_serves(1)

        # 4242 takes the first run's port as soon as the service lets it go.
        self.holder.stdin.write(f"{first}\n")
        self.holder.stdin.flush()
        self.assertTrue(self.service.stop(), self.service.logs()[-20000:])
        self.assertEqual("grabbed", self.holder.stdout.readline().strip())
        self.service.forget_port()
        self.service.launch()
        self.assertNotEqual(first, self.assert_serves(2))


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
