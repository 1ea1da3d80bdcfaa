#!/usr/bin/python3
"""The plug-in in a real engine: QtWebKit under Xvfb loads libnppluginzelvo.so (through a link
in its plug-in folder) into a page whose origin the test chooses, against the real
zelvo-service in console mode on a private machine root. Exit code 77 (skipped) when the
engine or Xvfb is not installed.

Usage: qtwebkit_test.py <installed folder>
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import free_port, free_port_range, port_is_free  # noqa: E402

INSTALLED = None
WAIT = 30
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qtwebkit_page.py")


def engine_available():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import PyQt5.QtWebKitWidgets"], capture_output=True)
    return probe.returncode == 0 and shutil.which("xvfb-run") is not None


class QtWebKitTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelvo-qtwebkit-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.bin = os.path.join(self.folder, "bin")
        shutil.copytree(INSTALLED, self.bin)
        self.plugins = os.path.join(self.folder, "browser-plugins")
        os.makedirs(self.plugins)
        os.symlink(os.path.join(self.bin, "libnppluginzelvo.so"), os.path.join(self.plugins, "libnppluginzelvo.so"))
        self.root = os.path.join(self.folder, "root")
        self.temp = os.path.join(self.folder, "temp")
        self.browser_temp = os.path.join(self.folder, "browsertemp")
        os.makedirs(self.root)
        for folder in (self.temp, self.browser_temp):
            os.makedirs(folder, mode=0o700)
        games = os.path.join(self.folder, "games.xml")
        with open(games, "w") as out:
            out.write('<config><versions/><installer url=""/><icons url=""/>'
                      '<game id="5" name="alpha" install_key="Alpha-Key" size="1000" new_updater="1"/></config>')
        self.base = free_port_range(51000, 59000, 47)
        with open(os.path.join(self.bin, "zelvo-service.properties"), "w") as properties:
            properties.write(
                "settings.type = registry\n"
                "settings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo\n"
                f"mainServer.port = {self.base}\n"
                f"gueServer.ports = {free_port()}\n"
                "game-info-reader.type = local\n"
                f"game-info-reader.local.location = {games}\n"
                f"tracking.events.file = {self.folder}/events.dat\n")
        self.env = dict(os.environ, ZELVO_ROOT=self.root, ZELVO_TEMP=self.temp, HOME=os.path.join(self.folder, "home"))
        os.makedirs(self.env["HOME"])
        for name in ("NOTIFY_SOCKET", "ZELVO_DRIVES", "ZELVO_SYSTEMCTL", "ZELVO_SYSTEMD_UNIT_DIR"):
            self.env.pop(name, None)
        with open(os.path.join(self.folder, "service.out"), "w") as out:
            self.service = subprocess.Popen([os.path.join(self.bin, "zelvo-service"), "-c"], env=self.env,
                                            stdout=out, stderr=subprocess.STDOUT)
        self.assertTrue(servicetest.wait_until(lambda: not port_is_free(self.base), WAIT, 0.05), self.service_log())

    def tearDown(self):
        self.stop_service()

    def stop_service(self):
        """Also before reading the service's log, which is written in blocks."""
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()

    def service_log(self):
        path = os.path.join(self.temp, "brvk", "logs", "service", "zelvo-service.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def open_page(self, base_url, seconds):
        env = dict(self.env, QTWEBKIT_PLUGIN_PATH=self.plugins, ZELVO_TEMP=self.browser_temp,
                   XDG_RUNTIME_DIR=self.browser_temp)
        result = subprocess.run(["xvfb-run", "-a", "/usr/bin/python3", PAGE, base_url, str(seconds)], env=env,
                                capture_output=True, text=True, timeout=WAIT + seconds)
        lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
        self.assertTrue(lines, result.stderr)
        page = json.loads(lines[-1])
        page["got"] = [json.loads(text) for text in page["got"]]
        return page

    def test_a_page_of_the_platform_reaches_the_service_and_hears_the_games(self):
        page = self.open_page("https://zelvo.com/games/", WAIT)
        codes = [m["data"]["code"] for m in page["got"] if m.get("name") in ("error", "notification")]
        self.assertEqual([804, 802], codes[:2], page)
        statuses = [m for m in page["got"] if m.get("name") == "status"]
        self.assertTrue(statuses, page)
        data = statuses[0]["data"]
        data = json.loads(data) if isinstance(data, str) else data
        self.assertIn(5, [entry["serviceId"] for entry in data["services"]])
        self.assertEqual("function", page["send"])
        self.stop_service()
        self.assertRegex(self.service_log(), r'msg RCVD: \{"name":"pluginVersion"')

    def test_a_refused_page_hears_804_and_has_no_send(self):
        page = self.open_page("https://evil.example/games/", 4)
        self.assertEqual([{"name": "notification", "data": {"code": 804, "desc": "plugin is up"}}], page["got"])
        self.assertEqual("undefined", page["send"])
        self.stop_service()
        self.assertNotIn("HELLO I AM PLUGIN", self.service_log())


def main():
    global INSTALLED
    INSTALLED = sys.argv[1]
    if not engine_available():
        print("QtWebKit or xvfb-run is not installed: skipped", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
