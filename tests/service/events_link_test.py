#!/usr/bin/python3
"""The updaters' events link of zelvo-service as a process, as root, against what another
account and the session user hold:

- Another local account (uid 4242) opens 20 idle connections to the events port: each is closed
  within a second, and a game's updater registers meanwhile (its page sees its progress).
- The session user holds its game's updater at its exit (PTRACE_O_TRACEEXIT: the updater stops
  there with its events link open), three runs in a row, ended by a cancel or by the updater
  itself: each run settles within a few seconds, and each next run registers and its events
  reach the page.

Usage: events_link_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
CLOSED_AT_ONCE = 1.0  # seconds: another account's connection is closed within it
SETTLED = 5  # seconds: a run whose updater is held at its exit settles within it
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
IDLE_CONNECTIONS = 20
link = None

ASH = 695

# Every updater notes its pid in <notes>/<game id> (NotedRuns); it ends its run when
# <notes>/<its pid>.end appears (exit code 0) or, unless <notes>/stubborn exists, when it hears
# "stop" (exit code 70).
# Either way it sends its exit event and exits without closing its link, so that a tracer
# holding it at its exit holds the link open too. A stubborn one ignores "stop" and is killed.
STUBBORN = """
stubborn = os.path.exists(os.path.join(notes, "stubborn"))
"""
WORK = """send(connection, {"name": "progress", "type": "Download", "percent": "10.00", "stage": 1,
                  "proc_vol": 10, "totl_vol": 100, "item": "data/a.pak"})
connection.settimeout(0.05)
code = None
while code is None:
    if os.path.exists(os.path.join(notes, "%d.end" % os.getpid())):
        code = 0
        break
    try:
        heard = connection.recv(4096)
    except socket.timeout:
        continue
    if not heard:
        os._exit(3)
    if b'"stop"' in heard and not stubborn:
        send(connection, {"name": "error", "type": "Interrupted", "code": 1, "desc": "stopped"})
        code = 70
send(connection, {"name": "exit", "code": code})
os._exit(code)
"""

# Run as another account: opens the connections, says so, then reports for each how long it
# stayed open (null: still open at the end of the watch).
CONNECTOR = """
import json, select, socket, sys, time
port, count, watch = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
opened = []
for _ in range(count):
    connection = socket.create_connection(("127.0.0.1", port))
    opened.append((connection, time.monotonic()))
print("connected", flush=True)
open_for = [None] * count
end = time.monotonic() + watch
while None in open_for and time.monotonic() < end:
    waiting = [connection for index, (connection, _) in enumerate(opened) if open_for[index] is None]
    for connection in select.select(waiting, [], [], 0.05)[0]:
        index = next(i for i, (c, _) in enumerate(opened) if c is connection)
        try:
            closed = connection.recv(4096) == b""
        except OSError:
            closed = True
        if closed:
            open_for[index] = time.monotonic() - opened[index][1]
print(json.dumps(open_for), flush=True)
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def wait_for_word(self, game_id, words, start=0, timeout=None):
        return self.wait_for(lambda m: any(e["status"] in words for e in game_records(m, game_id)), timeout, start)

    def wait_for_progress(self, game_id, start):
        """The first report of the updater's progress after the kept message at index start."""
        return self.wait_for(lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0
                                           for e in game_records(m, game_id)), start=start)

    def errors_for(self, game_id, start):
        return error_codes(self.messages[start:], game_id)


