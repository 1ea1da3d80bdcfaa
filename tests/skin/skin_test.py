#!/usr/bin/python3
"""zelvoSkin.dll in real installers: built by makensis, run by wine64 on a private Xvfb.

Usage:
  skin_test.py template <folder>                       makes the template prefix of a test run
  skin_test.py <plugins folder> <template folder> <TestClass>
  skin_test.py <plugins folder> exports                checks both DLLs with objdump
ZELVO_SKIN_KEEP=1 keeps each test's folder (installers, results, screenshots).
"""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import screens  # noqa: E402
import skinwine  # noqa: E402
from skinwine import HERE, WAIT  # noqa: E402

PLUGINS = TEMPLATE = None

EXPORTS = ["AddSysLink", "ChangeTextColor", "FreeResources", "GetButtonSpecialState",
           "GetCheckboxState", "IsPathExists", "IsValidPath", "LeftAlignControls", "NewDialog",
           "SelectBestDrive", "SetupMediaPath", "SimulateDisabledButton", "SkinControl", "UninstallGame", "Unload"]
SYSTEM_DLLS = {"bcrypt.dll", "comctl32.dll", "gdi32.dll", "gdiplus.dll", "kernel32.dll", "msimg32.dll",
               "msvcrt.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "ws2_32.dll"}


class DllExportsTest(unittest.TestCase):
    def test_both_builds_export_undecorated_names_and_import_system_libraries_only(self):
        for target, objdump in (("amd64-unicode", "x86_64-w64-mingw32-objdump"),
                                ("x86-unicode", "i686-w64-mingw32-objdump")):
            with self.subTest(target=target):
                dump = skinwine.run([objdump, "-p", os.path.join(PLUGINS, target, "zelvoSkin.dll")]).stdout
                table = dump.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
                names = re.findall(r"\[\s*\d+\]\s+(\S+)", table)
                self.assertEqual(EXPORTS, names)
                imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
                self.assertTrue(imports, dump)
                self.assertLessEqual(imports, SYSTEM_DLLS)


class InstallerTest(unittest.TestCase):
    """One private prefix copy and X server per test class."""

    @classmethod
    def setUpClass(cls):
        cls.work = skinwine.temporary_folder("zelvo-skin-")
        cls.session = skinwine.WineSession(TEMPLATE, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        if not os.environ.get("ZELVO_SKIN_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    def build(self, script, name, defines=None):
        output = os.path.join(self.work, name)
        skinwine.compile_installer(os.path.join(HERE, script), output, PLUGINS, defines, workdir=HERE)
        return output

    def run_installer(self, path, *args, timeout=WAIT):
        results = os.path.join(os.path.dirname(path), "results.txt")
        if os.path.exists(results):
            os.remove(results)
        result = self.session.wine(path, *args, timeout=timeout)
        self.assertFalse(skinwine.crashed(result.stdout), result.stdout)
        self.assertEqual(0, result.returncode, result.stdout)
        return skinwine.read_results(results)


def nsis_text(text):
    assert "`" not in text and "$" not in text
    return "`%s`" % text


LONGEST = "C:\\" + "a" * 256  # 259 characters: the working buffer's limit
PATHS = [
    (" c:/Games//My Game/ ", "c:\\Games\\My Game"),
    ("C:\\", "C:"),
    ("C:", None),
    ("1:\\Games", None),
    ("\\\\server\\share", None),
    ("Games", None),
    ("C:\\Games.\\x", None),
    ("C:\\Games\\x.", None),
    ("C:\\.x", "C:\\.x"),
    ("C:\\a<b", None),
    ("C:\\a:b", None),
    ("C:\\a\"b", None),
    ("C:\\a?b", "C:\\a?b"),
    (LONGEST, LONGEST),
    (LONGEST + "a", None),
]
EXISTS = [
    ("C:\\windows", "1"),
    ("C:\\", "1"),
    ("C:\\windows\\system32\\kernel32.dll", "1"),
    ("C:\\no such folder", "0"),
    ("C:\\windows\\no such file", "0"),
]
# Calls short of an argument on an empty stack.
SHORT_CALLS = [
    "zelvoSkin::IsValidPath",
    "zelvoSkin::IsPathExists",
    "zelvoSkin::SelectBestDrive",
    "zelvoSkin::NewDialog 0",
    "zelvoSkin::SkinControl 0",
    "zelvoSkin::SkinControl 0 BUTTON",
    "zelvoSkin::SkinControl 0 STATIC Arial 12 B",
    "zelvoSkin::AddSysLink 1 2 3 4",
    "zelvoSkin::ChangeTextColor 0",
    "zelvoSkin::SimulateDisabledButton 0",
    "zelvoSkin::GetButtonSpecialState",
    "zelvoSkin::GetCheckboxState",
    "zelvoSkin::LeftAlignControls 2 0",
    "zelvoSkin::SetupMediaPath",
    "zelvoSkin::UninstallGame 0 http://127.0.0.1:1/ D:\\Game D:\\Driver D:\\bin",
]
# Calls without a current dialog: answered as for an unknown control.
ONE_ANSWER = [
    ("zelvoSkin::GetCheckboxState 0x10", "0"),
    ("zelvoSkin::GetButtonSpecialState 16", "0"),
    ("zelvoSkin::SkinControl 0 EDIT", "0"),
    ("zelvoSkin::SkinControl 0 PICTURE C:\\missing.png", "0"),
    ("zelvoSkin::SkinControl 0 button", "std::exception in [SkinControl]: unknown control: button"),
]

# NewDialog with a media folder without bg.png; the folder is put before the name as it stands.
NEW_DIALOG_ERRORS = [
    ("C:\\no-media\\", "C:\\no-media\\bg.png"),
    ("C:\\media", "C:\\mediabg.png"),
]


class SilentInstallerTest(InstallerTest):
    def test_stack_convention_and_path_rules(self):
        cases = os.path.join(self.work, "cases.nsh")
        with open(cases, "w", encoding="utf-8-sig") as f:
            for i, (path, _) in enumerate(PATHS):
                f.write("!insertmacro CheckPath %d %s\n" % (i, nsis_text(path)))
            for i, (path, _) in enumerate(EXISTS):
                f.write("!insertmacro CheckExists %d %s\n" % (i, nsis_text(path)))
            for i, call in enumerate(SHORT_CALLS):
                f.write("!insertmacro ShortCall %d `%s`\n" % (i, call))
            for i, (call, _) in enumerate(ONE_ANSWER):
                f.write("!insertmacro OneAnswer %d `%s`\n" % (i, call))
            for i, (media, _) in enumerate(NEW_DIALOG_ERRORS):
                f.write("!insertmacro NewDialogError %d %s\n" % (i, nsis_text(media)))
        installer = self.build("silent.nsi", "silent-setup.exe", {"CASES": cases})
        results = self.run_installer(installer, "/S")

        for i, (path, normalised) in enumerate(PATHS):
            with self.subTest(path=path):
                expected = "1|%s|empty" % normalised if normalised else "0|-|empty"
                self.assertEqual(expected, results.get("valid%d" % i))
        for i, (path, exists) in enumerate(EXISTS):
            with self.subTest(path=path):
                self.assertEqual(exists + "|empty", results.get("exists%d" % i))
        for i, call in enumerate(SHORT_CALLS):
            with self.subTest(call=call):
                self.assertEqual("empty", results.get("short%d" % i))
        for i, (call, answer) in enumerate(ONE_ANSWER):
            with self.subTest(call=call):
                self.assertEqual(answer + "|empty", results.get("answer%d" % i))
        for i, (media, picture) in enumerate(NEW_DIALOG_ERRORS):
            with self.subTest(media=media):
                self.assertEqual("std::exception in [NewDialog]: Failed to load picture '%s'|empty" % picture,
                                 results.get("newdialog%d" % i))

        length, head, tail, rest = results["longtype"].split("|")
        string_size = int(results["stringsize"])
        self.assertEqual(string_size - 1, int(length))
        prefix = "std::exception in [SkinControl]: unknown control: "
        self.assertEqual((prefix + "abcdefghij" * 6)[:60], head)
        expected_tail = (prefix + "abcdefghij" * 100)[:string_size - 1][-10:]
        self.assertEqual(expected_tail, tail)
        self.assertEqual("empty", rest)
        self.assertEqual("empty", results["unload"])


MiB = 1 << 20

# Colours of the generated media pictures (RGB).
BACKGROUND = (40, 90, 160)
BACKGROUND_BOTTOM = (120, 30, 140)
GREEN_LEFT, GREEN_RIGHT = (0, 160, 0), (0, 120, 60)
GREEN_OVER, GREEN_PRESSED = (0, 220, 0), (0, 80, 0)
GREEN_DISABLED, GREEN_DISABLED_OVER = (120, 120, 120), (170, 170, 90)
BOX, MARK = (200, 200, 255), (200, 0, 200)
BAR_BACK, BAR_FILL, BAR_END = (230, 230, 230), (20, 40, 120), (250, 200, 0)
GRAY_DEF, GRAY_OVER, GRAY_PRESSED = (150, 150, 150), (190, 160, 120), (90, 60, 60)
LINK2 = (240, 120, 200)
PICTURE = (10, 200, 200)
RED = (255, 0, 0)
LINK_HOVER = (0xEE, 0x47, 0x25)
WHITE, BLACK = (255, 255, 255), (0, 0, 0)


def solid(path, width, height, colour, alpha):
    skinwine.run([skinwine.CONVERT, "-size", "%dx%d" % (width, height), "xc:rgb%s" % (colour,),
                  ("PNG32:" if alpha else "PNG24:") + path])


def make_media(folder):
    os.makedirs(folder)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    skinwine.run([skinwine.CONVERT, "-size", "200x120", "xc:rgb%s" % (BACKGROUND,),
                  "-fill", "rgb%s" % (BACKGROUND_BOTTOM,), "-draw", "rectangle 0,119 199,119",
                  "PNG24:" + path("bg.png")])
    # Two halves tell which part of the picture lands where.
    skinwine.run([skinwine.CONVERT, "-size", "30x30", "xc:rgb%s" % (GREEN_LEFT,),
                  "-size", "30x30", "xc:rgb%s" % (GREEN_RIGHT,), "+append", "PNG32:" + path("green_def.png")])
    solid(path("green_over.png"), 60, 30, GREEN_OVER, True)
    solid(path("green_pressed.png"), 60, 30, GREEN_PRESSED, False)
    solid(path("green_disabled_def.png"), 60, 30, GREEN_DISABLED, False)
    solid(path("green_disabled_over.png"), 60, 30, GREEN_DISABLED_OVER, True)
    solid(path("green_disabled_pressed.png"), 60, 30, GREEN_PRESSED, False)
    solid(path("check_def.png"), 16, 16, BOX, False)
    solid(path("check.png"), 16, 16, MARK, True)
    solid(path("progress_bkgl.png"), 15, 30, BAR_BACK, False)
    # Twice as wide as the left cap: the right half shows only when the whole cap is drawn.
    skinwine.run([skinwine.CONVERT, "-size", "15x30", "xc:rgb%s" % (BAR_BACK,), "-size", "15x30",
                  "xc:rgb%s" % (BAR_END,), "+append", "PNG32:" + path("progress_bkgr.png")])
    solid(path("progress_fgl.png"), 15, 30, BAR_FILL, True)
    solid(path("progress_fgr.png"), 15, 30, BAR_FILL, False)
    solid(path("pic.png"), 37, 23, PICTURE, False)
    solid(path("gray_def.png"), 40, 30, GRAY_DEF, False)
    solid(path("gray_over.png"), 40, 30, GRAY_OVER, True)
    solid(path("gray_pressed.png"), 40, 30, GRAY_PRESSED, False)
    solid(path("link2.png"), 40, 30, LINK2, True)


def rect(text):
    return tuple(int(v) for v in text.split(","))


class ShownInstallerTest(InstallerTest):
    """One skinned page, driven like a person would, then a plain page and the end."""

    def setUp(self):
        self.results_path = os.path.join(self.work, "results.txt")
        self.shots = 0

    def results(self):
        try:
            return skinwine.read_results(self.results_path)
        except (OSError, UnicodeDecodeError):
            return {}

    def wait_result(self, key):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.installer.poll() is not None:
                self.fail("the installer ended early: %s" % self.installer.stdout.read())
            value = self.results().get(key)
            if value is not None:
                return value
            time.sleep(0.1)
        self.fail("no %s in the results: %s" % (key, self.results()))

    def screen(self):
        self.shots += 1
        return self.session.screenshot(os.path.join(self.work, "shot%02d.png" % self.shots))

    def wait_screen(self, condition, what):
        """Screenshots until condition(screen) holds and the window has finished drawing (two in
        a row agree): it repaints on its own time, a control or a list row at a time."""
        screen, settled = screens.settle(self.screen, condition, WAIT)
        if not settled:
            self.fail("%s never showed whole (last screenshot %s)" % (what, screen.path))
        return screen

    def at(self, x, y):
        """Screen coordinates of a page point."""
        return self.origin[0] + x, self.origin[1] + y

    def page_pixel(self, screen, x, y):
        return screen.pixel(*self.at(x, y))

    def move(self, x, y):
        self.session.xdotool("mousemove", str(self.at(x, y)[0]), str(self.at(x, y)[1]))

    def move_away(self):
        self.session.xdotool("mousemove", "1000", "760")

    def click(self, x, y):
        self.move(x, y)
        self.session.xdotool("click", "1")

    def count(self, screen, box, colour, tolerance=8):
        left, top, right, bottom = box
        return screen.count((self.at(left, top)[0], self.at(left, top)[1], self.at(right, bottom)[0],
                             self.at(right, bottom)[1]), lambda p: skinwine.near(p, colour, tolerance))

    def test_a_skinned_page_then_a_plain_page(self):
        make_media(os.path.join(self.work, "media"))
        opened = os.path.join(self.work, "opened.txt")
        browser = os.path.join(self.work, "record-url")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\n" % opened)
        os.chmod(browser, 0o755)
        self.session.reg_add(r"HKCU\Software\Wine\WineBrowser", "Browsers", browser)
        installer = self.build("shown.nsi", "shown-setup.exe")
        self.installer = self.session.start(installer)
        try:
            self.drive_skinned_page(opened)
            self.drive_full_page()
            self.drive_plain_page()
        finally:
            if self.installer.poll() is None:
                self.installer.kill()

    def drive_skinned_page(self, opened):
        self.assertEqual("empty", self.wait_result("ready"))
        r = self.results()
        self.origin = rect(r["origin"])
        width, height = rect(r["size"])
        self.assertEqual("0", r["newdialog"])
        for key in ("edit", "green", "narrow", "link", "check", "red1", "red2", "red3", "bold", "notbold",
                    "pic", "phrase", "word", "comma", "ptsans", "arial", "bar", "bar_again", "gray", "none",
                    "combo"):
            self.assertEqual("0", r["skin_" + key], key)
        self.assertEqual("std::exception in [SkinControl]: Failed to load picture '%s\\media\\missing.png'"
                         % r["exedir"], r["skin_missing"])

        # A focused check box that is not checked starts unchecked.
        self.assertNotEqual("0", r["checkstate_before"])
        self.assertEqual("0", r["checkbox0"])

        # Layout: a call short of its x changes nothing; the row gets a space before the word only.
        self.assertEqual("empty", r["short_layout"])
        self.assertEqual((300, 100, 420, 116), rect(r["rect_short"]))
        phrase, word, comma = rect(r["rect_phrase"]), rect(r["rect_word"]), rect(r["rect_comma"])
        self.assertEqual(300, phrase[0])
        self.assertEqual((100, 120, 140), (phrase[1], word[1], comma[1]))
        self.assertTrue(1 <= word[0] - phrase[2] <= 8, (phrase, word))
        self.assertEqual(word[2], comma[0])
        self.assertTrue(0 < comma[2] - comma[0] < word[2] - word[0] < phrase[2] - phrase[0])
        ptsans, arial = rect(r["rect_ptsans"]), rect(r["rect_arial"])
        self.assertNotEqual(ptsans[2] - ptsans[0], arial[2] - arial[0])
        self.assertEqual((41, 166, 461, 196), rect(r["rect_bar"]))

        self.move_away()
        def painted(s):  # the page paints its controls one by one
            return (skinwine.near(self.page_pixel(s, 285, 15), GREEN_LEFT)
                    and skinwine.near(self.page_pixel(s, 41 + 5, 170), BAR_BACK)
                    and skinwine.near(self.page_pixel(s, 230, 100), PICTURE)
                    and skinwine.near(self.page_pixel(s, 28, 58), BOX)
                    and skinwine.near(self.page_pixel(s, 105, 205), GRAY_DEF)
                    and skinwine.near(self.page_pixel(s, 205, 205), LINK2)
                    and all(self.count(s, (x, 80, x + 60, 100), RED, 0) > 0 for x in (20, 90, 160)))
        s = self.wait_screen(painted, "the skinned page")
        with self.subTest("background and panel"):
            self.assertTrue(skinwine.near(self.page_pixel(s, 3, 3), BACKGROUND))
            self.assertTrue(skinwine.near(self.page_pixel(s, width - 4, 3), BACKGROUND_BOTTOM))
            self.assertTrue(skinwine.near(self.page_pixel(s, 250, 150), WHITE))
            self.assertTrue(skinwine.near(self.page_pixel(s, 140, 7), (128, 128, 128)))
        with self.subTest("buttons: halves of the picture"):
            self.assertTrue(skinwine.near(self.page_pixel(s, 375, 15), GREEN_RIGHT))
            self.assertTrue(skinwine.near(self.page_pixel(s, 330, 15), GREEN_RIGHT))
            self.assertTrue(skinwine.near(self.page_pixel(s, 405, 15), GREEN_LEFT))
            self.assertTrue(skinwine.near(self.page_pixel(s, 415, 15), GREEN_RIGHT))
            self.assertTrue(skinwine.near(self.page_pixel(s, 438, 15), GREEN_RIGHT))
            self.assertEqual(0, self.count(s, (280, 50, 390, 74), LINK_HOVER, 40))
        with self.subTest("labels"):
            reds = [self.count(s, (x, 80, x + 60, 100), RED, 0) for x in (20, 90, 160)]
            self.assertGreater(reds[0], 0)
            self.assertEqual([reds[0]] * 3, reds)
            bold, plain = (self.count(s, (x, 105, x + 90, 125), BLACK, 60) for x in (20, 120))
            self.assertGreater(bold, plain * 1.2)
            self.assertTrue(skinwine.near(self.page_pixel(s, 230, 100), PICTURE))
            self.assertTrue(skinwine.near(self.page_pixel(s, 266, 122), PICTURE))
            self.assertFalse(skinwine.near(self.page_pixel(s, 267, 110), PICTURE))
            self.assertFalse(skinwine.near(self.page_pixel(s, 240, 123), PICTURE))
        with self.subTest("check box and bar at 0 %"):
            self.assertTrue(skinwine.near(self.page_pixel(s, 28, 58), BOX))
            self.assertTrue(skinwine.near(self.page_pixel(s, 41 + 5, 170), BAR_BACK))
            self.assertTrue(skinwine.near(self.page_pixel(s, 41 + 100, 170), BAR_BACK))
            # The right cap squeezed whole into its 15 columns: its second half at the end.
            self.assertTrue(skinwine.near(self.page_pixel(s, 41 + 408, 170), BAR_BACK))
            self.assertTrue(skinwine.near(self.page_pixel(s, 41 + 417, 170), BAR_END))
        with self.subTest("gray and none buttons"):
            self.assertTrue(skinwine.near(self.page_pixel(s, 185, 225), GRAY_DEF))
            self.assertTrue(skinwine.near(self.page_pixel(s, 285, 225), LINK2))

        # The button's looks follow the mouse: the gray style has a picture for each.
        self.move(145, 215)
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 105, 205), GRAY_OVER), "the gray hover look")
        self.session.xdotool("mousedown", "1")
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 105, 205), GRAY_PRESSED), "the gray pressed look")
        self.session.xdotool("mouseup", "1")
        self.move_away()
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 105, 205), GRAY_DEF), "the gray look")
        self.move(330, 25)
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 285, 15), GREEN_OVER), "the hover look")
        self.session.xdotool("mousedown", "1")
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 285, 15), GREEN_PRESSED), "the pressed look")
        self.session.xdotool("mouseup", "1")
        self.move(335, 62)
        self.wait_screen(lambda s: self.count(s, (280, 50, 390, 74), LINK_HOVER, 40) > 0, "the link's hover colour")
        self.move_away()
        self.wait_screen(lambda s: self.count(s, (280, 50, 390, 74), LINK_HOVER, 40) == 0, "the link's own colour")

        self.click(420, 62)
        self.wait_result("step1")
        self.assertEqual("1", self.results()["special"])
        self.assertEqual("0", self.results()["special_other"])
        self.move_away()
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 285, 15), GREEN_DISABLED), "the disabled look")
        self.move(330, 25)
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 285, 15), GREEN_DISABLED_OVER),
                         "the disabled look hovered")
        self.move_away()
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 285, 15), GREEN_DISABLED), "the disabled look")

        # Each click on the check box flips its mark.
        self.click(60, 60)
        self.assertEqual("1", self.wait_result("click1"))
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 28, 58), MARK), "the check mark")
        self.click(60, 60)
        self.assertEqual("0", self.wait_result("click2"))
        self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 28, 58), BOX), "the empty box")

        # The bar at 42 % and 100 %: fill width, and the text readable over what lies under it.
        centre = (41 + 180, 166, 41 + 240, 196)
        self.click(420, 62)
        self.wait_result("step2")
        s = self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 41 + 170, 170), BAR_FILL), "42 %")
        self.assertTrue(skinwine.near(self.page_pixel(s, 41 + 180, 170), BAR_BACK))
        self.assertGreater(self.count(s, centre, BLACK, 60), 0)
        self.click(420, 62)
        self.wait_result("step3")
        s = self.wait_screen(lambda s: skinwine.near(self.page_pixel(s, 41 + 415, 170), BAR_FILL), "100 %")
        self.assertGreater(self.count(s, centre, WHITE, 60), 0)
        self.assertEqual(0, self.count(s, centre, BLACK, 60))

        # Links, below the installer's own buttons: one without a URL opens nothing, the other
        # opens its URL in the browser.
        site = "https://example.test/skin?x=1"
        self.click(150, 248)
        self.wait_lines(opened, [site])
        self.click(150, 273)
        self.move_away()
        self.click(150, 248)
        self.wait_lines(opened, [site, site])
        self.open_combo_box()

    def open_combo_box(self):
        """The open list is white with readable items; a click on one chooses it."""
        left, top, right, bottom = rect(self.results()["rect_combo"])
        field = (left + 4, top + 3, right - 4, bottom - 3)
        self.click((left + right) // 2, (top + bottom) // 2)
        items = (left + 4, bottom + 2, right - 4, bottom + 50)

        def shown(s):  # white lies there before, the page's panel: the list covers the full bar
            return self.count(s, items, BAR_FILL, 8) == 0 and self.count(s, items, BLACK, 100) > 20
        s = self.wait_screen(shown, "the open list")
        area = (items[2] - items[0]) * (items[3] - items[1])
        white, dark = self.count(s, items, WHITE, 8), self.count(s, items, BLACK, 100)
        self.assertGreater(white, area // 2, s.path)
        self.assertGreater(dark, 20, s.path)
        self.assertLess(dark, area // 4, s.path)
        # Right of the texts the list is white down to its grey bottom border: no black rows.
        x = self.at(right - 8, 0)[0]
        column = [s.pixel(x, self.at(0, y)[1]) for y in range(bottom + 1, bottom + 150)]
        border = next(i for i, p in enumerate(column) if not skinwine.near(p, WHITE, 8))
        self.assertGreater(border, 40, s.path)
        self.assertTrue(skinwine.near(column[border], (158, 158, 158), 40), (column[border], s.path))
        # The third item lies two rows of 18 pixels below the first.
        self.click((left + right) // 2, bottom + 2 + 36 + 9)
        s = self.wait_screen(lambda s: self.count(s, items, WHITE, 8) < area // 2
                             and self.count(s, field, BLACK, 100) > 20, "the chosen item")
        self.assertGreater(self.count(s, field, WHITE, 8), 0, s.path)

    def wait_lines(self, path, expected):
        deadline = time.monotonic() + WAIT
        lines = []
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    lines = f.read().split()
                if len(lines) >= len(expected):
                    break
            time.sleep(0.1)
        self.assertEqual(expected, lines)

    def drive_full_page(self):
        self.click(420, 62)
        self.assertEqual("ready", self.wait_result("page3"))
        r = self.results()
        self.assertEqual("0", r["newdialog_full"])
        # The 65th wrapper is refused: the button keeps its own type, look and state.
        self.assertEqual("0", r["skin_spare"])
        self.assertEqual("0", r["spare_type"])
        self.assertEqual("0", r["spare_special"])
        left, top, right, bottom = rect(r["rect_spare"])
        inside = (left + 3, top + 3, right - 3, bottom - 3)
        self.move_away()
        s = self.wait_screen(lambda s: self.count(s, inside, BLACK, 80) > 20, "the refused button's own look")
        self.assertEqual(0, self.count(s, inside, GREEN_LEFT) + self.count(s, inside, GREEN_DISABLED))

    def drive_plain_page(self):
        self.click(420, 62)
        self.assertEqual("ready", self.wait_result("page2"))
        self.assertEqual("0", self.results()["old_checkbox"])
        self.move_away()
        s = self.wait_screen(lambda s: not skinwine.near(self.page_pixel(s, 3, 3), BACKGROUND), "the plain page")
        self.assertFalse(skinwine.near(self.page_pixel(s, 250, 150), WHITE, 2))
        self.click(320, 62)
        self.installer.wait(timeout=WAIT)
        output = self.installer.stdout.read()
        self.assertFalse(skinwine.crashed(output), output)
        self.assertEqual(0, self.installer.returncode, output)
        self.assertEqual("empty", self.results().get("unloaded"))


class DriveChoiceTest(InstallerTest):
    """D:, E: and F: are tmpfs volumes of known sizes in this test's mount namespace; C: and
    Z: are network drives unless a case says otherwise, so only the volumes compete."""

    CASES = [
        ("largest fixed drive", {"d:": ("hd", 64), "e:": ("hd", 128), "f:": ("hd", 96)}, "E:\\"),
        ("first of two equal", {"d:": ("hd", 64), "e:": ("hd", 128), "f:": ("hd", 128)}, "E:\\"),
        ("first fixed without free space", {"d:": ("hd", 0), "e:": ("hd", 0), "f:": ("cdrom", 128)}, "D:\\"),
        ("none fixed", {"d:": ("cdrom", 64), "e:": ("network", 128), "f:": ("floppy", 96)}, "C:\\"),
    ]

    def mount_volume(self, folder, megabytes):
        os.makedirs(folder)
        size = max(megabytes, 1) * MiB
        skinwine.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder])
        if megabytes == 0:  # fill it: no free bytes at all
            try:
                with open(os.path.join(folder, "fill"), "wb") as f:
                    while True:
                        f.write(b"\0" * (64 * 1024))
                        f.flush()
            except OSError:
                pass
        self.mounts.append(folder)

    def test_the_first_fixed_drive_with_the_most_free_bytes_wins(self):
        self.mounts = []
        installer = self.build("drives.nsi", "drives-setup.exe")
        dosdevices = os.path.join(self.session.prefix, "dosdevices")
        try:
            for number, (name, drives, expected) in enumerate(self.CASES):
                with self.subTest(case=name):
                    types = {"c:": "network", "z:": "network"}
                    for letter, (kind, megabytes) in drives.items():
                        folder = os.path.join(self.work, "volumes", "%d%s" % (number, letter[0]))
                        self.mount_volume(folder, megabytes)
                        link = os.path.join(dosdevices, letter)
                        if os.path.lexists(link):
                            os.remove(link)
                        os.symlink(folder, link)
                        types[letter] = kind
                    self.session.set_drive_types(types)
                    results = self.run_installer(installer, "/S")
                    self.assertEqual(expected + "|empty", results.get("drive"))
        finally:
            self.session.kill_server()
            for folder in self.mounts:
                subprocess.run(["umount", folder])


def in_private_mount_namespace():
    """Re-runs this program in its own mount namespace (root only); False to skip."""
    if os.environ.get("ZELVO_SKIN_NAMESPACE") == "1":
        return True
    if os.geteuid() != 0:
        print("skipped: the drive volumes need root for mounts in a private namespace")
        return False
    os.environ["ZELVO_SKIN_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)


def main():
    global PLUGINS, TEMPLATE
    if sys.argv[1] == "template":
        skinwine.make_template(sys.argv[2])
        return 0
    PLUGINS = sys.argv[1]
    if sys.argv[2] == "exports":
        names = ["DllExportsTest"]
    else:
        TEMPLATE, names = sys.argv[2], sys.argv[3:]
        if "DriveChoiceTest" in names and not in_private_mount_namespace():
            return 77
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(n, sys.modules[__name__]) for n in names)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
