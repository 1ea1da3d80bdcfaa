#!/usr/bin/python3
"""Another local account (uid 4242) storming the doors of zelvo-service (as root), all on the same
two cores as the service and the pages:

- one process of the account opening and closing link connections without pause, then one keeping
  1,000 idle link connections (reopened as the service closes them): every new page is greeted
  meanwhile, each within a bound that a loaded machine cannot miss (how fast is the greeting
  benchmark's, bench/doors);
- the account storming the link, the events listener and the bridge at once for 20 s, with
  connect-close and with idle connections: the service's log grows by at most a few hundred lines,
  and still says whose connections were refused.

Usage: door_storm_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
                          <door-storm-peer>
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import free_port  # noqa: E402

INSTALLED = REG = SESSION_USER_SCRIPT = STORM_PEER = None
link = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
# A link storm per kind lasts this long. Each phase is shorter than the 20 s a user would try, to
# spare CI; a slow greeting shows within the first seconds of a storm.
GREETING_STORM = 10
LOG_STORM = 20  # seconds of the storm on every door
IDLE_CONNECTIONS = 1000
# Seconds: a greeting held behind the storm took as long as the storm; loaded cores add tenths.
GREETING_BOUND = 3
GREETING_GIVE_UP = 5  # seconds: a greeting not back by then is not served
LOG_LINES_ADDED = 300  # at most, over the whole storm on every door
GREETING_PAUSE = 0.02  # seconds between two greetings


@unittest.skipUnless(AS_ROOT, "needs root: another account")
class DoorStorm(unittest.TestCase):
    def setUp(self):
        servicetest.session_user_service(
            self, "zelvo-door-storm-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.updater_script("os._exit(0)\n", source))
        self.cores = ",".join(str(core) for core in sorted(os.sched_getaffinity(0))[:2])
        self.bridge_port = free_port()
        self.service.start(f"WsHTTPSServer.ports = {self.bridge_port}\n", command_prefix=("taskset", "-c", self.cores))
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.assertTrue(self.service.wait_for_log(f"HTTPServer started, port: {self.bridge_port}", WAIT),
                        self.service.logs()[-20000:])
        self.link_port = self.service.registry_port()
        # The other account runs its own copy.
        self.storm_peer = shutil.copy(STORM_PEER, os.path.join(self.folder, "door-storm-peer"))
        os.chmod(self.storm_peer, 0o755)
        # The pages too run on the service's two cores.
        before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {int(core) for core in self.cores.split(",")})
        self.addCleanup(os.sched_setaffinity, 0, before)

    def events_port(self):
        with open(os.path.join(self.service.bin, "zelvo-service.properties")) as properties:
            return int(next(line.split("=")[1] for line in properties if line.startswith("gueServer.ports")))

    def storm(self, mode, seconds, ports, count=0):
        """The other account's storm (door-storm-peer), once it began; it ends by itself after the
        seconds."""
        stormer = lifetime.Popen(["taskset", "-c", self.cores, self.storm_peer, mode, str(seconds),
                                  ",".join(str(port) for port in ports), str(count)],
                                 user=OTHER_UID, group=OTHER_UID, extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (stormer.kill(), stormer.wait(), stormer.stdout.close()))
        self.assertEqual("storming", stormer.stdout.readline().strip())
        return stormer

    def greeting(self):
        """Seconds from a new page's connect to the service's greeting; None when it was refused
        or not greeted within GREETING_GIVE_UP."""
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.link_port), timeout=GREETING_GIVE_UP) as page:
                link.send_frame(page, "HELLO I AM PLUGIN")
                answer = link.read_frame(page, GREETING_GIVE_UP)
        except OSError:
            answer = None
        took = time.monotonic() - started
        return took if answer == "HELLO I AM SERVICE" else None

    def greetings_during(self, stormer):
        took = []
        while stormer.poll() is None:
            took.append(self.greeting())
            time.sleep(GREETING_PAUSE)
        return took

    def test_a_new_page_is_greeted_at_once_while_another_account_storms_the_link(self):
        for mode, count in (("churn", 0), ("idle", IDLE_CONNECTIONS)):
            with self.subTest(mode=mode):
                took = self.greetings_during(self.storm(mode, GREETING_STORM, [self.link_port], count))
                served = [seconds for seconds in took if seconds is not None]
                summary = (f"{len(served)} of {len(took)} greetings served, "
                           f"median {statistics.median(served or [0]):.3f} s, max {max(served or [0]):.3f} s, "
                           f"slowest {sorted(served)[-5:]}")
                print(f"{mode}: {summary}", file=sys.stderr)
                self.assertTrue(took, "no greeting was tried")
                self.assertEqual(len(took), len(served), summary)
                self.assertLessEqual(max(served), GREETING_BOUND, summary)

    def test_a_storm_on_every_door_adds_a_few_lines_to_the_log(self):
        doors = [self.link_port, self.events_port(), self.bridge_port]
        before = self.service.output_text().count("\n")
        stormers = [self.storm("churn", LOG_STORM, doors), self.storm("idle", LOG_STORM, doors, IDLE_CONNECTIONS)]
        for stormer in stormers:
            stormer.wait(LOG_STORM + WAIT)
        # The counts of the storm's last second are told a moment later.
        time.sleep(3)
        output = self.service.output_text()
        added = output.count("\n") - before
        self.assertLessEqual(added, LOG_LINES_ADDED, output[-5000:])
        print(f"{added} lines added", file=sys.stderr)
        for told in (f"connection REFUSED: a process of user {OTHER_UID} may not connect",
                     f"more connections of user {OTHER_UID} refused"):
            self.assertTrue(told in output, f"{told!r} not in the log:\n" + output[-5000:])
        # The service still serves.
        self.assertIsNotNone(self.greeting())


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT, STORM_PEER) = (
        os.path.abspath(argument) for argument in sys.argv[1:6])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
