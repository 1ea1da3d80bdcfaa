"""The session's status notifier items as the tray tests see them: through the peer
tests/peers/status_notifier.py, run as the desktop's user. The test puts tests/support on
sys.path first."""
import json
import os

from desktop import WAIT as RUN_WAIT

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "status_notifier.py")


class StatusItems:
    def __init__(self, desktop, timeout=RUN_WAIT):
        self.desktop = desktop
        self.timeout = timeout

    def watch(self):
        """A StatusNotifierWatcher on the user's bus, logging to watcher.log."""
        return self.desktop.spawn(["/usr/bin/python3", PEER, "watch"], as_user=True, log="watcher")

    def run(self, *arguments, timeout=None):
        """The peer's output for the arguments."""
        return self.desktop.run(["/usr/bin/python3", PEER, *arguments], as_user=True, check=False,
                                timeout=timeout or self.timeout)

    def props(self):
        text = self.run("props").strip()
        return json.loads(text) if text.startswith("{") else {}

    def menu(self):
        """The labels of the item's menu, "-" for a separator."""
        text = self.run("menu").strip()
        return [label if kind != "separator" else "-" for _, label, kind in json.loads(text)] \
            if text.startswith("[") else []
