#!/usr/bin/python3
"""The folder dialog with real processes: zelvo-service (root) starts zelvo-ui through
zelvo-launcher as the unprivileged session user on this test's own desktop (tests/support/
desktop.py: Xvfb, the user's bus in its runtime folder below the service's machine root,
openbox); xdotool answers the dialog; a plug-in session on the local link asks and receives
"setInstallDir". zelvo-ui also runs by itself as that user for the cases the service never
sends (broken requests) and for an answer nobody takes. Screenshots are kept as artefacts.

Usage: ui_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 30  # seconds; every wait ends as soon as it can
QUICK = 5  # seconds: what "at once" may take on a busy machine
link = None
G7, ESCAPING = 701, 702
CAPTION = "Choose the game folder"

RED, GREEN = (0xd0, 0x20, 0x20), (0x2e, 0x7d, 0x32)


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout)


def process_uid(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def icon_colour(xprop_text):
    """The average colour of the opaque pixels of the first icon in _NET_WM_ICON."""
    values = [int(value, 0) for value in re.findall(r"0x[0-9a-fA-F]+|\d+", xprop_text.split("=", 1)[-1])]
    if len(values) < 3:
        return None
    width, height = values[0], values[1]
    pixels = [value for value in values[2:2 + width * height] if value >> 24 > 0x80]
    if not pixels:
        return None
    return tuple(sum((pixel >> shift) & 0xff for pixel in pixels) // len(pixels) for shift in (16, 8, 0))


def near(colour, expected, tolerance=40):
    return colour is not None and all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class FolderDialog(servicetest.SharedFixture, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-ui-test-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.session_uid = pwd.getpwnam(cls.session_user).pw_uid
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, drives=(), home="root-home",
                                          ZELVO_SESSION_USER=cls.session_user)
        cls.bin, cls.root, cls.env = cls.service.bin, cls.service.root, cls.service.env
        subprocess.run(["convert", "-size", "32x32", "xc:#d02020", os.path.join(cls.bin, "icons", "g7.ico")],
                       check=True, timeout=WAIT)
        cls.drive_c = os.path.join(cls.root, "var", "lib", "zelvo", "drive_c")
        os.makedirs(os.path.join(cls.drive_c, "Games", "Typed (1) folder"))
        cls.home = os.path.join(cls.folder, "home")  # the session user's, for runs without the service
        os.makedirs(cls.home)
        os.chown(cls.home, cls.session_uid, -1)
        subprocess.run(["chmod", "-R", "a+rX", cls.bin, cls.root], check=True)

        cls.desktop = desktop.Desktop(cls.folder, user=cls.session_user, root=cls.root, name="ui_dialog")
        cls.desktop.start(window_manager=True)
        cls.env["DISPLAY"] = cls.desktop.display
        cls.service.write_games(servicetest.games_document(
            f'<game id="{G7}" name="Seven" key="g7" install_key="g7" type="live" version="1.0" '
            'new_updater="1" ex_name="bin\\game.exe"/>',
            f'<game id="{ESCAPING}" name="Escaping" key="esc" install_key="../g7" type="live" '
            'version="1.0" new_updater="1" ex_name="bin\\game.exe"/>'))
        cls.start_service()

    @classmethod
    def start_service(cls):
        cls.service.start()
        if not cls.service.published(60):
            raise RuntimeError("the service does not serve:\n" + cls.logs())
        cls.port = cls.service.registry_port()

    @classmethod
    def logs(cls):
        texts = []
        for path in sorted(glob.glob(os.path.join(cls.folder, "**", "*.log"), recursive=True)) + \
                [os.path.join(cls.folder, "service.out")]:
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as log:
                    texts.append(f"== {path}\n" + log.read())
        return "\n".join(texts)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(WAIT)
        if getattr(cls, "desktop", None):
            cls.desktop.stop()
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        self.link = servicetest.Link(self.port, link, WAIT)

    def tearDown(self):
        self.link.close()
        # No dialog outlives its case.
        for window in self.desktop.find_windows("^" + re.escape(CAPTION) + "$"):
            self.desktop.xdotool("windowkill", window, check=False)

    # --- helpers ------------------------------------------------------------------------------
    def ask(self, **data):
        self.link.send("browseDir", dict({"caption": CAPTION}, **data))
        window = self.desktop.wait_window("^" + re.escape(CAPTION) + "$")
        pid = int(self.desktop.xdotool("getwindowpid", window).strip())
        return window, pid

    def has_focus(self, window):
        return wait_until(lambda: self.desktop.active_window() == window, QUICK)

    def folder_answers(self, quiet=1.5):
        """The "setInstallDir" data the page got since the last call."""
        messages = self.link.collect(quiet)[getattr(self, "seen", 0):]
        self.seen = len(self.link.messages)
        return [data_of(m) for m in messages if m.get("name") == "setInstallDir"]

    def run_ui(self, text, root=None, wait_ms=None):
        """zelvo-ui started by hand as the session user, with a home for its log."""
        variables = [f"ZELVO_ROOT={root or self.root}", f"HOME={self.home}"]
        if wait_ms is not None:
            variables.append(f"ZELVO_UI_REPLY_WAIT_MS={wait_ms}")
        return self.desktop.spawn(["env", *variables, os.path.join(self.bin, "zelvo-ui"), text], as_user=True,
                                  log="zelvo-ui-by-hand")

    def ui_log(self, pid):
        for parent, _, files in os.walk(self.home):  # below .local, which glob leaves out
            if f"zelvo-ui_{pid}.log" in files:
                with open(os.path.join(parent, f"zelvo-ui_{pid}.log"), encoding="utf-8", errors="replace") as log:
                    return log.read()
        return ""

    # --- through the service ------------------------------------------------------------------
    def test_the_dialog_opens_on_the_nearest_folder_with_the_focus_and_its_choice_reaches_the_page(self):
        window, pid = self.ask(path="C:/Games/NotThere")
        self.assertEqual(self.session_uid, process_uid(pid), "the dialog runs as the session user")
        self.assertEqual(os.path.realpath(os.path.join(self.bin, "zelvo-ui")), os.path.realpath(f"/proc/{pid}/exe"))
        self.assertTrue(self.has_focus(window), "the dialog has the focus")
        self.desktop.screenshot("dialog-on-games")
        self.desktop.key("alt+s")  # Select: the folder it opened on
        self.assertEqual([{"path": "C:/Games"}], self.folder_answers(), self.logs())
        self.assertTrue(wait_until(lambda: not alive(pid), QUICK), "the ui program ends once it answered")

        window, pid = self.ask(path="C:/Games/NotThere")
        self.assertTrue(self.has_focus(window))
        self.desktop.key("ctrl+l")
        self.desktop.type(os.path.join(self.drive_c, "Games", "Typed (1) folder") + "/")
        self.desktop.screenshot("typed-folder")
        self.desktop.key("Return")
        self.assertEqual([{"path": "C:/Games/Typed (1) folder"}], self.folder_answers(), self.logs())
        self.assertTrue(wait_until(lambda: not alive(pid), QUICK))

    def test_escape_sends_nothing_and_the_program_ends_at_once(self):
        window, pid = self.ask(path="C:/Games")
        self.assertTrue(self.has_focus(window))
        self.desktop.key("Escape")
        self.assertTrue(wait_until(lambda: not alive(pid), QUICK), "ended at once")
        self.assertEqual([], self.folder_answers())

        # Its exit code, seen when it runs by hand.
        program = self.run_ui(json.dumps({"name": "browseDir", "data": {"path": "C:/Games", "caption": CAPTION}}))
        window = self.desktop.wait_window("^" + re.escape(CAPTION) + "$")
        self.assertTrue(self.has_focus(window))
        self.desktop.key("Escape")
        program.wait(QUICK)
        self.assertEqual(0, program.returncode)

    def test_the_dialog_shows_the_games_icon_only_for_a_key_that_names_a_file(self):
        for game, expected in ((G7, RED), (ESCAPING, GREEN)):
            with self.subTest(game=game):
                window, pid = self.ask(path="C:/Games", serviceId=game)
                colour = None
                if wait_until(lambda: self.desktop.xprop(window, "_NET_WM_ICON").count("=") > 0, QUICK):
                    colour = icon_colour(self.desktop.run(["xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON",
                                                           "32x", " = $0+\n", "_NET_WM_ICON"], check=False))
                self.desktop.screenshot(f"icon-{game}")
                self.assertTrue(near(colour, expected), f"icon colour {colour}, expected {expected}")
                self.desktop.key("Escape")
                self.assertTrue(wait_until(lambda: not alive(pid), QUICK))

    # --- by hand ------------------------------------------------------------------------------
    def test_requests_the_service_never_sends_show_nothing_and_end_at_once(self):
        cases = {
            "not JSON": "browseDir C:/Games",
            "another name": json.dumps({"name": "install", "data": {"path": "C:/Games", "caption": CAPTION}}),
            "data as a string": json.dumps({"name": "browseDir",
                                            "data": json.dumps({"path": "C:/Games", "caption": CAPTION})}),
        }
        for name, text in cases.items():
            with self.subTest(name):
                program = self.run_ui(text)
                program.wait(QUICK)
                self.assertEqual(0, program.returncode)
                self.assertEqual([], self.desktop.find_windows("^" + re.escape(CAPTION) + "$"))
                self.assertIn(text, self.ui_log(program.pid))

    def test_an_answer_nobody_takes_is_logged_as_lost_and_ends_with_1(self):
        lonely = os.path.join(self.folder, "lonely-root")  # no service port published there
        os.makedirs(os.path.join(lonely, "var", "lib", "zelvo", "drive_c", "Games"))
        subprocess.run(["chmod", "-R", "a+rX", lonely], check=True)
        program = self.run_ui(json.dumps({"name": "browseDir", "data": {"path": "C:/Games", "caption": CAPTION,
                                                                       "sessionId": 3}}), root=lonely, wait_ms=1500)
        window = self.desktop.wait_window("^" + re.escape(CAPTION) + "$")
        self.assertTrue(self.has_focus(window))
        self.desktop.key("alt+s")
        program.wait(QUICK + 1.5)
        self.assertEqual(1, program.returncode)
        self.assertRegex(self.ui_log(program.pid), r"\[E\]: .*lost: .*\"C:/Games\"")


if __name__ == "__main__":
    INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
