#!/usr/bin/python3
"""The link's thread watched from outside, through zelvo-service as a process, as root:

The service runs in a pid namespace of its own for the session user. Its link's thread (named
"zelvo-link") is sampled every few milliseconds (its state and wait channel in /proc) while other
pages install and cancel, play, restart the games ("setEnvironment"), store page data while
another account writes with fsync (dd conv=fsync as another uid), and ask "browseDir", whose
child the session user stops before its exec (SIGSTOP to every process of its own that has not
exec'd yet). The thread is seen asleep anywhere but its own poll for WATCH_SPAN in a row at most
once, and never for SINGLE_SPAN; every new page is greeted throughout, within a bound that loaded
cores cannot miss (whether or not the stoppers catch a child before its exec, a race on busy
cores); how fast is the doors benchmark's (bench/doors).

The thread is the one the service names when it starts to serve (its log gives its id in the
service's pid namespace): the threads it makes name themselves for their work. Two more cases
watch what it shares with slow work: another writer holds the settings store's write lock 1 s
at a time while a page changes a game's default install folder again and again, and another
page's "getStatus" of that game is answered within STATUS_BOUND throughout; a page asks
"getTrackingData" again and again, each a rewrite of the events file, while another account
writes with fsync, and the thread is never seen waiting on the disk (state D).

Usage: link_thread_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import error_codes  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
LOAD = 20  # seconds of other pages' work while the thread is watched
# Seconds asleep off the poll, in a row, that fail the case: what the thread waited for before
# (the settings store's lock or commit, a child's exec, a game's folders) held it 0.19 s to
# several seconds, most of it far longer under this case's disk load and stoppers. On two cores
# that the case's own load keeps busy, the thread was seen asleep on a lock for 0.07-0.25 s; how
# long it sleeps there is bench/linkthread's to report.
WATCH_SPAN = 0.25
# What the thread waited for came back each time its work came round, many times in a watch; a
# lock's holder put off by the scheduler on starved cores held it past WATCH_SPAN once in a run, at
# most 0.28 s. One such sleep, on a lock (a futex) and up to SINGLE_SPAN, is borne.
SINGLE_SPAN = 0.5
# A sleep this long has the service's other threads written down: a holder that waits for a core
# (R) from one that waits on the disk or a call.
NOTED_SPAN = 0.1
# Samples further apart than this tell nothing of what the thread did between them.
SAMPLE_GAP = 0.008
# Seconds from a new page's greeting to the service's answer: greetings held behind other pages'
# work waited 1.05 s and more, those of two loaded cores a tenth of that.
GREETING = 1
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
link = None

ASH, BIRCH, CEDAR = 881, 882, 883
NAMES = {ASH: "ash", BIRCH: "birch", CEDAR: "cedar"}
PLAY = {"accountId": 1, "login": "player", "password": "secret"}
LAUNCH_FAILED = 706
# Where epoll waits: the thread's own poll.
POLL_CHANNELS = {"do_epoll_wait", "ep_poll", "ep_poll_callback"}
# Where the service's other threads wait for work or a signal.
IDLE_CHANNELS = POLL_CHANNELS | {"futex_do_wait", "do_sigtimedwait.isra.0", "do_sigtimedwait"}
# The name of the service's threads that hand children off: a child of theirs that has this name
# has not exec'd yet.
STARTER_NAME = "zelvo-work"

# The session user's loop: SIGSTOP to each child of the service's threads that still carries the
# name of the thread that forked it. It reads only the threads' lists of children (readable by
# all), so that each round is short against the few microseconds between a child's drop to the
# user and its exec.
STOPPER = ("svc=; while [ -z \"$svc\" ]; do for d in /proc/[0-9]*; do { read -r c < \"$d/comm\"; } 2>/dev/null "
           "|| continue; [ \"$c\" = zelvo-link ] && svc=${d#/proc/} && break; done; done; "
           "while :; do for t in /proc/$svc/task/*; do kids=; { read -r kids < \"$t/children\"; } 2>/dev/null; "
           "for k in $kids; do { read -r c < \"/proc/$k/comm\"; } 2>/dev/null || continue; "
           f"[ \"$c\" = {STARTER_NAME} ] && kill -STOP \"$k\" 2>/dev/null; done; done; done")
# Another account writing with fsync, again and again.
FSYNC_LOAD = "while :; do dd if=/dev/zero of=\"$0/load\" bs=1M count=8 conv=fsync 2>/dev/null; done"

# A new page every 0.25 s for the given seconds, in a process of its own so that the test's
# threads never delay it: the seconds from each greeting to its answer, one a line.
GREETER = """
import socket, sys, time
sys.path.insert(0, sys.argv[1])
from link_frames import read_frame, send_frame
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10) as connection:
        started = time.monotonic()
        send_frame(connection, "HELLO I AM PLUGIN")
        answer = read_frame(connection, 10)
        took = time.monotonic() - started
    print(took if answer == "HELLO I AM SERVICE" else "unanswered", flush=True)
    time.sleep(0.25)
