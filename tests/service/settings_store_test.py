#!/usr/bin/python3
"""A page's settings writes against the settings folder, through zelvo-service as a process, as
root, with the session user of the tests reading through zelvo-reg:

- a full settings folder (a small tmpfs of its own): the page's write is answered with 716 and
  the value is not taken for stored; the user's other pages are told the stored value;
- a folder with room for the commit but not for the readers' copy: the page hears 716 only when
  the value is not stored, and the session user reads the new value or the old one, never none;
  once there is room again, the next write reaches the session user;
- a page's burst of writes (one name 5,000 times, 900 new names), then SIGTERM: the service ends
  within 2 s with the last values stored;
- another process holding the store's write lock 10 s, then SIGTERM: the service ends within 5 s
  and its log names the writes it could not commit;
- a service started while another process holds the store: a page is served at once, and the
  port is named to the clients once the store is free;
- the link's thread watched from outside (its state, wait channel and call every few ms, as
  link_thread_test.py watches it) while another account writes with fsync on the same volume
  and pages store and read their items: never asleep in a lock of SQLite's own (a futex word in
  the library's memory), where another thread's slow disk would hold it.

As root the test runs in a mount namespace of its own, whose mounts end with it; otherwise its
cases are skipped.

Usage: settings_store_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import link_thread_test  # noqa: E402  (the watcher of the link's thread)
import servicetest  # noqa: E402
from link_thread_test import read_text  # noqa: E402
from servicetest import data_of  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 120  # seconds; every wait ends as soon as its condition holds
ANSWER_WAIT = 30  # seconds for a commit's answer: far beyond a commit on a loaded machine
STOP_BOUND = 2  # seconds from SIGTERM to the service's end
# Seconds from SIGTERM to the service's end while another process holds the store: the bound asked
# of the stop, whatever holds it (the unit's stop allows 30).
HELD_STOP_BOUND = 5
STORE_HOLD = 10  # seconds another process holds the store's write lock
# Seconds from the start of a service while another process holds the store to its first page
# served: far below the hold.
GREETED_WHILE_HELD = 5
WATCH = 10  # seconds the link's thread is watched under the disk load
DATA_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\data"
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
FUTEX = "202"  # the futex call's number on x86-64, as /proc/<pid>/task/<tid>/syscall gives it
link = None

# Another writer of the settings store (root's, as the service): takes its write lock, says so,
# and holds it for the given seconds.
STORE_HOLDER = """
import sqlite3, sys, time
database = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
database.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
database.execute("ROLLBACK")
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def sync(self):
        """Until the service has served every request sent before (served one at a time, in order)."""
        start = len(self.messages)
        self.send("probe")
        probe = self.wait_for(lambda m: m.get("name") == "error" and data_of(m).get("extra") == "probe", start=start)
        assert probe is not None, "the probe was not answered"
        self.messages.remove(probe)


def library_ranges(pid, prefix):
    """The address ranges of the process's mappings of the library whose file name starts with
    prefix, each with the nameless mapping right after it (its zeroed data)."""
    ranges = []
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            low, high = (int(part, 16) for part in fields[0].split("-"))
            name = os.path.basename(fields[5]) if len(fields) >= 6 else ""
            if name.startswith(prefix) or (not name and ranges and ranges[-1][1] == low):
                ranges.append((low, high))
    return ranges


class DatabaseLockWatcher(link_thread_test.Watcher):
    """The watcher of the link's thread that also counts the samples in which it sleeps on a lock
    of SQLite's own: a futex whose word lies in the library's memory (the library's mutexes of the
    process, which its other threads hold while they open and close files)."""

    def __init__(self, pid, task):
        super().__init__(pid, task)
        self.syscall = f"/proc/{pid}/task/{task}/syscall"
        self.library = library_ranges(pid, "libsqlite3")
        self.in_database = 0

    def sample(self):
        seen = super().sample()
        if seen is not None and seen[0] in "SD" and seen[1] not in link_thread_test.POLL_CHANNELS:
            fields = (read_text(self.syscall) or "").split()
            if len(fields) > 1 and fields[0] == FUTEX \
                    and any(low <= int(fields[1], 16) < high for low, high in self.library):
                self.in_database += 1
        return seen


