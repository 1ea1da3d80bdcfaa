#!/usr/bin/python3
"""zelvoupdater's detailed progress on a terminal (a tmux pane, read back with capture-pane):
the block is redrawn in place, so however often it was drawn the screen holds one block;
the same run with its output redirected appends every drawing as plain lines.
Usage: progress_terminal_test.py <zelvoupdater>
"""
import hashlib
import http.server
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tmuxpane import TmuxPane  # noqa: E402

UPDATER = None


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def publish(folder, name, text):
    data = text.encode()
    write(os.path.join(folder, name + ".7z"), lzma.compress(data, format=lzma.FORMAT_ALONE))
    return hashlib.sha1(data).hexdigest()


def make_distribution(folder):
    """One version with a few items of their own, stored as they are."""
    control = ""
    for index in range(4):
        content = bytes((index * 7 + i) % 251 for i in range(400000))
        write(os.path.join(folder, "items", str(index)), content)
        control += "0|data\\part%d.bin|%s||items/%d|0|%d|%d|1\r\n" % (
            index, hashlib.sha1(content).hexdigest(), index, len(content), len(content))
    info = ("distribution {1}\r\nversion=1.0.5\r\ntype=full\r\nenv=live\r\nfiles=.\r\n"
            "control-hash=%s\r\ndeleted-control-hash=%s\r\ncompressed-size=0\r\nsize=0\r\n\r\ndelta {0}\r\n") % (
        publish(folder, "control.txt", control), publish(folder, "delete.txt", ""))
    write(os.path.join(folder, "version-info.txt"), info.encode())


class SlowHandler(http.server.SimpleHTTPRequestHandler):
    """Sends files in small pieces with pauses, so a run lasts a few progress periods."""

    def copyfile(self, source, outputfile):
        while True:
            chunk = source.read(32768)
            if not chunk:
                break
            outputfile.write(chunk)
            time.sleep(0.02)

    def log_message(self, *arguments):
        pass


class DetailedProgressTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelvo-updater-tty-")
        served = os.path.join(self.folder, "www")
        make_distribution(os.path.join(served, "game", "1.0.5"))
        handler = lambda *arguments: SlowHandler(*arguments, directory=served)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/game/1.0.5/" % self.server.server_address[1]

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self, name):
        root = os.path.join(self.folder, name)
        os.makedirs(os.path.join(root, "c"))
        return {"ZELVO_ROOT": root, "ZELVO_DRIVES": "C=" + os.path.join(root, "c")}

    def argv(self):
        return [UPDATER, "--url=" + self.url, "--dest=C:\\Games\\Demo", "--progress=detailed",
                "--progress-update-freq=100"]

    def test_block_is_redrawn_in_place_on_a_terminal(self):
        pane = TmuxPane(self.folder, self.argv(), environment=self.environment("tty"))
        try:
            self.assertEqual(0, pane.wait_for_exit())
            screen = pane.screen()
        finally:
            pane.close()
        self.assertTrue(any("* Progress monitoring started... *" in line for line in screen), screen)
        self.assertEqual(1, sum(line.startswith("TOTAL") for line in screen), screen)

    def test_redirected_output_shows_every_drawing(self):
        environment = dict(os.environ, **self.environment("redirected"))
        completed = subprocess.run(self.argv(), env=environment, capture_output=True, timeout=120)
        self.assertEqual(0, completed.returncode, completed.stderr)
        lines = completed.stdout.decode("utf-8").split("\n")
        self.assertGreater(sum(line.startswith("TOTAL") for line in lines), 1, lines)
        self.assertNotIn(b"\x1b", completed.stdout)


if __name__ == "__main__":
    UPDATER = sys.argv.pop(1)
    unittest.main(verbosity=2)
