#!/usr/bin/python3
"""The session user stopping its own processes, through zelvo-service as a process, as root:

The service runs in a pid namespace of its own, where the session user runs a loop that sends
SIGSTOP to every process of its own it can reach (kill(-1, SIGSTOP)): the programs the service
starts as the user, and any child the service would make as the user. Meanwhile pages ask
"changeDefaultInstallDir" for new folders of the user's, in turn, and install a game into a
new folder of the user's with a shortcut. Every request is answered (with an error where a
process of the user's was needed), a new page is greeted at once, SIGTERM ends the service
within 5 s, what the user stopped and keeps stopped holds no descriptor of root's, and a new
service starts and serves beside it.

Usage: stopped_user_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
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
SOON = 15  # seconds: an answer within it waited on no stopped process
STOP_BOUND = 5  # seconds: SIGTERM ends the service within it
ROUNDS = 6
link = None

ASH, BIRCH = 681, 682
NAMES = {ASH: "ash", BIRCH: "birch"}
AS_ROOT = os.geteuid() == 0

# The session user's loop: SIGSTOP to every process of the user's in the namespace but itself.
STOPPER = "while :; do kill -STOP -1 2>/dev/null; done"


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, SOON)


def process_state(pid):
    """(state letter, real uid) of a process; None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return fields["State"].split()[0], int(fields["Uid"].split()[0])
    except (OSError, KeyError, ValueError):
        return None


def namespace_processes(holder):
    """The host pids of every process in the holder's pid namespace."""
    def namespace(pid):
        try:
            return os.readlink(f"/proc/{pid}/ns/pid")
        except OSError:
            return None
    own = namespace(holder)
    return [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and namespace(pid) == own]


def descriptor_targets(pid):
    targets = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return targets


@unittest.skipUnless(AS_ROOT, "needs root: a session user and a pid namespace")
class StoppedUser(servicetest.ServiceInPidNamespace, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-stopped-user-test-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.account = pwd.getpwnam(cls.session_user)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user)
        updater = os.path.join(cls.service.bin, "zelvoupdater")
        with open(updater, "w") as stand_in:
            stand_in.write(servicetest.stubborn_updater(1))
        os.chmod(updater, 0o755)
        cls.service.write_games(servicetest.games_document(*(
            f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
            f'stage_sizes="100000"/>' for game_id, name in NAMES.items())))
        # The user's own folder, where its new folders go.
        cls.mine = os.path.join(cls.service.drive, "Mine")
        os.mkdir(cls.mine, 0o755)
        os.chown(cls.mine, cls.account.pw_uid, cls.account.pw_gid)
        cls.namespace = servicetest.PidNamespace(WAIT)
        cls.holder = cls.namespace.holder

    def start_stopper(self):
        stopper = lifetime.Popen(self.namespace.as_user(self.account.pw_uid, self.account.pw_gid,
                                                        "/bin/sh", "-c", STOPPER))
        self.addCleanup(lambda: (stopper.kill(), stopper.wait()))

    def stopped_user_processes(self):
        return [pid for pid in namespace_processes(self.holder)
                if process_state(pid) == ("T", self.account.pw_uid)]

    def assert_answered(self, page, name, data):
        """The request is served (the probe after it is answered) within SOON: what came first."""
        started = time.monotonic()
        heard = page.ask(name, data, statuses=True)
        took = time.monotonic() - started
        self.assertLess(took, SOON, f"{name} took {took:.1f} s:\n" + self.service.logs()[-20000:])
        return heard

    def test_a_user_stopping_its_processes_stops_no_request_and_no_restart(self):
        service_pid, port = self.start_in_namespace()
        self.start_stopper()
        pages = [Link(port), Link(port)]
        for page in pages:
            self.addCleanup(page.close)

        for round in range(ROUNDS):
            for page, game_id in zip(pages, (ASH, BIRCH)):
                folder = f"D:\\Mine\\{NAMES[game_id]} {round}"
                heard = self.assert_answered(page, "changeDefaultInstallDir", {"serviceId": game_id, "value": folder})
                self.assertTrue(heard, "no answer to the folder's change")
        # The updater is the user's: stopped before it started, the install fails; stopped after,
        # the run waits for it. Either way the page hears of the run or of its failure.
        heard = self.assert_answered(pages[0], "install", {"serviceId": ASH, "path": "D:\\Mine\\installed",
                                                           "createShortcut": True})
        self.assertTrue([m for m in heard if error_codes([m], ASH) or game_records(m, ASH)]
                        or pages[0].wait_for(lambda m: error_codes([m], ASH) or bool(game_records(m, ASH)), SOON),
                        "no word of the install:\n" + self.service.logs()[-20000:])

        started = time.monotonic()
        greeted = Link(port)
        greeted.close()
        self.assertLess(time.monotonic() - started, SOON, "a new page waited for its greeting")

        # The loop reached the user's processes: one is stopped, or a start gave up on one.
        self.assertTrue(servicetest.wait_until(
            lambda: self.stopped_user_processes() or "timeout period expired" in self.service.output_text(),
            SOON, 0.05), "the session user's loop stopped none of its processes")

        os.kill(service_pid, 15)
        try:
            self.service.process.wait(timeout=STOP_BOUND)
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
            os.kill(service_pid, 9)
            self.service.process.wait()
        self.assertTrue(ended, f"SIGTERM did not end the service within {STOP_BOUND} s:\n"
                        + self.service.output_text()[-20000:])

        # What the user stopped is left stopped; none of it holds a descriptor of root's.
        still = self.stopped_user_processes()
        roots = (self.service.root, self.service.temp)
        self.assertEqual([], [(pid, target) for pid in still for target in descriptor_targets(pid)
                              if target.startswith(roots)])
        self.service.forget_port()
        self.service.start("games.updater.stop-timeout = 1000\n")
        self.assertTrue(self.service.published(WAIT), f"no new service beside {len(still)} stopped processes:\n"
                        + self.service.output_text()[-20000:])
        page = Link(self.service.registry_port())
        self.addCleanup(page.close)
        page.send("getStatus", {"serviceId": [BIRCH]})
        self.assertIsNotNone(page.wait_for(lambda m: bool(game_records(m, BIRCH)), SOON), self.service.logs())


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
