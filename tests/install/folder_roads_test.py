#!/usr/bin/python3
"""The roads into a game folder where another local account (uid 4242, or an account whose
primary group is the session user's) could slip its own folder in, through zelvo-service as a
process, as root, with a session user of this test's own:

- "update" of a game moved to a folder not made yet below root's 1777 C:\\Shared, while the other
  account makes that folder (0777) and removes it in a loop: over many trials no run ever starts
  in a folder that is not the session user's;
- a folder accepted under one spelling keeps its host folder: "changeDefaultInstallDir" with
  C:\\Shared\\games\\Beta, where C:\\Shared\\Games is the session user's, stores the host's spelling;
  after the other account made C:\\Shared\\games and C:\\Shared\\GAMES with its own program, "play"
  runs the game's own program and "update" runs in the game's folder, while "install" into the
  other account's spelling, or into one that names both, answers 723;
- a drive whose way passes a link lying in root's 0777 folder, or a link of the other account's
  in a 1777 one, is refused with 723 by "install", "changeDefaultInstallDir" and "update";
- a folder whose group is the session user's own, which another account has as its primary
  group, is refused with 723;
- a default ACL that names the other account, on the session user's own folder or on root's 1777
  one, is refused with 723 and nothing is made;
- a drive whose folder is not there yet, below root's 1777 folder, where the other account puts
  its link to root's private file at the drive folder's name and takes it away while "install"
  makes the drive's folder: over many trials no file outside changes mode or owner;
- what the checks took before is still taken, and its run starts in a folder of the session
  user's: the default folder, a new folder under the user's own, below a sticky 1777 folder, in
  a folder whose ACL names the user, a 259-character path 64 levels deep;
- a drive whose folder is the session user's, turned by the user into a link to root's folder:
  "install" and "changeDefaultInstallDir" there answer 723 and make nothing in root's folder;
  the drive's own folder takes installs;
- a drive whose folder is root's 0755 in root's folder whose ACL lets the session user write,
  where the user exchanged the drive's folder with another of root's beside it (one atomic
  rename): "install" and "changeDefaultInstallDir" answer 723 and make nothing in either; once
  only root may change the way, the drive's folder takes installs;
- a folder of root's (0700, with a file) in the session user's folder, renamed by the user over
  the name the service is making, the moment an inotify watch shows it (a new game folder of
  the user's, the session user's Desktop for a shortcut), over a bounded number of trials with
  the other CPUs busy: it stays root's, and nothing is written into it.

Usage: folder_roads_test.py <installed folder> <zelvo-reg> <link-client.py>
"""
import os
import pwd
import re
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import data_of, error_codes  # noqa: E402

INSTALLED = REG = LINK_CLIENT = None
WAIT = 120  # seconds; every wait ends as soon as its condition holds
link = None

ALPHA, BETA, GAMMA, DELTA, ETA, THETA, IOTA, KAPPA, LAMBDA = range(661, 670)
NAMES = {ALPHA: "alpha", BETA: "beta", GAMMA: "gamma", DELTA: "delta", ETA: "eta", THETA: "theta", IOTA: "iota",
         KAPPA: "kappa", LAMBDA: "lambda"}
GAMES_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games"
OTHER_UID = 4242
# This test's session user, and an account whose primary group is that user's own group.
SESSION_USER, GROUP_PEER = "zelvo-roads", "zelvo-roads-peer"
RACE_TRIALS = 50
DRIVE_TRIALS = 150
RENAME_TRIALS = 40
NO_ID = 0xFFFFFFFF
AS_ROOT = os.geteuid() == 0