def failed_writes(messages, request):
    return [m for m in messages if m.get("name") == "error" and data_of(m).get("code") == 716
            and data_of(m).get("extra") == request]


@unittest.skipUnless(AS_ROOT, "needs root: a settings folder on a tmpfs of its own and a session user")
class SettingsStore(servicetest.SharedFixture, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-settings-store-test-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def start(self, volume=None):
        """A service of the case's own, its settings folder on a tmpfs of the given size if
        one is given, and a page of it."""
        folder = tempfile.mkdtemp(dir=self.folder)
        os.chmod(folder, 0o755)
        service = servicetest.Service(folder, INSTALLED, REG, ZELVO_SESSION_USER=self.session_user)
        # zelvo-reg where the session user may run it.
        self.user_reg = os.path.join(service.bin, "zelvo-reg")
        shutil.copy2(REG, self.user_reg)
        self.registry = os.path.join(service.root, "var", "lib", "zelvo", "registry")
        os.makedirs(self.registry, mode=0o755)
        if volume:
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={volume},mode=0755", "tmpfs", self.registry],
                           check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", self.registry], check=False)
        self.addCleanup(service.stop, WAIT)
        service.write_games(servicetest.games_document())
        service.start()
        self.assertTrue(service.published(60), service.logs()[-20000:])
        self.service = service
        self.port = service.registry_port()
        page = Link(self.port)
        self.addCleanup(page.close)
        return page

    def stored(self, name, user=None):
        """The page's item as zelvo-reg reads it, as root or as the given user; None when absent."""
        return self.stored_items(user).get(name)

    def stored_items(self, user=None):
        result = subprocess.run([self.user_reg, "query", DATA_KEY], capture_output=True, text=True,
                                env=self.service.env, user=user)
        items = {}
        for line in result.stdout.splitlines():
            fields = line.split(None, 2)
            if len(fields) >= 2 and fields[1] == "REG_SZ":
                items[fields[0]] = fields[2] if len(fields) == 3 else ""
        return items

    def fill(self, room):
        """Fills the settings folder's volume until about room bytes are left."""
        status = os.statvfs(self.registry)
        free = status.f_bavail * status.f_frsize
        filler = os.path.join(self.registry, "filler")
        with open(filler, "wb") as out:
            left = max(free - room, 0)
            while left > 0:
                chunk = min(left, 1 << 20)
                try:
                    out.write(b"\0" * chunk)
                    out.flush()
                except OSError:
                    break
                left -= chunk
        self.addCleanup(lambda: os.path.exists(filler) and os.remove(filler))

    def write_and_hear(self, page, name, value):
        """setData, then what the page hears until its write failed or ANSWER_WAIT passed: the
        failures heard."""
        start = len(page.messages)
        page.send("setData", {"name": name, "value": value})
        page.sync()
        page.wait_for(lambda m: bool(failed_writes([m], "setData")), ANSWER_WAIT, start)
        return failed_writes(page.messages[start:], "setData")

    def got(self, page, name):
        start = len(page.messages)
        page.send("getData", {"name": name})
        answer = page.wait_for(lambda m: m.get("name") == "setData", start=start)
        self.assertIsNotNone(answer, self.service.logs()[-20000:])
        return data_of(answer)["value"]

    def test_a_write_to_a_full_settings_folder_is_answered_with_an_error_and_not_taken_for_stored(self):
        page = self.start("2m")
        page.send("setData", {"name": "theme", "value": "old"})
        page.sync()
        self.assertTrue(servicetest.wait_until(lambda: self.stored("theme") == "old", WAIT))
        other = Link(self.port)
        self.addCleanup(other.close)
        self.fill(0)
        failures = self.write_and_hear(page, "theme", "new")
        self.assertEqual(1, len(failures), page.messages[-20:])
        self.assertEqual("old", self.got(page, "theme"))
        self.assertEqual("old", self.stored("theme"))
        # A page of the same user, which may have read the value meanwhile, is told the stored one.
        told = other.wait_for(lambda m: m.get("name") == "setData" and data_of(m).get("name") == "theme")
        self.assertEqual("old", data_of(told or {}).get("value"), other.messages[-20:])

    def test_a_write_whose_readers_copy_has_no_room_is_stored_for_every_reader_or_not_at_all(self):
        page = self.start("4m")
        # A store of some 500 KB: its copy cannot be put in the room left, a small commit can.
        for index in range(8):
            page.send("setData", {"name": f"bulk{index}", "value": str(index) * 60000})
        page.send("setData", {"name": "theme", "value": "old"})
        page.sync()
        self.assertTrue(servicetest.wait_until(lambda: self.stored("theme", self.session_user) == "old", WAIT))
        self.fill(128 << 10)
        failures = self.write_and_hear(page, "theme", "new")
        # What the page, root (the store) and the session user (the readers' copy) read.
        read = (self.got(page, "theme"), self.stored("theme"), self.stored("theme", self.session_user))
        self.assertIn(read[2], ("old", "new"), "the session user reads no value")
        expected = ("old",) * 3 if failures else ("new",) * 3
        self.assertEqual(expected, read, f"{len(failures)} errors heard: {page.messages[-20:]}")

        # Room again: the next write reaches every reader.
        os.remove(os.path.join(self.registry, "filler"))
        self.assertEqual([], self.write_and_hear(page, "theme", "newer"), self.service.logs()[-20000:])
        self.assertTrue(servicetest.wait_until(lambda: self.stored("theme", self.session_user) == "newer", WAIT))

    def test_sigterm_after_a_burst_of_writes_ends_within_2_s_with_the_last_values_stored(self):
        # (case, the names written in order, each with its position as value)
        for case, names in (("one name 5,000 times", ["burst"] * 5000),
                            ("900 new names", [f"name{index}" for index in range(900)])):
            with self.subTest(case):
                page = self.start()
                for index, name in enumerate(names):
                    page.send("setData", {"name": name, "value": str(index)})
                page.sync()
                started = time.monotonic()
                ended = servicetest.stop_process(self.service.process, STOP_BOUND)
                took = time.monotonic() - started
                self.assertTrue(ended, f"SIGTERM did not end the service within {STOP_BOUND} s")
                last = {name: str(index) for index, name in enumerate(names)}
                items = self.stored_items()
                self.assertEqual(last, {name: items.get(name) for name in last}, f"took {took:.2f} s")


    def test_sigterm_while_another_process_holds_the_store_ends_within_5_s_and_names_what_is_not_stored(self):
        page = self.start()
        page.send("setData", {"name": "theme", "value": "old"})
        page.sync()
        self.assertTrue(servicetest.wait_until(lambda: self.stored("theme") == "old", WAIT))
        holder = lifetime.Popen(["/usr/bin/python3", "-c", STORE_HOLDER, os.path.join(self.registry, "HKLM.db"),
                                 str(STORE_HOLD)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual("held\n", holder.stdout.readline(), "the other process did not take the store's lock")
        # Left to the store's writer, which waits for the lock.
        page.send("setData", {"name": "held", "value": "secret-value"})
        page.sync()
        started = time.monotonic()
        ended = servicetest.stop_process(self.service.process, HELD_STOP_BOUND)
        took = time.monotonic() - started
        self.assertTrue(ended, f"SIGTERM did not end the service within {HELD_STOP_BOUND} s")
        self.assertIsNone(holder.poll(), "the other process let the store go before the service ended")
        log = self.service.log()
        given_up = [line for line in log.splitlines() if "not committed" in line]
        print(f"SIGTERM -> end {took:.2f} s; {given_up}", file=sys.stderr)
        # Names as the settings write them (any case, as the registry's names are).
        for name in ("zelvoservice\\data\\held", "config\\port"):
            self.assertTrue(any(name in line.lower() for line in given_up), f"{name} is not named: {given_up}")
        self.assertFalse(any("secret-value" in line for line in given_up), given_up)

    def test_a_service_started_while_another_process_holds_the_store_greets_pages_at_once(self):
        self.start()
        self.assertTrue(self.service.stop(WAIT))
        holder = lifetime.Popen(["/usr/bin/python3", "-c", STORE_HOLDER, os.path.join(self.registry, "HKLM.db"),
                                 str(STORE_HOLD)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual("held\n", holder.stdout.readline(), "the other process did not take the store's lock")
        started = time.monotonic()
        self.service.start(port=self.port)
        self.assertTrue(servicetest.wait_until(lambda: servicetest.listening(self.port), WAIT, 0.02))
        page = Link(self.port)
        self.addCleanup(page.close)
        page.sync()
        took = time.monotonic() - started
        self.assertIsNone(holder.poll(), "the other process let the store go before the page was served")
        self.assertLess(took, GREETED_WHILE_HELD, "the page waited for the store another process holds")
        # The port is named to the clients once the store is free.
        self.assertTrue(self.service.published(WAIT, self.port), self.service.logs()[-20000:])

    def test_the_links_thread_reads_the_settings_without_waiting_in_a_lock_of_the_database(self):
        self.start()
        pid = self.service.process.pid
        self.assertTrue(servicetest.wait_until(lambda: link_thread_test.link_thread(pid, self.service.logs()),
                                               WAIT, 0.02), "the service did not say which thread serves the link")
        watcher = DatabaseLockWatcher(pid, link_thread_test.link_thread(pid, self.service.logs()))
        self.assertTrue(watcher.library, "the service maps no SQLite library: nothing to watch")
        self.fsync_load()
        stop = threading.Event()
        failures = []

        def store_and_read(index):
            try:
                page = Link(self.port)
                try:
                    while not stop.is_set():
                        page.ask("setData", {"name": f"counter{index}", "value": str(time.monotonic_ns())})
                        page.ask("getData", {"name": f"counter{index}"})
                        page.messages.clear()
                finally:
                    page.close()
            except Exception as failure:  # noqa: BLE001 - reported by the case
                failures.append(repr(failure))

        pages = [threading.Thread(target=store_and_read, args=(index,), daemon=True) for index in range(3)]
        watcher.start()
        for thread in pages:
            thread.start()
        try:
            # The load's span is the case's own measure, not a wait for a condition.
            stop.wait(WATCH)
        finally:
            stop.set()
            for thread in pages:
                thread.join(WAIT)
            watcher.stop.set()
            watcher.join(WAIT)
        self.assertEqual([], failures, self.service.logs()[-20000:])
        self.assertIsNone(watcher.failure, "the watcher stopped")
        self.assertGreater(watcher.polls, 0, "the thread was never seen in its poll: the channels are unknown")
        print(f"link thread: {watcher.samples} samples, {watcher.in_database} asleep in SQLite's locks, longest "
              f"off its poll {watcher.longest * 1000:.1f} ms", file=sys.stderr)
        self.assertEqual(0, watcher.in_database,
                         f"the link's thread slept in a lock of SQLite's in {watcher.in_database} of "
                         f"{watcher.samples} samples")

    def fsync_load(self):
        """Another account writing with fsync beside the service's files, until the case ends."""
        folder = tempfile.mkdtemp(prefix="zelvo-fsync-load-", dir=os.path.dirname(self.folder))
        self.addCleanup(shutil.rmtree, folder, True)
        os.chown(folder, OTHER_UID, OTHER_UID)
        load = lifetime.Popen(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                               "/bin/sh", "-c", link_thread_test.FSYNC_LOAD, folder])
        self.addCleanup(lambda: (load.kill(), load.wait()))

def enter_own_mount_namespace():
    """As root, this script goes on in a mount namespace of its own, whose mounts end with it."""
    if not AS_ROOT or os.environ.get("ZELVO_SETTINGS_STORE_TEST_NAMESPACE"):
        return
    environment = dict(os.environ, ZELVO_SETTINGS_STORE_TEST_NAMESPACE="1")
    os.execve("/usr/bin/unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), *sys.argv[1:]], environment)


if __name__ == "__main__":
    enter_own_mount_namespace()
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
