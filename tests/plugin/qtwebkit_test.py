#!/usr/bin/python3
"""The plug-in in a real engine: QtWebKit under Xvfb loads libnppluginzelvo.so (through a link
in its plug-in folder) into a page whose origin the test chooses, against the real
zelvo-service in console mode on a private machine root. Exit code 77 (skipped) when the
engine or Xvfb is not installed.

Usage: qtwebkit_test.py <installed folder>
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402

INSTALLED = None
WAIT = 30
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qtwebkit_page.py")


def engine_available():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import PyQt5.QtWebKitWidgets"], capture_output=True)
    return probe.returncode == 0 and shutil.which("xvfb-run") is not None


class QtWebKitTest(unittest.TestCase):
    def setUp(self):
        # Below the ephemeral ports, which a busy machine can fill.
        self.service = servicetest.Service(servicetest.private_folder("zelvo-qtwebkit-test-"), INSTALLED, drives=(),
                                           ports=(12000, 20000, 47))
        self.addCleanup(self.service.remove)
        self.plugins = os.path.join(self.service.folder, "browser-plugins")
        os.makedirs(self.plugins)
        os.symlink(os.path.join(self.service.bin, "libnppluginzelvo.so"),
                   os.path.join(self.plugins, "libnppluginzelvo.so"))
        self.browser_temp = os.path.join(self.service.folder, "browsertemp")
        os.makedirs(self.browser_temp, mode=0o700)
        self.service.write_games('<config><versions/><installer url=""/><icons url=""/>'
                                 '<game id="5" name="alpha" install_key="Alpha-Key" size="1000" new_updater="1"/>'
                                 '</config>')
        self.service.start()
        self.assertTrue(self.service.serving(WAIT), self.service.log())

    def stop_service(self):
        """Also before reading the service's log, which is written in blocks."""
        self.service.stop(WAIT)

    def service_log(self):
        return self.service.log()

    def open_page(self, base_url, seconds):
        env = dict(self.service.env, QTWEBKIT_PLUGIN_PATH=self.plugins, ZELVO_TEMP=self.browser_temp,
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
