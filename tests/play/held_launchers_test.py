#!/usr/bin/python3
"""Launchers the session user holds, through zelvo-service as a process, as root:

The service runs in a pid namespace of its own. A game that keeps running is played 70 times:
every play starts it, for launchers that simply run are never held against the user, and they
are all collected once their games end.

Then the session user runs a tracer that seizes (PTRACE_SEIZE) every zelvo-launcher the service
starts and never collects what becomes of it: each launcher, once its game ended, stays a
zombie only the tracer could release, and the service remembers it by pid. A page asks "play"
of an installed game again and again:

- 30 plays cost the service no more than a few descriptors;
- once the service remembers as many of the user's launchers as it may (64), "play" answers
  that the start failed (706, ERROR_LOCK_VIOLATION), however often it is asked, and the
  service logs the refusal once;
- every other road that would start a process of the user's then says why it does not: an
  update and a repair (704 with the code and the refusal's words), "installComponent" (725),
  "browseDir" and "configure" (706, to the asker), the play of a game whose security component
  is fetched first (705), with no second log line of the bound and never the system's text of
  the code;
- when the tracer goes, the service collects every launcher (no zombie is left) and "play"
  starts the game again.

Usage: held_launchers_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import http.server
import json
import os
import pwd
import sys
import threading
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
RUNNING, RUNNING_NAME = 912, "grunning"  # a game that runs until its release file is there
DEPENDENT, DEPENDENT_NAME = 913, "gdependent"  # a game whose runtime component is missing
SECURED, SECURED_NAME = 914, "gsecured"  # a game whose launch fetches the security component first
GAMES_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games"
AS_ROOT = os.geteuid() == 0
KEPT_PER_USER = 64  # platform::kKeptChildrenPerIdentity
FIRST_PLAYS = 30
RUNNING_PLAYS = 70
FEW_DESCRIPTORS = 4
LAUNCH_FAILED, STATUS_FORBIDS = 706, 722
UPDATE_FAILED, COMPONENT_FAILED, SECURITY_FAILED = 704, 725, 705
LOCK_VIOLATION = 33  # EAGAIN as the page hears it
REFUSAL = "No process of user"

# The session user's tracer, in the namespace: seizes each zelvo-launcher once (not a child the
# launcher forked, which has its name until it execs the game), marks it by its pid in the marks
# folder, lets it go on past the signal of its game's end, marks its end ("ended-<pid>") but
# collects nothing, and goes when the release file is there.
TRACER = """import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
marks, release = sys.argv[1], sys.argv[2]
tried = set()
seized = set()
def go_on():
    while True:
        try:
            stop = os.waitid(os.P_ALL, 0, os.WSTOPPED | os.WNOHANG)
        except ChildProcessError:
            return
        if stop is None:
            return
        libc.ptrace(7, stop.si_pid, None, stop.si_status if stop.si_status < 64 else 0)  # PTRACE_CONT
def mark_ends():
    for pid in list(seized):
        try:
            ended = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            ended = None
        if ended is not None:
            seized.discard(pid)
            open(os.path.join(marks, "ended-%d" % pid), "w").close()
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
            seized.add(int(name))
            open(os.path.join(marks, name), "w").close()
    go_on()
    mark_ends()
    time.sleep(0.005)