# The session user's watch on its folder: the moment a folder whose name starts with the prefix
# appears there, root's folder is renamed over it (a rename within one folder needs no right on
# the folder moved). It says "w" once it watches.
RENAMER = """import ctypes, os, signal, struct, sys
watched, kept, prefix = sys.argv[1:4]
# Gone by itself should the test be ended without its clean-up.
signal.alarm(300)
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(0)
if watch < 0 or libc.inotify_add_watch(watch, watched.encode(), 0x100) < 0:  # IN_CREATE
    sys.exit(1)
os.write(1, b"w")
while True:
    events, at = os.read(watch, 65536), 0
    while at < len(events):
        _, mask, _, size = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + size].rstrip(b"\\0").decode()
        at += 16 + size
        if mask & 0x40000000 and name.startswith(prefix):  # IN_ISDIR
            try:
                os.rename(kept, os.path.join(watched, name))
            except OSError:
                pass
"""

# The session user's exchange of two folders' names in one step (renameat2, RENAME_EXCHANGE).
EXCHANGE = """import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
"""

# The program a game runs: it notes which one ran.
PROGRAM = """#!/bin/sh
echo {who} >> {notes}
"""


def ensure_account(name, *options):
    """A system account made once; another test may be making accounts at this moment."""
    for _ in range(5):
        if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
            return pwd.getpwnam(name)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", *options, name],
                       capture_output=True)
    return pwd.getpwnam(name)


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


