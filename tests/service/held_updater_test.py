#!/usr/bin/python3
"""The session user holding its own updaters, through zelvo-service as a process, as root:

- The user seizes a game's updater with ptrace and never waits for it (once killed, the updater
  stays a zombie the service cannot collect), during an install and during an update: the
  cancel settles, a new update of the game runs, setEnvironment is answered and a new page
  greeted at once, and SIGTERM ends the service within 5 s.
- Three games update with updaters the user stopped (SIGSTOP: they hear no "stop"), and a
  fourth's events link is held open by a child of its updater: SIGTERM ends the service
  within 5 s, the games' stops taken together.

Usage: held_updater_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
PROMPT = 3  # seconds: a page's answer or greeting that waited on no game
AS_ROOT = os.geteuid() == 0
link = None

ASH, BIRCH, CEDAR, DOGWOOD = 691, 692, 693, 694
NAMES = {ASH: "ash", BIRCH: "birch", CEDAR: "cedar", DOGWOOD: "dogwood"}

# Every updater notes its pid (and dogwood's the pid of a child that keeps its events link open)
# in <notes>/<game id>, one line each.
WORK = f"""send(connection, {{"name": "progress", "type": "Download", "percent": "10.00", "stage": 1,
                  "proc_vol": 10, "totl_vol": 100, "item": "data/a.pak"}})
if options["game-id"] == "{DOGWOOD}":
    child = os.fork()
    if child == 0:
        time.sleep(120)
        os._exit(0)
    note(child)
while connection.recv(4096):
    pass
time.sleep(3600)
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def wait_for_word(self, game_id, words):
        return self.wait_for(lambda m: any(e["status"] in words for e in game_records(m, game_id)))


@unittest.skipUnless(AS_ROOT, "needs root: the session user's updaters and its tracer")
class HeldUpdater(servicetest.SigtermCase, unittest.TestCase):
    def prepare(self):
        """A service's machine of its own, its updaters noting their pids; ended by doCleanups."""
        servicetest.session_user_service(
            self, "zelvo-held-updater-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.updater_script(WORK, source))
        servicetest.user_games_folder(self.service, self.account)
        self.service.write_games(servicetest.games_document(*(
            f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
            f'stage_sizes="100000"/>' for game_id, name in NAMES.items())))

    def start_service(self):
        self.service.start("games.updater.stop-timeout = 1000\n")
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()
        page = Link(self.port)
        self.addCleanup(page.close)
        return page

    def seed_installed(self, game_id):
        """The game installed in D:\\Games\\<name>, a folder of the session user's."""
        servicetest.user_game(self.service, self.account, NAMES[game_id], version="0.9.0")

    def run_started(self, page, request, game_id, data):
        """Sends the request and returns the pid of the updater it started."""
        before = len(self.notes.of(game_id))
        heard = page.ask(request, {"serviceId": game_id, **data})
        self.assertEqual([], error_codes(heard, game_id), f"{request} refused:\n" + self.service.logs()[-20000:])
        self.assertTrue(servicetest.wait_until(lambda: len(self.notes.of(game_id)) > before, WAIT, 0.05),
                        f"no updater for {request}:\n" + self.service.logs()[-20000:])
        return self.notes.of(game_id)[before]

    def seize(self, pid):
        tracer = servicetest.seize_as(self.account, pid)
        self.addCleanup(servicetest.end_tracer, tracer)

    def assert_prompt(self, what, action):
        started = time.monotonic()
        result = action()
        took = time.monotonic() - started
        self.assertLess(took, PROMPT, f"{what} took {took:.1f} s:\n" + self.service.logs()[-20000:])
        return result

    def test_a_seized_updater_holds_no_cancel_no_new_run_no_page_and_no_stop(self):
        for first, data in (("install", {"path": "D:\\Games\\ash", "createShortcut": False}), ("update", {})):
            with self.subTest(first=first):
                self.prepare()
                try:
                    self.check_seized_updater(first, data)
                finally:
                    self.doCleanups()

    def check_seized_updater(self, first, data):
        if first == "update":
            self.seed_installed(ASH)
        page = self.start_service()
        self.seize(self.run_started(page, first, ASH, data))

        page.send("cancel", {"serviceId": ASH})
        canceled = page.wait_for_word(ASH, ("canceled",))
        self.assertIsNotNone(canceled, "not canceled:\n" + self.service.logs()[-20000:])
        self.assertIsNotNone(page.wait_settled(ASH, canceled), "the cancel did not settle:\n" + self.service.logs()[-20000:])
        # The given-up updater counts as ended: a new update of the game runs.
        self.seize(self.run_started(page, "update", ASH, {}))

        heard = self.assert_prompt("setEnvironment", lambda: page.ask("setEnvironment", {"name": "qa1"}))
        # The update the restart ended is told to its page once: 722 with the restart's reason.
        errors = [m for m in heard if m.get("name") == "error"]
        if not errors:
            late = page.wait_for(lambda m: m.get("name") == "error")
            if late is not None:
                page.messages.remove(late)
                errors = [late]
        self.assertEqual([(722, ASH)], [(m["data"].get("code"), m["data"].get("serviceId")) for m in errors],
                         self.service.logs()[-20000:])
        self.assertIn("ended by the restart", errors[0]["data"].get("extra", ""))
        self.assert_prompt("a new page's greeting", lambda: Link(self.port).close())
        self.assert_prompt("getStatus", lambda: page.ask("getStatus", {"serviceId": [ASH]}))

        # The games of the new environment: SIGTERM meets one more held updater.
        self.assertTrue(servicetest.wait_until(
            lambda: game_records_of(page.ask("getStatus", {"serviceId": [ASH]}, statuses=True), ASH), WAIT),
            self.service.logs()[-20000:])
        self.seize(self.run_started(page, "update", ASH, {}))
        self.assert_sigterm_ends_it()

    def test_sigterm_ends_the_stops_of_busy_games_together(self):
        self.prepare()
        page = self.start_service()
        stopped = [self.run_started(page, "install", game_id, {"path": f"D:\\Games\\{NAMES[game_id]}"})
                   for game_id in (ASH, BIRCH, CEDAR)]
        # The user stops its updaters: they hear no "stop" and end only when killed.
        for pid in stopped:
            subprocess.run(["kill", "-STOP", str(pid)], user=self.account.pw_uid, group=self.account.pw_gid,
                           extra_groups=[], check=True)
        self.run_started(page, "install", DOGWOOD, {"path": "D:\\Games\\dogwood"})
        self.assertTrue(servicetest.wait_until(lambda: len(self.notes.of(DOGWOOD)) == 2, WAIT, 0.05),
                        "no child of dogwood's updater")
        page.close()
        self.assert_sigterm_ends_it()


def game_records_of(messages, game_id):
    return [record for message in messages for record in game_records(message, game_id)]


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
