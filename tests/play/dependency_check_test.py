#!/usr/bin/python3
"""Dependency checks at a FIFO, through zelvo-service as a process on a private machine (drive
C:), a plug-in session on the local link, the session user and another local account (uid
4242). Installed games whose check names a FIFO: by an absolute path in the other account's
folder (C:\\Shared\\Chk\\ver.dll), by a name in the game's folder (the session user's FIFO),
and by a path the registry holds ("regfile"). An open of a FIFO waits for a writer; the
service's must not:

- "play" of each game answers that a dependency is needed (724);
- another page connecting meanwhile is greeted and its "getStatus" answered;
- SIGTERM ends the service within its stop time (systemd's TimeoutStopSec, 30 s);
- a restart, whose start-up checks the same files, greets a page and answers it.

The FIFOs' other ends are opened at the end, so nothing is left waiting whatever happened.

A check through the other account's folder link (C:\\Shared\\Lnk, its link to a root-only
folder holding a file with a version): "play" answers that a dependency is needed, and root
never opened that file (inotify).

Needs root (the other account, the session user's folders); skipped otherwise.

Usage: dependency_check_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import ctypes
import os
import pwd
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
link = None

OTHER_UID = 4242
AS_ROOT = os.geteuid() == 0
# Bounds of the waits: each ends as soon as its condition holds; an answer that does not come
# within ANSWER is a service that waits on a FIFO.
ANSWER = 10
STOP_TIME = 25  # below systemd's TimeoutStopSec=30
DEPENDENCY_NEEDED = 724
SHARED_FIFO = "C:\\Shared\\Chk\\ver.dll"
VENDOR_KEY = "HKLM\\SOFTWARE\\Vendor\\Chk"
# A check by an absolute path, by a name in the game folder, by a registry-held path.
ABSOLUTE, IN_FOLDER, REGISTRY_HELD = 801, 802, 803
CHECKS = {
    ABSOLUTE: f'source="file" path="{SHARED_FIFO}" compare_type="min-version" value="1.0"',
    IN_FOLDER: 'source="file" path="deps\\ver.dll" compare_type="presence"',
    REGISTRY_HELD: 'source="regfile" path="HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Chk" key="Path" value=".*"',
}
# A check whose folder is the other account's link; any version read would pass it.
LINKED = 804
LINKED_FILE = "C:\\Shared\\Lnk\\ver.dll"
LINKED_CHECK = f'source="file" path="{LINKED_FILE}" compare_type="regex" value=".*"'
IN_OPEN = 0x20


def watch_opens(path):
    """An inotify descriptor (non-blocking) that reports each open of the file."""
    libc = ctypes.CDLL(None, use_errno=True)
    events = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if events < 0 or libc.inotify_add_watch(events, path.encode(), IN_OPEN) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    return events


@unittest.skipUnless(AS_ROOT, "needs root: another account, the session user's folders")
class DependencyCheckAtAFifo(servicetest.ServiceCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-dependency-fifo-"
    SERVICE_SETTINGS = "games.updater.stop-timeout = 1000\n"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        account = pwd.getpwnam(cls.session_user)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=("C",),
                                          ZELVO_SESSION_USER=cls.session_user)
        shared = cls.host("C:\\Shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        cls.fifos = [cls.host(SHARED_FIFO), os.path.join(cls.host(cls.game_folder(IN_FOLDER)), "deps", "ver.dll")]
        games = []
        for game_id, check in {**CHECKS, LINKED: LINKED_CHECK}.items():
            name = f"g{game_id}"
            folder = cls.host(cls.game_folder(game_id))
            for made in (folder, os.path.join(folder, "zgame"), os.path.join(folder, "deps")):
                os.makedirs(made)
                os.chown(made, account.pw_uid, account.pw_gid)
            games.append(f'<game id="{game_id}" name="{name}" key="{name}" install_key="{name}" type="live" '
                         f'version="1.0" new_updater="1" ex_name="zgame\\game.exe" ln_params="">'
                         f'<check name="dep{game_id}" {check} install="manual"/></game>')
            key = f"HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\{name}"
            cls.service.reg("add", key, "path", "REG_SZ", cls.game_folder(game_id))
            cls.service.reg("add", key, "last_version", "REG_SZ", "1.0")
            cls.service.reg("add", key, "status", "REG_DWORD", "0")
        cls.service.reg("add", VENDOR_KEY, "Path", "REG_SZ", SHARED_FIFO)
        cls.service.write_games(servicetest.games_document(*games))
        # Started before the FIFOs are there: the start-up's checks find nothing.
        cls.start_service()
        cls.make_fifos()

    @classmethod
    def make_fifos(cls):
        shared, in_folder = cls.fifos
        subprocess.run(["sh", "-ec", f"mkdir -m 0755 {os.path.dirname(shared)}; mkfifo -m 0644 {shared}"],
                       user=OTHER_UID, group=OTHER_UID, extra_groups=[], check=True)
        subprocess.run(["mkfifo", "-m", "0644", in_folder], user=cls.session_user, check=True)

    @classmethod
    def free_fifos(cls):
        """Opens each FIFO's other end: an open that waits for a writer ends."""
        for fifo in getattr(cls, "fifos", []):
            try:
                os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))
            except OSError:
                pass

    @classmethod
    def tearDownClass(cls):
        cls.free_fifos()
        super().tearDownClass()

    @classmethod
    def host(cls, windows):
        return os.path.join(cls.service.drives[windows[0].upper()], *[p for p in windows[3:].split("\\") if p])

    @staticmethod
    def game_folder(game_id):
        return f"C:\\Games\\g{game_id}"

    def setUp(self):
        # Each case opens its own pages.
        self.addCleanup(self.free_fifos)

    def page(self):
        """A new plug-in session, greeted (within ANSWER)."""
        page = servicetest.Link(self.port, link, ANSWER)
        self.addCleanup(page.close)
        return page

    def assert_status_answered(self, page, game_id):
        page.messages.clear()
        page.send("getStatus", {"serviceId": [game_id]})
        self.assertIsNotNone(page.wait_for(lambda m: bool(game_records(m, game_id)), ANSWER),
                             "getStatus was not answered:\n" + self.log())

    def test_a_check_at_a_fifo_fails_and_the_service_goes_on_greeting_answering_and_stopping(self):
        asker = self.page()
        for game_id in CHECKS:
            with self.subTest(game=game_id):
                asker.messages.clear()
                asker.send("play", {"serviceId": game_id, "accountId": 7, "login": "bob", "password": "pw"})
                answer = asker.wait_for(lambda m, g=game_id: bool(error_codes([m], g)), ANSWER)
                self.assertIsNotNone(answer, "play was not answered:\n" + self.log())
                self.assertEqual([DEPENDENCY_NEEDED], error_codes([answer], game_id))
        # Each step on its own: one that fails leaves the next to tell its part.
        with self.subTest(step="another page"):
            self.assert_status_answered(self.page(), ABSOLUTE)
        with self.subTest(step="SIGTERM"):
            self.assertTrue(self.service.stop(STOP_TIME), "SIGTERM did not end the service:\n" + self.log())
        with self.subTest(step="restart"):
            # The start-up's checks meet the FIFOs now: each game's status lists its missing
            # dependency once its full check ended (a new service lists none before), then a page.
            type(self).start_service()
            self.port = type(self).port
            page = self.page()
            self.assertTrue(servicetest.wait_until(lambda: self.checked(page), ANSWER),
                            "the start-up's checks did not end:\n" + self.log())
            self.assert_status_answered(self.page(), IN_FOLDER)

    def checked(self, page):
        """Whether every game's status, asked for on the page, lists a missing dependency."""
        page.messages.clear()
        page.send("getStatus", {"serviceId": list(CHECKS)})
        listed = set()
        for game_id in CHECKS:
            found = page.wait_for(lambda m, g=game_id: bool(game_records(m, g)), ANSWER)
            if found is not None and all(entry.get("info", {}).get("dependencies")
                                         for entry in game_records(found, game_id)):
                listed.add(game_id)
        return listed == set(CHECKS)

    def test_a_check_through_another_accounts_folder_link_fails_without_opening_the_file(self):
        hidden = os.path.join(self.folder, "root-only")
        os.mkdir(hidden, 0o700)
        target = os.path.join(hidden, "ver.dll")
        shutil.copy(self.service.program, target)  # it carries a version
        link_path = os.path.dirname(self.host(LINKED_FILE))
        subprocess.run(["ln", "-s", hidden, link_path], user=OTHER_UID, group=OTHER_UID, extra_groups=[], check=True)
        self.addCleanup(os.unlink, link_path)
        opens = watch_opens(target)
        self.addCleanup(os.close, opens)
        asker = self.page()
        asker.send("play", {"serviceId": LINKED, "accountId": 7, "login": "bob", "password": "pw"})
        answer = asker.wait_for(lambda m: bool(error_codes([m], LINKED)), ANSWER)
        self.assertIsNotNone(answer, "play was not answered:\n" + self.log())
        self.assertEqual([DEPENDENCY_NEEDED], error_codes([answer], LINKED))
        with self.assertRaises(BlockingIOError, msg="root opened the root-only file through the link"):
            os.read(opens, 4096)


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