"""

# Seconds from a page's "getStatus" to its answer while another page's folder change waits for
# the store's writer (the change's commits held the game's lock before: 2 s, a writer's hold).
STATUS_BOUND = 0.2
# Seconds another writer holds the store's write lock at a time, the gap it leaves between (longer
# than a waiting writer's sleep between tries, 0.1 s, on loaded cores), and how long the case lasts.
STORE_HOLD = 1
STORE_GAP = 0.3
HELD_SPAN = 10

# Another writer of the settings store (root's, as the service): takes its write lock for the
# given seconds, again and again after the given gap, and says so each time.
STORE_WRITER = """
import sqlite3, sys, time
database = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
while True:
    database.execute("BEGIN IMMEDIATE")
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))
    database.execute("ROLLBACK")
    time.sleep(float(sys.argv[3]))
"""

# Tracking events as the service stores them: one a line, its local time first.
EVENT_LINE = "2026-01-02T03:04:05.000000Z;application-launched;zelvo-{};-1\r\n"
# Lines added before each "getTrackingData": more than one answer takes, so each take rewrites
# the file.
EVENTS_A_TAKE = 1500

# What an installed game runs: it ends at once.
PROGRAM = "#!/bin/sh\nexit 0\n"


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


def game_document():
    return servicetest.games_document(*(
        f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
        f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
        f'stage_sizes="100000" ex_name="zgame\\game.exe" ln_params="-login %LOGIN%"/>'
        for game_id, name in NAMES.items()))


def read_text(path):
    try:
        with open(path) as text:
            return text.read().strip()
    except OSError:
        return None


SERVED_ON = re.compile(r"The link is served on thread (\d+)")


def link_thread(pid, log):
    """The task id of the service's link thread, as the last line of the log that names it gives
    it (its id in the service's pid namespace, the last of a task's NSpid); None until then."""
    named = SERVED_ON.findall(log)
    if not named:
        return None
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for task in tasks:
        for line in (read_text(f"/proc/{pid}/task/{task}/status") or "").splitlines():
            if line.startswith("NSpid:") and line.split()[-1] == named[-1]:
                return int(task)
    return None


class Watcher(threading.Thread):
    """Samples the thread's state and wait channel until stopped; keeps the longest run of samples
    asleep off its poll (sampled at most SAMPLE_GAP apart), and each run past WATCH_SPAN with the
    states and channels seen in it."""

    def __init__(self, pid, task):
        super().__init__(daemon=True)
        self.tasks = f"/proc/{pid}/task"
        self.stat = f"/proc/{pid}/task/{task}/stat"
        self.wchan = f"/proc/{pid}/task/{task}/wchan"
        self.stop = threading.Event()
        self.samples = 0
        self.polls = 0
        self.longest = 0.0
        self.over = []  # (seconds, channels, the other threads) of each sleep past WATCH_SPAN
        self.on_disk = []
        self.failure = None

    def sample(self):
        stat = read_text(self.stat)
        if stat is None:
            return None
        state = stat.rsplit(")", 1)[1].split()[0]
        channel = read_text(self.wchan) if state in "SD" else None
        return state, channel

    def others(self):
        """The service's threads that neither idle in a wait nor are the watched one."""
        busy = []
        for task in os.listdir(self.tasks):
            stat = read_text(f"{self.tasks}/{task}/stat")
            if stat is None or f"{self.tasks}/{task}/stat" == self.stat:
                continue
            name, state = stat.split("(", 1)[1].rsplit(")", 1)[0], stat.rsplit(")", 1)[1].split()[0]
            channel = read_text(f"{self.tasks}/{task}/wchan") if state in "SD" else None
            if state != "S" or channel not in IDLE_CHANNELS:
                busy.append(f"{name} {state} {channel or ''}".strip())
        return busy

    def run(self):
        try:
            self.watch()
        except Exception as failure:  # noqa: BLE001 - reported by the case
            self.failure = repr(failure)

    def watch(self):
        run_start = last = None
        channels = set()
        others = None
        while not self.stop.is_set():
            seen = self.sample()
            now = time.monotonic()
            if seen is None:
                self.failure = "the thread ended"
                return
            self.samples += 1
            state, channel = seen
            if state == "D":
                self.on_disk.append(channel)
            asleep_off_poll = state in "SD" and channel not in POLL_CHANNELS
            self.polls += 1 if channel in POLL_CHANNELS else 0
            if run_start is not None and (not asleep_off_poll or now - last > SAMPLE_GAP) \
                    and last - run_start > WATCH_SPAN:
                self.over.append((last - run_start, sorted(str(c) for c in channels), others))
            if not asleep_off_poll:
                run_start = None
            elif run_start is None or now - last > SAMPLE_GAP:
                run_start, channels, others = now, {(state, channel)}, None
            elif channel != "0":  # "0": it woke between the two reads
                channels.add((state, channel))
                if others is None and now - run_start > NOTED_SPAN:
                    others = self.others()
                self.longest = max(self.longest, now - run_start)
            last = now
            time.sleep(0.002)
        if run_start is not None and last - run_start > WATCH_SPAN:
            self.over.append((last - run_start, sorted(str(c) for c in channels), others))

    def check(self, case, context=""):
        """Fails the case when the thread slept off its poll past WATCH_SPAN more than once, or
        once but past SINGLE_SPAN or anywhere but on a lock."""
        sleeps = "; ".join(f"{seconds * 1000:.0f} ms in {channels}, the other threads then {others}"
                           for seconds, channels, others in self.over)
        message = f"the link's thread slept off its poll: {sleeps} ({self.samples} samples){context}"
        case.assertLessEqual(len(self.over), 1, message)
        case.assertLess(self.longest, SINGLE_SPAN, message)
        for _, channels, _ in self.over:
            case.assertEqual(["('S', 'futex_do_wait')"], channels, message)


