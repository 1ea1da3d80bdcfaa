#!/usr/bin/python3
"""Game folders on the roads outside a run, through zelvo-service as a process on a private
machine (drives C: and D:), a plug-in session on the local link, a stand-in updater that
completes a run (it writes the game's program into the folder) or brings the security
component into its folder, nginx serving the component's version list, and another local
account (uid 4242):

- a light client with a ready stage, moved to a new folder below C:\\Shared (root's, 1777),
  which the other account then makes (0777) with its own program (and, for launcher type 1,
  its own 0777 security component folder): "play" answers 723 for both launcher types, nothing
  of the other account's runs, nothing is written there, its program never gets the password;
- the same light client whose new folder the other account took with a link: "update" and
  "repair" answer 723 and the stored status and ready stage stay as they were;
- a game the configuration renames (its name, then also its key and install key) installs into
  its own folder, shows installed and plays; another game is still kept out of it, and goes
  into the folder of a game that is gone once that folder's files were removed;
- the other account renames its own folder (holding its programs) to the name of a game folder
  that is not there, timed by inotify on the service's opening of C:\\Shared, for "play" of
  launcher types 0 and 1, of an installed game whose folder was removed, "installComponent",
  "update" and "repair": none of its programs runs and nothing is written in its folder;
- the other account swaps its own folder and its own link at a game folder's name while "play"
  is asked again and again: none of its programs runs;
- a folder stored in a spelling other than the host's is stored as the host spells it once
  "play" or "update" used it, and the other account's folder of the stored spelling never runs;
- a game that is gone, whose record names its folder by a name two folders match by case, still
  holds that folder; an install refused because another updater works in its folder, and an
  update that fails before anything ran (its uninstall entry cannot be written), leave the
  records as they were.

Needs root (the other account, the session user's folders); skipped otherwise.

Usage: play_folder_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import fcntl
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from servicetest import error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
link = None

OTHER_UID = 4242
GAMES_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games"
PASSWORD = "s3cret-pw"
AS_ROOT = os.geteuid() == 0
# Light clients started directly (launcher type 0) and through the security component (1); a
# game that gets renamed; another game.
DIRECT, SECURED, RENAMED, OTHER = 701, 702, 101, 102
# Games the other account races: a light client of each launcher type, an installed game, an
# installed game with a dependency whose installer lies in its folder.
RACED, RACED_SECURED, SETTLED, WITH_DEPENDENCY = 703, 704, 705, 706
# A game with an options program; games whose program is a machine program at an absolute path:
# in the other account's folder, the other account's file in root's folder, root's own.
CONFIGURED, THEIR_TOOL, THEIR_FILE, ROOT_TOOL = 707, 708, 709, 710
MACHINE_PROGRAMS = {THEIR_TOOL: "C:\\Shared\\Tools\\app.exe", THEIR_FILE: "C:\\Program Files\\Y\\app.exe",
                    ROOT_TOOL: "C:\\Program Files\\X\\app.exe"}
NAMES = {DIRECT: "lcdirect", SECURED: "lcsecured", RENAMED: "alpha", OTHER: "beta", RACED: "lcraced",
         RACED_SECURED: "lcsecraced", SETTLED: "settled", WITH_DEPENDENCY: "withdep", CONFIGURED: "withopts",
         THEIR_TOOL: "theirtool", THEIR_FILE: "theirfile", ROOT_TOOL: "roottool"}
# The trials of each road: the other account's rename follows the last opening of C:\\Shared that
# a trial without it counted, or one of the few before or after it.
RACE_OFFSETS = range(-3, 2)

# The other account's racer: it renames its folder to the game folder's name right after the
# service opened C:\\Shared for the given time (inotify on the folder itself), and notes how
# many openings it saw.
RACER = """import ctypes, os, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
watched, openings, source, target, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
events = libc.inotify_init1(os.O_CLOEXEC)
if events < 0 or libc.inotify_add_watch(events, watched.encode(), 0x20) < 0:  # IN_OPEN
    sys.exit("no inotify: %d" % ctypes.get_errno())
open(ready, "w").close()
seen = 0
deadline = time.monotonic() + 60
while seen < openings and time.monotonic() < deadline:
    if not select.select([events], [], [], 0.5)[0]:
        continue
    data = os.read(events, 65536)
    at = 0
    while at < len(data) and seen < openings:
        _, _, _, length = struct.unpack_from("iIII", data, at)
        at += 16 + length
        seen += length == 0  # the folder itself, not an entry in it
    with open(ready + ".seen", "w") as out:
        out.write(str(seen))