"""

# The game: notes its launcher's pid, then ends once the tracer seized its launcher (or let go).
GAME_PROGRAM = """#!/bin/sh
echo $PPID >> {started}
i=0
while [ ! -e {marks}/$PPID ] && [ ! -e {release} ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
"""

# The game that keeps running: notes its start, then runs until its release file is there.
RUNNING_PROGRAM = """#!/bin/sh
echo $$ >> {started}
while [ ! -e {release} ]; do sleep 1; done
"""

# The dependent game's installer of its runtime: never meant to start past the bound.
INSTALLER = """#!/bin/sh
echo $$ >> {started}
"""


class VersionList:
    """Serves the text at /version.txt on loopback, in a thread, until stop()."""

    def __init__(self, text):
        body = text.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()

            def do_GET(self):
                self.do_HEAD()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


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


def launchers(pid):
    """The service's children that are launchers, ended or not."""
    def name(child):
        try:
            with open(f"/proc/{child}/comm") as comm:
                return comm.read().strip()
        except OSError:
            return None
    return [child for child in servicetest.children(pid) if name(child) == "zelvo-launcher"]


def lines_in(path):
    if not os.path.exists(path):
        return 0
    with open(path) as lines:
        return len(lines.read().split())


@unittest.skipUnless(AS_ROOT, "needs root: a session user and a pid namespace")
class HeldLaunchers(servicetest.ServiceInPidNamespace, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-held-launchers-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        account = pwd.getpwnam(cls.session_user)
        cls.ids = account.pw_uid, account.pw_gid
        # The security component's version list; its updater never starts past the bound.
        cls.versions = VersionList("sec_live 1.0\n")
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user,
                                          ZELVO_BRISK_URL=cls.versions.url())
        cls.marks = os.path.join(cls.folder, "marks")
        os.mkdir(cls.marks)
        os.chmod(cls.marks, 0o777)
        cls.release = os.path.join(cls.folder, "release")
        cls.started = os.path.join(cls.marks, "started")
        cls.running_release = os.path.join(cls.folder, "running-release")
        cls.running_started = os.path.join(cls.marks, "running-started")
        cls.installer_started = os.path.join(cls.marks, "installer-started")
        cls.install_game(NAME, "zgame\\game.exe",
                         GAME_PROGRAM.format(started=cls.started, marks=cls.marks, release=cls.release))
        cls.install_game(RUNNING_NAME, "zgame\\game.exe",
                         RUNNING_PROGRAM.format(started=cls.running_started, release=cls.running_release))
        cls.install_game(DEPENDENT_NAME, "deps\\install.exe", INSTALLER.format(started=cls.installer_started))
        cls.install_game(SECURED_NAME, "zgame\\game.exe", INSTALLER.format(started=cls.installer_started))
        options = os.path.join(cls.service.drive, "Games", NAME, "zgame", "options.exe")
        with open(options, "w") as out:
            out.write(INSTALLER.format(started=cls.installer_started))
        os.chmod(options, 0o755)
        launch = 'new_updater="1" ex_name="zgame\\game.exe" ln_params="-login %LOGIN% -password %PASS%"'
        cls.service.write_games(servicetest.games_document(
            f'<game id="{GAME}" name="{NAME}" key="{NAME}" install_key="{NAME}" type="live" version="1.0" '
            f'url="http://127.0.0.1:9/{NAME}" opt_name="zgame\\options.exe" {launch}/>',
            f'<game id="{RUNNING}" name="{RUNNING_NAME}" key="{RUNNING_NAME}" install_key="{RUNNING_NAME}" '
            f'type="live" version="1.0" {launch}/>',
            f'<game id="{DEPENDENT}" name="{DEPENDENT_NAME}" key="{DEPENDENT_NAME}" install_key="{DEPENDENT_NAME}" '
            f'type="live" version="1.0" {launch}><check name="runtime" source="file" path="deps\\runtime.dll" '
            'compare_type="presence" exe="deps\\install.exe" args="%GAME_DIR%" install="manual"/></game>',
            f'<game id="{SECURED}" name="{SECURED_NAME}" key="sec" install_key="{SECURED_NAME}" type="live" '
            f'version="1.0" ln_type="1" ln_chk_name="brisk\\launcher.exe" ln_name="gl.exe" {launch}/>'))
        cls.namespace = servicetest.PidNamespace(WAIT)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "versions", None):
            cls.versions.stop()

    @classmethod
    def install_game(cls, name, program, text):
        """The game installed in D:\\Games\\<name>, the session user's, with its one program."""
        game = os.path.join(cls.service.drive, "Games", name)
        folder = os.path.join(game, os.path.dirname(program.replace("\\", "/")))
        os.makedirs(folder)
        for made in (os.path.dirname(game), game, folder):
            os.chown(made, *cls.ids)
        path = os.path.join(game, program.replace("\\", "/"))
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, 0o755)
        key = f"{GAMES_KEY}\\{name}"
        cls.service.reg("add", key, "path", "REG_SZ", f"D:\\Games\\{name}")
        cls.service.reg("add", key, "last_version", "REG_SZ", "1.0")
        cls.service.reg("add", key, "status", "REG_DWORD", "0")

    def service_in_namespace(self):
        """The service in the namespace, started by the first case that asks: (its pid, its port)."""
        cls = type(self)
        if getattr(cls, "served", None) is None:
            cls.served = self.start_in_namespace()
        return cls.served

    def start_tracer(self):
        uid, gid = self.ids
        tracer = lifetime.Popen(self.namespace.as_user(uid, gid, "/usr/bin/python3", "-c", TRACER, self.marks,
                                                       self.release))
        self.addCleanup(lambda: (tracer.kill(), tracer.wait()))

    def seized(self):
        return len([name for name in os.listdir(self.marks) if name.isdigit()])

    def ends_held(self):
        return len([name for name in os.listdir(self.marks) if name.startswith("ended-")])

    def games_started(self):
        if not os.path.exists(self.started):
            return 0
        with open(self.started) as started:
            return len(started.read().split())

    def play(self, page, done, game=GAME):
        """Asks "play" until it is not refused for a launch still ending: the game's error
        answer (its data), or None once done() holds."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            page.messages.clear()
            page.send("play", {"serviceId": game, "accountId": 7, "login": "bob", "password": "pw"})
            answer = [None]

            def answered():
                # One frame at most, read briefly: done() is asked again at once.
                text = page.frames.read_frame(page.connection, 0.01)
                if text is not None:
                    page.messages.append(json.loads(text))
                answer[0] = next((m for m in page.messages if error_codes([m], game)), None)
                return answer[0] is not None or done()
            self.assertTrue(servicetest.wait_until(answered, ANSWER, 0.01), "play was not answered:\n"
                            + self.service.logs()[-20000:])
            if answer[0] is None:
                return None
            if error_codes(answer[0:1], game) != [STATUS_FORBIDS]:
                return data_of(answer[0])
            time.sleep(0.05)
        self.fail("play was refused throughout:\n" + self.service.logs()[-20000:])

    def refusal(self, page, request, data, game):
        """The game's error answer (its data) to the request."""
        page.messages.clear()
        page.send(request, data)
        answer = page.wait_for(lambda m: bool(error_codes([m], game)), ANSWER)
        self.assertIsNotNone(answer, f"{request} was not answered:\n" + self.service.logs()[-20000:])
        return data_of(answer)

    def test_games_that_keep_running_never_bound_their_users_starts(self):
        service_pid, port = self.service_in_namespace()
        page = servicetest.Link(port, link, ANSWER)
        self.addCleanup(page.close)
        self.addCleanup(lambda: open(self.running_release, "w").close())

        for played in range(1, RUNNING_PLAYS + 1):
            error = self.play(page, lambda p=played: lines_in(self.running_started) >= p, RUNNING)
            self.assertIsNone(error, f"play {played}")
        self.assertEqual(RUNNING_PLAYS, len(launchers(service_pid)), "every game still runs")

        # The games end: the service collects every launcher.
        open(self.running_release, "w").close()
        self.assertTrue(servicetest.wait_until(lambda: not launchers(service_pid), WAIT, 0.05),
                        f"launchers left: {launchers(service_pid)}")

    def test_launchers_the_user_holds_cost_no_descriptor_and_bound_only_the_users_starts(self):
        service_pid, port = self.service_in_namespace()
        self.start_tracer()
        page = servicetest.Link(port, link, ANSWER)
        self.addCleanup(page.close)
        before = descriptors(service_pid)

        for held in range(1, KEPT_PER_USER + 1):
            self.assertIsNone(self.play(page, lambda h=held: self.ends_held() >= h), f"play {held}")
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
        self.assert_every_road_says_why(page)

        # The tracer goes: the launchers are collected, and the game starts again.
        open(self.release, "w").close()
        self.assertTrue(servicetest.wait_until(lambda: not zombies(service_pid), WAIT, 0.05),
                        f"zombies left: {zombies(service_pid)}")
        games = self.games_started()
        self.assertIsNone(self.play(page, lambda: self.games_started() > games))
        self.assert_few_more_descriptors(service_pid, before)

    def assert_every_road_says_why(self, page):
        why = f"{REFUSAL} {self.ids[0]} starts: "
        # (request, its data, the game its error is for, the code, the member of the error's extra
        # that holds the start's code); the folder dialog and the options program start through
        # the launcher, as the installer does.
        roads = (("update", {"serviceId": GAME}, GAME, UPDATE_FAILED, "Internal code"),
                 ("repair", {"serviceId": GAME}, GAME, UPDATE_FAILED, "Internal code"),
                 ("installComponent", {"serviceId": DEPENDENT, "componentId": "runtime"}, DEPENDENT,
                  COMPONENT_FAILED, "Code"),
                 ("browseDir", {"serviceId": GAME, "path": "D:\\Games"}, GAME, LAUNCH_FAILED, "Code"),
                 ("configure", {"serviceId": GAME}, GAME, LAUNCH_FAILED, "Code"),
                 ("play", {"serviceId": SECURED, "accountId": 7, "login": "bob", "password": "pw"}, SECURED,
                  SECURITY_FAILED, "Code"))
        for request, data, game, code, member in roads:
            error = self.refusal(page, request, data, game)
            extra = error.get("extra") or {}
            self.assertEqual((code, str(LOCK_VIOLATION)), (error["code"], str(extra.get(member))),
                             f"{request}: {error}\n" + self.service.logs()[-20000:])
            self.assertTrue(str(extra.get("Description", "")).startswith(why), f"{request}: {error}")
        self.assertEqual(0, lines_in(self.installer_started), "an installer or options program started")
        self.assertEqual(KEPT_PER_USER, self.seized(), "a launcher started past the bound")
        output = self.service.output_text()
        self.assertEqual(1, output.count(f"Error : {LOCK_VIOLATION},"), "the bound is logged once")
        self.assertNotIn("locked a portion", output)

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