@unittest.skipUnless(AS_ROOT, "needs root: a session user, another account and a pid namespace")
class LinkThread(servicetest.ServiceInPidNamespace, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-link-thread-test-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.account = pwd.getpwnam(cls.session_user)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user)
        # A run that reports, then ends on its own: installs come and go.
        cls.service.use_updater(servicetest.updater_script(
            'send(connection, {"name": "progress", "type": "Download", "percent": "10.00", "stage": 1, '
            '"proc_vol": 10, "totl_vol": 100, "item": "data/a.pak"})\ntime.sleep(0.5)\n'))
        servicetest.user_games_folder(cls.service, cls.account)
        for game_id in (BIRCH, CEDAR):
            servicetest.user_game(cls.service, cls.account, NAMES[game_id], {"zgame/game.exe": PROGRAM}, "1.0.0")
        cls.service.write_games(game_document())
        cls.namespace = servicetest.PidNamespace(WAIT)

    def start_load(self, command, uid, gid, in_namespace, *arguments):
        argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "/bin/sh", "-c", command,
                *arguments]
        started = lifetime.Popen(self.namespace.command(*argv) if in_namespace else argv)
        self.addCleanup(lambda: (started.kill(), started.wait()))

    def fsync_load(self):
        """Another account writing with fsync beside the service's files."""
        folder = tempfile.mkdtemp(prefix="zelvo-fsync-load-", dir=os.path.dirname(self.folder))
        self.addCleanup(shutil.rmtree, folder, True)
        os.chown(folder, OTHER_UID, OTHER_UID)
        self.start_load(FSYNC_LOAD, OTHER_UID, OTHER_UID, False, folder)

    def page_loop(self, stop, failures, body):
        """body(page) again and again on a page of its own until stop."""
        def loop():
            try:
                page = Link(self.port)
                try:
                    while not stop.is_set():
                        body(page)
                        page.messages.clear()
                finally:
                    page.close()
            except Exception as failure:  # noqa: BLE001 - reported by the case
                failures.append(f"{body.__name__}: {failure!r}")
        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        return thread

    def greetings(self):
        """New pages greeted throughout the load: the greeter's process, whose output is the
        seconds each greeting took."""
        greeter = lifetime.Popen(["/usr/bin/python3", "-c", GREETER, servicetest.SCRIPTS, str(self.port), str(LOAD)],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (greeter.kill(), greeter.wait(), greeter.stdout.close()))
        return greeter

    def end_service(self, service_pid):
        """SIGTERM to the service in the namespace (its entry there passes no signal on), and its
        end awaited: the next case starts one of its own."""
        try:
            os.kill(service_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        servicetest.wait_until(lambda: not os.path.exists(f"/proc/{service_pid}"), WAIT, 0.05)
        self.service.stop(WAIT)

    def start_watched(self):
        """The service started in the namespace, and a watcher of its link's thread (not yet
        started)."""
        served = len(SERVED_ON.findall(self.service.logs()))
        service_pid, self.port = self.start_in_namespace()
        self.addCleanup(self.end_service, service_pid)

        def named():
            log = self.service.logs()
            return len(SERVED_ON.findall(log)) > served and link_thread(service_pid, log)
        self.assertTrue(servicetest.wait_until(named, WAIT, 0.02),
                        "the service did not say which thread serves the link\n" + self.service.logs()[-20000:])
        return Watcher(service_pid, link_thread(service_pid, self.service.logs()))

    def test_the_links_thread_waits_for_nothing_other_pages_do(self):
        watcher = self.start_watched()
        self.fsync_load()
        # Two, so that a child is caught between its fork and its exec even on busy cores.
        for _ in range(2):
            self.start_load(STOPPER, self.account.pw_uid, self.account.pw_gid, True)
        stop = threading.Event()
        failures = []
        held_dialogs = []
        held_launches = []

        def install_and_cancel(page):
            page.ask("install", {"serviceId": ASH, "path": "D:\\Games\\ash"})
            page.ask("cancel", {"serviceId": ASH})

        def play(page):
            heard = page.ask("play", dict(PLAY, serviceId=BIRCH))
            if LAUNCH_FAILED in error_codes(heard, BIRCH):
                held_launches.append(heard)
            time.sleep(0.2)

        def restart(page):
            page.ask("setEnvironment", {"name": f"env{time.monotonic_ns()}"})
            time.sleep(1)

        def store_data(page):
            page.ask("setData", {"name": "counter", "value": str(time.monotonic_ns())})
            page.ask("getData", {"name": "counter"})
            page.ask("logined", {})

        def browse(page):
            heard = page.ask("browseDir", {"serviceId": CEDAR, "path": "D:/Games", "caption": "pick"})
            if LAUNCH_FAILED in error_codes(heard, CEDAR):
                held_dialogs.append(heard)

        # What needs nothing the other pages' work holds.
        def ask_versions(page):
            page.ask("getVersions", {})
            page.ask("getStatus", {"serviceId": [CEDAR]})

        watcher.start()
        loops = [self.page_loop(stop, failures, body)
                 for body in (install_and_cancel, play, restart, store_data, browse, ask_versions)]
        greeter = self.greetings()
        try:
            greetings = greeter.stdout.read().split()
            greeter.wait(WAIT)
            # The stoppers race each child to its exec: on busy cores the pages go on (and the
            # thread stays watched) a while longer until one was caught.
            servicetest.wait_until(lambda: held_dialogs, LOAD, 0.1)
        finally:
            stop.set()
            for loop in loops:
                loop.join(WAIT)
            watcher.stop.set()
            watcher.join(WAIT)

        log = self.service.logs()[-20000:]
        self.assertEqual([], failures, log)
        self.assertTrue(self.service.running(), log)
        self.assertIsNone(watcher.failure, "the watcher stopped")
        self.assertGreater(watcher.polls, 0, "the thread was never seen in its poll: the channels are unknown")
        print(f"link thread: {watcher.samples} samples, {watcher.polls} in its poll, longest off it "
              f"{watcher.longest * 1000:.1f} ms", file=sys.stderr)
        watcher.check(self, "\n" + log)
        self.assertTrue(greetings, "no page was greeted")
        answered = [float(took) for took in greetings if took != "unanswered"]
        if answered:
            print(f"greetings: {len(greetings)}, the slowest {max(answered) * 1000:.1f} ms", file=sys.stderr)
        slow = [took for took in greetings if took == "unanswered" or float(took) >= GREETING]
        self.assertEqual([], slow, f"greetings slower than {GREETING} s of {len(greetings)}")
        # A child can be stopped only between the return of its drop to the user and its exec's
        # entry, a few instructions: the stoppers may miss every one. A wait for the exec report
        # on the thread is caught at the wait itself, in the unit tests.
        print(f"children held before their exec: browseDir {len(held_dialogs)}, play {len(held_launches)}",
              file=sys.stderr)

    def test_a_games_status_is_answered_while_its_folder_change_waits_for_the_store(self):
        self.start_watched()
        registry = os.path.join(self.service.root, "var", "lib", "zelvo", "registry", "HKLM.db")
        writer = lifetime.Popen(["/usr/bin/python3", "-c", STORE_WRITER, registry, str(STORE_HOLD),
                                 str(STORE_GAP)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (writer.kill(), writer.wait(), writer.stdout.close()))
        self.assertEqual("held\n", writer.stdout.readline(), "the other writer did not take the store's lock")
        stop = threading.Event()
        failures = []
        changes = []

        def change_folder(page):
            folder = f"D:\\Games\\ash-{len(changes) % 2}"
            heard = page.ask("changeDefaultInstallDir", {"serviceId": ASH, "value": folder})
            if not any(m.get("name") == "changeDefaultInstallDir" for m in heard):
                failures.append(f"the change to {folder} was answered {heard}")
            changes.append(folder)

        changing = self.page_loop(stop, failures, change_folder)
        asking = Link(self.port)
        self.addCleanup(asking.close)
        took = []
        ends = time.monotonic() + HELD_SPAN
        try:
            while time.monotonic() < ends:
                asking.messages.clear()
                started = time.monotonic()
                asking.send("getStatus", {"serviceId": [ASH]})
                status = asking.wait_for(lambda m: bool(servicetest.game_records(m, ASH)))
                took.append(time.monotonic() - started if status else WAIT)
                time.sleep(0.02)
        finally:
            stop.set()
            changing.join(WAIT)
        log = self.service.logs()[-20000:]
        self.assertEqual([], failures, log)
        # The store held 1 s at a time: every change but the first few waited for it.
        self.assertGreaterEqual(len(changes), 2, f"the folder changed {len(changes)} times\n{log}")
        print(f"getStatus: {len(took)} answers, the slowest {max(took) * 1000:.1f} ms; {len(changes)} folder changes",
              file=sys.stderr)
        slow = [round(seconds, 3) for seconds in took if seconds >= STATUS_BOUND]
        self.assertEqual([], slow, f"getStatus answers slower than {STATUS_BOUND} s of {len(took)}\n{log}")

    def test_the_links_thread_leaves_the_events_files_rewrite_to_others(self):
        watcher = self.start_watched()
        self.fsync_load()
        page = Link(self.port)
        self.addCleanup(page.close)
        watcher.start()
        takes = 0
        ends = time.monotonic() + LOAD
        try:
            while time.monotonic() < ends:
                with open(self.service.events, "a") as events:
                    events.write("".join(EVENT_LINE.format(index) for index in range(EVENTS_A_TAKE)))
                heard = page.ask("getTrackingData", {"offset": 0})
                tracks = [servicetest.data_of(m) for m in heard if m.get("name") == "track"]
                self.assertEqual(2, len(tracks), heard)
                self.assertTrue(tracks[-1], "the take took no events: the file was not rewritten")
                takes += 1
        finally:
            watcher.stop.set()
            watcher.join(WAIT)
        self.assertIsNone(watcher.failure, "the watcher stopped")
        self.assertGreater(watcher.polls, 0, "the thread was never seen in its poll: the channels are unknown")
        print(f"getTrackingData: {takes} takes; link thread: {watcher.samples} samples, longest off its poll "
              f"{watcher.longest * 1000:.1f} ms", file=sys.stderr)
        self.assertEqual([], watcher.on_disk, f"the link's thread waited on the disk ({takes} takes)")
        watcher.check(self)


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
