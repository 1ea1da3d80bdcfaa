#!/usr/bin/python3
"""Launchers the session user holds, through zelvo-service as a process, as root:

The service runs in a pid namespace of its own, where the session user runs a tracer that
seizes (PTRACE_SEIZE) every zelvo-launcher the service starts and never collects what becomes
of it: each launcher, once its game ended, stays a zombie only the tracer could release, and
the service remembers it by pid. A page asks "play" of an installed game again and again:

- 30 plays cost the service no more than a few descriptors;
- once the service remembers as many of the user's launchers as it may (64), "play" answers
  that the start failed (706, ERROR_LOCK_VIOLATION), however often it is asked, and the
  service logs the refusal once;
- when the tracer goes, the service collects every launcher (no zombie is left) and "play"
  starts the game again.

Usage: held_launchers_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of, error_codes  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
ANSWER = 15  # seconds: a play is answered or its launcher seized within it
link = None

GAME, NAME = 911, "gheld"
GAMES_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games"
AS_ROOT = os.geteuid() == 0
KEPT_PER_USER = 64  # platform::kKeptChildrenPerIdentity
FIRST_PLAYS = 30
FEW_DESCRIPTORS = 4
LAUNCH_FAILED, STATUS_FORBIDS = 706, 722
LOCK_VIOLATION = 33  # EAGAIN as the page hears it
REFUSAL = "No process of user"

# The session user's tracer, in the namespace: seizes each zelvo-launcher once (not a child the
# launcher forked, which has its name until it execs the game), marks it by its pid in the marks
# folder, collects nothing, and goes when the release file is there.
TRACER = """import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
marks, release = sys.argv[1], sys.argv[2]
tried = set()
def comm(pid):
    with open("/proc/%s/comm" % pid) as named:
        return named.read().strip()