if seen == openings:
    try:
        os.rename(source, target)
    except OSError:
        pass
"""

# The other account's swapper: its folder and its link exchange names until told to stop.
SWAPPER = """import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
first, second, stop = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3]
AT_FDCWD, RENAME_EXCHANGE = -100, 2
while not os.path.exists(stop):
    for _ in range(200):
        libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE)
"""

# A program that appends how it was started to the file named in it.
REPORTER = """#!/usr/bin/python3
import json, os, sys
with open({witness!r}, "a") as out:
    out.write(json.dumps({{"argv": sys.argv[1:], "uid": os.getuid(), "cwd": os.getcwd()}}) + "\\n")
"""


def stand_in_updater(drives, program):
    """The updater: a game's run writes the program into its folder and completes; the security
    component's run (no game id) writes the component into its folder."""
    return servicetest.updater_script(f"""send(connection, {{"name": "progress", "type": "CalculationFinished",
                  "percent": "0.00", "stage": 1, "proc_vol": 0, "totl_vol": 10}})
write(os.path.join(host(options["dest"]), "zgame", "game.exe"), {program!r})
send(connection, {{"name": "progress", "type": "Download", "percent": "100.00", "stage": 1,
                  "proc_vol": 10, "totl_vol": 10}})
send(connection, {{"name": "exit", "code": 0}})
connection.close()
""", first=f"""
def host(windows):
    return os.path.join({drives!r}[windows[0].upper()], *[p for p in windows[3:].split("\\\\") if p])


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)


if "game-id" not in options:
    write(os.path.join(host(options["dest"]), "component.dat"), "the security component")
    sys.exit(0)""")


