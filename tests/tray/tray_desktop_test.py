#!/usr/bin/python3
"""zelvo-tray on a desktop of its own: a private X server, the session user's bus with a
StatusNotifierWatcher peer, dunst and a recorder of the notices, and a scripted service on the
local link. The tray runs as the session user from a copy of the installed folder; its links go
to a recording opener.

Usage: tray_desktop_test.py <installed folder> <zelvo-reg> <session-user.sh>
"""
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import servicetest  # noqa: E402
from link_frames import frame, frame_length  # noqa: E402
from desktop import Desktop  # noqa: E402
from status_items import StatusItems  # noqa: E402

INSTALLED, REG, SESSION_USER = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
WAIT = 20
STATUS_REQUEST = '{"name": "getAllStatuses", "data": {}}'
PRODUCT_KEY = "HKLM\\SOFTWARE\\Tarsel Systems\\zelvo"


def wait_until(condition, timeout=WAIT, interval=0.1):
    return servicetest.wait_until(condition, timeout, interval)


class LinkServer:
    """The service's side of the local link, scripted: answers the greeting (the first
    `wrong_greetings` connections get "HELLO I AM PLUGIN" instead), records every text per
    connection, and sends what the test asks on the newest connection."""

    def __init__(self, wrong_greetings=0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.wrong_greetings = wrong_greetings
        self.connections = []  # [socket, [texts]]
        self.lock = threading.Lock()
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            entry = [connection, []]
            with self.lock:
                self.connections.append(entry)
                index = len(self.connections)
            threading.Thread(target=self._serve, args=(entry, index), daemon=True).start()

    def _serve(self, entry, index):
        connection, texts = entry
        buffer = b""
        while True:
            try:
                chunk = connection.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while len(buffer) >= 2 and len(buffer) >= 2 + frame_length(buffer[:2]):
                size = frame_length(buffer[:2])
                text, buffer = buffer[2:2 + size].decode(), buffer[2 + size:]
                with self.lock:
                    texts.append(text)
                if text == "HELLO I AM TRAY" and len(texts) == 1:
                    answer = "HELLO I AM PLUGIN" if index <= self.wrong_greetings else "HELLO I AM SERVICE"
                    connection.sendall(frame(answer))

    def texts(self, index=-1):
        with self.lock:
            return list(self.connections[index][1]) if self.connections else []

    def count(self):
        with self.lock:
            return len(self.connections)

    def send(self, text):
        with self.lock:
            connection = self.connections[-1][0]
        connection.sendall(frame(text))

    def send_message(self, name, data):
        self.send(json.dumps({"name": name, "data": data}))

    def close(self):
        self.closing = True
        self.listener.close()
        with self.lock:
            for connection, _ in self.connections:
                connection.close()


class TrayDesktopTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelvo-tray-")
        os.chmod(self.folder, 0o755)
        self.root = os.path.join(self.folder, "root")
        user = subprocess.run([SESSION_USER], capture_output=True, text=True, check=True).stdout.strip()
        self.bin = os.path.join(self.folder, "bin")
        os.makedirs(self.bin)
        shutil.copy(os.path.join(INSTALLED, "zelvo-tray"), self.bin)
        for part in ("icons", "language-files"):
            shutil.copytree(os.path.join(INSTALLED, part), os.path.join(self.bin, part))
        self.opened = os.path.join(self.folder, "opened.txt")
        opener = os.path.join(self.folder, "opener")
        with open(opener, "w") as script:
            script.write("#!/bin/sh\necho \"$@\" >> %s\n" % self.opened)
        with open(os.path.join(self.bin, "zelvo-tray.properties"), "w") as settings:
            settings.write("tray.opener = %s\ntray.homePage = https://www.zelvo.example/home\n" % opener)
        for path in (self.bin, opener, *[os.path.join(self.bin, p) for p in ("icons", "language-files")]):
            os.chmod(path, 0o755)
        open(self.opened, "w").close()
        os.chmod(self.opened, 0o666)
        self.desktop = Desktop(self.folder, user=user, root=self.root, name="tray_" + self._testMethodName)
        self.desktop.start()
        self.items = StatusItems(self.desktop)
        self.temp = os.path.join(self.folder, "temp")
        os.makedirs(self.temp)
        os.chown(self.temp, self.desktop.uid, self.desktop.gid)
        self.watcher = self.start_watcher()
        with open(os.path.join(self.folder, "dunstrc"), "w") as config:
            config.write("[global]\nfont = DejaVu Sans 10\n[urgency_normal]\ntimeout = 30\n")
        self.desktop.spawn(["dunst", "-config", os.path.join(self.folder, "dunstrc")], as_user=True, log="dunst")
        self.notices_file = os.path.join(self.folder, "notify.log")
        self.desktop.spawn(["dbus-monitor", "--session",
                            "interface='org.freedesktop.Notifications',member='Notify'"], as_user=True, log="notify")
        self.server = None
        self.trays = []

    def tearDown(self):
        try:
            for tray in self.trays:
                self.desktop.end(tray)
            self.desktop.stop()
            if self.server:
                self.server.close()
        finally:
            logs = os.path.join(self.temp, "brvk", "logs", "tray")
            if os.path.isdir(logs) and self.desktop.artefacts:
                shutil.copytree(logs, os.path.join(self.desktop.artefacts, "logs"), dirs_exist_ok=True)
            shutil.rmtree(self.folder, ignore_errors=True)

    # --- pieces -------------------------------------------------------------------------------
    def start_watcher(self):
        watcher = self.items.watch()
        self.assertTrue(wait_until(lambda: "WATCHING" in self.read("watcher.log")))
        return watcher

    def read(self, name):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()

    def reg(self, *arguments):
        subprocess.run([REG, *arguments], env=dict(os.environ, ZELVO_ROOT=self.root), check=True,
                       capture_output=True)
        database = os.path.join(self.root, "var", "lib", "zelvo", "registry")
        for base, folders, files in os.walk(os.path.join(self.root, "var")):
            for name in folders + files:
                os.chmod(os.path.join(base, name), 0o755 if name in folders else 0o644)
            os.chmod(base, 0o755)
        return database

    def publish_port(self, port):
        self.reg("add", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port", "/t", "REG_DWORD", "/d", str(port), "/f")

    def serve(self, wrong_greetings=0):
        self.server = LinkServer(wrong_greetings)
        self.publish_port(self.server.port)
        return self.server

    def start_tray(self, *arguments, display=None):
        variables = ["ZELVO_ROOT=" + self.root, "ZELVO_TEMP=" + self.temp]
        if display:
            variables.append("DISPLAY=" + display)
        tray = self.desktop.spawn(["env", *variables, os.path.join(self.bin, "zelvo-tray"), *arguments],
                                  as_user=True, log="tray")
        self.trays.append(tray)
        return tray

    def peer(self, *arguments):
        return self.items.run(*arguments)

    def props(self):
        return self.items.props()

    def menu(self):
        return self.items.menu()

    def tray_log(self):
        logs = os.path.join(self.temp, "brvk", "logs", "tray")
        return "".join(self.read(os.path.join(logs, name)) for name in sorted(os.listdir(logs)))

    def wait_greeted(self, server):
        self.assertTrue(wait_until(lambda: STATUS_REQUEST in server.texts()), server.texts())

    def notices(self):
        """(summary, body, time-out) of every Notify call recorded."""
        found = []
        for call in self.read("notify.log").split("method call")[1:]:
            strings = re.findall(r'^\s+string "(.*)"$', call, re.M)
            timeout = re.findall(r"^\s+int32 (-?\d+)$", call, re.M)
            if len(strings) >= 4 and timeout:
                found.append((strings[2], strings[3], int(timeout[-1])))
        return found

    # --- tests --------------------------------------------------------------------------------
    def test_greets_asks_for_statuses_then_sends_the_install_request(self):
        server = self.serve()
        self.start_tray("-i", "g7-setup.exe", "-d", "C:\\Games\\A")
        self.assertTrue(wait_until(lambda: len(server.texts()) >= 3), server.texts())
        texts = server.texts()
        self.assertEqual(["HELLO I AM TRAY", STATUS_REQUEST], texts[:2])
        request = json.loads(texts[2])
        self.assertEqual("install", request["name"])
        self.assertEqual({"installKey": "g7", "path": "C:/Games/A", "extendedStatus": "full", "isFullUpdate": True},
                         json.loads(request["data"]))
        time.sleep(1)
        self.assertEqual(3, len(server.texts()))
        self.assertEqual([], self.notices())

    def test_a_wrong_greeting_closes_the_link_and_the_tray_comes_back(self):
        server = self.serve(wrong_greetings=1)
        self.start_tray()
        self.assertTrue(wait_until(lambda: server.count() >= 2 and STATUS_REQUEST in server.texts(-1)))
        self.assertEqual(["HELLO I AM TRAY"], server.texts(0))

    def test_the_install_request_survives_a_stale_port(self):
        stale = socket.socket()
        stale.bind(("127.0.0.1", 0))
        self.publish_port(stale.getsockname()[1])
        stale.close()
        self.start_tray("-I", "g7-setup.exe", "-D", "C:\\Games\\B")
        time.sleep(4)  # at least one refused attempt
        server = self.serve()
        self.assertTrue(wait_until(lambda: len(server.texts()) >= 3), server.texts())
        self.assertEqual("g7", json.loads(json.loads(server.texts()[2])["data"])["installKey"])

    def test_messages_drive_menu_icon_and_notices(self):
        server = self.serve()
        self.start_tray()
        self.wait_greeted(server)
        self.assertTrue(wait_until(lambda: self.menu() == ["Zelvo", "-", "Exit"]), self.menu())
        idle = self.props()["IconName"]
        self.assertTrue(idle.endswith("/icons/zelvo-tray-130.png"), idle)
        self.assertEqual("Zelvo games", self.props()["Title"])

        server.send_message("trayStatus", {"game_id": "7", "game_url": "http://g.example/7", "text": "Seven"})
        server.send_message("trayStatus", json.dumps({"game_id": "8", "game_url": "http://g.example/8", "text": "Eight"}))
        server.send_message("trayStatus", {"game_id": "7", "game_url": "http://g.example/7", "text": "Seven (updating)"})
        server.send("not json")
        server.send("HELLO I AM SERVICE")
        server.send_message("status", {"game_id": "9", "text": "Nine"})
        server.send_message("trayStatus", [{"game_id": "9", "text": "Nine"}])
        expected = ["Zelvo", "-", "Seven (updating)", "Eight", "-", "Exit"]
        self.assertTrue(wait_until(lambda: self.menu() == expected), self.menu())

        for busy in ({"type": "active"}, {"type": ""}, {}, {"type": "Inactive"}):
            server.send_message("trayIconStatus", busy)
            frames = set()
            wait_until(lambda: frames.add(self.props().get("IconName")) or len(frames) >= 3, 10, 0.05)
            self.assertGreaterEqual(len(frames), 3, (busy, frames))
            self.assertTrue(all(re.search(r"zelvo-tray-13[1-8]\.png$", f or "") for f in frames), frames)
            server.send_message("trayIconStatus", {"type": "inactive"})
            self.assertTrue(wait_until(lambda: self.props().get("IconName") == idle))

        server.send_message("trayNotification", {"title": "", "body": ""})
        server.send_message("trayNotification", {"title": "Zelvo", "body": "<b>G7</b> & co is installed."})
        self.assertTrue(wait_until(lambda: self.notices()), self.read("notify.log"))
        time.sleep(0.5)
        self.assertEqual([("Zelvo", "&lt;b&gt;G7&lt;/b&gt; &amp; co is installed.", 10000)], self.notices())
        self.assertTrue(wait_until(lambda: "1" == self.desktop.run(
            ["dunstctl", "count", "displayed"], as_user=True, check=False).strip()))
        self.desktop.screenshot("notice")

    def test_menu_items_open_web_links_only(self):
        self.reg("add", PRODUCT_KEY, "/v", "PartnersData", "/t", "REG_SZ", "/d", "partner=p1", "/f")
        self.reg("add", PRODUCT_KEY, "/v", "PartnersInstallDate", "/t", "REG_SZ", "/d",
                 time.strftime("%Y%m%d"), "/f")
        server = self.serve()
        self.start_tray()
        self.wait_greeted(server)
        server.send_message("trayStatus", {"game_id": "7", "game_url": "http://g.example/7?a=b", "text": "Seven"})
        server.send_message("trayStatus", {"game_id": "f", "game_url": "file:///etc/passwd", "text": "File"})
        for number in range(2, 101):
            server.send_message("trayStatus", {"game_id": "n%d" % number, "game_url": "https://g.example/n%d" % number,
                                               "text": "Game %d" % number})
        self.assertTrue(wait_until(lambda: "Game 100" in self.menu()))

        for label in ("Seven", "File", "Game 100", "Zelvo"):
            self.peer("click", label)
        self.assertTrue(wait_until(lambda: len(self.read("opened.txt").splitlines()) >= 3), self.read("opened.txt"))
        time.sleep(0.5)
        opened = sorted(self.read("opened.txt").splitlines())
        self.assertEqual(sorted(["http://g.example/7?a=b", "https://g.example/n100",
                                 "https://tracking.zelvo.example/trackings?partner=p1&redirectTo="
                                 "https://www.zelvo.example/home?client-app%3Dv2"]), opened)

    def test_command_lines_greet_or_do_nothing(self):
        server = self.serve()
        for arguments, greeting in ((["-i", "zelvo-setup.exe"], "Zelvo is ready"), (["-i"], None)):
            with self.subTest(arguments=arguments):
                open(os.path.join(self.folder, "notify.log"), "w").close()
                tray = self.start_tray(*arguments)
                self.wait_greeted(server)
                if greeting:
                    self.assertTrue(wait_until(lambda: self.notices()), self.read("notify.log"))
                    self.assertEqual("Zelvo", self.notices()[0][0])
                    self.assertTrue(self.notices()[0][1].startswith(greeting), self.notices())
                    self.assertEqual(10000, self.notices()[0][2])
                else:
                    time.sleep(1)
                    self.assertEqual([], self.notices())
                self.assertEqual([STATUS_REQUEST], [t for t in server.texts() if t.startswith("{")])
                self.peer("click", "Exit")
                self.assertEqual(0, tray.wait(WAIT))
                self.assertTrue(wait_until(lambda: "UNREGISTERED" in self.read("watcher.log")))
                self.assertEqual("", self.peer("items").strip())

        self.reg("add", PRODUCT_KEY, "/v", "Greetings", "/t", "REG_SZ", "/d", "Welcome back", "/f")
        for installer in ("setup.exe", "installer.exe"):
            with self.subTest(installer=installer):
                open(os.path.join(self.folder, "notify.log"), "w").close()
                tray = self.start_tray("-i", installer)
                self.assertTrue(wait_until(lambda: self.notices()), self.read("notify.log"))
                self.assertEqual(("Zelvo", "Welcome back"), self.notices()[0][:2])
                self.peer("click", "Exit")
                self.assertEqual(0, tray.wait(WAIT))

    def test_the_registry_language_texts_the_menu_the_title_and_the_greeting(self):
        self.reg("add", PRODUCT_KEY, "/v", "Language", "/t", "REG_DWORD", "/d", "1049", "/f")
        server = self.serve()
        tray = self.start_tray("-i", "zelvo-setup.exe")
        self.wait_greeted(server)
        self.assertTrue(wait_until(lambda: self.menu() == ["Zelvo", "-", "Выход"]), self.menu())
        self.assertEqual("Игры Zelvo", self.props()["Title"])
        self.assertTrue(wait_until(lambda: self.notices()), self.read("notify.log"))
        self.assertEqual(("Zelvo", "Zelvo готов к работе. Выберите игру на сайте."), self.notices()[0][:2])
        self.desktop.screenshot("greeting")
        self.peer("click", "Выход")
        self.assertEqual(0, tray.wait(WAIT))

        log = self.tray_log()
        self.assertIn('Selected language "Russian"', log)
        self.assertEqual([], [line for line in log.splitlines() if "Failed to open language file" in line])

    def test_a_secret_in_a_message_is_masked_in_the_log(self):
        server = self.serve()
        tray = self.start_tray()
        self.wait_greeted(server)
        secret = "Zs" + secrets.token_hex(8)
        server.send_message("trayStatus", {"game_id": "7", "game_url": "http://g.example/7", "text": "Seven",
                                           "accessToken": secret})
        self.assertTrue(wait_until(lambda: "Seven" in self.menu()), self.menu())
        self.peer("click", "Exit")
        self.assertEqual(0, tray.wait(WAIT))

        log = self.tray_log()
        self.assertNotIn(secret, log)
        self.assertTrue(any("msg RCVD: " in line and '"accessToken":"*' in line for line in log.splitlines()), log)

    def test_one_tray_per_user_and_display(self):
        server = self.serve()
        first = self.start_tray()
        self.wait_greeted(server)
        second = self.start_tray()
        self.assertEqual(0, second.wait(WAIT))
        self.assertIsNone(first.poll())

        other = Desktop(os.path.join(self.folder), user=self.desktop.user, root=self.root,
                        name="tray_" + self._testMethodName)
        other.start(bus=False)
        try:
            elsewhere = self.start_tray(display=other.display)
            self.assertTrue(wait_until(lambda: server.count() >= 2 and STATUS_REQUEST in server.texts(-1)))
            self.assertIsNone(elsewhere.poll())
            self.desktop.end(elsewhere)
        finally:
            other.stop()

    def test_exit_ends_the_tray_and_a_restarted_tray_host_gets_the_icon_back(self):
        server = self.serve()
        tray = self.start_tray()
        self.wait_greeted(server)
        self.assertTrue(wait_until(lambda: "REGISTERED" in self.read("watcher.log")))
        # Without a watcher the icon goes into the XEmbed tray host.
        self.desktop.end(self.watcher)
        trayer = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                  "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"]
        host = self.desktop.spawn(trayer, log="trayer")
        icon = self.desktop.wait_window("^Zelvo games$")
        server.send_message("trayIconStatus", {"type": "active"})
        time.sleep(0.5)
        self.desktop.screenshot("icon", settle=0)  # the busy icon turns: the screen never settles
        self.desktop.end(host)
        self.desktop.spawn(trayer, log="trayer")
        icon = self.desktop.wait_window("^Zelvo games$")
        server.send_message("trayIconStatus", {"type": "inactive"})
        server.send_message("trayStatus", {"game_id": "7", "game_url": "http://g.example/7", "text": "Seven"})
        time.sleep(0.5)
        self.desktop.click(icon, 1)
        self.assertTrue(wait_until(lambda: self.desktop.find_windows(".*") and self.menu_window()))
        self.desktop.screenshot("menu")
        self.desktop.key("Up", "Return")
        self.assertEqual(0, tray.wait(WAIT))

    def menu_window(self):
        """A visible window of the tray taller than the icon: the open menu."""
        for window in self.desktop.find_windows(""):
            try:
                if self.desktop.geometry(window)["HEIGHT"] > 40 and self.desktop.geometry(window)["WIDTH"] < 600:
                    return window
            except AssertionError:
                continue
        return None


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