def parent(pid):
    with open("/proc/%s/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[1]
deadline = time.monotonic() + 600
while not os.path.exists(release) and time.monotonic() < deadline:
    for name in os.listdir("/proc"):
        if not name.isdigit() or name in tried:
            continue
        try:
            if comm(name) != "zelvo-launcher" or comm(parent(name)) == "zelvo-launcher":
                continue
        except OSError:
            continue
        tried.add(name)
        if libc.ptrace(0x4206, int(name), None, None) == 0:  # PTRACE_SEIZE
            open(os.path.join(marks, name), "w").close()
    time.sleep(0.005)
"""

# The game: notes its launcher's pid, then ends once the tracer seized its launcher (or let go).
GAME_PROGRAM = """#!/bin/sh
echo $PPID >> {started}
i=0
while [ ! -e {marks}/$PPID ] && [ ! -e {release} ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
"""


def zombies(pid):
    def state(child):
        try:
            with open(f"/proc/{child}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return None
    return [child for child in servicetest.children(pid) if state(child) == "Z"]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@unittest.skipUnless(AS_ROOT, "needs root: a session user and a pid namespace")
class HeldLaunchers(servicetest.ServiceInPidNamespace, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-held-launchers-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        account = pwd.getpwnam(cls.session_user)
        cls.ids = account.pw_uid, account.pw_gid
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user)
        cls.marks = os.path.join(cls.folder, "marks")
        os.mkdir(cls.marks)
        os.chmod(cls.marks, 0o777)
        cls.release = os.path.join(cls.folder, "release")
        cls.started = os.path.join(cls.marks, "started")
        game = os.path.join(cls.service.drive, "Games", NAME)
        os.makedirs(os.path.join(game, "zgame"))
        for made in (game, os.path.join(game, "zgame")):
            os.chown(made, *cls.ids)
        program = os.path.join(game, "zgame", "game.exe")
        with open(program, "w") as out:
            out.write(GAME_PROGRAM.format(started=cls.started, marks=cls.marks, release=cls.release))
        os.chmod(program, 0o755)
        cls.service.write_games(servicetest.games_document(
            f'<game id="{GAME}" name="{NAME}" key="{NAME}" install_key="{NAME}" type="live" version="1.0" '
            f'new_updater="1" ex_name="zgame\\game.exe" ln_params="-login %LOGIN% -password %PASS%"/>'))
        key = f"{GAMES_KEY}\\{NAME}"
        cls.service.reg("add", key, "path", "REG_SZ", f"D:\\Games\\{NAME}")
        cls.service.reg("add", key, "last_version", "REG_SZ", "1.0")
        cls.service.reg("add", key, "status", "REG_DWORD", "0")
        cls.namespace = servicetest.PidNamespace(WAIT)

    def start_tracer(self):
        uid, gid = self.ids
        tracer = lifetime.Popen(self.namespace.as_user(uid, gid, "/usr/bin/python3", "-c", TRACER, self.marks,
                                                       self.release))
        self.addCleanup(lambda: (tracer.kill(), tracer.wait()))

    def seized(self):
        return len([name for name in os.listdir(self.marks) if name.isdigit()])

    def games_started(self):
        if not os.path.exists(self.started):
            return 0
        with open(self.started) as started:
            return len(started.read().split())

    def play(self, page, done):
        """Asks "play" until it is not refused for a launch still ending: the game's error
        answer (its data), or None once done() holds."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            page.messages.clear()
            page.send("play", {"serviceId": GAME, "accountId": 7, "login": "bob", "password": "pw"})
            answer = [None]

            def answered():
                answer[0] = page.wait_for(lambda m: bool(error_codes([m], GAME)), 0.01)
                return answer[0] is not None or done()
            self.assertTrue(servicetest.wait_until(answered, ANSWER, 0.01), "play was not answered:\n"
                            + self.service.logs()[-20000:])
            if answer[0] is None:
                return None
            if error_codes(answer[0:1], GAME) != [STATUS_FORBIDS]:
                return data_of(answer[0])
            time.sleep(0.05)
        self.fail("play was refused throughout:\n" + self.service.logs()[-20000:])

    def test_launchers_the_user_holds_cost_no_descriptor_and_bound_only_the_users_starts(self):
        service_pid, port = self.start_in_namespace()
        self.start_tracer()
        page = servicetest.Link(port, link, ANSWER)
        self.addCleanup(page.close)
        before = descriptors(service_pid)

        for held in range(1, KEPT_PER_USER + 1):
            self.assertIsNone(self.play(page, lambda h=held: self.seized() >= h), f"play {held}")
            if held == FIRST_PLAYS:
                self.assert_few_more_descriptors(service_pid, before)
        self.assertEqual(KEPT_PER_USER, self.seized())

        for refused in range(3):
            error = self.play(page, lambda: False)
            self.assertEqual((LAUNCH_FAILED, {"Code": LOCK_VIOLATION}), (error["code"], error.get("extra")),
                             f"refusal {refused}")
        self.assertEqual(KEPT_PER_USER, self.seized(), "a launcher started past the bound")
        self.assertTrue(self.service.wait_for_log(REFUSAL, ANSWER), self.service.output_text()[-20000:])
        output = self.service.output_text()
        self.assertEqual((1, 1), (output.count(REFUSAL), output.count(f"Error : {LOCK_VIOLATION},")),
                         "the refusal is logged once")

        # The tracer goes: the launchers are collected, and the game starts again.
        open(self.release, "w").close()
        self.assertTrue(servicetest.wait_until(lambda: not zombies(service_pid), WAIT, 0.05),
                        f"zombies left: {zombies(service_pid)}")
        games = self.games_started()
        self.assertIsNone(self.play(page, lambda: self.games_started() > games))
        self.assert_few_more_descriptors(service_pid, before)

    def assert_few_more_descriptors(self, service_pid, before):
        """A descriptor the service holds for a moment (a request's) may come and go meanwhile."""
        self.assertTrue(servicetest.wait_until(lambda: descriptors(service_pid) <= before + FEW_DESCRIPTORS,
                                               ANSWER, 0.05),
                        f"{descriptors(service_pid)} descriptors, {before} before: "
                        + " ".join(sorted(os.readlink(f"/proc/{service_pid}/fd/{fd}")
                                          for fd in os.listdir(f"/proc/{service_pid}/fd"))))


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