@unittest.skipUnless(AS_ROOT, "needs root: another account, the session user's updaters and its tracer")
class EventsLink(unittest.TestCase):
    def setUp(self):
        servicetest.session_user_service(
            self, "zelvo-events-link-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.updater_script(WORK, source + STUBBORN))
        servicetest.user_games_folder(self.service, self.account)
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/ash" stage_sizes="100000"/>'))
        self.service.start("games.updater.stop-timeout = 1000\n")
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.page = Link(self.service.registry_port())
        self.addCleanup(self.page.close)

    def events_port(self):
        with open(os.path.join(self.service.bin, "zelvo-service.properties")) as properties:
            return int(next(line.split("=")[1] for line in properties if line.startswith("gueServer.ports")))

    def run_started(self, request, data):
        """Sends the request; the pid of the updater it started, and the index of the page's
        first message after the request."""
        start = len(self.page.messages)
        before = len(self.notes.of(ASH))
        self.page.send(request, {"serviceId": ASH, **data})
        self.assertTrue(servicetest.wait_until(lambda: len(self.notes.of(ASH)) > before, WAIT, 0.05),
                        f"no updater for {request}:\n" + self.service.logs()[-20000:])
        return self.notes.of(ASH)[before], start

    def assert_registered(self, request, start):
        """The run's updater registered: its progress reached the page, and no error did."""
        self.assertIsNotNone(self.page.wait_for_progress(ASH, start),
                             f"no progress of the {request}'s updater:\n" + self.service.logs()[-20000:])
        self.assertEqual([], self.page.errors_for(ASH, start), self.service.logs()[-20000:])

    def test_another_accounts_idle_connections_are_closed_at_once_and_an_updater_registers(self):
        connector = lifetime.Popen([sys.executable, "-c", CONNECTOR, str(self.events_port()), str(IDLE_CONNECTIONS),
                                    "15"], user=OTHER_UID, group=OTHER_UID, extra_groups=[],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (connector.kill(), connector.wait(), connector.stdout.close()))
        self.assertEqual("connected", connector.stdout.readline().strip())
        _, start = self.run_started("install", {"path": "D:\\Games\\ash", "createShortcut": False})
        self.assert_registered("install", start)
        open_for = json.loads(connector.stdout.readline())
        late = [seconds for seconds in open_for if seconds is None or seconds >= CLOSED_AT_ONCE]
        self.assertEqual([], late, f"connections of uid {OTHER_UID} open for (s): {open_for}")
        self.assertIn(f"a process of user {OTHER_UID} may not connect", self.service.logs())

    def test_an_updater_held_at_its_exit_keeps_no_next_run_out(self):
        # Killed as it ignored the cancel (held at its exit before it said so), ended by itself
        # after its exit event, and ended by a cancel it obeyed.
        install = ("install", {"path": "D:\\Games\\ash", "createShortcut": False})
        for number, ((request, data), end, stubborn) in enumerate((
                (install, "cancel", True), (install, "itself", False), (("update", {}), "cancel", False))):
            with self.subTest(run=number + 1, request=request, end=end, stubborn=stubborn):
                marker = os.path.join(self.notes.folder, "stubborn")
                if stubborn:
                    open(marker, "w").close()
                elif os.path.exists(marker):
                    os.remove(marker)
                pid, start = self.run_started(request, data)
                self.assert_registered(request, start)
                tracer = servicetest.seize_as(self.account, pid, "seize-exit")
                self.addCleanup(servicetest.end_tracer, tracer)

                ending = len(self.page.messages)
                asked = time.monotonic()
                if end == "cancel":
                    self.page.send("cancel", {"serviceId": ASH})
                else:
                    open(os.path.join(self.notes.folder, f"{pid}.end"), "w").close()
                over = self.page.wait_for_word(ASH, ("canceled",) if end == "cancel" else ("finished",), ending)
                self.assertIsNotNone(over, f"the {request} did not end:\n" + self.service.logs()[-20000:])
                settled = self.page.wait_settled(ASH, over)
                took = time.monotonic() - asked
                self.assertIsNotNone(settled, f"the {request} did not settle:\n" + self.service.logs()[-20000:])
                self.assertLess(took, SETTLED, f"the {request} settled after {took:.1f} s:\n"
                                + self.service.logs()[-20000:])
                self.assertEqual([], self.page.errors_for(ASH, start), self.service.logs()[-20000:])

if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
