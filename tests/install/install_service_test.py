#!/usr/bin/python3
"""The install road with real processes: zelvo-service, zelvoupdater and zelvo-launcher in a
private copy of the installed folder, distributions written by zelvo-demo-distribution and served by nginx on loopback,
and a plug-in session on the local link that asks for install, update, repair, cancel, pause
and resume and watches the "status" and "error" messages.

One service serves every case of the class (each case uses a game of its own); the updater
alone is checked against the same served distribution. The service's machine has two install
drives: D:, and E:, which the platform layer reports as too small for the games
(ZELVO_DRIVE_SIZES). Its updaters get a short stop time-out ("games.updater.stop-timeout"),
and the security component of launcher-type games is served from nginx (ZELVO_BRISK_URL).

Usage: install_service_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                               <link-client.py> <session-user.sh>
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
# snapshot serves the tests built on this road.
from servicetest import data_of, game_records, port_is_free, read_manifest, snapshot, tree  # noqa: E402, F401

INSTALLED = UPDATER = REG = GENERATOR = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 120  # seconds; generous for a loaded 2-core machine, every wait ends as soon as it can
link = None  # the link client's module, for its frame functions

ALPHA, BETA, GAMMA, DELTA, EPSILON, ZETA = 501, 502, 503, 504, 505, 506
GAMES = (ALPHA, BETA, GAMMA, DELTA, EPSILON, ZETA)
SLOW_RATE = "96k"  # per connection, for the games whose runs are cancelled, paused or stopped
STOP_TIMEOUT_MS = 3000  # the updaters' stop time-out of the service under test
DRIVE_E_BYTES = 400000  # what the platform reports of E:: less than the game placed there
SECURITY_KEY = "sec_live"  # the key_type of the launcher-type game (key "sec", type "live")

# An updater that registers, reports progress and then ignores every command, "stop" too.
STUBBORN_UPDATER = servicetest.stubborn_updater(1)


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout)


def words(messages, game_id):
    return [entry["status"] for message in messages for entry in game_records(message, game_id)]


def errors(messages):
    return [data_of(message) for message in messages if message.get("name") == "error"]


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def wait_for_word(self, game_id, word, timeout=WAIT):
        return self.wait_for(lambda m: any(e["status"] == word for e in game_records(m, game_id)), timeout)


def generate(folder, version, files, size, stages, seed):
    """A demo distribution in folder (replacing what was there) and its manifest. The folder
    names the version, as sources do: an update finds the installed version's files by
    putting that version in place of the new one in the source."""
    fresh = folder + ".new"
    subprocess.run([GENERATOR, "--out", fresh, "--version", version, "--files", str(files), "--size", str(size),
                    "--stages", str(stages), "--seed", str(seed)], check=True, timeout=WAIT)
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.rename(fresh, folder)
    return read_manifest(os.path.join(folder, "manifest.txt"))


def updater_processes(bin_folder, game_id):
    """Pids of the updater programs of the bin folder running for a game."""
    return servicetest.program_processes(os.path.join(bin_folder, "zelvoupdater"), f"--game-id={game_id}")


class InstallRoad(servicetest.SharedFixture, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-install-test-"
    SLOW_RATE = SLOW_RATE  # nginx's rate of the slow road

    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        cls.manifests = {
            ALPHA: generate(os.path.join(cls.nginx.site, "alpha", "1.0.0"), "1.0.0", 9, 40000, 3, 11),
            BETA: generate(os.path.join(cls.nginx.site, "beta", "2.0.0"), "2.0.0", 8, 160000, 2, 12),
            GAMMA: generate(os.path.join(cls.nginx.site, "gamma", "1.0.0"), "1.0.0", 3, 1000, 1, 13),
            EPSILON: generate(os.path.join(cls.nginx.site, "epsilon", "1.0.0"), "1.0.0", 5, 300000, 1, 15),
            ZETA: generate(os.path.join(cls.nginx.site, "zeta", "1.0.0"), "1.0.0", 4, 3000, 1, 16),
        }
        # The security component's list of required versions and the version it names.
        cls.security_manifest = generate(os.path.join(cls.nginx.site, "brisk", "1.0"), "1.0", 3, 2000, 1, 17)
        with open(os.path.join(cls.nginx.site, "brisk", "version.txt"), "w") as versions:
            versions.write(f"{SECURITY_KEY} 1.0\n")
        cls.versions = {ALPHA: "1.0.0", BETA: "2.0.0", GAMMA: "1.0.0", DELTA: "1.0.0", EPSILON: "1.0.0", ZETA: "1.0.0"}
        cls.write_games()
        cls.start_service()

    @classmethod
    def prepare_machine(cls):
        """The bin folder, the machine root, the drives, the environment and nginx."""
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=("D", "E"),
                                          ZELVO_DRIVE_SIZES=f"E={DRIVE_E_BYTES}", ZELVO_SESSION_USER=cls.session_user)
        service = cls.service
        cls.bin, cls.root, cls.temp, cls.drive, cls.small_drive = (service.bin, service.root, service.temp,
                                                                   service.drive, service.drives["E"])
        cls.events, cls.games, cls.env = service.events, service.games, service.env
        # The uninstaller the uninstall entry names; its copy per game goes beside it.
        with open(os.path.join(cls.bin, "uninstall.exe"), "w") as uninstaller:
            uninstaller.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(cls.bin, "uninstall.exe"), 0o755)

        # The menu folder of our games, which the installer makes (the service never does).
        cls.menu = os.path.join(cls.root, "usr", "local", "share", "applications", "Programs", "zelvo")
        os.makedirs(cls.menu)

        cls.nginx = privatenginx.SpeedSite(cls.folder, cls.SLOW_RATE)
        cls.env["ZELVO_BRISK_URL"] = cls.nginx.url("fast", "brisk")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(WAIT)
        for game_id in GAMES if hasattr(cls, "bin") else ():
            for pid in updater_processes(cls.bin, game_id):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if getattr(cls, "nginx", None):
            cls.nginx.stop()
        shutil.rmtree(cls.folder, True)

    @classmethod
    def write_games(cls):
        def game(game_id, name, speed, stages, extra="", key=None):
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{key or name}" '
                    f'install_key="{name}" type="live" version="{cls.versions[game_id]}" size="2000000" '
                    f'new_updater="1" url="{cls.nginx.url(speed, name + "/" + cls.versions[game_id])}" stage_sizes="{stages}" {extra}/>')
        cls.service.write_games(servicetest.games_document(
            game(ALPHA, "alpha", "fast", "100000,100000,160000",
                 'has_light_client="1" game_url="http://127.0.0.1/play/alpha"')
            + game(BETA, "beta", "slow", "600000,700000") + game(GAMMA, "gamma", "fast", "3000")
            + game(DELTA, "delta", "fast", "3000") + game(EPSILON, "epsilon", "slow", "1500000")
            + game(ZETA, "zeta", "fast", "12000", 'ln_type="1" ln_chk_name="brisk\\launcher.exe"', key="sec")))

    @classmethod
    def start_service(cls):
        cls.service.start(f"games.updater.stop-timeout = {STOP_TIMEOUT_MS}\n")
        # The port the service took (it moves on when another program holds the first one).
        if not cls.service.published(60):
            raise RuntimeError("the service does not serve:\n" + cls.log())
        cls.base, cls.process, cls.port = cls.service.port, cls.service.process, cls.service.registry_port()

    @classmethod
    def registry_port(cls):
        return cls.service.registry_port()

    @classmethod
    def log_files(cls):
        """The service's and its programs' log files."""
        for parent, _, files in os.walk(cls.folder):
            for name in sorted(files):
                if name.endswith(".log") and "nginx" not in name or name == "service.out":
                    yield os.path.join(parent, name)

    @classmethod
    def logged(cls, text):
        for path in cls.log_files():
            with open(path, encoding="utf-8", errors="replace") as opened:
                if text in opened.read():
                    return True
        return False

    @classmethod
    def log(cls):
        texts = []
        for path in cls.log_files():
            with open(path, encoding="utf-8", errors="replace") as opened:
                texts.append(f"==== {path}\n" + opened.read()[-20000:])
        return "\n".join(texts)

    # helpers of the cases

    def setUp(self):
        self.link = Link(self.port)
        self.addCleanup(self.link.close)

    def serve_again(self):
        """Starts the service again once the case ended it; the case's link goes to the new one."""
        cls = self.__class__
        cls.start_service()

        # The registry may still hold the ended service's port until the new one writes its own,
        # and the new range may hold that port again: wait until something listens there.
        def serving():
            port = cls.registry_port()
            return cls.base <= port <= cls.base + 10 and not port_is_free(port)
        self.assertTrue(wait_until(serving, 60), "the restarted service does not serve:\n" + self.log())
        cls.port = cls.registry_port()
        self.link = Link(self.port)
        self.addCleanup(self.link.close)

    def use_updater(self, script):
        """The service's updater program becomes the script; returns what puts the real one back."""
        program = os.path.join(self.bin, "zelvoupdater")
        with open(program + ".new", "w") as stand_in:
            stand_in.write(script)
        os.chmod(program + ".new", 0o755)
        os.replace(program + ".new", program)

        def restore():
            shutil.copy2(UPDATER, program + ".new")
            os.replace(program + ".new", program)
        return restore

    def status_word(self, game_id):
        self.link.messages.clear()
        self.link.send("getStatus", {"serviceId": [game_id]})
        found = self.link.wait_for(lambda m: bool(game_records(m, game_id)), 30)
        self.assertIsNotNone(found, "no status:\n" + self.log())
        return game_records(found, game_id)[0]["status"]

    def game_folder(self, name):
        return os.path.join(self.drive, "Games", name.title())

    def setting(self, name, value):
        result = subprocess.run([REG, "query", f"HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\{name}", "/v", value],
                                capture_output=True, text=True, env=self.env)
        match = re.search(rf"{value}\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None

    def uninstall_value(self, name, value):
        key = f"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zelvo_{name}"
        result = subprocess.run([REG, "query", key, "/v", value], capture_output=True, text=True, env=self.env)
        match = re.search(rf"{value}\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None

    def tracking_events(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events, encoding="utf-8", errors="replace") as events:
            return [line.strip().split(";")[1:] for line in events if line.strip()]

    def finish(self, game_id, request, data):
        """Sends the request and waits for the game's "finished", then for it to settle; fails
        with the logs otherwise."""
        self.link.send(request, data)
        found = self.link.wait_for(lambda m: any(e["status"] == "finished" for e in game_records(m, game_id))
                                   or any(e.get("serviceId") == game_id for e in errors([m])))
        self.assertIsNotNone(found, f"no 'finished' after {request}:\n" + self.log())
        self.assertEqual([], [e for e in errors([found]) if e.get("serviceId") == game_id],
                         f"{request} failed:\n" + self.log())
        self.assertEqual(request, game_records(found, game_id)[0].get("action"))
        self.assertIsNotNone(self.link.wait_settled(game_id, found), f"not idle after {request}:\n" + self.log())
        return found

    def refused(self, request, data, game_id):
        """Sends the request and returns the code of the error it gets for the game."""
        self.link.messages.clear()
        self.link.send(request, data)
        found = self.link.wait_for(lambda m: any(e.get("serviceId") == game_id for e in errors([m]))
                                   or "finished" in words([m], game_id), 30)
        self.assertIsNotNone(found, f"no answer to {request}:\n" + self.log())
        self.assertEqual([], words([found], game_id), f"{request} was not refused")
        return data_of(found)["code"]

    def assert_installed(self, name, manifest, beside=None):
        """The game folder holds the manifest's files (and the folder beside, when given, of its
        own), every entry the session user's."""
        folder = self.game_folder(name)
        files = tree(folder)
        if beside:
            files = {path: sha1 for path, sha1 in files.items() if not path.startswith(beside + "/")}
        self.assertEqual(manifest, files, "the game folder differs from the manifest")
        if os.geteuid() == 0:
            owner = pwd.getpwnam(self.session_user).pw_uid
            for parent, _, files in os.walk(folder):
                for entry in [parent] + [os.path.join(parent, f) for f in files]:
                    self.assertEqual(owner, os.stat(entry).st_uid, f"{entry} is not the session user's")

    def assert_shortcuts(self, name, address):
        """The game's freedesktop link entries: in the applications folder always; on the session
        user's desktop when that user's home is the test's (the service runs as the session
        user; as root the test user has no home)."""
        places = [os.path.join(self.menu, name + ".desktop")]
        if os.geteuid() != 0:
            places.append(os.path.join(self.env["HOME"], "Desktop", name + ".desktop"))
        for place in places:
            self.assertTrue(os.path.isfile(place), f"no shortcut {place}:\n" + self.log())
            with open(place, encoding="utf-8") as entry:
                lines = entry.read().splitlines()
            self.assertEqual("[Desktop Entry]", lines[0])
            for line in ("Type=Link", f"Name={name}", f"URL={address}"):
                self.assertIn(line, lines, place)

    # the cases

    def test_the_updater_alone_installs_the_served_demo_distribution(self):
        destination = os.path.join(self.folder, "direct")
        result = subprocess.run([UPDATER, "--url=" + self.nginx.url("fast", "gamma/1.0.0"),
                                 "--dest=Z:" + destination.replace("/", "\\")],
                                capture_output=True, text=True, env=self.env, timeout=WAIT)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertEqual(self.manifests[GAMMA], tree(destination))

    def test_install_then_update_then_repair_of_a_multi_stage_game(self):
        manifest = self.manifests[ALPHA]
        self.finish(ALPHA, "install", {"serviceId": ALPHA, "path": "D:\\Games\\Alpha", "createShortcut": True})
        progress = [e for m in self.link.messages for e in game_records(m, ALPHA) if e["status"] == "progress"]
        self.assertTrue(progress, "no progress before 'finished'")
        self.assertTrue(any(int(e["info"]["downloaded"]) > 0 for e in progress), progress[-1])
        self.assert_installed("alpha", manifest)
        installed = self.link.wait_for_word(ALPHA, "installed")
        self.assertIsNotNone(installed, "no 'installed' after 'finished'")
        self.assertEqual(3, game_records(installed, ALPHA)[0].get("readyStage"), "every stage is ready")
        self.assertEqual("0", self.setting("alpha", "status"))
        self.assertEqual("3", self.setting("alpha", "lcstatus"))
        self.assertEqual("1.0.0", self.setting("alpha", "last_version"))
        self.assertEqual("D:\\Games\\Alpha", self.setting("alpha", "path"))
        self.assertEqual("D:\\Games\\Alpha", self.uninstall_value("alpha", "InstallLocation"))
        self.assertEqual("alpha", self.uninstall_value("alpha", "DisplayName"))
        self.assert_shortcuts("Alpha", "http://127.0.0.1/play/alpha")
        self.assertIn(["installation-started", "alpha", str(ALPHA)], self.tracking_events())
        self.assertIn(["installation-finished", "alpha", str(ALPHA)], self.tracking_events())

        # A new version is served and the configuration names it: an update brings the folder there.
        self.__class__.versions[ALPHA] = "1.0.1"
        newer = generate(os.path.join(self.nginx.site, "alpha", "1.0.1"), "1.0.1", 9, 40000, 3, 11)
        self.__class__.manifests[ALPHA] = newer
        self.assertNotEqual(manifest, newer)
        self.write_games()
        self.link.messages.clear()
        self.finish(ALPHA, "update", {"serviceId": ALPHA})
        self.assert_installed("alpha", newer)
        self.assertEqual("1.0.1", self.setting("alpha", "last_version"))
        self.assertEqual("0", self.setting("alpha", "status"))
        self.assertIn(["update-finished", "alpha", str(ALPHA)], self.tracking_events())

        # A lost file comes back with a repair.
        lost = os.path.join(self.game_folder("alpha"), "data", "stage2", "file0004.dat")
        os.remove(lost)
        self.link.messages.clear()
        self.finish(ALPHA, "repair", {"serviceId": ALPHA})
        self.assert_installed("alpha", newer)
        self.assertIn(["repair-finished", "alpha", str(ALPHA)], self.tracking_events())

    def test_an_updater_that_ignores_stop_is_killed_after_the_stop_time_out(self):
        self.addCleanup(self.use_updater(STUBBORN_UPDATER))
        self.link.send("install", {"serviceId": DELTA, "path": "D:\\Games\\Delta"})
        self.assertIsNotNone(self.link.wait_for(
            lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0 for e in game_records(m, DELTA))),
            "no progress from the stubborn updater:\n" + self.log())
        self.assertEqual(1, len(updater_processes(self.bin, DELTA)), "the stubborn updater does not run")
        self.link.send("cancel", {"serviceId": DELTA})
        self.assertIsNotNone(self.link.wait_for_word(DELTA, "canceled"), "not canceled:\n" + self.log())
        self.assertTrue(wait_until(lambda: not updater_processes(self.bin, DELTA)),
                        "the updater that ignores stop is never killed:\n" + self.log())
        self.assertTrue(wait_until(lambda: self.logged("Updater process killed after 10 seconds wait"), 30),
                        "no kill logged:\n" + self.log())
        # The run ends as a cancel does: the game is back where it was before the install.
        self.assertIsNotNone(self.link.wait_for_word(DELTA, "full_update_required"),
                             "no idle status after the kill:\n" + self.log())
        self.link.collect()
        self.assertNotIn("finished", words(self.link.messages, DELTA))
        self.assertEqual("2", self.setting("delta", "status"))

    def test_a_full_update_on_a_drive_too_small_gives_703(self):
        # E: reports less free space than the game needs, but some: the request is accepted.
        self.link.send("install", {"serviceId": EPSILON, "path": "E:\\Games\\Epsilon", "isFullUpdate": True})
        failed = self.link.wait_for(lambda m: "finished" in words([m], EPSILON)
                                    or any(e.get("serviceId") == EPSILON for e in errors([m])))
        self.assertIsNotNone(failed, "the run never ended:\n" + self.log())
        self.assertEqual([703], [e["code"] for e in errors([failed])], self.log())
        extra = errors([failed])[0]["extra"]
        self.assertIsInstance(extra, dict, "the extra reaches pages as an object")
        self.assertEqual("E:", extra.get("Disk"))
        self.assertGreaterEqual(int(extra.get("NeedMB")), 1, extra)
        self.assertTrue(wait_until(lambda: not updater_processes(self.bin, EPSILON)), "the updater goes on")
        self.link.collect()
        self.assertNotIn("finished", words(self.link.messages, EPSILON))
        self.assertNotIn(self.setting("epsilon", "status"), (None, "0"))
        self.assertNotIn(["installation-finished", "epsilon", str(EPSILON)], self.tracking_events())
        self.assertNotEqual(self.manifests[EPSILON], tree(os.path.join(self.small_drive, "Games", "Epsilon")))

    def test_a_launcher_type_game_brings_its_security_component_up_to_date_first(self):
        self.finish(ZETA, "install", {"serviceId": ZETA, "path": "D:\\Games\\Zeta"})
        # The component's folder is the launcher's (ln_chk_name "brisk\launcher.exe").
        component = os.path.join(self.game_folder("zeta"), "brisk")
        self.assertEqual(self.security_manifest, tree(component), "the component folder differs from its manifest")
        self.assert_installed("zeta", self.manifests[ZETA], beside="brisk")
        self.assertIsNotNone(self.link.wait_for_word(ZETA, "installed"), "no 'installed' after 'finished'")
        self.assertEqual("0", self.setting("zeta", "status"))
        # The component came first: its list and distribution are asked before the game's.
        with open(os.path.join(self.nginx.folder, "nginx-access.log")) as access:
            asked = [line for line in access if "/fast/brisk/" in line or "/fast/zeta/" in line]
        first_game = next(i for i, line in enumerate(asked) if "/fast/zeta/" in line)
        self.assertIn("/fast/brisk/version.txt", "".join(asked[:first_game]))
        self.assertIn("/fast/brisk/1.0/", "".join(asked[:first_game]))

    def test_cancel_stops_the_updater_and_pause_then_resume_still_finishes(self):
        self.link.send("install", {"serviceId": BETA, "path": "D:\\Games\\Beta"})
        downloading = self.link.wait_for(
            lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0
                          for e in game_records(m, BETA)))
        self.assertIsNotNone(downloading, "no download progress:\n" + self.log())
        self.assertTrue(updater_processes(self.bin, BETA), "no updater runs for the game")

        # While it updates, the game refuses another install or update, and its run goes on.
        for request, data in (("install", {"serviceId": BETA, "path": "D:\\Games\\Beta"}),
                              ("update", {"serviceId": BETA})):
            with self.subTest(request=request):
                self.link.messages.clear()
                self.link.send(request, data)
                refused = self.link.wait_for(lambda m: m.get("name") == "error", 30)
                self.assertIsNotNone(refused, f"no error for {request}:\n" + self.log())
                self.assertEqual(722, data_of(refused)["code"])
                self.assertEqual(BETA, data_of(refused).get("serviceId"))
        self.assertEqual(1, len(updater_processes(self.bin, BETA)), "a refused request started an updater")
        self.link.send("cancel", {"serviceId": BETA})
        self.assertIsNotNone(self.link.wait_for_word(BETA, "canceled"), "not canceled:\n" + self.log())
        self.assertTrue(wait_until(lambda: not updater_processes(self.bin, BETA)),
                        "the updater goes on after a cancel")
        idle = self.link.wait_for_word(BETA, "full_update_required")
        self.assertIsNotNone(idle, "no idle status after the cancel:\n" + self.log())
        self.link.collect()
        self.assertNotIn("finished", words(self.link.messages, BETA))
        self.assertEqual("2", self.setting("beta", "status"))
        self.assertNotIn(["installation-finished", "beta", str(BETA)], self.tracking_events())

        # Installed again: paused while downloading, resumed, and finished.
        self.link.messages.clear()
        self.link.send("install", {"serviceId": BETA, "path": "D:\\Games\\Beta"})
        self.assertIsNotNone(self.link.wait_for(
            lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0
                          for e in game_records(m, BETA))), "no download progress:\n" + self.log())
        self.link.send("pause", {"serviceId": BETA})
        self.assertIsNotNone(self.link.wait_for_word(BETA, "paused"), "not paused:\n" + self.log())
        self.assertTrue(updater_processes(self.bin, BETA), "a paused updater keeps running")
        self.link.send("resume", {"serviceId": BETA})
        finished = self.link.wait_for(lambda m: any(e["status"] == "finished" for e in game_records(m, BETA))
                                      or any(e.get("serviceId") == BETA for e in errors([m])))
        self.assertIsNotNone(finished, "not finished after resume:\n" + self.log())
        self.assertEqual([], errors([finished]))
        seen = words(self.link.messages, BETA)
        self.assertLess(seen.index("paused"), seen.index("finished"))
        self.assert_installed("beta", self.manifests[BETA])
        self.assertEqual("0", self.setting("beta", "status"))
        self.assertEqual("2.0.0", self.setting("beta", "last_version"))

    def test_install_is_refused_for_an_invalid_path_and_an_unknown_game(self):
        in_the_way = os.path.join(self.drive, "gamma-file")
        with open(in_the_way, "w") as blocker:
            blocker.write("x")
        self.addCleanup(os.remove, in_the_way)
        cases = [({"serviceId": GAMMA, "path": "D:\\Games\\Ga*mma"}, 723, GAMMA),
                 ({"serviceId": GAMMA, "path": "Games"}, 723, GAMMA),
                 ({"serviceId": GAMMA, "path": ""}, 723, GAMMA),
                 ({"serviceId": GAMMA, "path": "D:\\gamma-file\\Gamma"}, 723, GAMMA),
                 ({"serviceId": 999, "path": "D:\\Games\\Nothing"}, 701, 999)]
        for data, code, game_id in cases:
            with self.subTest(data=data):
                self.link.messages.clear()
                self.link.send("install", data)
                refused = self.link.wait_for(lambda m: m.get("name") == "error", 30)
                self.assertIsNotNone(refused, "no error:\n" + self.log())
                self.assertEqual(code, data_of(refused)["code"])
                self.assertEqual(game_id, data_of(refused).get("serviceId"))
                self.link.collect(1)
                self.assertNotIn("progress", words(self.link.messages, game_id))
        self.assertIsNone(self.setting("gamma", "status"), "a refused install wrote a status")
        # A request that starts nothing records no start; an accepted install does (alpha's case).
        self.assertNotIn(["installation-started", "gamma", str(GAMMA)], self.tracking_events())
        self.assertFalse([event for event in self.tracking_events() if event[-1] == "999"])
        self.assertFalse(os.path.exists(os.path.join(self.drive, "Games", "Nothing")))


def configure(arguments):
    """The road's programs from the usage's five arguments."""
    global INSTALLED, UPDATER, REG, GENERATOR, LINK_CLIENT, SESSION_USER_SCRIPT, link
    (INSTALLED, REG, GENERATOR, LINK_CLIENT, SESSION_USER_SCRIPT) = (
        os.path.abspath(argument) for argument in arguments[:5])
    UPDATER = os.path.join(INSTALLED, "zelvoupdater")
    link = servicetest.load_link_client(LINK_CLIENT)


def run_own_cases(case_class):
    """Runs the cases a class built on the road defines itself, not the road's that it inherits;
    whether they all passed."""
    cases = unittest.TestSuite(case_class(name) for name in sorted(vars(case_class)) if name.startswith("test_"))
    return unittest.TextTestRunner(verbosity=2).run(cases).wasSuccessful()


if __name__ == "__main__":
    configure(sys.argv[1:6])
    unittest.main(argv=sys.argv[:1], verbosity=2)
