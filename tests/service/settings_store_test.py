#!/usr/bin/python3
"""A page's settings writes against the settings folder, through zelvo-service as a process, as
root, with the session user of the tests reading through zelvo-reg:

- a full settings folder (a small tmpfs of its own): the page's write is answered with 716 and
  the value is not taken for stored;
- a folder with room for the commit but not for the readers' copy: the session user reads the
  new value, or the write is answered with 716; never the old value;
- a page's burst of writes (one name 5,000 times, 900 new names), then SIGTERM: the service ends
  within 2 s with the last values stored.

As root the test runs in a mount namespace of its own, whose mounts end with it; otherwise its
cases are skipped.

Usage: settings_store_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import data_of  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 120  # seconds; every wait ends as soon as its condition holds
ANSWER_WAIT = 30  # seconds for a commit's answer: far beyond a commit on a loaded machine
STOP_BOUND = 2  # seconds from SIGTERM to the service's end
DATA_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\data"
AS_ROOT = os.geteuid() == 0
link = None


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
        page = Link(service.registry_port())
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
        self.fill(0)
        failures = self.write_and_hear(page, "theme", "new")
        self.assertEqual(1, len(failures), page.messages[-20:])
        self.assertEqual("old", self.got(page, "theme"))
        self.assertEqual("old", self.stored("theme"))

    def test_a_write_whose_readers_copy_has_no_room_reaches_the_session_user_or_is_answered_with_an_error(self):
        page = self.start("4m")
        # A store of some 500 KB: its copy cannot be put in the room left, a small commit can.
        for index in range(8):
            page.send("setData", {"name": f"bulk{index}", "value": str(index) * 60000})
        page.send("setData", {"name": "theme", "value": "old"})
        page.sync()
        self.assertTrue(servicetest.wait_until(lambda: self.stored("theme", self.session_user) == "old", WAIT))
        self.fill(128 << 10)
        failures = self.write_and_hear(page, "theme", "new")
        read = self.stored("theme", self.session_user)
        self.assertNotEqual("old", read, "the session user reads a value the page replaced")
        self.assertTrue(read == "new" or failures, f"read {read!r}, no error heard: {page.messages[-20:]}")
        if not failures:
            self.assertEqual("new", self.got(page, "theme"))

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
    unittest.main(argv=sys.argv[:1], verbosity=2)
