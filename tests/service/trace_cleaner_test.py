#!/usr/bin/python3
"""zelvo-service cleans an earlier installation's folder named in the registry
(HKLM\\SOFTWARE\\Tarsel Systems\\zelvo\\PrevInstallDir, written with zelvo-reg as the installer
does): listed files and links go, other entries stay, its own folder is never touched, a file
that cannot be deleted is tried again, and a stop ends the wait.

Usage: trace_cleaner_test.py <installed folder> <zelvo-reg>
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402

INSTALLED = REG = None
KEY = "HKLM\\SOFTWARE\\Tarsel Systems\\zelvo"
WAIT = 60  # seconds; every wait ends as soon as its condition holds
WARNING = "Failed to delete some traces. Scheduled another try."


class TraceCleanerTest(unittest.TestCase):
    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-trace-test-"), INSTALLED,
                                           ports=(10000, 20000, 41))
        self.service.write_games(servicetest.games_document(servicetest.plain_game(11)))
        self.addCleanup(self.service.remove)
        self.old = os.path.join(self.service.drive, "OldZelvo")
        os.makedirs(self.old)

    def reg(self, *args):
        return subprocess.run([REG] + list(args), env=self.service.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def set_previous(self, value):
        self.assertEqual(0, self.reg("add", KEY, "/v", "PrevInstallDir", "/t", "REG_SZ", "/d", value, "/f").returncode)

    def value_stays(self):
        return self.reg("query", KEY, "/v", "PrevInstallDir").returncode == 0

    def touch(self, *parts):
        with open(os.path.join(*parts), "w") as out:
            out.write("x")

    def test_listed_files_and_links_go_and_the_rest_stays(self):
        listed = ["zelvo-service.exe", "zelvo-service", "zelvoupdater.properties", "libqivUpdater.so", "qivUpdater.dll",
                  "PocoNet.dll"]
        for name in listed + ["notes.txt"]:
            self.touch(self.old, name)
        os.makedirs(os.path.join(self.old, "events.dat"))
        outside = os.path.join(self.service.folder, "precious.dat")
        self.touch(outside)
        os.symlink(outside, os.path.join(self.old, "sys-info.dat"))
        self.set_previous("D:\\OldZelvo")

        self.service.start()
        self.assertTrue(servicetest.wait_until(lambda: not self.value_stays(), WAIT))
        self.assertEqual(["events.dat", "notes.txt"], sorted(os.listdir(self.old)))
        self.assertTrue(os.path.exists(outside))
        self.assertTrue(self.service.stop())
        self.assertIn("All traces are removed.", self.service.log())

    def test_the_services_own_folder_spelt_otherwise_is_left_alone(self):
        link = os.path.join(self.service.drive, "link")
        os.symlink(self.service.bin, link)
        # The running service's files, all with listed names.
        for name in ("events.dat", "sys-info.dat", "zelvo-service.properties"):
            self.touch(self.service.bin, name)
        before = sorted(os.listdir(self.service.bin))
        bin_windows = "Z:" + self.service.bin.replace("/", "\\")
        for spelling in (bin_windows + "\\", bin_windows.upper(), "D:\\link"):
            with self.subTest(spelling=spelling):
                self.set_previous(spelling)
                self.service.start()
                self.assertTrue(servicetest.wait_until(
                    lambda: servicetest.listening(self.service.port), WAIT))
                # The cleaner looks before it ends, however early the stop comes.
                self.assertTrue(self.service.stop())
                self.assertIn("Previous installation directory is this service's own: " + spelling,
                              self.service.log())
                self.assertTrue(self.value_stays())
                self.assertEqual(before, sorted(os.listdir(self.service.bin)))
        self.assertNotIn("Deleting file", self.service.log())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("chattr"), "needs root and chattr")
    def test_an_immutable_file_is_tried_each_pass_and_a_stop_ends_the_wait(self):
        held = os.path.join(self.old, "PocoNet.dll")
        self.touch(held)
        launcher = os.path.join(self.old, "zelvo-launcher.exe")
        self.touch(launcher)
        if subprocess.run(["chattr", "+i", held], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("the file system keeps no immutable flag")
        self.addCleanup(subprocess.run, ["chattr", "-i", held], stderr=subprocess.DEVNULL)
        self.set_previous("D:\\OldZelvo")

        # A long wait: the stop must cut it short.
        self.service.start("trace-cleaner.retry-wait = 600000\n")
        self.assertTrue(servicetest.wait_until(lambda: not os.path.exists(launcher), WAIT))
        time.sleep(0.5)
        started = time.monotonic()
        self.assertTrue(self.service.stop())
        self.assertLess(time.monotonic() - started, 15)
        self.assertTrue(self.value_stays())
        self.assertEqual(1, self.service.log().count(WARNING))

        # Short waits: a warning per pass until the file is freed, then done.
        self.service.start("trace-cleaner.retry-wait = 200\n")
        time.sleep(1.5)
        subprocess.run(["chattr", "-i", held], check=True)
        self.assertTrue(servicetest.wait_until(lambda: not self.value_stays(), WAIT))
        self.assertFalse(os.path.exists(self.old))
        self.assertTrue(self.service.stop())
        self.assertGreaterEqual(self.service.log().count(WARNING), 4)
        self.assertIn("All traces are removed.", self.service.log())


if __name__ == "__main__":
    INSTALLED, REG = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