@unittest.skipUnless(AS_ROOT, "needs root: a session user and another account")
class FolderRoads(servicetest.ServiceCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-roads-test-"
    LINK = Link

    @classmethod
    def prepare(cls):
        cls.account = ensure_account(SESSION_USER)
        cls.peer = ensure_account(GROUP_PEER, "-N", "-g", str(cls.account.pw_gid))
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=("D", "C"),
                                          ZELVO_SESSION_USER=SESSION_USER)
        # What the programs and the updater note, for the session user and the other account.
        cls.notes = os.path.join(cls.folder, "notes")
        os.makedirs(cls.notes)
        os.chmod(cls.notes, 0o1777)
        cls.runs_path = os.path.join(cls.notes, "runs")
        # Drives whose folders are reached through links, made by the cases.
        cls.linked = {letter: os.path.join(cls.folder, f"way_{letter.lower()}") for letter in "FG"}
        # A drive whose folder is not there yet, below a sticky folder made by the case.
        cls.unmade = {"E": os.path.join(cls.folder, "sticky_e", "drive_e")}
        # A drive whose folder is in the session user's own folder (its games in its home).
        cls.owned = {"H": os.path.join(cls.folder, "home_h", "Games"),
                     # root's drive folder in a folder of root's made by the case.
                     "R": os.path.join(cls.folder, "way_r", "R")}
        cls.service.env["ZELVO_DRIVES"] += "".join(
            f";{letter}={way}" for letter, way in {**cls.linked, **cls.unmade, **cls.owned}.items())
        # An updater that notes the folder it was given and its owner, then fails.
        drives = {**cls.service.drives, **cls.linked, **cls.unmade, **cls.owned}
        updater = os.path.join(cls.service.bin, "zelvoupdater")
        with open(updater, "w") as stand_in:
            stand_in.write(servicetest.updater_script("""connection.close()
sys.exit(1)
""", first=f"""if "game-id" not in options:
    sys.exit(0)
dest = options["dest"].replace("\\\\", "/").rstrip("/")
host = os.path.join({drives!r}[dest[0].upper()], *dest[3:].split("/"))
try:
    owner = os.lstat(host).st_uid
    # What another account put there before the run.
    owner = f"{{owner}}{{'+planted' if os.path.lexists(os.path.join(host, 'planted')) else ''}}"
except OSError:
    owner = "missing"
with open({cls.runs_path!r}, "a") as runs:
    runs.write(f"{{dest}} {{owner}}\\n")"""))
        os.chmod(updater, 0o755)
        cls.service.write_games(servicetest.games_document(*(
            f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="1000" new_updater="1" url="http://127.0.0.1:9/{name}" '
            f'ex_name="zgame\\game.exe" stage_sizes="1000"/>' for game_id, name in NAMES.items())))
        cls.start_service()

    def host(self, windows):
        letter = windows[0].upper()
        top = (self.linked.get(letter) or self.unmade.get(letter) or self.owned.get(letter)
               or self.service.drives[letter])
        return os.path.join(top, *[part for part in windows[3:].split("\\") if part])

    def root_folder(self, host, mode, owner=(0, 0)):
        os.makedirs(host, exist_ok=True)
        os.chown(host, *owner)
        os.chmod(host, mode)
        return host

    def users_folder(self, host, mode=0o755):
        return self.root_folder(host, mode, (self.account.pw_uid, self.account.pw_gid))

    def as_other_account(self, *command, uid=OTHER_UID, gid=OTHER_UID):
        subprocess.run(command, user=uid, group=gid, extra_groups=[], check=True)

    def as_session_user(self, *command):
        self.as_other_account(*command, uid=self.account.pw_uid, gid=self.account.pw_gid)

    def roots_kept(self, host):
        """A folder of root's, 0700, with a file of root's: what the session user renames."""
        self.root_folder(host, 0o700)
        with open(os.path.join(host, "root.dat"), "w") as out:
            out.write("root's")
        return host

    def rename_race(self, watched, kept, prefix):
        """The session user's watch renaming root's folder kept over each new folder of the prefix
        in watched, while the other CPUs are busy; ended with the case."""
        def started(*command, **options):
            process = subprocess.Popen(command, **options)
            self.addCleanup(process.wait, 30)
            self.addCleanup(process.kill)
            return process
        for _ in range(max(1, (os.cpu_count() or 2) - 1)):
            started(sys.executable, "-c", "import signal\nsignal.alarm(300)\nwhile True: pass")
        racer = started("/usr/bin/python3", "-c", RENAMER, watched, kept, prefix, user=self.account.pw_uid,
                        group=self.account.pw_gid, extra_groups=[], stdout=subprocess.PIPE)
        self.assertEqual(b"w", racer.stdout.read(1), "the watch did not start")

    def where_kept_went(self, kept, made):
        """Root's folder, at kept or renamed to made (or, late, to another name beside them): whether
        it is still root's alone and holds only its own file (then it is put back at kept), else
        what it became."""
        beside = os.path.dirname(kept)
        places = [kept, made] + [os.path.join(beside, name) for name in sorted(os.listdir(beside))]
        found = next((place for place in places if os.path.isdir(place) and not os.path.islink(place)
                      and os.path.lexists(os.path.join(place, "root.dat"))), None)
        if found is None:
            return f"{kept}: gone"
        info = os.lstat(found)
        state = (info.st_uid, info.st_mode & 0o7777, sorted(os.listdir(found)))
        if state != (0, 0o700, ["root.dat"]) or os.stat(os.path.join(found, "root.dat")).st_uid != 0:
            return f"{found}: {state}"
        if found != kept:
            os.rename(found, kept)
        if os.path.lexists(made):
            shutil.rmtree(made)
        return None

    def setting(self, game_id, value):
        result = self.service.reg("query", f"{GAMES_KEY}\\{NAMES[game_id]}", "/v", value, check=False)
        match = re.search(rf"{value}\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None

    def stored(self, game_id):
        return self.setting(game_id, "path"), self.setting(game_id, "status")

    def runs(self):
        """(folder, owner) of every run the updater noted."""
        if not os.path.exists(self.runs_path):
            return []
        with open(self.runs_path) as runs:
            return [tuple(line.split()) for line in runs if line.strip()]

    def ask(self, game_id, request, data):
        """What the request hears once the game's last run has ended (722 while it ends)."""
        heard = []

        def taken():
            heard[:] = self.link.ask(request, dict(data, serviceId=game_id))
            return error_codes(heard, game_id) != [722]
        self.assertTrue(servicetest.wait_until(taken, 30), self.log())
        return heard

    def answer(self, game_id, request, data):
        """The error code the request ends with (an accepted run ends in the updater's failure)."""
        def answered():
            self.link.messages.clear()
            self.link.send(request, dict(data, serviceId=game_id))
            found = self.link.wait_for(lambda m: bool(error_codes([m], game_id)))
            self.assertIsNotNone(found, f"no answer to {request}:\n" + self.log())
            codes[:] = error_codes([found], game_id)
            return codes != [722]
        codes = []
        self.assertTrue(servicetest.wait_until(answered, 30), self.log())
        return codes[0]

    def move(self, game_id, windows):
        self.assertEqual([], error_codes(self.ask(game_id, "changeDefaultInstallDir", {"value": windows}), game_id),
                         self.log())

    def assert_refused_everywhere(self, game_id, windows):
        existing = self.host(windows)
        while not os.path.lexists(existing):
            existing = os.path.dirname(existing)
        before = sorted(os.listdir(existing))
        stored = self.stored(game_id)
        for request, data in (("install", {"path": windows}), ("changeDefaultInstallDir", {"value": windows})):
            with self.subTest(request=request, folder=windows):
                self.assertEqual([723], error_codes(self.ask(game_id, request, data), game_id), self.log())
                self.assertEqual(before, sorted(os.listdir(existing)), "a refused request made a folder")
                self.assertEqual(stored, self.stored(game_id))

    def assert_runs_in_users_folder(self, game_id, request, data, folder, owner=None):
        """The request is taken and its run is given the folder, which is the session user's
        (or the given owner's)."""
        before = len(self.runs())
        self.assertNotEqual(723, self.answer(game_id, request, data), self.log())
        self.assertTrue(servicetest.wait_until(lambda: len(self.runs()) > before, 30), self.log())
        expected = self.account.pw_uid if owner is None else owner
        self.assertEqual((folder.replace("\\", "/"), str(expected)), self.runs()[before])

    # the cases

    def test_a_folder_another_account_makes_while_the_run_makes_it_is_never_run_in(self):
        shared = self.root_folder(self.host("C:\\Shared"), 0o1777)
        target, seen, stop = (os.path.join(self.notes, name) for name in ("race-target", "race-seen", "race-stop"))
        # The other account makes the folder it is given, for anyone to write in, and removes it,
        # over and over; it says which folder it races for once it does.
        racer = subprocess.Popen(["/usr/bin/python3", "-c", f"""import os, random, time
os.umask(0)
folder = ""
while not os.path.exists({stop!r}):
    try:
        with open({target!r}) as given:
            wanted = given.read()
    except OSError:
        wanted = ""
    if wanted != folder:
        folder = wanted
        with open({seen!r} + ".new", "w") as out:
            out.write(folder)
        os.replace({seen!r} + ".new", {seen!r})
    for _ in range(4 if folder else 0):
        # Each state lasts long enough for the checks of a request to see it whole.
        try:
            os.mkdir(folder, 0o777)
            open(os.path.join(folder, "planted"), "w").close()
        except OSError:
            pass
        time.sleep(0.0005)
        try:
            os.remove(os.path.join(folder, "planted"))
            os.rmdir(folder)
        except OSError:
            pass
        time.sleep(0.0005)
    # Pauses of random length let some runs find the way clear, so that both orders are met.
    time.sleep(random.uniform(0, 0.02) if folder else 0.001)
"""], user=OTHER_UID, group=OTHER_UID, extra_groups=[])

        def end_race():
            open(stop, "w").close()
            racer.wait(30)
        self.addCleanup(end_race)

        def race_for(folder):
            with open(target + ".new", "w") as out:
                out.write(folder)
            os.replace(target + ".new", target)

            def seen_now():
                try:
                    with open(seen) as said:
                        return said.read() == folder
                except OSError:
                    return False
            self.assertTrue(servicetest.wait_until(seen_now, 30, 0.002))

        answers = {}
        folder = None
        for trial in range(RACE_TRIALS):
            # Stored while the folder is not there; then the other account races the runs for it
            # until one is taken.
            if folder is None:
                folder = os.path.join(shared, f"R{trial}")
                self.move(ALPHA, f"C:\\Shared\\R{trial}")
                race_for(folder)
            before = len(self.runs())
            code = self.answer(ALPHA, "update", {})
            answers[code] = answers.get(code, 0) + 1
            if code != 723:
                self.assertTrue(servicetest.wait_until(lambda: len(self.runs()) > before, 30), self.log())
                folder = None
        runs = self.runs()
        strays = [run for run in runs if run[1] != str(self.account.pw_uid)]
        self.assertEqual([], strays, f"runs outside the session user's folders ({answers}):\n" + self.log())
        # Runs did start: a check that refuses every trial proves nothing.
        self.assertGreater(len(runs), 0, answers)
        for folder, _ in runs:
            info = os.stat(self.host(folder.replace("/", "\\")))
            self.assertEqual((self.account.pw_uid, 0o755), (info.st_uid, info.st_mode & 0o7777), folder)

    def test_a_folder_keeps_its_host_folder_when_a_name_of_another_case_appears(self):
        shared = self.root_folder(self.host("C:\\Shared"), 0o1777)
        games = self.users_folder(os.path.join(shared, "Games"))
        self.move(BETA, "C:\\Shared\\games\\Beta")
        self.assertEqual(("C:\\Shared\\Games\\Beta", "5"), self.stored(BETA))
        # The game installed there: its own program, and its record.
        program = os.path.join(games, "Beta", "zgame", "game.exe")
        for folder in (os.path.dirname(os.path.dirname(program)), os.path.dirname(program)):
            self.users_folder(folder)
        with open(program, "w") as out:
            out.write(PROGRAM.format(who="own", notes=os.path.join(self.notes, "played")))
        os.chmod(program, 0o755)
        self.link.close()
        self.service.stop(WAIT)
        self.service.reg("add", f"{GAMES_KEY}\\beta", "status", "REG_SZ", "0")
        self.service.reg("add", f"{GAMES_KEY}\\beta", "last_version", "REG_SZ", "1.0.0")
        self.start_service()
        self.link = Link(self.port)
        # The other account's folders of the stored spelling and of another one, with its program.
        for spelling in ("games", "GAMES"):
            theirs = os.path.join(shared, spelling, "Beta", "zgame")
            self.as_other_account("mkdir", "-p", theirs)
            self.as_other_account("sh", "-c", f"printf '%s' \"$0\" > {theirs}/game.exe && chmod 755 {theirs}/game.exe",
                                  PROGRAM.format(who="theirs", notes=os.path.join(self.notes, "played")))

        self.link.send("play", {"serviceId": BETA, "accountId": 1, "login": "a", "password": "b"})
        played = os.path.join(self.notes, "played")
        self.assertTrue(servicetest.wait_until(lambda: os.path.exists(played), 30), self.log())
        with open(played) as notes:
            self.assertEqual("own", notes.read().strip())
        self.assert_runs_in_users_folder(BETA, "update", {}, "C:\\Shared\\Games\\Beta")
        with open(played) as notes:
            self.assertEqual("own", notes.read().strip())
        # The other account's spelling is its folder; one that names two folders is no folder.
        for folder in ("C:\\Shared\\games\\Eta", "C:\\Shared\\gAMES\\Eta"):
            self.assert_refused_everywhere(ETA, folder)

    def test_a_link_on_the_way_is_judged_by_the_folder_it_lies_in_and_by_its_owner(self):
        clean = self.root_folder(os.path.join(self.folder, "clean"), 0o755)
        opened = self.root_folder(os.path.join(self.folder, "open"), 0o755)
        sticky = self.root_folder(os.path.join(self.folder, "sticky"), 0o1777)
        # F: through root's link in a folder root's alone for now; G: through the other account's
        # link in a folder anyone may write in with the sticky bit.
        os.symlink(clean, os.path.join(opened, "hop"))
        os.symlink(os.path.join(opened, "hop"), self.linked["F"])
        self.as_other_account("ln", "-s", clean, os.path.join(sticky, "hop"))
        os.symlink(os.path.join(sticky, "hop"), self.linked["G"])
        for way in (self.linked["F"], self.linked["G"]):
            self.addCleanup(os.remove, way)
        self.move(GAMMA, "F:\\Gamma")
        os.chmod(opened, 0o777)
        # There the other account moves the link away and puts one to its own folder instead.
        self.assertEqual(723, self.answer(GAMMA, "update", {}), self.log())
        self.assertEqual(("F:\\Gamma", "5"), self.stored(GAMMA))
        for folder in ("F:\\Delta", "G:\\Delta"):
            self.assert_refused_everywhere(DELTA, folder)
        self.assertEqual(["hop"], os.listdir(opened))
        self.assertEqual([], os.listdir(clean))
        self.assertTrue(self.service.wait_for_log(f"on its way, '{opened}': anyone may write in it", 10))
        self.assertTrue(self.service.wait_for_log("a link on its way belongs to another user", 10))
        # A link of root's in a folder of root's alone is taken.
        os.chmod(opened, 0o755)
        self.assert_runs_in_users_folder(GAMMA, "update", {}, "F:\\Gamma")

    def test_an_account_whose_primary_group_is_the_folders_group_counts_as_its_member(self):
        group = self.account.pw_gid
        self.root_folder(self.host("C:\\Grouped"), 0o775, (0, group))
        self.root_folder(self.host("D:\\Mine"), 0o775, (self.account.pw_uid, group))
        for folder in ("C:\\Grouped\\Theta", "D:\\Mine", "D:\\Mine\\Theta"):
            self.assert_refused_everywhere(THETA, folder)
        self.assertTrue(self.service.wait_for_log("its group may write in it", 10))
        # The group's member swaps the game folder it was refused: nothing of the game is there.
        self.assertEqual([], os.listdir(self.host("C:\\Grouped")))

    def test_a_default_acl_naming_another_account_on_the_way_is_refused(self):
        def acl(everyone_writes):
            """The kernel's form of "user::rwx, user:4242:rwx, group::r-x, mask::rwx, other::r-x"
            (other::rwx when everyone writes)."""
            entries = ((0x01, 7, NO_ID), (0x02, 7, OTHER_UID), (0x04, 5, NO_ID), (0x10, 7, NO_ID),
                       (0x20, 7 if everyone_writes else 5, NO_ID))
            return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)
        # The session user's own folder, and root's shared one with the same access entries.
        own = self.users_folder(self.host("D:\\Inheriting"))
        os.setxattr(own, "system.posix_acl_default", acl(False))
        shared = self.root_folder(self.host("C:\\SharedInheriting"), 0o1777)
        os.setxattr(shared, "system.posix_acl_access", acl(True))
        os.setxattr(shared, "system.posix_acl_default", acl(True))
        self.assertEqual(0o1777, os.stat(shared).st_mode & 0o7777)
        for folder in ("D:\\Inheriting\\Delta", "D:\\Inheriting", "C:\\SharedInheriting\\Delta"):
            self.assert_refused_everywhere(DELTA, folder)
        self.assertTrue(self.service.wait_for_log("its default ACL lets others write in what is made in it", 10))

    def test_a_link_swapped_at_a_drive_folders_name_never_has_what_it_names_changed(self):
        drive = self.unmade["E"]
        self.root_folder(os.path.dirname(drive), 0o1777)
        # Root's private file, and the other account's link to it at the drive folder's name.
        secret = os.path.join(self.folder, "secret")
        with open(secret, "w") as out:
            out.write("root's")
        os.chmod(secret, 0o600)
        stop = os.path.join(self.notes, "drive-race-stop")
        racer = subprocess.Popen(["/usr/bin/python3", "-c", f"""import os
while not os.path.exists({stop!r}):
    try:
        os.symlink({secret!r}, {drive!r})
        os.unlink({drive!r})
    except OSError:
        pass
"""], user=OTHER_UID, group=OTHER_UID, extra_groups=[])

        def end_race():
            open(stop, "w").close()
            racer.wait(30)
        self.addCleanup(end_race)
        changed, answers = 0, {}
        for _ in range(DRIVE_TRIALS):
            code = self.answer(DELTA, "install", {"path": "E:\\Games\\Delta"})
            answers[code] = answers.get(code, 0) + 1
            info = os.stat(secret)
            if (info.st_uid, info.st_mode & 0o7777) != (0, 0o600):
                changed += 1
                os.chown(secret, 0, 0)
                os.chmod(secret, 0o600)
            # The drive's folder made for a run is taken away, for the next trial to make.
            if os.path.isdir(drive) and not os.path.islink(drive):
                shutil.rmtree(drive)
        self.assertEqual(0, changed, f"of {DRIVE_TRIALS} trials ({answers}):\n" + self.log())
        info = os.stat(os.path.dirname(drive))
        self.assertEqual((0, 0o1777), (info.st_uid, info.st_mode & 0o7777))

    def test_what_was_taken_before_is_taken_and_run_in_the_users_own_folder(self):
        self.link.send("getDefaultInstallDir", {"serviceId": ETA})
        found = self.link.wait_for(lambda m: m.get("name") == "setDefaultInstallDir")
        self.assertIsNotNone(found, self.log())
        default = data_of(found)["path"].replace("/", "\\")
        self.users_folder(self.host("D:\\Own"))
        self.root_folder(self.host("C:\\Sticky"), 0o1777)
        acl = self.root_folder(self.host("C:\\AclUser"), 0o755)
        # The kernel's form of "user::rwx, user:<session user>:rwx, group::r-x, mask::rwx, other::r-x".
        entries = ((0x01, 7, 0xFFFFFFFF), (0x02, 7, self.account.pw_uid), (0x04, 5, 0xFFFFFFFF),
                   (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF))
        os.setxattr(acl, "system.posix_acl_access",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries))
        # 259 characters, 64 levels.
        deep = "D:\\" + "\\".join(["abc"] * 63 + ["abcd"])
        self.assertEqual((259, 64), (len(deep), deep.count("\\")))
        # Each taken by "install", then the game moved beside it and updated there (the folder
        # with the ACL stays root's, and only the user's own folders are made in it).
        cases = ((default, default + "2", None), ("D:\\Own\\New\\Eta", "D:\\Own\\New\\Eta2", None),
                 ("C:\\Sticky\\Eta", "C:\\Sticky\\Eta2", None), ("C:\\AclUser", None, 0),
                 (deep, deep[:-4] + "wxyz", None))
        for installed, moved, owner in cases:
            with self.subTest(folder=installed):
                self.assert_runs_in_users_folder(ETA, "install", {"path": installed}, installed, owner)
                if moved:
                    self.move(ETA, moved)
                    self.assert_runs_in_users_folder(ETA, "update", {}, moved)


    def test_a_drive_whose_folder_is_the_users_gives_no_right_of_roots(self):
        games = self.owned["H"]
        self.users_folder(os.path.dirname(games))
        roots = self.root_folder(os.path.join(self.folder, "roots_h"), 0o755)
        with open(os.path.join(roots, "kept"), "w") as out:
            out.write("root's")
        # The user aims its games folder, the drive's, at root's folder.
        self.as_session_user("ln", "-s", roots, games)
        self.assert_refused_everywhere(IOTA, "H:\\evil2.d")
        self.assertEqual(["kept"], os.listdir(roots))
        # Without the link the drive takes installs, in folders the user makes.
        os.remove(games)
        self.users_folder(games)
        self.assert_runs_in_users_folder(IOTA, "install", {"path": "H:\\Iota"}, "H:\\Iota")

    def test_a_drive_folder_the_user_may_swap_on_its_way_gives_no_right_of_roots(self):
        drive = self.owned["R"]
        way = self.root_folder(os.path.dirname(drive), 0o755)
        self.root_folder(drive, 0o755)
        beside = self.root_folder(os.path.join(way, "S"), 0o755)
        # "user::rwx, user:<session user>:rwx, group::r-x, mask::rwx, other::r-x" on the way.
        entries = ((0x01, 7, NO_ID), (0x02, 7, self.account.pw_uid), (0x04, 5, NO_ID), (0x10, 7, NO_ID),
                   (0x20, 5, NO_ID))
        os.setxattr(way, "system.posix_acl_access",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries))
        self.as_session_user("/usr/bin/python3", "-c", EXCHANGE, drive, beside)
        self.assert_refused_everywhere(LAMBDA, "R:\\GameG")
        self.assertEqual(([], []), (os.listdir(drive), os.listdir(beside)))
        self.assertTrue(self.service.wait_for_log(f"may not create folders in '{drive}'", 10), self.log())
        # Once only root may change the way, root makes the game's folder there for the user.
        os.removexattr(way, "system.posix_acl_access")
        os.chmod(way, 0o755)
        self.assert_runs_in_users_folder(LAMBDA, "install", {"path": "R:\\GameR"}, "R:\\GameR")
        self.assertEqual([], os.listdir(beside))

    def test_a_folder_of_roots_renamed_over_a_new_game_folder_stays_roots(self):
        own = self.users_folder(self.host("D:\\Renamed"))
        kept = self.roots_kept(os.path.join(own, "kept"))
        self.rename_race(own, kept, "Iota")
        taken, answers = [], {}
        for trial in range(RENAME_TRIALS):
            folder = f"D:\\Renamed\\Iota{trial}"
            code = self.answer(IOTA, "install", {"path": folder})
            answers[code] = answers.get(code, 0) + 1
            became = self.where_kept_went(kept, self.host(folder))
            if became:
                taken.append(became)
                break
        self.assertEqual([], taken, f"root's folder was taken ({answers}):\n" + self.log())
        print(f"answers with root's folder renamed in: {answers}", file=sys.stderr)

    def test_a_folder_of_roots_renamed_over_the_desktop_being_made_stays_roots(self):
        home = self.account.pw_dir
        if not os.path.isdir(home):
            self.assertTrue(home.startswith("/home/"), home)
            self.addCleanup(shutil.rmtree, home, True)
        self.users_folder(home)
        desktop = os.path.join(home, "Desktop")
        shutil.rmtree(desktop, True)
        self.users_folder(self.host("D:\\Own"))
        # The uninstaller an uninstall entry names, with which a run writes its shortcuts.
        uninstaller = os.path.join(self.service.bin, "uninstall.exe")
        with open(uninstaller, "w") as out:
            out.write("#!/bin/sh\nexit 0\n")
        os.chmod(uninstaller, 0o755)
        self.addCleanup(os.remove, uninstaller)
        install = {"path": "D:\\Own\\Kappa", "createShortcut": True}
        # Without a race the desktop and its shortcut are the user's.
        self.answer(KAPPA, "install", install)
        entries = [os.path.join(desktop, name) for name in os.listdir(desktop)]
        self.assertEqual(1, len(entries), entries)
        self.assertEqual([self.account.pw_uid] * 2, [os.stat(path).st_uid for path in (desktop, entries[0])])
        shutil.rmtree(desktop)
        kept = self.roots_kept(os.path.join(home, "kept"))
        self.rename_race(home, kept, "Desktop")
        taken, answers = [], {}
        for _ in range(RENAME_TRIALS):
            code = self.answer(KAPPA, "install", install)
            answers[code] = answers.get(code, 0) + 1
            became = self.where_kept_went(kept, desktop)
            if became:
                taken.append(became)
                break
        self.assertEqual([], taken, f"root's folder was taken ({answers}):\n" + self.log())
        print(f"answers with root's folder renamed in: {answers}", file=sys.stderr)


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT) = (os.path.abspath(argument) for argument in sys.argv[1:4])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
