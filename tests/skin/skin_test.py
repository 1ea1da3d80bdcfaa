#!/usr/bin/python3
"""zelvoSkin.dll in real installers: built by makensis, run by wine64 on a private Xvfb.

Usage:
  skin_test.py template <folder>                       makes the template prefix of a test run
  skin_test.py <plugins folder> <template folder> <TestClass>
  skin_test.py <plugins folder> exports                checks both DLLs with objdump
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import skinwine  # noqa: E402
from skinwine import HERE, WAIT  # noqa: E402

PLUGINS = TEMPLATE = None

EXPORTS = ["AddSysLink", "ChangeTextColor", "FreeResources", "GetButtonSpecialState",
           "GetCheckboxState", "IsPathExists", "IsValidPath", "LeftAlignControls", "NewDialog",
           "SelectBestDrive", "SetupMediaPath", "SimulateDisabledButton", "SkinControl", "Unload"]
SYSTEM_DLLS = {"comctl32.dll", "gdi32.dll", "gdiplus.dll", "kernel32.dll", "msimg32.dll",
               "msvcrt.dll", "shell32.dll", "shlwapi.dll", "user32.dll"}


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
]
# Calls without a current dialog: answered as for an unknown control.
ONE_ANSWER = [
    ("zelvoSkin::GetCheckboxState 0x10", "0"),
    ("zelvoSkin::GetButtonSpecialState 16", "0"),
    ("zelvoSkin::SkinControl 0 EDIT", "0"),
    ("zelvoSkin::SkinControl 0 PICTURE C:\\missing.png", "0"),
    ("zelvoSkin::SkinControl 0 button", "std::exception in [SkinControl]: unknown control: button"),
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
