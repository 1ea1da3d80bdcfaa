"""A program on a real terminal: one pane of a private tmux server (its socket in the test's
own folder), read back with capture-pane once the program has ended. The server stays in the
foreground (-D), so that it ends with the test process however that ends (lifetime.py).

A test adds this folder to sys.path and imports the module."""
import os
import shutil
import subprocess
import time

import lifetime

TMUX = shutil.which("tmux") or "/usr/bin/tmux"


class TmuxPane:
    """Runs argv in a width x height pane; environment entries are added to the program's."""

    def __init__(self, folder, argv, width=120, height=50, environment=None):
        self.socket = os.path.join(folder, "tmux.sock")
        self.server = lifetime.Popen([TMUX, "-D", "-S", self.socket, "-f", "/dev/null"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.socket):
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the tmux server did not start ({self.server.poll()})")
            time.sleep(0.02)
        self.tmux(["new-session", "-d", "-s", "test", "-x", str(width), "-y", str(height),
                   "sleep", "600"])
        self.tmux(["set-option", "-g", "remain-on-exit", "on"])
        exports = ["env"] + ["%s=%s" % item for item in environment.items()] if environment else []
        self.tmux(["new-window", "-d", "-t", "test", "-n", "run"] + exports + list(argv))

    def tmux(self, arguments):
        return subprocess.run([TMUX, "-S", self.socket] + arguments, check=True, capture_output=True,
                              text=True, timeout=60).stdout

    def wait_for_exit(self, timeout=120):
        """The program's exit status; fails when it has not ended within the time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.tmux(["display-message", "-p", "-t", "test:run", "#{pane_dead} #{pane_dead_status}"])
            dead, _, status = state.strip().partition(" ")
            if dead == "1":
                return int(status or "0")
            time.sleep(0.1)
        raise AssertionError("the program in the pane did not end")

    def screen(self):
        # From the start of the history: tmux scrolls the pane by a line to announce that its
        # program ended.
        text = self.tmux(["capture-pane", "-p", "-S", "-", "-t", "test:run"])
        return [line.rstrip() for line in text.split("\n") if not line.startswith("Pane is dead")]

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True, timeout=60)
        try:
            self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
