#!/usr/bin/python3
"""Install folders through zelvo-service as a process, on a private machine with the install
drive D:, a plug-in session on the local link and a stand-in updater that stays under way:

- a service killed with SIGKILL at any moment of a "changeDefaultInstallDir" leaves a pair of
  folder and status that is either the old one or asks for a full update, never a new folder
  taken for installed;
- two "install" requests in one write for two games whose folders nest: the second is refused
  with 723 while the first is under way, whichever folder holds the other;
- names Windows cannot have (device names, names ending in a blank or a dot) are refused by
  "install" and "changeDefaultInstallDir" with 723, nothing stored or created;
- "changeDefaultInstallDir" refuses with 723 the folders an install would refuse for the session
  user: root's own, behind a 0700 folder, on a read-only mount;
- an install refused because the session user could not reach the folder creates nothing;
- free space is measured where the game folder would be: a full file system mounted inside D:
  refuses the install with 723;
- names the host cannot hold (over 255 bytes, which Windows still takes as 100 CJK characters)
  are refused with 723 before anything is stored or made, and the installed game still plays;
- a folder that other users may write in (mode 1777, a group that is not the session user's own)
  is refused with 723; a folder made inside it is the session user's alone and is taken;
- "changeDefaultInstallDir" with the game's own folder, spelt otherwise, is answered and changes
  nothing, even when the session user could not have that folder (an administrator's); another
  folder it could not have is still refused;
- a folder below one that another account could rename it in (root's 0777 without the sticky
  bit, root's 2775 with a group that is not the session user's own) is refused with 723 and
  nothing is made; below root's 1777 it is installed, as are the folders a user picks (below the
  user's own 0755 folder, its 0775 one of the user's private group, Z:\tmp);
- "update" and "repair" into a stored folder that another account (uid 4242) made in the
  meantime, for anyone to write in, below C:\Shared (1777) or Z:\tmp, answer 723: nothing is
  written there and the game's status stays as stored;
- a folder whose ACL lets the session user alone write is taken; one naming another user is not.

As root the test runs in a mount namespace of its own (for the mounts) and the service hands
folders to an unprivileged session user; otherwise the cases that need root are skipped.

Usage: install_folders_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import pwd
import random
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import data_of, error_codes, game_records  # noqa: E402
from link_frames import frame  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 120  # seconds; every wait ends as soon as its condition holds
link = None

ASH, BIRCH, CEDAR, DOGWOOD, ELDER, FIR, GUM, HAZEL, IRIS, JUNIPER = range(611, 621)
NAMES = {ASH: "ash", BIRCH: "birch", CEDAR: "cedar", DOGWOOD: "dogwood", ELDER: "elder", FIR: "fir", GUM: "gum",
         HAZEL: "hazel", IRIS: "iris", JUNIPER: "juniper"}
# Another local account, which has no name here, and a group that is not the session user's own.
OTHER_UID = 4242
USERS_GROUP = 100
GAMES_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games"
KILL_TRIALS = 24
AS_ROOT = os.geteuid() == 0


def needs_root(case):
    return unittest.skipUnless(AS_ROOT, "needs root: the session user's folders, mounts")(case)


def message_text(name, data):
    return json.dumps({"name": name, "data": data})


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


class InstallFolders(servicetest.ServiceCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-folders-test-"
    SERVICE_SETTINGS = "games.updater.stop-timeout = 1000\n"
    LINK = Link

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.account = pwd.getpwnam(cls.session_user)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=("D", "C"),
                                          ZELVO_SESSION_USER=cls.session_user)
        cls.drive = cls.service.drive
        # An updater that registers, reports a little progress and stays until it is killed.
        updater = os.path.join(cls.service.bin, "zelvoupdater")
        with open(updater, "w") as stand_in:
            stand_in.write(servicetest.stubborn_updater(1))
        os.chmod(updater, 0o755)
        cls.service.write_games(servicetest.games_document(*(
            f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
            f'stage_sizes="100000"/>' for game_id, name in NAMES.items())))
        cls.seed_installed(ASH, "D:\\Games\\Ash")
        cls.seed_installed(FIR, "D:\\Games\\Fir")
        # Installed by an administrator: the folder is root's, which the session user cannot write.
        cls.seed_installed(HAZEL, "D:\\Games\\Hazel", owner=0)
        cls.seed_installed(JUNIPER, "D:\\Games\\Juniper")
        cls.start_service()

    @classmethod
    def seed_installed(cls, game_id, folder, owner=None):
        """An installed game: its settings, and its folder with a file, the session user's unless
        another owner is given."""
        cls.set_pair(game_id, folder, "0")
        cls.service.reg("add", f"{GAMES_KEY}\\{NAMES[game_id]}", "last_version", "REG_SZ", "1.0.0")
        host = cls.host(folder)
        os.makedirs(host, exist_ok=True)
        with open(os.path.join(host, "game.dat"), "w") as data:
            data.write("the game\n")
        for path in (host, os.path.join(host, "game.dat")):
            if owner is None:
                os.chown(path, cls.account.pw_uid, cls.account.pw_gid)
            elif AS_ROOT:
                os.chown(path, owner, owner)
        os.chmod(host, 0o755)

    @classmethod
    def set_pair(cls, game_id, folder, status):
        key = f"{GAMES_KEY}\\{NAMES[game_id]}"
        cls.service.reg("add", key, "path", "REG_SZ", folder)
        cls.service.reg("add", key, "status", "REG_SZ", status)

    @classmethod
    def host(cls, windows):
        """The host folder of a path on C:, D: or Z: (the host's root)."""
        letter = windows[0].upper()
        top = "/" if letter == "Z" else cls.service.drives[letter]
        return os.path.join(top, *[part for part in windows[3:].split("\\") if part])

    def setting(self, game_id, value):
        result = self.service.reg("query", f"{GAMES_KEY}\\{NAMES[game_id]}", "/v", value, check=False)
        match = re.search(rf"{value}\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None

    def status_word(self, game_id):
        self.link.send("getStatus", {"serviceId": [game_id]})
        found = self.link.wait_for(lambda m: bool(game_records(m, game_id)))
        self.assertIsNotNone(found, "no status:\n" + self.log())
        return game_records(found, game_id)[-1]["status"]

    def serve_again_if_killed(self):
        """The next cases find the service serving."""
        if not self.service.running():
            self.set_pair(ASH, "D:\\Games\\Ash", "0")
            self.start_service()

    def mount(self, folder, *options):
        """A mount of this test's namespace, gone with the test."""
        subprocess.run(["mount", *options, folder], check=True)
        if "remount" not in ",".join(options):
            self.addCleanup(subprocess.run, ["umount", "-l", folder], check=False)

    def root_folder(self, windows, mode):
        host = self.host(windows)
        os.makedirs(host, exist_ok=True)
        os.chmod(host, mode)
        return host

    def assert_refused_everywhere(self, game_id, windows, stored):
        """723 for both requests; nothing made below the folder's nearest existing parent and
        the game's folder and status as they were."""
        existing = self.host(windows)
        while not os.path.isdir(existing):
            existing = os.path.dirname(existing)
        before = sorted(os.listdir(existing))
        for request, data in (("install", {"serviceId": game_id, "path": windows}),
                              ("changeDefaultInstallDir", {"serviceId": game_id, "value": windows})):
            with self.subTest(request=request, folder=windows):
                heard = self.link.ask(request, data)
                self.assertEqual([723], error_codes(heard, game_id), self.log())
                self.assertEqual([], [m for m in heard if m.get("name") == "changeDefaultInstallDir"])
                self.assertEqual(before, sorted(os.listdir(existing)), "a refused request made a folder")
                self.assertEqual(stored, (self.setting(game_id, "path"), self.setting(game_id, "status")))

    def assert_taken(self, game_id, windows):
        """"changeDefaultInstallDir" stores the folder and asks for a full update."""
        heard = self.link.ask("changeDefaultInstallDir", {"serviceId": game_id, "value": windows})
        self.assertEqual([], error_codes(heard, game_id), self.log())
        self.assertEqual((windows, "5"), (self.setting(game_id, "path"), self.setting(game_id, "status")))

    def assert_installs(self, game_id, windows):
        """"install" is taken: the run is under way in the folder, made for the session user."""
        self.link.messages.clear()
        self.link.send("install", {"serviceId": game_id, "path": windows})
        found = self.link.wait_for(lambda m: error_codes([m], game_id)
                                   or any(e["status"] == "progress" for e in game_records(m, game_id)))
        self.assertIsNotNone(found, "no answer to the install:\n" + self.log())
        self.assertEqual([], error_codes([found], game_id), self.log())
        self.assertEqual(windows, self.setting(game_id, "path"))
        self.assertEqual(self.account.pw_uid, os.stat(self.host(windows)).st_uid)

    def as_other_account(self, *command):
        """Runs the command as the other account, with no group of the session user's."""
        subprocess.run(command, user=OTHER_UID, group=OTHER_UID, extra_groups=[], check=True)

    def assert_plays(self, game_id):
        """Play gets past the game's installation and folder: what fails is its program, which a
        seeded game lacks (706), not the game (708, not installed) or its folder (723)."""
        self.link.messages.clear()
        self.link.send("play", {"serviceId": game_id, "accountId": 1, "login": "a", "password": "b"})
        found = self.link.wait_for(lambda m: bool(error_codes([m], game_id)), 30)
        self.assertIsNotNone(found, self.log())
        self.assertEqual([706], error_codes([found], game_id), self.log())

        def installed():
            self.link.messages.clear()
            return self.status_word(game_id) == "installed"
        self.assertTrue(servicetest.wait_until(installed, 30), self.status_word(game_id))

    # the cases

    def test_a_service_killed_during_a_folder_change_never_takes_the_new_folder_for_installed(self):
        old = "D:\\Games\\Ash"
        # How long a change takes here (the quickest of a few, a first one may be slow), so that
        # the kills fall before, inside and after it.
        took = WAIT
        for folder in ("D:\\Moved\\Ash", old, "D:\\Moved\\Ash"):
            started = time.monotonic()
            heard = self.link.ask("changeDefaultInstallDir", {"serviceId": ASH, "value": folder})
            took = min(took, time.monotonic() - started)
            self.assertEqual([{"path": folder.replace("\\", "/"), "serviceId": ASH}],
                             [data_of(m) for m in heard if m.get("name") == "changeDefaultInstallDir"])
            self.assertEqual((folder, "5"), (self.setting(ASH, "path"), self.setting(ASH, "status")))

        outcomes = {}
        self.addCleanup(self.serve_again_if_killed)
        # The kills close in on the moment the change is written: a kill found nothing written
        # comes later next time, one found all written sooner.
        early, late = 0.0, 2 * took
        for trial in range(KILL_TRIALS):
            self.link.close()
            self.service.kill()
            self.set_pair(ASH, old, "0")
            self.start_service()
            self.link = Link(self.port)
            self.assertEqual("installed", self.status_word(ASH))
            new = f"D:\\Moved{trial}\\Ash"
            self.link.send("changeDefaultInstallDir", {"serviceId": ASH, "value": new})
            delay = random.uniform(early, late)
            time.sleep(delay)
            self.service.kill()

            pair = (self.setting(ASH, "path"), self.setting(ASH, "status"))
            outcome = {(old, "0"): "unchanged", (old, "5"): "status only", (new, "5"): "changed"}.get(pair)
            self.assertIsNotNone(outcome, f"trial {trial}: the folder and the status were torn: {pair}")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if outcome == "unchanged":
                early = delay
            elif outcome == "changed":
                late = delay
            if late - early < took / 4:
                early, late = max(0.0, early - took / 2), late + took / 2
            if outcome != "unchanged":
                # What the restarted service makes of it: an update, in the folder stored.
                self.link.close()
                self.start_service()
                self.link = Link(self.port)
                self.assertEqual("full_update_required", self.status_word(ASH), f"trial {trial}: {pair}")
        self.assertTrue(os.path.isfile(os.path.join(self.host(old), "game.dat")), "the installation was touched")
        print(f"kills during a folder change of {took * 1000:.0f} ms: {outcomes}", file=sys.stderr)

    def test_two_installs_in_one_write_into_nesting_folders_take_only_the_first(self):
        for first, outer, second, inner, taken, refused in (
                (BIRCH, "D:\\Race\\Birch", CEDAR, "D:\\Race\\Birch\\Cedar", "Race/Birch", "Race/Birch/Cedar"),
                (DOGWOOD, "D:\\Nest\\Outer\\Dogwood", ELDER, "D:\\Nest\\Outer", "Nest/Outer/Dogwood", None)):
            with self.subTest(first=NAMES[first]):
                self.link.messages.clear()
                self.link.connection.sendall(frame(message_text("install", {"serviceId": first, "path": outer}))
                                             + frame(message_text("install", {"serviceId": second, "path": inner})))
                found = self.link.wait_for(lambda m: error_codes([m], second) or error_codes([m], first)
                                           or any(e["status"] == "progress" for e in game_records(m, second)))
                self.assertIsNotNone(found, "no answer to the second install:\n" + self.log())
                self.assertEqual([723], error_codes([found], second), self.log())
                self.assertIsNotNone(self.link.wait_for(
                    lambda m: any(e["status"] == "progress" for e in game_records(m, first))),
                    "the first install is not under way:\n" + self.log())
                self.assertTrue(os.path.isdir(os.path.join(self.drive, *taken.split("/"))))
                if refused:
                    self.assertFalse(os.path.exists(os.path.join(self.drive, *refused.split("/"))))
                self.assertIsNone(self.setting(second, "path"))
                self.assertIsNone(self.setting(second, "status"))
        self.assertTrue(self.service.wait_for_log("holds, lies in or contains the installation of game", 10))

    def test_names_windows_cannot_have_are_refused_with_723(self):
        names = ("CON", "con", "NUL.txt", "aux", "Lpt1.log", "COM9", "Games\\Nul\\Fir", "Games\\Fir \\Sub",
                 "Games\\prn .txt")
        for name in names:
            self.assert_refused_everywhere(ELDER, "D:\\" + name, (None, None))
            self.assert_refused_everywhere(FIR, "D:\\" + name, ("D:\\Games\\Fir", "0"))
        self.assertEqual("installed", self.status_word(FIR))

    @needs_root
    def test_folders_the_session_user_could_not_have_are_refused_and_nothing_is_made(self):
        self.root_folder("D:\\Locked", 0o755)
        self.root_folder("D:\\D0", 0o700)
        # Sticky: a folder anyone may write in without it is refused before the user's reach.
        self.root_folder("D:\\D0\\D1", 0o1777)
        disc = self.root_folder("D:\\Disc", 0o1777)
        os.makedirs(os.path.join(disc, "Fir"))
        os.chown(os.path.join(disc, "Fir"), self.account.pw_uid, self.account.pw_gid)
        self.mount(disc, "--bind", disc)
        self.mount(disc, "-o", "remount,bind,ro")
        for folder in ("D:\\Locked", "D:\\Locked\\Fir", "D:\\D0\\D1\\Fir", "D:\\D0\\D1", "D:\\Disc\\Fir",
                       "D:\\Disc\\New\\Fir"):
            self.assert_refused_everywhere(FIR, folder, ("D:\\Games\\Fir", "0"))
            self.assert_refused_everywhere(ELDER, folder, (None, None))
        self.assertEqual([], os.listdir(self.host("D:\\D0\\D1")))
        self.assertTrue(self.service.wait_for_log("The folder 'D:\\D0\\D1\\Fir' is not writable for the session user", 10))

        # Where the user may go, the folder is taken (D1 with the sticky bit: in a folder anyone
        # may write in without it, another account could rename the game folder away).
        os.chmod(self.host("D:\\D0"), 0o755)
        os.chmod(self.host("D:\\D0\\D1"), 0o1777)
        heard = self.link.ask("changeDefaultInstallDir", {"serviceId": DOGWOOD, "value": "D:\\D0\\D1\\Dogwood"})
        self.assertEqual([], error_codes(heard, DOGWOOD), self.log())
        self.assertEqual(("D:\\D0\\D1\\Dogwood", "5"),
                         (self.setting(DOGWOOD, "path"), self.setting(DOGWOOD, "status")))

    def test_names_the_host_cannot_hold_are_refused_before_anything_is_stored_or_made(self):
        # 100 units for Windows, 300 bytes for Linux, whose names end at 255.
        name = "\u6f22" * 100
        # The session user's own games folder, and the drive's root, where root makes the
        # folders for the user.
        mine = self.root_folder("D:\\Mine", 0o755)
        os.chown(mine, self.account.pw_uid, self.account.pw_gid)
        for folder in ("D:\\Mine\\Far\\" + name, "D:\\Mine\\NewTop\\" + name, "D:\\NewTop\\" + name,
                       "D:\\" + name + "\\Fir"):
            self.assert_refused_everywhere(FIR, folder, ("D:\\Games\\Fir", "0"))
            self.assert_refused_everywhere(ELDER, folder, (None, None))
        self.assertEqual([], os.listdir(mine))
        self.assertFalse(os.path.exists(self.host("D:\\NewTop")))
        self.assertTrue(self.service.wait_for_log("File name too long", 10))
        self.assertEqual("installed", self.status_word(FIR))
        self.assert_plays(FIR)
        # 255 bytes the host holds.
        self.assert_taken(GUM, "D:\\" + "\u6f22" * 85)

    def test_a_folder_other_users_may_write_in_is_refused(self):
        # Anyone may put a file in it, as in /tmp.
        self.root_folder("D:\\Shared", 0o1777)
        self.assert_refused_everywhere(FIR, "D:\\Shared", ("D:\\Games\\Fir", "0"))
        self.assert_refused_everywhere(ELDER, "D:\\Shared", (None, None))
        self.assertTrue(self.service.wait_for_log("may be written by users other than", 10))
        self.assert_plays(FIR)
        # A folder made in it is the session user's alone.
        self.assert_taken(GUM, "D:\\Shared\\Gum")

    @needs_root
    def test_a_folder_whose_group_may_write_is_refused_unless_the_group_is_the_session_users_own(self):
        own = self.root_folder("D:\\Grouped\\Own", 0o775)
        os.chown(own, self.account.pw_uid, self.account.pw_gid)
        shared = self.root_folder("D:\\Grouped\\Users", 0o775)
        os.chown(shared, self.account.pw_uid, 100)  # the group "users"
        self.assert_refused_everywhere(ELDER, "D:\\Grouped\\Users", (None, None))
        self.assert_taken(GUM, "D:\\Grouped\\Own")

    @needs_root
    def test_the_games_own_folder_is_answered_without_the_checks_of_another_folder(self):
        stored = ("D:\\Games\\Hazel", "0")
        for spelt, answered in (("D:/Games/Hazel", "D:/Games/Hazel"), ("d:\\games\\HAZEL\\", "d:/games/HAZEL")):
            with self.subTest(folder=spelt):
                heard = self.link.ask("changeDefaultInstallDir", {"serviceId": HAZEL, "value": spelt})
                self.assertEqual([], error_codes(heard, HAZEL), self.log())
                self.assertEqual([{"path": answered, "serviceId": HAZEL}],
                                 [data_of(m) for m in heard if m.get("name") == "changeDefaultInstallDir"])
                self.assertEqual(stored, (self.setting(HAZEL, "path"), self.setting(HAZEL, "status")))
                self.assertEqual("installed", self.status_word(HAZEL))
        self.assertEqual(0, os.stat(self.host(stored[0])).st_uid)
        # Other folders the session user could not have are refused as before.
        self.root_folder("D:\\Admin", 0o755)
        for folder in ("D:\\Games\\Hazel\\Sub", "D:\\Admin"):
            self.assert_refused_everywhere(HAZEL, folder, stored)

    @needs_root
    def test_free_space_is_measured_where_the_game_folder_would_be(self):
        full = self.root_folder("D:\\Full", 0o777)
        self.mount(full, "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs")
        with open(os.path.join(full, "fill"), "wb") as fill:
            try:
                while True:
                    fill.write(b"x" * 65536)
                    fill.flush()
            except OSError:
                pass
        for folder in ("D:\\Full\\Elder", "D:\\Full\\Games\\Elder"):
            self.assert_refused_everywhere(ELDER, folder, (None, None))
        self.assertEqual(["fill"], os.listdir(full))


    @needs_root
    def test_a_folder_another_account_could_swap_through_a_folder_above_it_is_refused(self):
        # Root's, for anyone to write in without the sticky bit: there another account renames
        # the game folder away and puts its own in its place.
        opened = self.root_folder("C:\\Open", 0o777)
        mine = self.root_folder("C:\\Open\\Mine", 0o755)
        os.chown(mine, self.account.pw_uid, self.account.pw_gid)
        # Root's, setgid, with a group that may hold other accounts.
        grouped = self.root_folder("C:\\SharedGrp", 0o2775)
        os.chown(grouped, 0, USERS_GROUP)
        os.chmod(grouped, 0o2775)
        for folder in ("C:\\Open\\Beta", "C:\\Open\\Mine", "C:\\Open\\New\\Beta", "C:\\SharedGrp\\Beta"):
            self.assert_refused_everywhere(IRIS, folder, (None, None))
            self.assert_refused_everywhere(FIR, folder, ("D:\\Games\\Fir", "0"))
        self.assertTrue(self.service.wait_for_log(
            f"on its way, '{opened}': anyone may write in it", 10))
        self.assertEqual("installed", self.status_word(FIR))
        # Below the sticky bit only an entry's owner may rename it.
        self.root_folder("C:\\Sticky", 0o1777)
        self.assert_installs(IRIS, "C:\\Sticky\\Beta")
        # The folders a user picks: below its own folder, its own group's, and Z:\tmp.
        own = self.root_folder("D:\\UserOwn", 0o755)
        os.chown(own, self.account.pw_uid, self.account.pw_gid)
        group = self.root_folder("D:\\UserGroup", 0o775)
        os.chown(group, self.account.pw_uid, self.account.pw_gid)
        for folder in ("D:\\UserOwn\\Gum", "D:\\UserGroup\\Gum", f"Z:\\tmp\\zelvo-gum-{os.getpid()}"):
            self.assert_taken(GUM, folder)

    @needs_root
    def test_an_update_into_a_folder_another_account_made_since_it_was_stored_is_refused(self):
        self.root_folder("C:\\Shared", 0o1777)
        in_tmp = f"Z:\\tmp\\zelvo-late-{os.getpid()}"
        self.addCleanup(shutil.rmtree, self.host(in_tmp), True)
        for folder in ("C:\\Shared\\Late", in_tmp):
            with self.subTest(folder=folder):
                self.assert_taken(JUNIPER, folder)
                # The other account makes the folder first, for anyone to write in.
                self.as_other_account("mkdir", "-m", "0777", self.host(folder))
                for request in ("update", "repair"):
                    heard = self.link.ask(request, {"serviceId": JUNIPER})
                    self.assertEqual([723], error_codes(heard, JUNIPER), self.log())
                self.assertEqual([], os.listdir(self.host(folder)))
                self.assertEqual((folder, "5"), (self.setting(JUNIPER, "path"), self.setting(JUNIPER, "status")))
                self.assertEqual("full_update_required", self.status_word(JUNIPER))
        self.assertTrue(self.service.wait_for_log(
            f"The folder '{in_tmp}' may be written by users other than the session user", 10))

    @needs_root
    def test_a_folder_whose_acl_lets_the_session_user_alone_write_is_taken(self):
        def with_acl(windows, uid, users_own=False):
            host = self.root_folder(windows, 0o755)
            if users_own:
                os.chown(host, self.account.pw_uid, self.account.pw_gid)
            # The kernel's form of "user::rwx, user:<uid>:rwx, group::r-x, mask::rwx, other::r-x".
            entries = ((0x01, 7, 0xFFFFFFFF), (0x02, 7, uid), (0x04, 5, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
                       (0x20, 5, 0xFFFFFFFF))
            os.setxattr(host, "system.posix_acl_access",
                        struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries))

        user = self.account.pw_uid
        with_acl("C:\\AclRoot", user)
        with_acl("C:\\AclOwn", user, users_own=True)
        with_acl("C:\\AclOther", OTHER_UID)
        for folder in ("C:\\AclRoot", "C:\\AclOwn", "C:\\AclOwn\\Gum"):
            self.assert_taken(GUM, folder)
        for folder in ("C:\\AclOther", "C:\\AclOther\\Elder"):
            self.assert_refused_everywhere(ELDER, folder, (None, None))


def enter_own_mount_namespace():
    """As root, this script goes on in a mount namespace of its own, whose mounts end with it:
    the same process, so whatever ends the test's process ends the test (no child is left)."""
    if not AS_ROOT or os.environ.get("ZELVO_FOLDERS_TEST_NAMESPACE"):
        return
    environment = dict(os.environ, ZELVO_FOLDERS_TEST_NAMESPACE="1")
    os.execve("/usr/bin/unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), *sys.argv[1:]], environment)


if __name__ == "__main__":
    enter_own_mount_namespace()
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
