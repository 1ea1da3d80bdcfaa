#!/usr/bin/python3
"""The security component's updater traced by the session user, through zelvo-service as a
process, as root: "play" of a game of launch type 1 or 2 has the service run the updater as the
session user to fetch the component (here a stand-in that takes its time). The user seizes, or
attaches to, that updater with ptrace and never collects what becomes of it. Every request of a
page is still answered within 3 s, and SIGTERM ends the service within 5 s: the updater is
killed and, its end held by the tracer, given up.

A page's cancel ends that fetch, at a "repair" and at a "play", the updater stopped (SIGSTOP)
or traced by the session user: the game is heard idle within 3 s, with no error, and the next
request for the game runs its own fetch.

Usage: traced_component_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from held_component_list_test import COMPONENT_GAME_PROGRAMS, component_game  # noqa: E402
from play_service_test import Nginx  # noqa: E402
from servicetest import error_codes  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
ANSWER_BOUND = 3  # seconds: a request is answered within it
AS_ROOT = os.geteuid() == 0
link = None

HIDDEN, QUOTED = 641, 642
# (game, launch type, how the user traces the component's updater)
CASES = ((HIDDEN, 1, "seize"), (QUOTED, 2, "attach"))
# (the road whose fetch is cancelled, game, launch type, how the user holds the updater)
CANCELLED = (("repair", 643, 1, "stop"), ("repair", 644, 2, "seize"), ("play", 645, 2, "stop"),
             ("play", 646, 1, "attach"))

# The component's run of the updater (it has no game id): busy fetching until it is ended.
COMPONENT_UPDATER = f"""#!/usr/bin/python3
import time
{lifetime.watch_test_source()}
time.sleep(3600)
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


def component_updaters(bin_folder, game_folder):
    """Pids of the live runs of the bin folder's updater into the game folder's component."""
    return servicetest.program_processes(os.path.join(bin_folder, "zelvoupdater"), game_folder, live_only=True)


@unittest.skipUnless(AS_ROOT, "needs root: the updater runs as the session user, who traces it")
class TracedComponentUpdater(servicetest.UserGameCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-traced-component-test-"
    LINK = Link

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.account = pwd.getpwnam(cls.session_user)
        cls.nginx = Nginx(os.path.join(cls.folder, "nginx"))
        cls.peers = [cls.nginx]
        os.makedirs(os.path.join(cls.nginx.site, "brisk"))
        with open(os.path.join(cls.nginx.site, "brisk", "version.txt"), "w") as versions:
            versions.write("sec_live 1.0\n")
        subprocess.run(["chmod", "-R", "a+rX", cls.nginx.site], check=True)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user,
                                          ZELVO_BRISK_URL=cls.nginx.url("/brisk/"))
        cls.service.use_updater(COMPONENT_UPDATER)
        games = [(game_id, launch_type) for game_id, launch_type, _ in CASES]
        games += [(game_id, launch_type) for _, game_id, launch_type, _ in CANCELLED]
        for game_id, _ in games:
            servicetest.user_game(cls.service, cls.account, f"g{game_id}", COMPONENT_GAME_PROGRAMS)
        cls.service.write_games(servicetest.games_document(
            *(component_game(game_id, launch_type) for game_id, launch_type in games)))

    def traced_updater(self, game_id, mode):
        """The component's updater of the game, once the session user traces it."""
        folder = "D:\\Games\\g%d" % game_id
        found = []
        self.assertTrue(servicetest.wait_until(lambda: found.extend(component_updaters(self.service.bin, folder))
                                               or found, WAIT, 0.05),
                        "the component's updater never started:\n" + self.service.logs()[-20000:])
        pid = found[0]
        if mode == "stop":
            self.addCleanup(lambda: _kill(pid))
            subprocess.run(["setpriv", f"--reuid={self.account.pw_uid}", f"--regid={self.account.pw_gid}",
                            "--clear-groups", "kill", "-STOP", str(pid)], check=True)
            return pid
        held = servicetest.seize_as(self.account, pid, mode)
        self.addCleanup(servicetest.end_tracer, held)
        # Before its tracer goes: one attached to stays stopped without it.
        self.addCleanup(lambda: _kill(pid))
        return pid

    def assert_answered(self, page, name, data):
        started = time.monotonic()
        heard = page.ask(name, data)
        took = time.monotonic() - started
        self.assertLess(took, ANSWER_BOUND, f"{name} took {took:.1f} s:\n" + self.service.logs()[-20000:])
        return heard

    def test_a_traced_component_updater_holds_no_request_and_no_stop(self):
        for game_id, launch_type, mode in CASES:
            with self.subTest(launch_type=launch_type, mode=mode):
                page = self.start_page()
                page.send("play", {"serviceId": game_id, "accountId": 7, "login": "bob", "password": "pw"})
                self.traced_updater(game_id, mode)

                self.assert_answered(page, "getAllStatuses", "")
                self.assert_answered(page, "play", {"serviceId": game_id, "accountId": 7, "login": "bob",
                                                    "password": "pw"})
                started = time.monotonic()
                Link(self.service.registry_port()).close()
                self.assertLess(time.monotonic() - started, ANSWER_BOUND, "a new page waited for its greeting")

                self.assert_sigterm_ends_it()
                self.assertIn("SEC-BRISK UPDATE TERMINATED.", self.service.logs())

    def cancel_settles(self, page, game_id):
        """Cancels the game's road; the messages that came until the game was heard idle."""
        heard = page.cancel_heard_idle(game_id, ANSWER_BOUND)
        self.assertIsNotNone(heard, "the cancel did not settle the game:\n" + self.service.logs()[-20000:])
        return heard

    def test_a_cancel_ends_a_held_component_fetch(self):
        page = self.start_page()
        self.addCleanup(self.service.stop, WAIT)
        for road, game_id, launch_type, mode in CANCELLED:
            with self.subTest(road=road, launch_type=launch_type, mode=mode):
                request = {"serviceId": game_id}
                if road == "play":
                    request.update(accountId=7, login="bob", password="pw")
                page.send(road, request)
                held = self.traced_updater(game_id, mode)
                self.assertEqual([], error_codes(self.cancel_settles(page, game_id), game_id))

                # The next request for the game runs: a fetch of its own starts.
                seen = len(page.messages)
                page.send(road, request)
                folder = "D:\\Games\\g%d" % game_id
                self.assertTrue(servicetest.wait_until(
                    lambda: set(component_updaters(self.service.bin, folder)) - {held}, WAIT, 0.05),
                    "the next request started no fetch:\n" + self.service.logs()[-20000:])
                self.assertEqual([], error_codes(page.messages[seen:] + self.cancel_settles(page, game_id),
                                                 game_id))


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
