#!/usr/bin/python3
"""The pages' smaller requests with real processes: zelvo-service in a console (-c) from a
private copy of the installed folder, zelvo-launcher and zelvoupdater beside it, a
distribution served by nginx, two plug-in sessions on the local link, a python3 ui peer in
the place of zelvo-ui, and launch-report as a game's options program.

The machine has the install drives D: and E: (mapped to temporary folders); E: and C: are
reported small (ZELVO_DRIVE_SIZES), so D: is the roomiest drive. Games are seeded installed
with zelvo-reg. The programs the service shows run as the unprivileged session user.

Usage: pages_service_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                             <link-client.py> <session-user.sh> <launch-report> <ui peer>
"""
import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of, free_port_range, read_manifest, tree  # noqa: E402

INSTALLED = REG = GENERATOR = LINK_CLIENT = SESSION_USER_SCRIPT = LAUNCH_REPORT = UI_PEER = None
WAIT = 120  # seconds; every wait ends as soon as its condition holds
QUIET = 1.0  # seconds of silence after which nothing more is expected
link = None

ALPHA, BETA, GAMMA, DELTA, EPSILON = 601, 602, 603, 604, 605
SLOW_RATE = "16k"  # per connection: gamma's repair stays under way while the test looks, however slowly
SETTINGS = "HKLM\\SOFTWARE\\zelvo"


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout)


def named(messages, name):
    return [data_of(message) for message in messages if message.get("name") == name]


def status_words(messages, game_id):
    return [entry["status"] for data in named(messages, "status") for entry in data.get("services", [])
            if entry.get("serviceId") == game_id]


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def hear_for(self, seconds):
        """What arrives within the next seconds, however busy the link; forgotten afterwards. A
        running game's statuses come every second, so such a link is never quiet for long."""
        start = len(self.messages)
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            text = self.frames.read_frame(self.connection, left)
            if text is None:
                break
            self.messages.append(json.loads(text))
        heard = self.messages[start:]
        del self.messages[start:]
        return heard

    def quiet(self):
        """What arrives until the link has been quiet for a while; forgotten afterwards."""
        start = len(self.messages)
        self.collect(QUIET)
        heard = self.messages[start:]
        del self.messages[start:]
        return heard


def generate(folder, version, files, size, seed):
    subprocess.run([GENERATOR, "--out", folder, "--version", version, "--files", str(files), "--size", str(size),
                    "--stages", "1", "--seed", str(seed)], check=True, timeout=WAIT)
    return read_manifest(os.path.join(folder, "manifest.txt"))