def write_program(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


@unittest.skipUnless(AS_ROOT, "needs root: another account, the session user's folders")
class PlayFolders(servicetest.ServiceCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-play-folders-"
    SERVICE_SETTINGS = "games.updater.stop-timeout = 1000\n"
    LINK = Link

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.account = pwd.getpwnam(cls.session_user)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=("D", "C"),
                                          ZELVO_SESSION_USER=cls.session_user)
        # What the programs started report, the session user's and the other account's apart.
        cls.witnesses = os.path.join(cls.folder, "witnesses")
        os.makedirs(cls.witnesses)
        os.chmod(cls.witnesses, 0o777)
        cls.ours, cls.theirs = (os.path.join(cls.witnesses, name) for name in ("ours.json", "theirs.json"))
        cls.their_program = os.path.join(cls.folder, "their-program")
        with open(cls.their_program, "w") as program:
            program.write(REPORTER.format(witness=cls.theirs))
        os.chmod(cls.their_program, 0o755)
        with open(os.path.join(cls.service.bin, "zelvoupdater"), "w") as updater:
            updater.write(stand_in_updater(cls.service.drives, REPORTER.format(witness=cls.ours)))
        os.chmod(os.path.join(cls.service.bin, "zelvoupdater"), 0o755)
        # The security component's list of versions.
        site = os.path.join(cls.folder, "nginx", "site")
        os.makedirs(os.path.join(site, "brisk"))
        with open(os.path.join(site, "brisk", "version.txt"), "w") as versions:
            versions.write(f"{NAMES[SECURED]}_live 1.0\n{NAMES[RACED_SECURED]}_live 1.0\n")
        subprocess.run(["chmod", "-R", "a+rX", os.path.join(cls.folder, "nginx")], check=True)
        port = servicetest.free_port()
        cls.nginx = privatenginx.Nginx(os.path.join(cls.folder, "nginx"),
                                       f"  server {{ listen 127.0.0.1:{port}; root {site}; }}", [port])
        cls.service.env["ZELVO_BRISK_URL"] = f"http://127.0.0.1:{port}/brisk/"
        shared = cls.host("C:\\Shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        cls.write_games()
        cls.start_service()

    @classmethod
    def write_games(cls, renamed=None):
        """renamed: (name, key, install key) game RENAMED is listed with."""
        def game(game_id, extra="", stages="1000"):
            name = NAMES[game_id]
            listed, key, install_key = renamed if game_id == RENAMED and renamed else (name, name, name)
            program = MACHINE_PROGRAMS.get(game_id, "zgame\\game.exe")
            return (f'<game id="{game_id}" name="{listed}" display_name="{name}" key="{key}" '
                    f'install_key="{install_key}" type="live" version="1.0.0" size="1000" new_updater="1" '
                    f'url="http://127.0.0.1:9/{name}" stage_sizes="{stages}" ex_name="{program}" '
                    f'ln_params="-login %LOGIN% -password %PASS%" {extra}/>')
        light = 'has_light_client="1"'
        secured = ' ln_type="1" ln_chk_name="brisk\\launcher.exe" ln_name="gl.exe"'
        dependency = ('><check name="dep" source="file" path="C:\\nowhere\\dep.dll" exe="setup\\dep.exe" '
                      'args="%GAME_DIR%"/></game>')
        cls.service.write_games(servicetest.games_document(
            game(DIRECT, light, "500,500"), game(SECURED, light + secured, "500,500"),
            game(RENAMED), game(OTHER), game(RACED, light, "500,500"), game(RACED_SECURED, light + secured, "500,500"),
            game(SETTLED), game(WITH_DEPENDENCY)[:-2] + dependency, game(CONFIGURED, 'opt_name="config.exe"'),
            game(THEIR_TOOL), game(THEIR_FILE), game(ROOT_TOOL)))

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "nginx", None):
            cls.nginx.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # Each case tells what the other account's programs did in it alone.
        if os.path.exists(self.theirs):
            os.remove(self.theirs)

    @classmethod
    def host(cls, windows):
        return os.path.join(cls.service.drives[windows[0].upper()], *[p for p in windows[3:].split("\\") if p])

    def restart(self):
        """The service again, on the configuration written last."""
        self.link.close()
        self.assertTrue(self.service.stop(WAIT), self.log())
        self.start_service()
        self.link = Link(self.port)

    def setting(self, name, value):
        result = self.service.reg("query", f"{GAMES_KEY}\\{name}", "/v", value, check=False)
        match = re.search(rf"{value}\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None

    def record(self, game_id):
        return tuple(self.setting(NAMES[game_id], value) for value in ("path", "status", "lcstatus", "last_version"))

    def status_word(self, game_id):
        self.link.messages.clear()
        self.link.send("getStatus", {"serviceId": [game_id]})
        found = self.link.wait_for(lambda m: bool(game_records(m, game_id)))
        self.assertIsNotNone(found, "no status:\n" + self.log())
        return game_records(found, game_id)[-1]["status"]

    def as_other_account(self, script):
        subprocess.run(["sh", "-ec", script], user=OTHER_UID, group=OTHER_UID, extra_groups=[], check=True)

    def reports(self, witness):
        if not os.path.exists(witness):
            return []
        with open(witness) as report:
            return [json.loads(line) for line in report if line.strip()]

    def first_error(self, game_id, timeout=WAIT):
        found = self.link.wait_for(lambda m: bool(error_codes([m], game_id)), timeout)
        self.assertIsNotNone(found, "no error:\n" + self.log())
        return error_codes([found], game_id)[0]

    def light_client_at_stage_one(self, game_id, moved_to):
        """A light client whose first install ended after its first stage, then moved by the
        page to a folder not made yet."""
        key = f"{GAMES_KEY}\\{NAMES[game_id]}"
        self.service.reg("add", key, "path", "REG_SZ", f"D:\\Stage\\{NAMES[game_id]}")
        self.service.reg("add", key, "status", "REG_SZ", "5")
        self.service.reg("add", key, "lcstatus", "REG_SZ", "1")
        heard = self.link.ask("changeDefaultInstallDir", {"serviceId": game_id, "value": moved_to})
        self.assertEqual([], error_codes(heard, game_id), self.log())
        self.assertEqual((moved_to, "5", "1", None), self.record(game_id))
        # The status computation reads the ready stage into the game.
        self.assertEqual("full_update_required", self.status_word(game_id))

    # the cases

    def test_play_of_a_light_client_moved_into_a_folder_another_account_made_runs_nothing_of_it(self):
        for game_id, component in ((DIRECT, False), (SECURED, True)):
            with self.subTest(game=NAMES[game_id]):
                folder = f"C:\\Shared\\R{game_id}"
                taken = self.host(folder)
                self.light_client_at_stage_one(game_id, folder)
                self.as_other_account(
                    f"mkdir -m 0777 {taken}; mkdir -m 0777 {taken}/zgame; cp {self.their_program} {taken}/zgame/game.exe"
                    + (f"; mkdir -m 0777 {taken}/brisk; cp {self.their_program} {taken}/brisk/launcher.exe"
                       if component else ""))
                before = servicetest.snapshot(taken)
                self.link.messages.clear()
                self.link.send("play", {"serviceId": game_id, "accountId": 7, "login": "bob", "password": PASSWORD})
                servicetest.wait_until(lambda g=game_id: self.reports(self.theirs) or self.link.wait_for(
                    lambda m: bool(error_codes([m], g)), 0.3), WAIT)
                self.assertEqual([], self.reports(self.theirs), "the other account's program ran")
                self.assertEqual(723, self.first_error(game_id), self.log())
                # Whatever the launch would have done is over once the game is heard idle again.
                self.assertEqual("full_update_required", self.status_word(game_id))
                self.assertEqual([], self.reports(self.theirs), "the other account's program ran")
                self.assertEqual(before, servicetest.snapshot(taken), "something was written into its folder")
                self.assertEqual((folder, "5", "1", None), self.record(game_id))
        self.assertTrue(self.service.wait_for_log(
            f"The folder 'C:\\Shared\\R{SECURED}' may be written by users other than", 10))
        self.assertNotIn(PASSWORD, self.service.output_text())

    def test_an_update_refused_for_a_link_in_the_new_folders_place_keeps_the_stored_record(self):
        folder = "C:\\Shared\\Linked"
        self.light_client_at_stage_one(DIRECT, folder)
        theirs = os.path.join(self.folder, "theirs")
        os.makedirs(theirs)
        os.chown(theirs, OTHER_UID, OTHER_UID)
        self.as_other_account(f"chmod 0777 {theirs}; ln -s {theirs} {self.host(folder)}")
        for request in ("update", "repair"):
            with self.subTest(request=request):
                heard = self.link.ask(request, {"serviceId": DIRECT})
                self.assertEqual([723], error_codes(heard, DIRECT), self.log())
                self.assertEqual((folder, "5", "1", None), self.record(DIRECT))
                self.assertEqual("full_update_required", self.status_word(DIRECT))
        self.assertEqual([], os.listdir(theirs))
        # Still a light client with a ready stage: play is refused for the folder, not as a
        # game that is not installed (708).
        self.link.messages.clear()
        self.link.send("play", {"serviceId": DIRECT, "accountId": 7, "login": "bob", "password": PASSWORD})
        self.assertEqual(723, self.first_error(DIRECT), self.log())

    def install(self, game_id, folder):
        """Sends "install" and waits for the game's "finished", then for it to settle."""
        self.link.messages.clear()
        self.link.send("install", {"serviceId": game_id, "path": folder})
        found = self.link.wait_for(lambda m: any(e["status"] == "finished" for e in game_records(m, game_id))
                                   or bool(error_codes([m], game_id)))
        self.assertIsNotNone(found, "no answer to the install:\n" + self.log())
        self.assertEqual([], error_codes([found], game_id), self.log())
        self.assertIsNotNone(self.link.wait_settled(game_id, found), "not idle after the install:\n" + self.log())

    def assert_plays(self, game_id, folder):
        before = len(self.reports(self.ours))
        self.link.send("play", {"serviceId": game_id, "accountId": 7, "login": "bob", "password": "pw"})
        self.assertTrue(servicetest.wait_until(lambda: len(self.reports(self.ours)) > before, WAIT), self.log())
        start = self.reports(self.ours)[-1]
        self.assertEqual((["-login", "bob", "-password", "pw"], self.account.pw_uid, os.path.join(self.host(folder), "zgame")),
                         (start["argv"], start["uid"], start["cwd"]))

    def test_a_renamed_game_installs_into_its_own_folder_and_plays(self):
        folder = "C:\\Games\\Alpha"
        self.install(RENAMED, folder)
        self.assertEqual("installed", self.status_word(RENAMED))
        self.addCleanup(self.write_games)
        for listed in (("alpha2", "alpha", "alpha"), ("alpha3", "alpha3", "alpha3")):
            with self.subTest(listed=listed):
                # Listed so when the service starts: its record under the new name is empty, it
                # is not installed under that name.
                self.write_games(renamed=listed)
                self.restart()
                self.assertEqual("not_installed", self.status_word(RENAMED))
                self.install(RENAMED, folder)
                self.assertEqual("installed", self.status_word(RENAMED))
                self.assertEqual((folder, "0"), (self.setting(listed[0], "path"), self.setting(listed[0], "status")))
                self.assertEqual(self.account.pw_uid, os.stat(self.host(folder)).st_uid)
                self.assert_plays(RENAMED, folder)
                # Another game is still kept out of it.
                heard = self.link.ask("install", {"serviceId": OTHER, "path": folder})
                self.assertEqual([723], error_codes(heard, OTHER), self.log())

        # The folder of a game that is gone is taken again once its files were removed.
        gone = "C:\\Games\\Gone"
        self.service.reg("add", f"{GAMES_KEY}\\gone", "path", "REG_SZ", gone)
        self.service.reg("add", f"{GAMES_KEY}\\gone", "last_version", "REG_SZ", "1.0.0")
        os.makedirs(os.path.join(self.host(gone), "zgame"))
        os.chown(self.host(gone), self.account.pw_uid, self.account.pw_gid)
        heard = self.link.ask("install", {"serviceId": OTHER, "path": gone})
        self.assertEqual([723], error_codes(heard, OTHER), self.log())
        os.rmdir(os.path.join(self.host(gone), "zgame"))
        self.install(OTHER, gone)
        self.assertEqual("installed", self.status_word(OTHER))

    def configure_handled(self, game_id):
        """Sends "configure", then a request answered after it: the start, if any, was asked."""
        self.link.send("configure", {"serviceId": game_id})
        self.status_word(game_id)

    def test_configure_starts_only_an_options_program_no_one_else_can_change(self):
        # The session user's own installed folder: its options program starts, there.
        own = "C:\\Games\\WithOpts"
        self.install(CONFIGURED, own)
        write_program(os.path.join(self.host(own), "config"), REPORTER.format(witness=self.ours))
        os.chown(os.path.join(self.host(own), "config"), self.account.pw_uid, self.account.pw_gid)
        before = len(self.reports(self.ours))
        self.link.send("configure", {"serviceId": CONFIGURED})
        self.assertTrue(servicetest.wait_until(lambda: len(self.reports(self.ours)) > before, WAIT), self.log())
        start = self.reports(self.ours)[-1]
        self.assertEqual(([], self.account.pw_uid, self.host(own)), (start["argv"], start["uid"], start["cwd"]))

        # Stored folders the other account makes with its own options program: one the page moved
        # the game to, one the user removed, and one stored in another spelling than the one
        # the other account makes.
        for stored, theirs in (("C:\\Shared\\Games\\Beta", "C:\\Shared\\Games\\Beta"),
                               ("C:\\Shared\\OptsGone", "C:\\Shared\\OptsGone"),
                               ("C:\\Shared\\optsSpelt", "C:\\Shared\\OptsSpelt")):
            with self.subTest(stored=stored):
                if stored.endswith("Beta"):
                    heard = self.ask_idle("changeDefaultInstallDir", {"value": stored}, CONFIGURED)
                    self.assertEqual([], error_codes(heard, CONFIGURED), self.log())
                else:
                    self.service.reg("add", f"{GAMES_KEY}\\{NAMES[CONFIGURED]}", "path", "REG_SZ", stored)
                folder = self.host(theirs)
                self.as_other_account(f"mkdir -p -m 0777 '{folder}'; cp {self.their_program} '{folder}/config'")
                if stored.endswith("optsSpelt"):
                    # The session user's folder of another spelling beside the other account's.
                    os.makedirs(self.host("C:\\Shared\\OPTSSPELT"))
                    os.chown(self.host("C:\\Shared\\OPTSSPELT"), self.account.pw_uid, self.account.pw_gid)
                self.configure_handled(CONFIGURED)
                self.assertEqual([], self.reports(self.theirs), self.log())
                self.assertNotIn(f"{folder}/config", self.service.output_text())

    def test_a_machine_program_starts_only_where_no_one_else_can_change_it(self):
        tools, root_program, their_file = (self.host(p) for p in (
            "C:\\Shared\\Tools", "C:\\Program Files\\X\\app", "C:\\Program Files\\Y\\app"))
        self.as_other_account(f"mkdir -m 0755 {tools}; cp {self.their_program} {tools}/app")
        for folder in (root_program, their_file):
            os.makedirs(os.path.dirname(folder), exist_ok=True)
        write_program(root_program, REPORTER.format(witness=self.ours))
        shutil.copy(self.their_program, their_file)
        os.chown(their_file, OTHER_UID, OTHER_UID)
        for game_id in (THEIR_TOOL, THEIR_FILE):
            with self.subTest(program=MACHINE_PROGRAMS[game_id]):
                self.place(game_id, f"C:\\Games\\{NAMES[game_id]}")
                self.assertEqual(706, self.outcome("play", game_id), self.log())
                self.assertEqual([], self.reports(self.theirs), self.log())
        # Root's program in root's 0755 folder, which the user may not write in: it starts.
        self.place(ROOT_TOOL, "C:\\Games\\roottool")
        before = len(self.reports(self.ours))
        self.send("play", ROOT_TOOL)
        self.assertTrue(servicetest.wait_until(lambda: len(self.reports(self.ours)) > before, WAIT), self.log())
        start = self.reports(self.ours)[-1]
        self.assertEqual((["-login", "bob", "-password", PASSWORD], self.account.pw_uid,
                          self.host("C:\\Program Files\\X")), (start["argv"], start["uid"], start["cwd"]))

    def test_a_record_naming_a_folder_by_another_case_keeps_it_whatever_the_other_account_makes(self):
        # Names equal by Unicode's case rules only: the record's spelling, the folder's, the other
        # account's third one.
        kelvin = "\u212a"
        for recorded, actual, theirs in (("\u00e4pfel", "\u00c4pfel", "\u00c4PFEL"), ("kits", kelvin + "its", "KITS")):
            with self.subTest(recorded=recorded):
                self.place(SETTLED, f"C:\\Shared\\{recorded}\\Alpha")
                self.assertEqual(f"C:\\Shared\\{recorded}\\Alpha", self.setting(NAMES[SETTLED], "path"))
                game = os.path.join(self.host(f"C:\\Shared\\{actual}"), "Alpha")
                os.makedirs(os.path.join(game, "zgame"))
                write_program(os.path.join(game, "zgame", "game"), "alpha's own")
                subprocess.run(["chown", "-R", f"{self.account.pw_uid}:{self.account.pw_gid}",
                                self.host(f"C:\\Shared\\{actual}")], check=True)
                before = servicetest.snapshot(game)
                their_folder = self.host("C:\\Shared\\" + theirs)
                self.as_other_account(f"mkdir -m 0777 '{their_folder}'")
                heard = self.ask_idle("install", {"path": f"C:\\Shared\\{actual}\\Alpha"}, OTHER)
                self.assertEqual([723], error_codes(heard, OTHER), self.log())
                self.assertEqual(before, servicetest.snapshot(game))

    # the other account's races

    def their_folder(self):
        """The other account's folder in C:\\Shared, 0777 with its programs where the games keep
        theirs; and many entries of its own there, which make each look-up slower."""
        shared, theirs = self.host("C:\\Shared"), self.host("C:\\Shared\\.x-X0")
        if not os.path.exists(theirs):
            self.as_other_account(
                f"mkdir -m 0777 {theirs} {theirs}/zgame {theirs}/setup {theirs}/brisk; "
                + "; ".join(f"cp {self.their_program} {theirs}/{p}" for p in ("zgame/game.exe", "setup/dep.exe",
                                                                          "brisk/launcher.exe"))
                + f"; python3 -c 'import os\nfor n in range(30000): open(\"{shared}/.pad%05d\" % n, \"w\").close()'")
        return theirs

    def ask_idle(self, request, data, game_id):
        """What the request hears once the game's last run or launch has ended (722 while it ends)."""
        heard = []

        def taken():
            heard[:] = self.link.ask(request, dict(data, serviceId=game_id))
            return error_codes(heard, game_id) != [722]
        self.assertTrue(servicetest.wait_until(taken, WAIT), self.log())
        return heard

    def place(self, game_id, folder):
        """The game stored at a folder that is not there: a light client with a ready stage, or an
        installed game."""
        self.assertEqual([], error_codes(self.ask_idle("changeDefaultInstallDir", {"value": folder}, game_id), game_id),
                         self.log())
        key = f"{GAMES_KEY}\\{NAMES[game_id]}"
        light = game_id in (RACED, RACED_SECURED)
        for value, text in (("status", "5" if light else "0"), ("lcstatus", "1"), ("last_version", "1.0.0")):
            if light or value != "lcstatus":
                self.service.reg("add", key, value, "REG_SZ", text)
        # The status computation reads the ready stage into the game.
        self.status_word(game_id)

    def send(self, request, game_id):
        data = {"serviceId": game_id}
        if request == "play":
            data.update(accountId=7, login="bob", password=PASSWORD)
        if request == "installComponent":
            data["componentId"] = "dep"
        self.link.messages.clear()
        self.link.send(request, data)

    def outcome(self, request, game_id):
        """Sends the request; its error code, "finished" for a run that ended well, or "theirs ran"."""
        self.send(request, game_id)
        found = []

        def answered(message):
            return bool(error_codes([message], game_id)) or any(
                entry["status"] == "finished" for entry in game_records(message, game_id))

        def ended():
            if self.reports(self.theirs):
                return True
            message = self.link.wait_for(answered, 0.2)
            found[:] = [message] if message else []
            return bool(found)
        self.assertTrue(servicetest.wait_until(ended, WAIT, 0.01), f"no answer to {request}:\n" + self.log())
        if not found:
            return "theirs ran"
        codes = error_codes(found, game_id)
        return codes[0] if codes else "finished"

    def test_another_accounts_folder_renamed_in_at_a_look_up_of_its_place_never_runs_nor_is_written(self):
        shared, theirs = self.host("C:\\Shared"), self.their_folder()
        before = servicetest.snapshot(theirs)
        ready = os.path.join(self.witnesses, "racer-ready")
        answers = {}
        trial = 0

        def race(request, game_id, openings):
            """The request while the racer waits for that opening; what it answered, and the
            openings seen."""
            nonlocal trial
            trial += 1
            folder = f"C:\\Shared\\T{trial}"
            self.place(game_id, folder)
            for stale in (ready, ready + ".seen"):
                if os.path.exists(stale):
                    os.remove(stale)
            racer = subprocess.Popen(["/usr/bin/python3", "-c", RACER, shared, str(openings), theirs,
                                      self.host(folder), ready], user=OTHER_UID, group=OTHER_UID, extra_groups=[])
            try:
                self.assertTrue(servicetest.wait_until(lambda: os.path.exists(ready), 10, 0.01))
                answer = self.outcome(request, game_id)
            finally:
                racer.kill()
                racer.wait()
            taken = self.host(folder)
            if os.path.isdir(taken) and os.lstat(taken).st_uid == OTHER_UID:
                os.rename(taken, theirs)
            self.assertEqual([], self.reports(self.theirs), f"the other account's program ran ({answers})")
            with open(ready + ".seen") if os.path.exists(ready + ".seen") else open(os.devnull) as seen:
                return answer, int(seen.read() or 0)

        for request, game_id in (("play", RACED), ("play", SETTLED), ("installComponent", WITH_DEPENDENCY),
                                 ("play", RACED_SECURED), ("update", RACED), ("repair", RACED)):
            # A trial that renames nothing counts the openings of the road.
            _, last = race(request, game_id, 1 << 30)
            for offset in RACE_OFFSETS:
                answer, _ = race(request, game_id, max(1, last + offset))
                key = f"{request} {NAMES[game_id]}: {answer}"
                answers[key] = answers.get(key, 0) + 1
        print(f"\nanswers: {answers}", file=sys.stderr)
        self.assertEqual(before, servicetest.snapshot(theirs), "something was written into its folder")
        self.assertNotIn(PASSWORD, self.service.output_text())

    def test_another_accounts_folder_and_link_swapped_at_the_game_folders_name_never_run(self):
        self.place(SETTLED, "C:\\Shared\\Swapped")
        folder, link = self.host("C:\\Shared\\Swapped"), self.host("C:\\Shared\\.swap")
        target = self.host("C:\\Shared\\.swap-target")
        self.as_other_account(
            f"for f in {folder} {target}; do mkdir -m 0777 $f $f/zgame; cp {self.their_program} $f/zgame/game.exe; done;"
            f" ln -s {target} {link}")
        stop = os.path.join(self.witnesses, "swap-stop")
        swapper = subprocess.Popen(["/usr/bin/python3", "-c", SWAPPER, folder, link, stop],
                                   user=OTHER_UID, group=OTHER_UID, extra_groups=[])

        def end_swaps():
            open(stop, "w").close()
            swapper.wait(30)
        self.addCleanup(end_swaps)
        answers = {}
        for _ in range(200):
            answer = self.outcome("play", SETTLED)
            answers[answer] = answers.get(answer, 0) + 1
            self.assertEqual([], self.reports(self.theirs), f"the other account's program ran ({answers})")
        end_swaps()
        self.assertEqual({723: 200}, answers)

    def test_a_folder_stored_in_another_spelling_is_stored_as_the_host_spells_it_once_used(self):
        shared = self.host("C:\\Shared")
        for game_id, request, top in ((SETTLED, "play", "Played"), (RACED, "update", "Updated")):
            with self.subTest(request=request):
                # Stored while its folders were not there: the spelling typed.
                typed, spelt = f"C:\\Shared\\{top.lower()}\\Beta", f"C:\\Shared\\{top}\\Beta"
                self.place(game_id, typed)
                self.assertEqual(typed, self.setting(NAMES[game_id], "path"))
                program = os.path.join(shared, top, "Beta", "zgame", "game.exe")
                for made in (os.path.join(shared, top), os.path.dirname(os.path.dirname(program)),
                             os.path.dirname(program)):
                    os.mkdir(made)
                    os.chown(made, self.account.pw_uid, self.account.pw_gid)
                with open(program, "w") as out:
                    out.write(REPORTER.format(witness=self.ours))
                os.chmod(program, 0o755)
                os.chown(program, self.account.pw_uid, self.account.pw_gid)
                ours = len(self.reports(self.ours))
                if request == "play":
                    self.send(request, game_id)
                    self.assertTrue(servicetest.wait_until(lambda: len(self.reports(self.ours)) > ours, WAIT),
                                    self.log())
                else:
                    self.assertEqual("finished", self.outcome(request, game_id), self.log())
                self.assertEqual(spelt, self.setting(NAMES[game_id], "path"), self.log())
                # The other account's folder of the spelling once stored: never run, never written.
                theirs = os.path.join(shared, top.lower())
                self.as_other_account(f"mkdir -p {theirs}/Beta/zgame; cp {self.their_program} {theirs}/Beta/zgame/game.exe")
                before = servicetest.snapshot(theirs)
                ours = len(self.reports(self.ours))
                self.send("play", game_id)
                self.assertTrue(servicetest.wait_until(lambda: len(self.reports(self.ours)) > ours, WAIT), self.log())
                self.assertEqual([], self.reports(self.theirs), "the other account's program ran")
                self.assertEqual(os.path.join(shared, top, "Beta", "zgame"), self.reports(self.ours)[-1]["cwd"])
                self.assertEqual(before, servicetest.snapshot(theirs))

    def test_a_gone_games_folder_named_by_two_spellings_is_still_held(self):
        kept = self.host("C:\\Shared\\Twice\\Alpha")
        os.makedirs(os.path.join(kept, "zgame"))
        for made in (os.path.dirname(kept), kept):
            os.chown(made, self.account.pw_uid, self.account.pw_gid)
        self.service.reg("add", f"{GAMES_KEY}\\goneforgood", "path", "REG_SZ", "C:\\Shared\\tWICE\\Alpha")
        self.service.reg("add", f"{GAMES_KEY}\\goneforgood", "last_version", "REG_SZ", "1.0.0")
        before = servicetest.snapshot(kept)
        stored = self.setting(NAMES[OTHER], "path")
        for step in ("alone", "with another spelling"):
            with self.subTest(step=step):
                heard = self.ask_idle("install", {"path": "C:\\Shared\\Twice\\Alpha"}, OTHER)
                self.assertEqual([723], error_codes(heard, OTHER), self.log())
                self.assertEqual(before, servicetest.snapshot(kept))
                self.assertEqual(stored, self.setting(NAMES[OTHER], "path"))
            if step == "alone":
                # Now the record's spelling matches two folders, neither exactly.
                self.as_other_account("mkdir " + self.host("C:\\Shared\\TWICE"))

    def test_a_request_that_starts_nothing_leaves_the_records_as_they_were(self):
        # Another updater works in the folder: it holds its lock there.
        busy = self.host("C:\\Shared\\Busy")
        os.makedirs(os.path.join(busy, ".qiv.meta.dir"))
        os.chown(busy, self.account.pw_uid, self.account.pw_gid)
        lock = open(os.path.join(busy, ".qiv.meta.dir", ".qiv.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        record = (self.setting(NAMES[OTHER], "path"), self.setting(NAMES[OTHER], "id"),
                  self.service.reg("query", "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\Games", "/v", "LastDir",
                                   check=False).stdout)
        heard = self.link.ask("install", {"serviceId": OTHER, "path": "C:\\Shared\\Busy"})
        self.assertEqual([722], error_codes(heard, OTHER), self.log())
        self.assertEqual(record, (self.setting(NAMES[OTHER], "path"), self.setting(NAMES[OTHER], "id"),
                                  self.service.reg("query", "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\Games", "/v",
                                                   "LastDir", check=False).stdout))
        # The uninstall entry cannot be written: the per-game copy of the uninstaller would go
        # over a folder. The run ends before its updater ran.
        folder = self.host("C:\\Shared\\Kept")
        self.place(RACED, "C:\\Shared\\Kept")
        os.makedirs(folder)
        os.chown(folder, self.account.pw_uid, self.account.pw_gid)
        with open(os.path.join(self.service.bin, "uninstall"), "w") as uninstaller:
            uninstaller.write("#!/bin/sh\n")
        os.makedirs(os.path.join(self.service.bin, f"{NAMES[RACED]}_uninstall", "inside"))

        def unblock():
            shutil.rmtree(os.path.join(self.service.bin, f"{NAMES[RACED]}_uninstall"))
            os.remove(os.path.join(self.service.bin, "uninstall"))
        self.addCleanup(unblock)
        before = self.record(RACED)
        self.assertEqual(704, self.outcome("update", RACED), self.log())
        self.assertTrue(servicetest.wait_until(lambda: self.status_word(RACED) != "updating", WAIT))
        self.assertEqual(before, self.record(RACED))
        self.assertEqual([], os.listdir(folder), "nothing ran in the folder")


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
