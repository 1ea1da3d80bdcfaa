#!/usr/bin/python3
"""The updater's progress printers as a user sees them.

On a terminal (a tmux pane, read back with capture-pane) the progress block is redrawn in
place: no stale lines, a log line pushes the next block below it. With output redirected to a
file the blocks come as plain lines. The window-label printer writes the label file of its
window. Usage: printers_test.py <zelvo-progress-demo>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tmuxpane import TmuxPane  # noqa: E402

DEMO = None
PANE_WIDTH = 100
PANE_HEIGHT = 60


class PrintersTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelvo-printers-")
        os.chmod(self.folder, 0o700)
        self.saved_root = os.environ.get("ZELVO_ROOT")
        os.environ["ZELVO_ROOT"] = os.path.join(self.folder, "root")
        os.makedirs(os.environ["ZELVO_ROOT"])

    def tearDown(self):
        if self.saved_root is None:
            os.environ.pop("ZELVO_ROOT", None)
        else:
            os.environ["ZELVO_ROOT"] = self.saved_root
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_in_pane(self, *arguments):
        pane = TmuxPane(self.folder, [DEMO] + list(arguments), PANE_WIDTH, PANE_HEIGHT)
        try:
            self.assertEqual(0, pane.wait_for_exit())
            return pane.screen()
        finally:
            pane.close()

    def test_brief_printer_redraws_one_block_in_place(self):
        screen = self.run_in_pane("brief")
        self.assertTrue(any("* Progress monitoring started... *" in line for line in screen), screen)
        totals = [line for line in screen if line.startswith("TOTAL")]
        self.assertEqual(1, len(totals), screen)
        self.assertIn("[3.00 MB/3.00 MB]", totals[0])
        bars = [line for line in screen if "% [" in line]
        self.assertEqual(1, len(bars), screen)
        self.assertTrue(bars[0].startswith("100% [") and bars[0].endswith(">]"), bars)
        self.assertFalse(any("Preparing..." in line for line in screen), screen)
        self.assertIn("demo finished", screen)

    def test_detailed_printer_keeps_no_stale_lines_and_moves_below_a_log_line(self):
        screen = self.run_in_pane("detailed")
        self.assertFalse(any("Preparing..." in line for line in screen), screen)
        self.assertEqual(1, screen.count("log: first stage done"), screen)
        log = screen.index("log: first stage done")
        above, below = screen[:log], screen[log + 1:]
        # The block drawn before the log line stays above it as it was.
        self.assertEqual(1, sum(line.startswith("TOTAL") for line in above), screen)
        self.assertTrue(any(line.startswith("Running: ") and "first-map" in line for line in above), screen)
        # Below it one block, redrawn in place: the finished state without a trace of the
        # longer lines drawn there before.
        self.assertEqual(1, sum(line.startswith("TOTAL") for line in below), screen)
        self.assertFalse(any(line.startswith("Running") or "second-map" in line for line in below), screen)
        self.assertEqual(2, below.count("Done."), screen)
        last_total = max(i for i, line in enumerate(screen) if line.startswith("TOTAL"))
        self.assertEqual(last_total + 5, screen.index("demo finished"), screen)

    def test_redirected_output_gets_plain_lines(self):
        output_path = os.path.join(self.folder, "out.txt")
        with open(output_path, "wb") as output:
            completed = subprocess.run([DEMO, "detailed"], stdout=output, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(0, completed.returncode, completed.stderr)
        with open(output_path, "rb") as output:
            data = output.read()
        self.assertNotIn(b"\x1b", data)
        self.assertNotIn(b"\r", data)
        lines = data.decode("utf-8").split("\n")
        self.assertEqual("Preparing...", lines[0])
        self.assertFalse([line for line in lines if line.endswith(" ")])
        totals = [i for i, line in enumerate(lines) if line.startswith("TOTAL")]
        self.assertEqual(3, len(totals), lines)
        log = lines.index("log: first stage done")
        self.assertTrue(totals[0] < log < totals[1], lines)
        self.assertIn("demo finished", lines)

    def test_dummy_printer_writes_the_label_of_its_window(self):
        runtime = os.path.join(self.folder, "runtime")
        labels = os.path.join(runtime, "zelvo", "window-labels")
        os.makedirs(labels, mode=0o700)
        label = os.path.join(labels, "1A2B")
        with open(label, "w", encoding="utf-8") as window:
            window.write("Uninstalling: ")
        environment = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        completed = subprocess.run([DEMO, "dummy", "1a2b"], env=environment, capture_output=True, timeout=120)
        self.assertEqual(0, completed.returncode, completed.stderr)
        with open(label, encoding="utf-8") as window:
            self.assertEqual("Uninstalling: C:\\Games\\Foo\\data\\last.pak", window.read())
        self.assertNotIn(b"Uninstalling", completed.stdout)


if __name__ == "__main__":
    DEMO = sys.argv.pop(1)
    unittest.main(verbosity=2)
