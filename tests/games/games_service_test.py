#!/usr/bin/python3
"""zelvo-service and its games: status requests answered from a local game configuration,
changed and added games after a configuration change, the remote configuration reader with its
content server (nginx) going away and coming back, and the demo started by scripts/run.sh: its
page's sign-in values and the end of every program its service started.

Usage: games_service_test.py <installed folder> <link-client.py> <run.sh> <zelvo-reg> <zelvo-demo-distribution>
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from desktop import Desktop  # noqa: E402
from servicetest import free_port, free_port_range, port_is_free  # noqa: E402

INSTALLED = LINK_CLIENT = RUN_SH = REG = GENERATOR = None
WAIT = 60  # seconds; generous, every wait ends as soon as its condition holds
link = None  # the link client's module, for its frame functions


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout)


def game(game_id, name, version="1.0.0", extra=""):
    return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" type="t" '
            f'version="{version}" size="{game_id * 1000}" {extra}/>')


def document(*games):
    return ('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/><icons url=""/>'
            + "".join(games) + "</config>")


def programs_of(folder):
    """Pids of the processes that run a program of the folder (itself, or as an interpreter's
    script)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            exe = ""
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                arguments = [part.decode(errors="replace") for part in cmdline.read().split(b"\0")[:2]]
        except OSError:
            continue
        if any(path.startswith(folder + "/") for path in [exe] + arguments):
            found.append(int(entry))
    return found


def statuses(messages):
    """The game objects of every "status" message, by id."""
    found = {}
    for message in messages:
        if message["name"] == "status":
            data = message["data"]
            data = json.loads(data) if isinstance(data, str) else data
            for entry in data["services"]:
                found[entry["serviceId"]] = entry
    return found


