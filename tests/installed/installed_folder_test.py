#!/usr/bin/python3
"""cmake --install lays out one folder as the service expects it beside itself: the programs
side by side with their .properties files, language-files/ and icons/, and nothing of the demo
or the tests. The folder's path holds a blank, as "Program Files" does.

Usage: installed_folder_test.py <cmake> <build folder> <source folder>
"""
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD = SOURCE = None

PROGRAMS = {"zelvo-service", "zelvoupdater", "zelvo-launcher", "zelvo-cert-tool", "zelvo-skin-uninstall", "zelvo-tray", "zelvo-ui"}
LIBRARIES = {"libnppluginzelvo.so", "libqivUpdater.so"}
PROPERTIES = {"zelvoupdater.properties": "updater/program/zelvoupdater.properties"}
DATA_FOLDERS = {"language-files": ("*.lang",), "icons": ("*.ico", "*.png"), "utilities": ("*.sh",)}


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()


class InstalledFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zelvo-installed-test-")
        cls.prefix = os.path.join(cls.folder, "Program Files", "zelvo")
        # A mask that keeps others out must not leave the session user without the programs.
        previous = os.umask(0o077)
        try:
            cls.result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix],
                                        capture_output=True, text=True, timeout=120)
        finally:
            os.umask(previous)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        self.assertEqual(0, self.result.returncode, self.result.stdout + self.result.stderr)

    def test_the_folder_holds_the_programs_their_properties_and_the_data_folders_only(self):
        expected = PROGRAMS | LIBRARIES | set(PROPERTIES) | set(DATA_FOLDERS)
        self.assertEqual(sorted(expected), sorted(os.listdir(self.prefix)),
                         "a program or file of the installation is missing, or one of the demo or tests is there")

    def test_every_user_may_run_the_programs_and_read_the_data(self):
        # The updater and the launcher run as the session user, from this folder.
        for name in PROGRAMS:
            mode = os.stat(os.path.join(self.prefix, name)).st_mode
            self.assertTrue(stat.S_ISREG(mode), name)
            self.assertEqual(0o555, mode & 0o555, f"{name}: {oct(mode)}")
            with open(os.path.join(self.prefix, name), "rb") as program:
                self.assertEqual(b"\x7fELF", program.read(4), name)
        for top, folders, files in os.walk(self.prefix):
            self.assertEqual(0o555, os.stat(top).st_mode & 0o555, top)
            for name in files:
                self.assertEqual(0o444, os.stat(os.path.join(top, name)).st_mode & 0o444, name)

    def test_no_program_or_library_carries_a_test_hook(self):
        # The tests' hooks are read from ZELVO_TEST_* variables: none of their names is in a file
        # of the installation, whatever the build's options.
        for top, _, files in os.walk(self.prefix):
            for name in files:
                self.assertNotIn(b"ZELVO_TEST_", read_bytes(os.path.join(top, name)), name)

    def test_properties_and_data_files_are_those_of_the_source_tree(self):
        for name, source in PROPERTIES.items():
            self.assertEqual(read_bytes(os.path.join(SOURCE, source)), read_bytes(os.path.join(self.prefix, name)), name)
        for folder, patterns in DATA_FOLDERS.items():
            shipped = sorted(path for pattern in patterns for path in glob.glob(os.path.join(SOURCE, "data", folder, pattern)))
            installed = os.path.join(self.prefix, folder)
            self.assertTrue(os.path.isdir(installed), folder)
            self.assertEqual(sorted(os.path.basename(path) for path in shipped), sorted(os.listdir(installed)), folder)
            for path in shipped:
                self.assertEqual(read_bytes(path), read_bytes(os.path.join(installed, os.path.basename(path))), path)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    CMAKE, BUILD, SOURCE = (os.path.abspath(argument) for argument in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
