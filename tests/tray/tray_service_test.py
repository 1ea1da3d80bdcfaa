#!/usr/bin/python3
"""The real service starts the tray: zelvo-service (root, in a console) with a session user
whose desktop is a private X server and session bus (tray_desktop_test.py's peers), a plug-in
session on the local link, and a generated game served by nginx. "install" of the game makes
the service start zelvo-tray through zelvo-launcher as the session user; the tray shows the
localised notice, animates while the game updates, lists the game and goes idle once installed.

Usage: tray_service_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                            <link-client.py> <session-user.sh>
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from desktop import Desktop  # noqa: E402
from servicetest import free_port  # noqa: E402
from status_items import StatusItems  # noqa: E402

INSTALLED = REG = GENERATOR = LINK_CLIENT = SESSION_USER = None
WAIT = 120
GAME = 701
RATE = "32k"  # the install lasts about 15 s, long enough to watch the animation


def wait_until(condition, timeout=WAIT, interval=0.1):
    return servicetest.wait_until(condition, timeout, interval)


def tray_processes(program):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if cmdline.read().split(b"\0")[0] == program.encode():
                        found.append(int(entry))
            except OSError:
                continue
    return found


def owner_of(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^Uid:\s+(\d+)", status.read(), re.M).group(1))


class TrayStartedByTheService(unittest.TestCase):
    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-tray-service-")
        if not os.environ.get("ZELVO_KEEP_TEST_FOLDER"):
            self.addCleanup(shutil.rmtree, self.folder, True)
        user = servicetest.session_user(SESSION_USER)
        self.service = servicetest.Service(self.folder, INSTALLED, REG, ZELVO_SESSION_USER=user)
        # The service reaches the session user's desktop through DISPLAY alone.
        self.service.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.bin, self.root = self.service.bin, self.service.root
        self.desktop = Desktop(self.folder, user=user, root=self.root, name="tray_service")
        self.addCleanup(self.desktop.stop)
        self.desktop.start()
        self.items = StatusItems(self.desktop, WAIT)
        self.items.watch()
        with open(os.path.join(self.folder, "dunstrc"), "w") as config:
            config.write("[global]\nfont = DejaVu Sans 10\n[urgency_normal]\ntimeout = 30\n")
        self.desktop.spawn(["dunst", "-config", os.path.join(self.folder, "dunstrc")], as_user=True, log="dunst")
        self.desktop.spawn(["dbus-monitor", "--session",
                            "interface='org.freedesktop.Notifications',member='Notify'"], as_user=True, log="notify")

        self.tray = os.path.join(self.bin, "zelvo-tray")
        self.addCleanup(self.end_trays)

        site = os.path.join(self.folder, "site")
        os.makedirs(site)
        os.chmod(site, 0o755)
        web_port = free_port()
        self.nginx = privatenginx.Nginx(self.folder, f"""  server {{
    listen 127.0.0.1:{web_port};
    location /slow/ {{ alias {site}/; limit_rate {RATE}; }}
  }}""", [web_port])
        self.addCleanup(self.nginx.stop)
        subprocess.run([GENERATOR, "--out", os.path.join(site, "g7", "1.0.0"), "--version", "1.0.0", "--files", "4",
                        "--size", "120000", "--stages", "1", "--seed", "7"], check=True, timeout=WAIT)
        subprocess.run(["chmod", "-R", "a+rX", site], check=True)
        self.service.write_games(servicetest.games_document(
            f'<game id="{GAME}" name="g7" display_name="Galaxy Seven" key="g7" install_key="g7" '
            f'type="live" version="1.0.0" size="480000" new_updater="1" stage_sizes="480000" '
            f'url="http://127.0.0.1:{web_port}/slow/g7/1.0.0/"/>'))
        self.service.env["DISPLAY"] = self.desktop.display
        self.service.start()
        self.addCleanup(self.service.stop, WAIT)
        self.assertTrue(self.service.published(60), self.read("service.out"))

    def end_trays(self):
        for pid in tray_processes(self.tray):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        wait_until(lambda: not tray_processes(self.tray), 10)

    def registry_port(self):
        return self.service.registry_port()

    def read(self, name):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as file:
            return file.read()

    def peer(self, *arguments, timeout=WAIT):
        return self.items.run(*arguments, timeout=timeout)

    def props(self):
        return self.items.props()

    def menu(self):
        return self.items.menu()

    def notices(self):
        found = []
        for call in self.read("notify.log").split("method call")[1:]:
            strings = re.findall(r'^\s+string "(.*)"$', call, re.M)
            if len(strings) >= 4:
                found.append((strings[2], strings[3]))
        return found

    def test_install_starts_the_tray_once_as_the_session_user(self):
        link_module = servicetest.load_link_client(LINK_CLIENT)
        link = servicetest.Link(self.registry_port(), link_module, WAIT)
        self.addCleanup(link.close)
        link.send("install", {"serviceId": GAME, "path": "D:\\Games\\G7"})

        self.assertTrue(wait_until(lambda: tray_processes(self.tray)), self.read("service.out")[-4000:])
        self.assertTrue(wait_until(lambda: ("Zelvo", "Galaxy Seven is being installed.") in self.notices(), 60),
                        self.read("notify.log"))
        trays = tray_processes(self.tray)
        self.assertEqual(1, len(trays))
        self.assertEqual(self.desktop.uid, owner_of(trays[0]))

        # The eight frames of the busy animation.
        frames = json.loads(self.peer("icons", "60", "8", r"zelvo-tray-13[1-8]\.png$", timeout=90).strip()
                            or "[]")
        self.assertEqual(8, len(set(frames)), frames)
        self.assertTrue(wait_until(lambda: "Galaxy Seven" in " ".join(self.menu()), 60), self.menu())

        self.assertTrue(wait_until(lambda: self.props().get("IconName", "").endswith("zelvo-tray-130.png"), WAIT),
                        self.props())
        menu = self.menu()
        self.assertEqual(5, len(menu), menu)
        self.assertEqual(["Zelvo", "-"], menu[:2])
        self.assertIn("Galaxy Seven", menu[2])
        self.assertEqual(["-", "Exit"], menu[3:])
        self.assertEqual([pid for pid in trays], tray_processes(self.tray))
        self.desktop.screenshot("installed")

        self.peer("click", "Exit")
        self.assertTrue(wait_until(lambda: not tray_processes(self.tray), 30))
        self.assertEqual("", self.peer("items").strip())


if __name__ == "__main__":
    (INSTALLED, REG, GENERATOR, LINK_CLIENT, SESSION_USER) = (os.path.abspath(a) for a in sys.argv[1:6])
    unittest.main(argv=[sys.argv[0]] + sys.argv[6:], verbosity=2)