class GamesService(unittest.TestCase):
    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-games-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.service = servicetest.Service(self.folder, INSTALLED, drives=())
        self.env = self.service.env
        self.base = free_port_range(21000, 30000, 41)
        self.process = None  # the demo's
        self.links = []

    def tearDown(self):
        for opened in self.links:
            opened.close()
        self.service.stop(WAIT)
        servicetest.stop_process(self.process, WAIT)

    def write_games(self, text):
        self.service.write_games(text)

    def start(self, reader):
        self.service.start(reader=reader, port=self.base)
        self.assertTrue(wait_until(lambda: not port_is_free(self.base)), "not serving:\n" + self.log())

    def link(self):
        opened = servicetest.Link(self.base, link, WAIT)
        self.links.append(opened)
        return opened

    def log(self):
        # The console, written message by message; the log file's last lines come later.
        return self.service.output_text()

    def local_reader(self, freq=600):
        return self.service.local_reader(freq)

    def test_status_requests_report_every_game_with_its_status_and_progress_fields(self):
        self.write_games(document(game(12, "alpha", extra='opt_name="opt.exe"'),
                                  game(40, "beta", extra='has_light_client="1" stage_sizes="10,20"')))
        self.start(self.local_reader())
        client = self.link()
        client.send("getAllStatuses")
        found = statuses(client.collect())
        self.assertEqual({12, 40}, set(found))
        alpha = found[12]
        self.assertEqual(["serviceId", "status", "currentVersion", "newVersion", "environment", "configurable", "info"],
                         list(alpha))
        self.assertEqual("not_installed", alpha["status"])
        self.assertEqual("1.0.0", alpha["newVersion"])
        self.assertEqual("live", alpha["environment"])
        self.assertEqual("true", alpha["configurable"])
        self.assertEqual({"size": 12000, "downloaded": 0, "progress": "0.00"}, alpha["info"])
        self.assertEqual(0, found[40]["readyStage"])
        self.assertEqual([10, 20], found[40]["info"]["stageSizes"])

        client.messages.clear()
        client.send("getStatus", {"serviceId": [40]})
        self.assertEqual({40}, set(statuses(client.collect())))
        client.messages.clear()
        client.send("getStatus", {"serviceId": 40})
        self.assertEqual({12, 40}, set(statuses(client.collect())), "a single number is not a list")

    def test_changed_games_are_announced_at_the_next_tick_and_added_games_appear(self):
        self.write_games(document(game(1, "one"), game(2, "two")))
        self.start(self.local_reader(freq=2))
        client = self.link()
        client.send("getAllStatuses")
        self.assertEqual({1, 2}, set(statuses(client.collect())))
        client.messages.clear()

        self.write_games(document(game(1, "one", version="1.0.1"), game(2, "two"), game(3, "three")))
        announced = client.wait_for(lambda m: m["name"] == "status" and 1 in statuses([m]))
        self.assertIsNotNone(announced, "no announcement of the changed game:\n" + self.log())
        self.assertEqual("1.0.1", statuses([announced])[1]["newVersion"])
        self.assertNotIn(2, statuses(client.messages), "an unchanged game is not announced")
        self.assertIn("Notify web part about change of game 1", self.log())

        client.messages.clear()
        client.send("getAllStatuses")
        self.assertEqual({1, 2, 3}, set(statuses(client.collect())))

    def test_a_failed_install_tells_pages_what_failed_as_an_object(self):
        # (game, what the page reads in "extra"); both runs end at once, before any download.
        cases = [
            # Through the update module, without a distribution address: nothing to start.
            (game(31, "moduleless", extra='new_updater="0"'), {"Internal code": "1002", "Stack": "", "Description": ""}),
            (game(32, "orphan", extra='new_updater="1" url="http://127.0.0.1:1/orphan/"'),
             {"Internal code": "22", "Stack": "", "Description": "Update failed due to unidentified error."}),
        ]
        self.write_games(document(*(text for text, _ in cases)))
        self.start(self.local_reader())
        client = self.link()
        for game_id, (_, extra) in zip((31, 32), cases):
            with self.subTest(game=game_id):
                client.messages.clear()
                client.send("install", {"serviceId": game_id, "path": f"C:\\Games\\G{game_id}"})
                failed = client.wait_for(lambda m: m["name"] == "error")
                self.assertIsNotNone(failed, "no error:\n" + self.log())
                data = failed["data"]
                data = json.loads(data) if isinstance(data, str) else data
                self.assertEqual(704, data["code"], data)
                self.assertEqual(game_id, data["serviceId"], data)
                self.assertEqual(extra, data["extra"], "the extra reaches pages as an object")
                self.assertEqual(["code", "desc", "extra", "serviceId"], list(data))

    def nginx(self, port):
        site = os.path.join(self.folder, "site")
        os.makedirs(site, exist_ok=True)
        os.chmod(site, 0o755)
        server = privatenginx.Nginx(self.folder, f"  server {{ listen 127.0.0.1:{port}; root {site}; }}", [port],
                                    timeout=WAIT)
        return site, server

    def test_an_unreachable_content_server_gives_728_and_the_short_period_until_it_is_back(self):
        port = free_port()
        site, server = self.nginx(port)
        with open(os.path.join(site, "live.xml"), "w") as out:
            out.write(document(game(5, "five"), game(6, "six")))
        os.chmod(os.path.join(site, "live.xml"), 0o644)
        self.start("game-info-reader.type = remote\n"
                   f"game-info-reader.remote.location = http://127.0.0.1:{port}/{{envname}}.xml\n"
                   "check.config.freq = 3\n")
        client = self.link()
        client.send("getAllStatuses")
        self.assertEqual({5, 6}, set(statuses(client.collect())))

        server.stop()
        self.assertTrue(wait_until(lambda: "Next configuration check in 10 seconds." in self.log()),
                        "the period did not shorten:\n" + self.log())
        client.messages.clear()
        client.send("getStatus", {})
        errors = [m for m in client.collect() if m["name"] == "error"]
        self.assertEqual([728], [json.loads(m["data"])["code"] if isinstance(m["data"], str) else m["data"]["code"]
                                 for m in errors])
        self.assertEqual({}, statuses(client.messages))

        site, server = self.nginx(port)
        try:
            client.messages.clear()
            client.send("getStatus", {})
            self.assertEqual({5, 6}, set(statuses(client.collect())))
            tail = self.log().rsplit("Next configuration check in 10 seconds.", 1)[1]
            self.assertIn("Next configuration check in 3 seconds.", tail)
        finally:
            server.stop()

    def start_demo(self, **variables):
        """scripts/run.sh on the installed folder, in a session of its own as a terminal starts
        it; the demo folder."""
        demo = os.path.join(self.folder, "demo")
        env = dict(self.env, ZELVO_INSTALLED_DIR=INSTALLED, ZELVO_DEMO_DIR=demo, ZELVO_BUILD_DIR=self.folder,
                   ZELVO_DEMO_PORT=str(self.base), ZELVO_DEMO_EVENTS_PORT=str(free_port()), **variables)
        with open(os.path.join(self.folder, "run.out"), "w") as out:
            # On SIGTERM (also when the test process ends) run.sh stops what it started.
            self.process = lifetime.Popen(["bash", RUN_SH], env=env, stdout=out, stderr=subprocess.STDOUT,
                                          start_new_session=True)
        self.assertTrue(wait_until(lambda: not port_is_free(self.base)), "the demo does not serve")
        # Whatever a failed case leaves of the demo's programs goes with it.
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in programs_of(os.path.join(demo, "bin"))])
        return demo

    def demo_log(self, demo):
        """What the demo printed, its service's console among it: written message by message,
        where the service's log file gets its last lines later."""
        with open(os.path.join(self.folder, "run.out"), encoding="utf-8", errors="replace") as log:
            return log.read()

    @staticmethod
    def session_user():
        return servicetest.session_user(os.path.join(os.path.dirname(RUN_SH), "..", "tests", "support",
                                                     "session-user.sh"))

    def test_the_demo_of_run_sh_reads_two_games_and_answers_getAllStatuses(self):
        self.start_demo()
        result = subprocess.run(["/usr/bin/python3", LINK_CLIENT, "--port", str(self.base), "--quiet", "2",
                                 "getAllStatuses"], capture_output=True, text=True, timeout=WAIT)
        messages = [json.loads(line[4:]) for line in result.stdout.splitlines()
                    if line.startswith("<<< {")]
        found = statuses(messages)
        self.assertEqual({101, 102}, set(found), result.stdout)
        self.assertEqual("not_installed", found[101]["status"])
        self.assertEqual("2.4.0", found[102]["newVersion"])


    def test_the_demo_pages_password_is_no_word_of_the_demo_paths(self):
        # The password the demo page plays with, as the page sends it.
        page = os.path.join(os.path.dirname(RUN_SH), "..", "demo", "web", "demo.js")
        with open(page, encoding="utf-8") as script:
            password = re.search(r'send\("play", \{[^}]*password: "([^"]*)"', script.read()).group(1)
        demo = os.path.join(self.folder, "demo")
        # Bright Shores counts as installed when the demo's service starts.
        env = dict(self.env, ZELVO_ROOT=os.path.join(demo, "root"))
        key = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\bright-shores"
        for name, kind, value in (("path", "REG_SZ", "C:\\Games\\BrightShores"),
                                  ("last_version", "REG_SZ", "1.0.3"), ("status", "REG_SZ", "0")):
            subprocess.run([REG, "add", key, name, kind, value], env=env, check=True, capture_output=True)
        self.start_demo(ZELVO_SESSION_USER=self.session_user())

        client = self.link()
        client.send("play", {"serviceId": 101, "accountId": 1, "login": "demo", "password": password})
        played = os.path.join(demo, "played.log")
        self.assertTrue(wait_until(lambda: os.path.getsize(played) > 0), self.demo_log(demo))
        with open(played, encoding="utf-8") as record:
            recorded = record.read()
        # The game gets its parameters as separate arguments; the log every account may read
        # keeps no password.
        self.assertIn(repr(["-login", "demo", "-password", "***"]), recorded)
        self.assertNotIn(password, recorded)
        # The log masks the password wherever it occurs: the demo's own paths stay readable.
        log = self.demo_log(demo)
        self.assertNotIn(password, log)
        commands = [line for line in log.splitlines() if "cmd : " in line and "-password" in line]
        self.assertTrue(commands, log)
        # What starts is the file the launch judged, named by its host path.
        self.assertIn("/demo/bin/demo-game", commands[-1])
        self.assertIn("-password ***", commands[-1])

    def test_ctrl_c_ends_the_demo_and_every_program_its_service_started(self):
        demo = os.path.join(self.folder, "demo")
        desktop = Desktop(self.folder, user=self.session_user(), root=os.path.join(demo, "root"),
                          name="games_service_demo")
        self.addCleanup(desktop.stop)
        desktop.start()
        self.start_demo(ZELVO_SESSION_USER=desktop.user, DISPLAY=desktop.display)
        bin_folder = os.path.join(demo, "bin")

        # An install makes the service start the tray through the launcher on the user's desktop
        # (the install itself fails: the demo serves no distribution here).
        client = self.link()
        client.send("install", {"serviceId": 101, "path": "C:\\Games\\BrightShores"})
        tray = os.path.join(bin_folder, "zelvo-tray")
        launcher = os.path.join(bin_folder, "zelvo-launcher")
        started = lambda program: [pid for pid in programs_of(bin_folder)  # noqa: E731
                                   if os.path.realpath(f"/proc/{pid}/exe") == program]
        self.assertTrue(wait_until(lambda: started(tray) and started(launcher)),
                        f"no tray: {programs_of(bin_folder)}\n" + self.demo_log(demo))
        client.close()

        os.killpg(self.process.pid, signal.SIGINT)
        self.process.wait(timeout=WAIT)
        self.assertTrue(wait_until(lambda: not programs_of(bin_folder), 10),
                        f"left running: {programs_of(bin_folder)}")

    def test_ctrl_c_during_an_install_ends_the_service_before_nginx_and_records_the_install_as_interrupted(self):
        web_port = free_port()
        demo = self.start_demo(ZELVO_DEMO_DISTRIBUTION=GENERATOR, ZELVO_DEMO_WEB_PORT=str(web_port),
                               ZELVO_DEMO_BRIDGE_PORT=str(free_port()), ZELVO_SESSION_USER=self.session_user())
        client = self.link()
        client.send("install", {"serviceId": 101, "path": "C:\\Games\\BrightShores"})
        downloading = client.wait_for(lambda message: any(
            entry.get("status") == "progress" and float(entry.get("info", {}).get("progress", 0)) > 0
            for entry in servicetest.game_records(message, 101)))
        self.assertTrue(downloading, self.demo_log(demo))
        client.close()

        # A terminal's Ctrl+C reaches its whole foreground process group.
        os.killpg(self.process.pid, signal.SIGINT)
        self.process.wait(timeout=WAIT)
        failed = [line for line in self.demo_log(demo).splitlines() if "update failed" in line]
        self.assertEqual([], failed, "the downloads lost their server before the service stopped them")
        status = subprocess.run([REG, "query", "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\bright-shores", "/v",
                                 "status"], env=dict(self.env, ZELVO_ROOT=os.path.join(demo, "root")),
                                capture_output=True, text=True, timeout=WAIT).stdout
        self.assertRegex(status, r"status\s+REG_\w+\s+(0x0*)?[25]\b", "recorded as interrupted (pending)")
        self.assertTrue(port_is_free(web_port), "nginx ends with the demo")


if __name__ == "__main__":
    INSTALLED, LINK_CLIENT, RUN_SH, REG, GENERATOR = (os.path.abspath(argument) for argument in sys.argv[1:6])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