class PagesRoad(servicetest.SharedFixture, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-pages-test-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.session_uid = pwd.getpwnam(cls.session_user).pw_uid
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=("D", "E"),
                                          ZELVO_DRIVE_SIZES="C=100000;E=400000", ZELVO_SESSION_USER=cls.session_user)
        cls.bin, cls.root, cls.drive, cls.small_drive = (cls.service.bin, cls.service.root, cls.service.drive,
                                                         cls.service.drives["E"])
        cls.events, cls.env = cls.service.events, cls.service.env
        # The plug-in library arrives only where a case puts it.
        library = os.path.join(cls.bin, "libnppluginzelvo.so")
        if os.path.exists(library):
            os.remove(library)
        shutil.copy2(UI_PEER, os.path.join(cls.bin, "zelvo-ui"))
        os.chmod(os.path.join(cls.bin, "zelvo-ui"), 0o755)
        # The ui peer imports the frames from its own folder.
        shutil.copy2(os.path.join(os.path.dirname(LINK_CLIENT), "link_frames.py"), cls.bin)
        with open(os.path.join(cls.bin, "uninstall.exe"), "w") as uninstaller:
            uninstaller.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(cls.bin, "uninstall.exe"), 0o755)
        # The system information counts as collected a moment ago: no report joins the events.
        with open(os.path.join(cls.bin, "sys-info.dat"), "w") as collected:
            collected.write("os_name seeded\r\n")

        # What the programs of the session user write: the ui peer's records, the reports.
        cls.shared = os.path.join(cls.folder, "shared")
        os.makedirs(cls.shared)
        os.chmod(cls.shared, 0o777)
        cls.ui_records = os.path.join(cls.shared, "ui")
        os.makedirs(cls.ui_records)
        os.chmod(cls.ui_records, 0o777)
        cls.ui_answer = os.path.join(cls.shared, "ui-answer.txt")
        cls.report = os.path.join(cls.shared, "options-report.txt")
        os.makedirs(os.path.join(cls.root, "usr", "local", "share", "applications", "Programs", "zelvo"))
        cls.env.update(ZELVO_TEST_UI_RECORD=cls.ui_records, ZELVO_TEST_UI_ANSWER=cls.ui_answer,
                       ZELVO_TEST_REPORT=cls.report)

        cls.nginx = privatenginx.SpeedSite(cls.folder, SLOW_RATE)
        cls.manifests = {
            EPSILON: generate(os.path.join(cls.nginx.site, "epsilon", "1.0.0"), "1.0.0", 4, 3000, 21),
            GAMMA: generate(os.path.join(cls.nginx.site, "gamma", "1.0.0"), "1.0.0", 6, 200000, 22),
        }
        cls.write_games(os.path.join(cls.folder, "games-live.xml"))
        cls.write_games(os.path.join(cls.folder, "games-qa1.xml"))
        cls.seed_games()
        cls.start_service()

    @classmethod
    def write_games(cls, path, service_version_min=""):
        def game(game_id, name, speed="fast", extra=""):
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" '
                    f'install_key="{name}-key" type="live" version="1.0.0" size="2000000" new_updater="1" '
                    f'url="{cls.nginx.url(speed, name + "/1.0.0")}" stage_sizes="3000" {extra}/>')
        cls.service.write_games(servicetest.games_document(
            game(ALPHA, "alpha"), game(BETA, "beta"), game(GAMMA, "gamma", "slow", 'opt_name="options.exe"'),
            game(DELTA, "delta", "fast", 'opt_name="..\\outside.exe"'), game(EPSILON, "epsilon"),
            versions=f'service_version_min="{service_version_min}"'), path)

    @classmethod
    def reg(cls, *arguments, check=True):
        return cls.service.reg(*arguments, check=check)

    @classmethod
    def seed_installed(cls, name, folder):
        """The settings of an installed game, and its folder, the session user's."""
        key = f"{SETTINGS}\\zelvoservice\\games\\{name}"
        cls.reg("add", key, "path", "REG_SZ", folder)
        cls.reg("add", key, "status", "REG_SZ", "0")
        cls.reg("add", key, "last_version", "REG_SZ", "1.0.0")
        host = os.path.join(cls.drive, *folder[3:].split("\\"))
        os.makedirs(host, exist_ok=True)
        if os.geteuid() == 0:  # as an install would have left it: the updater works there
            os.chown(host, cls.session_uid, -1)
        return host

    @classmethod
    def seed_games(cls):
        cls.seed_installed("alpha", "D:\\Games\\Alpha")
        cls.seed_installed("epsilon", "D:\\Games\\Epsilon")
        gamma = cls.seed_installed("gamma", "D:\\Games\\Gamma")
        shutil.copy2(LAUNCH_REPORT, os.path.join(gamma, "options"))
        delta = cls.seed_installed("delta", "D:\\Games\\Delta")
        # What delta's options name points at, outside its folder.
        shutil.copy2(LAUNCH_REPORT, os.path.join(os.path.dirname(delta), "outside"))
        cls.reg("add", f"{SETTINGS}\\zelvoservice\\Games", "LastDir", "REG_SZ", "D:\\Games")

    @classmethod
    def start_service(cls):
        cls.base = free_port_range(23000, 32700)
        cls.env["ZELVO_TEST_UI_PORT"] = str(cls.base)
        cls.service.start("games.updater.stop-timeout = 3000\n"
                          "zelvoservice.data.max-items = 5\n",
                          reader=cls.service.local_reader(games=f"{cls.folder}/games-{{envname}}.xml"), port=cls.base)
        if not cls.service.published(60, port=cls.base):
            raise RuntimeError("the service does not serve on its port:\n" + cls.log())
        cls.port = cls.base

    @classmethod
    def stop_service(cls):
        if not getattr(cls, "service", None):
            return
        cls.service.stop(WAIT)
        cls.reg("add", f"{SETTINGS}\\Config", "port", "REG_DWORD", "0", check=False)

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        if getattr(cls, "nginx", None):
            cls.nginx.stop()
        shutil.rmtree(cls.folder, True)

    @classmethod
    def log(cls):
        texts = []
        for parent, _, files in os.walk(cls.folder):
            for name in sorted(files):
                if name.endswith(".log") and "nginx" not in name or name == "service.out":
                    with open(os.path.join(parent, name), encoding="utf-8", errors="replace") as opened:
                        texts.append(f"==== {name}\n" + opened.read()[-20000:])
        return "\n".join(texts)

    @classmethod
    def logged(cls, text):
        return text in cls.log()

    def setting(self, key, value):
        result = self.reg("query", f"{SETTINGS}\\{key}", "/v", value, check=False)
        match = re.search(rf"{re.escape(value)}\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None

    def setUp(self):
        self.page = Link(self.port)
        self.other = Link(self.port)
        self.addCleanup(lambda: (self.page.close(), self.other.close()))

    def restart(self):
        self.page.close()
        self.other.close()
        self.stop_service()
        self.start_service()
        self.page = Link(self.port)
        self.other = Link(self.port)

    def game_status(self, game_id):
        words = status_words(self.page.ask("getStatus", {"serviceId": [game_id]}, statuses=True), game_id)
        return words[-1] if words else None

    # install folders

    def test_default_install_dir_is_the_games_own_the_preferred_or_the_roomiest_drives_folder(self):
        for game_id, expected in ((ALPHA, "D:/Games/Alpha"), (BETA, "D:/Games/beta")):
            with self.subTest(game=game_id):
                heard = self.page.ask("getDefaultInstallDir", {"serviceId": game_id})
                self.assertEqual([{"serviceId": game_id, "path": expected}], named(heard, "setDefaultInstallDir"))
        heard = [m for m in self.page.ask("getDefaultInstallDir", {"serviceId": 999})
                 if m["name"] in ("error", "setDefaultInstallDir")]
        self.assertEqual(["error", "setDefaultInstallDir"], [m["name"] for m in heard])
        self.assertEqual(701, data_of(heard[0])["code"])
        self.assertEqual({"serviceId": 999, "path": ""}, data_of(heard[1]))

        # On E:, too small for the game, and without a preferred folder: the roomiest drive, D:.
        try:
            for last_dir in ("E:\\Games", None):
                with self.subTest(last_dir=last_dir):
                    if last_dir:
                        self.reg("add", f"{SETTINGS}\\zelvoservice\\Games", "LastDir", "REG_SZ", last_dir)
                    else:
                        self.reg("delete", f"{SETTINGS}\\zelvoservice\\Games", "/v", "LastDir", "/f")
                    self.restart()
                    heard = self.page.ask("getDefaultInstallDir", {"serviceId": BETA})
                    self.assertEqual([{"serviceId": BETA, "path": "D:/Games/beta"}],
                                     named(heard, "setDefaultInstallDir"))
            self.assertTrue(self.logged("SelectBestDrive returns: D:\\"), self.log())
        finally:
            self.reg("add", f"{SETTINGS}\\zelvoservice\\Games", "LastDir", "REG_SZ", "D:\\Games")

    def test_change_default_install_dir_then_a_full_update_installs_in_the_new_folder(self):
        # The game's own folder, written with "/": answered, and the game stays installed.
        heard = self.page.ask("changeDefaultInstallDir", {"serviceId": EPSILON, "value": "D:/Games/Epsilon"})
        self.assertEqual([{"path": "D:/Games/Epsilon", "serviceId": EPSILON}], named(heard, "changeDefaultInstallDir"))
        self.assertEqual("installed", self.game_status(EPSILON))
        self.assertEqual("D:\\Games\\Epsilon", self.setting("zelvoservice\\games\\epsilon", "path"))

        # Folders an install would refuse: a name the rules or Windows refuse, a drive that is not
        # there, another game's installation, a folder inside it or holding it.
        for value in ("D:\\Ga*mes", "D:\\a?b", "Q:\\x", "D:\\Games\\Alpha", "D:\\Games\\Alpha\\sub", "D:\\Games"):
            with self.subTest(value=value):
                heard = self.page.ask("changeDefaultInstallDir", {"serviceId": EPSILON, "value": value})
                self.assertEqual([723], [e["code"] for e in named(heard, "error")])
                self.assertEqual([], named(heard, "changeDefaultInstallDir"))
                self.assertEqual("D:\\Games\\Epsilon", self.setting("zelvoservice\\games\\epsilon", "path"))
                self.assertEqual("0", self.setting("zelvoservice\\games\\epsilon", "status"))
        self.assertEqual("installed", self.game_status(EPSILON))
        self.assertFalse(os.path.exists(os.path.join(self.drive, "a?b")))

        heard = self.page.ask("changeDefaultInstallDir", {"serviceId": EPSILON, "value": "D:\\Moved\\Epsilon"})
        self.assertEqual([{"path": "D:/Moved/Epsilon", "serviceId": EPSILON}], named(heard, "changeDefaultInstallDir"))
        self.assertIn({"path": "D:/Moved/Epsilon", "serviceId": EPSILON},
                      named(self.other.quiet(), "changeDefaultInstallDir"), "every page hears the change")
        self.assertEqual("D:\\Moved\\Epsilon", self.setting("zelvoservice\\games\\epsilon", "path"))
        self.assertEqual("full_update_required", self.game_status(EPSILON))

        self.page.send("update", {"serviceId": EPSILON, "isFullUpdate": True})
        finished = self.page.wait_for(lambda m: "finished" in status_words([m], EPSILON)
                                      or any(e.get("serviceId") == EPSILON for e in named([m], "error")))
        self.assertIsNotNone(finished, "the update never ended:\n" + self.log())
        self.assertEqual([], named([finished], "error"), self.log())
        folder = os.path.join(self.drive, "Moved", "Epsilon")
        self.assertEqual(self.manifests[EPSILON], tree(folder))
        if os.geteuid() == 0:
            for parent, _, files in os.walk(folder):
                for entry in [parent] + [os.path.join(parent, name) for name in files]:
                    self.assertEqual(self.session_uid, os.stat(entry).st_uid, f"{entry} is not the session user's")

    def test_a_game_under_way_keeps_its_folder_and_starts_no_options_program(self):
        # Idle: configure starts the options program, in the game folder, without arguments.
        if os.path.exists(self.report):
            os.remove(self.report)
        self.assertEqual([], self.page.ask("configure", {"serviceId": GAMMA}))
        self.assertTrue(wait_until(lambda: os.path.exists(self.report), 30), "no options program:\n" + self.log())
        with open(self.report) as report:
            facts = dict(line.split("=", 1) for line in report.read().splitlines() if "=" in line)
        self.assertEqual(os.path.join(self.drive, "Games", "Gamma"), facts["cwd"])
        self.assertEqual("1", facts["argc"])
        self.assertEqual(str(self.session_uid), facts["uid"])
        os.remove(self.report)

        # Nothing starts without an options program, for one outside the folder, or for an
        # unknown game (701).
        self.assertEqual([], self.page.ask("configure", {"serviceId": ALPHA}))
        self.assertEqual([], self.page.ask("configure", {"serviceId": DELTA}))
        heard = self.page.ask("configure", {"serviceId": 999})
        self.assertEqual([(701, 999)], [(e["code"], e.get("serviceId")) for e in named(heard, "error")])
        self.assertTrue(wait_until(lambda: self.logged("is not inside the game folder"), 30), self.log())

        # Under way (a slow repair): neither the folder nor the options program.
        self.page.send("repair", {"serviceId": GAMMA})
        self.assertIsNotNone(self.page.wait_for(lambda m: "progress" in status_words([m], GAMMA)),
                             "no progress:\n" + self.log())
        self.other.hear_for(QUIET)
        heard = self.page.ask("changeDefaultInstallDir", {"serviceId": GAMMA, "value": "D:\\Moved\\Gamma"})
        self.assertEqual([(722, GAMMA)], [(e["code"], e.get("serviceId")) for e in named(heard, "error")])
        self.assertEqual([], named(heard, "changeDefaultInstallDir"))
        self.assertEqual([], named(self.other.hear_for(QUIET), "changeDefaultInstallDir"))
        self.assertEqual("D:\\Games\\Gamma", self.setting("zelvoservice\\games\\gamma", "path"))
        self.page.ask("configure", {"serviceId": GAMMA})
        self.page.send("cancel", {"serviceId": GAMMA})
        self.assertIsNotNone(self.page.wait_for(lambda m: "canceled" in status_words([m], GAMMA)),
                             "not canceled:\n" + self.log())
        self.assertFalse(os.path.exists(self.report), "an options program started while the game was under way")

    def ui_starts(self):
        return sorted(glob.glob(os.path.join(self.ui_records, "*.json")))

    def browse(self, session, data, answer):
        """browseDir from the session with the ui peer answering the folder; the peer's record."""
        with open(self.ui_answer, "w", encoding="utf-8") as chosen:
            chosen.write(answer)
        before = len(self.ui_starts())
        session.send("browseDir", data)
        self.assertTrue(wait_until(lambda: len(self.ui_starts()) > before, 60), "no ui program:\n" + self.log())
        with open(self.ui_starts()[-1], encoding="utf-8") as record:
            return json.load(record)

    def test_browse_dir_runs_the_ui_program_and_only_the_asker_hears_its_folder(self):
        cases = [("D:\\Games", "D:/Games/beta"), ("D:\\Games\\My beta 2", "D:/Games/My beta 2"),
                 ('D:\\Say "hi"', 'D:/Say "hi"/beta')]
        for answer, expected in cases:
            with self.subTest(answer=answer):
                record = self.browse(self.page, {"serviceId": BETA, "path": "E:\\Start", "extra": {"k": [1, 2]},
                                                 "note": "kept"}, answer)
                reply = self.page.wait_for(lambda m: m.get("name") == "setInstallDir", 60)
                self.assertIsNotNone(reply, "no folder for the asker:\n" + self.log())
                self.page.messages.remove(reply)
                self.assertEqual({"path": expected}, data_of(reply))
                self.assertEqual([], named(self.other.quiet(), "setInstallDir"))

                self.assertEqual(self.session_uid, record["uid"], "the ui program runs as the session user")
                self.assertEqual(1, len(record["argv"]), record["argv"])
                message = json.loads(record["argv"][0])
                self.assertEqual("browseDir", message["name"])
                sent = message["data"]
                self.assertIsInstance(sent["sessionId"], int)
                self.assertEqual({"serviceId": BETA, "path": "E:/Start", "extra": {"k": [1, 2]}, "note": "kept",
                                  "installKey": "beta-key", "sessionId": sent["sessionId"]}, sent)
                self.assertTrue(record["argv"][0].startswith('{"name": "browseDir", "data": {'), record["argv"][0])

        # An asker that has gone gets nothing, and nobody else does: its dialog goes with it (not
        # started, or ended unanswered with its page), or what was chosen before reaches no page.
        gone = Link(self.port)
        before = len(self.ui_starts())
        ended = self.log().count("is ended unanswered")
        with open(self.ui_answer, "w", encoding="utf-8") as chosen:
            chosen.write("D:\\Games")
        gone.send("browseDir", {"serviceId": BETA, "path": ""})
        gone.close()
        self.assertTrue(wait_until(lambda: self.logged('"browseDir" is not carried out: its page is gone')
                                   or self.log().count("is ended unanswered") > ended
                                   or (len(self.ui_starts()) > before
                                       and self.logged("that asked for a folder is gone")), 60), self.log())
        self.assertEqual([], named(self.page.quiet() + self.other.quiet(), "setInstallDir"))

        # A page may not answer a dialog.
        heard = self.other.ask("setUIDirSelected", {"sessionId": 1, "serviceId": BETA, "path": "D:\\Games"})
        self.assertEqual([709], [e["code"] for e in named(heard, "error")])
        self.assertEqual([], named(self.page.quiet(), "setInstallDir"))

    # data, environment, versions

    def test_page_data_survives_a_restart_and_bad_names_or_too_many_items_store_nothing(self):
        self.assertEqual([{"name": "never", "value": ""}], named(self.page.ask("getData", {"name": "never"}), "setData"))
        self.assertEqual([], self.page.ask("setData", {"name": "theme", "value": "dark \"night\""}))
        self.restart()
        self.assertEqual([{"name": "theme", "value": "dark \"night\""}],
                         named(self.page.ask("getData", {"name": "theme"}), "setData"))

        def stored():
            return self.reg("query", f"{SETTINGS}\\zelvoservice\\data", "/s", check=False).stdout
        before = stored()
        for name in ("a.b", "x\\y", "n" * 65):
            with self.subTest(name=name):
                heard = self.page.ask("setData", {"name": name, "value": "1"})
                self.assertEqual([709], [e["code"] for e in named(heard, "error")])
        self.assertEqual(before, stored(), "a refused name changed the registry")

        # At most five items (the configuration's cap): a new sixth is refused, a known one replaced.
        for index in range(4):
            self.assertEqual([], self.page.ask("setData", {"name": f"item{index}", "value": str(index)}))
        heard = self.page.ask("setData", {"name": "item4", "value": "4"})
        self.assertEqual([709], [e["code"] for e in named(heard, "error")])
        self.assertEqual([], self.page.ask("setData", {"name": "theme", "value": "light"}))
        self.assertNotIn("item4", stored())
        self.assertEqual([{"name": "theme", "value": "light"}],
                         named(self.page.ask("getData", {"name": "theme"}), "setData"))

    def test_set_environment_switches_the_games_only_for_a_plain_other_name(self):
        try:
            self.assertEqual([], self.page.ask("setEnvironment", {"name": "live"}))
            self.assertEqual([], named(self.page.quiet(), "availableServices"))

            self.page.send("setEnvironment", {"name": "qa1"})
            available = self.page.wait_for(lambda m: m.get("name") == "availableServices")
            self.assertIsNotNone(available, "no availableServices:\n" + self.log())
            self.assertEqual("qa1", data_of(available)["environment"])
            self.assertEqual([ALPHA, BETA, GAMMA, DELTA, EPSILON], data_of(available)["services"])
            for game_id in (ALPHA, BETA, GAMMA, DELTA, EPSILON):
                self.assertIsNotNone(self.page.wait_for(lambda m, g=game_id: status_words([m], g)),
                                     f"no status of {game_id}")
            # Stored by the service's writer thread, which another process sees once committed.
            self.assertTrue(servicetest.wait_until(lambda: self.setting("config", "environment") == "qa1", WAIT),
                            self.setting("config", "environment"))

            heard = self.page.ask("setEnvironment", {"name": "../x"})
            self.assertEqual([709], [e["code"] for e in named(heard, "error")])
            self.assertEqual("qa1", self.setting("config", "environment"))
            heard = self.page.ask("getStatus", {"serviceId": [ALPHA]}, statuses=True)
            self.assertEqual([], named(heard, "error"), "the checks fail after a refused name")
            self.assertEqual(["installed"], status_words(heard, ALPHA))

            self.assertEqual([], named(self.page.ask("setEnvironment", {}), "error"))
            self.assertEqual("0", self.setting("config", "environment"))
        finally:
            self.page.send("setEnvironment", {"name": "live"})
            self.assertIsNotNone(self.page.wait_for(
                lambda m: m.get("name") == "availableServices" and data_of(m)["environment"] == "live"), self.log())

    def test_log_error_reports_a_problem_for_a_game_or_the_page(self):
        for game_id in (ALPHA, 0):
            with self.subTest(game=game_id):
                heard = self.page.ask("logError", {"serviceId": game_id, "code": "E7", "message": "broken page"})
                stats = named(heard, "sendStat")
                self.assertEqual(1, len(stats), heard)
                self.assertEqual("problem", stats[0]["type"])
                self.assertEqual(game_id, stats[0]["data"]["serviceId"])
                self.assertEqual("E7", stats[0]["data"]["error"])
                self.assertEqual("broken page", stats[0]["data"]["errorCode"])

    def test_plugin_version_versions_and_features(self):
        heard = self.page.ask("getVersions")
        self.assertEqual(["setVersions", "availableServices"], [m["name"] for m in heard])
        versions = data_of(heard[0])
        self.assertEqual(["pluginVersion", "serviceVersion", "trayVersion", "need_update"], list(versions))
        self.assertTrue(all(isinstance(value, str) for value in versions.values()), versions)
        self.assertEqual("0", versions["need_update"])
        build = versions["serviceVersion"]
        self.assertNotEqual("0.0.0.0", build)
        self.assertEqual([{"features": ["dependencyCheck", "getTrackingData"]}],
                         named(self.page.ask("getFeature"), "setFeature"))

        # No library installed: nobody is told to reload, whatever the page runs.
        for data in ({}, {"version": "0.0.0.1"}):
            self.assertEqual([], self.page.ask("pluginVersion", data))
        library = os.path.join(self.bin, "libnppluginzelvo.so")
        shutil.copy2(REG, library)  # a program of this build carries its version
        self.addCleanup(os.remove, library)
        parts = [int(part) for part in build.split(".")]
        newer = ".".join([str(parts[0] + 1)] + [str(part) for part in parts[1:]])
        for version, answered in (("0.0.0.0", True), (build, False), (newer, False)):
            with self.subTest(version=version):
                heard = self.page.ask("pluginVersion", {"version": version})
                self.assertEqual([{}] if answered else [], named(heard, "reloadPlugin"))

        # A configuration that asks for a newer service: "need_update" becomes "1".
        live = os.path.join(self.folder, "games-live.xml")
        self.write_games(live, service_version_min=newer)
        try:
            heard = self.page.ask("update", {"serviceId": ALPHA})
            self.assertEqual([720], [e["code"] for e in named(heard, "error")])
            heard = self.page.ask("getVersions")
            self.assertEqual(["setVersions", "availableServices"], [m["name"] for m in heard])
            self.assertEqual("1", data_of(heard[0])["need_update"])
        finally:
            self.write_games(live)
            self.restart()

    # statistics

    def test_pc_spec_at_most_once_a_second(self):
        for _ in range(5):
            # A second of its own: an attempt that crossed a second's end has sent in the new one.
            before = int(time.time())
            self.assertTrue(wait_until(lambda: int(time.time()) != before, 5))
            started = int(time.time())
            heard = self.page.ask("logined", "") + self.page.ask("getPCSpecStat")
            if int(time.time()) != started:
                continue  # a second ended between the two
            self.assertEqual([{"type": "pcspec", "data": {}}], named(heard, "sendStat"))
            self.assertTrue(wait_until(lambda: int(time.time()) != started, 5))
            self.assertEqual([{"type": "pcspec", "data": {}}], named(self.page.ask("getPCSpecStat"), "sendStat"))
            return
        self.fail("no two requests within one second")

    def track(self, data=None):
        heard = self.page.ask("getTrackingData", {} if data is None else data)
        self.assertEqual(["track", "track"], [m["name"] for m in heard])
        return [data_of(m) for m in heard]

    def test_tracking_data_comes_in_two_messages_and_every_event_once(self):
        first = self.track()
        self.assertEqual([], first[0])
        self.assertIn("application-launched", [event["event"] for event in first[1]])
        self.assertEqual([[], []], self.track())
        self.assertEqual([[], []], self.track({"offset": 5}))
        self.assertEqual([], named(self.other.quiet(), "track"), "only the asker hears its events")

        with open(self.events, "a", newline="") as events:
            for index in range(5000):
                events.write(f"2026-01-02T03:04:05.000000Z;seeded-{index};game;{index}\r\n")
        seen = []
        requests = 0
        while True:
            requests += 1
            self.assertLess(requests, 200, "the events never end")
            events = self.track({"offset": 5})[1]
            if not events:
                break
            seen += [event["event"] for event in events]
        self.assertGreater(requests, 2, "5000 events cannot fit one message")
        self.assertEqual([f"seeded-{index}" for index in range(5000)], seen)

    def test_installation_guid_and_date(self):
        def problem():
            return named(self.page.ask("logError", {"serviceId": 0, "code": "1", "message": "m"}), "sendStat")[0]["data"]
        braced = "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"
        cases = [(braced, braced), (braced[1:-1], braced),
                 ("{00000000-0000-0000-0000-000000000000}", None), ("garbage", None)]
        for stored, expected in cases:
            with self.subTest(stored=stored):
                self.reg("add", f"{SETTINGS}\\zelvoservice", "zguid", "REG_SZ", stored)
                guid = problem()["zGUID"]
                self.assertRegex(guid, r"^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$")
                if expected:
                    self.assertEqual(expected, guid)
                    self.assertEqual(stored, self.setting("zelvoservice", "zguid"))
                else:
                    self.assertNotIn(guid, (braced, "{00000000-0000-0000-0000-000000000000}"))
                    self.assertEqual(guid, self.setting("zelvoservice", "zguid"))
                self.assertEqual(guid, problem()["zGUID"])

        for stored in (None, "0"):
            with self.subTest(date=stored):
                if stored is None:
                    self.reg("delete", SETTINGS, "/v", "zinstalldate", "/f", check=False)
                else:
                    self.reg("add", SETTINGS, "zinstalldate", "REG_SZ", stored)
                date = problem()["zInstallDate"]
                self.assertAlmostEqual(time.time(), int(date), delta=60)
                self.assertEqual(date, self.stored_date())
                self.assertEqual(date, problem()["zInstallDate"])
        self.reg("add", SETTINGS, "zinstalldate", "REG_SZ", "1700000000")
        self.assertEqual("1700000000", problem()["zInstallDate"])

    def stored_date(self):
        result = self.reg("query", SETTINGS, "/v", "zinstalldate", check=False)
        match = re.search(r"zinstalldate\s+REG_\w+\s+(.*)", result.stdout)
        return match.group(1).strip() if match else None


if __name__ == "__main__":
    (INSTALLED, REG, GENERATOR, LINK_CLIENT, SESSION_USER_SCRIPT, LAUNCH_REPORT, UI_PEER) = (
        os.path.abspath(argument) for argument in sys.argv[1:8])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
