#!/usr/bin/python3
"""No secret reaches a file: the real zelvo-service with its WebSocket bridge is sent requests
that hold a password or token in every form that once leaked (a line end or comments between
key and colon, escaped key names, a request name or an install path holding the secret, JSON
held in a string, a request that does not parse), over the local link and over the bridge
(wss). Then every file under the test's folder (machine root, temporary folder with the logs,
console output) is searched for the secret values.

Usage: secrets_test.py <zelvo-service> <link-client.py>
"""
import asyncio
import json
import os
import secrets
import shutil
import ssl
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import free_port, listening  # noqa: E402

INSTALLED = LINK_CLIENT = None
WAIT = 30
GAME = 5


def forms(secret):
    """Raw request texts, each holding the secret once, keyed by a short label."""
    return {
        "line end before the colon": '{"name":"play","data":{"login":"joe","password"\n:"%s"}}' % secret,
        "carriage return before the colon": '{"name":"play","data":{"password"\r\n:\r\n"%s"}}' % secret,
        "escaped password key": '{"name":"play","data":{"pass\\u0077ord":"%s"}}' % secret,
        "escaped token key": '{"name":"getStatus","data":{"acc\\u0065ssToken":"%s"}}' % secret,
        "comments around the colon": '{"name":"play","data":{"password"/* a */:/* b */"%s"}}' % secret,
        "request name": '{"name":"password=%s","data":{}}' % secret,
        # Refused after it is logged (a colon in a folder name): a path that is taken becomes
        # the game's folder and is kept in the settings as it stands.
        "install path": json.dumps({"name": "install",
                                    "data": {"serviceId": GAME, "path": "C:\\Games\\Vale?token=%s\\a:b" % secret}}),
        "escaped key in json held in a string":
            json.dumps({"name": "play", "data": '{"pass\\u0077ord":"%s"}' % secret}),
        "request that does not parse": '{"name":"play","data":{"password":"%s","x":[1,2' % secret,
    }


class SecretsNeverReachAFile(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-secrets-test-")
        if not os.environ.get("ZELVO_KEEP"):
            self.addCleanup(shutil.rmtree, self.folder, True)
        self.service = servicetest.Service(self.folder, INSTALLED, drives=())
        self.root = self.service.root
        self.service.write_games(f"""<?xml version="1.0" encoding="UTF-8"?>
<config>
  <versions service_version_min="" service_version_max="" service_version_available=""/>
  <installer url=""/>
  <icons url=""/>
  <game id="{GAME}" name="vale" display_name="Vale" key="vale" type="mmo" install_key="Vale"
        url="http://127.0.0.1:9/vale/" version="1.0.0" size="1024" new_updater="1" ex_name="game.exe"
        game_url="http://127.0.0.1:9/games/vale"/>
</config>
""")
        self.link_port, self.bridge_port = free_port(), free_port()
        self.service.start(f"WsHTTPSServer.ports = {self.bridge_port}\n"
                           "WsHTTPSServer.domains = example.test\n", port=self.link_port)
        self.addCleanup(self.service.kill)
        self.ca = os.path.join(self.root, "var", "lib", "zelvo", "drive_c", "ProgramData", "zelvo", "zelvo-ca.pem")
        self.assertTrue(servicetest.wait_until(
            lambda: listening(self.link_port) and listening(self.bridge_port) and os.path.exists(self.ca), WAIT),
            "the service does not listen:\n" + self.read_output())

    def read_output(self):
        return self.service.output_text()

    def stop_service(self):
        """A clean stop, so that the log channel writes out what it holds."""
        self.assertTrue(self.service.stop(WAIT), "the service did not end on SIGTERM")

    def log_text(self):
        return self.service.log()

    def files_holding(self, values):
        """{value: [files that hold it]} over every file of the test's folder but the program."""
        found = {}
        for top, _, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(top, name)
                if name == "zelvo-service" or os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as source:
                    data = source.read()
                for value in values:
                    if value.encode() in data:
                        found.setdefault(value, []).append(os.path.relpath(path, self.folder))
        return found

    def send_over_link(self, texts):
        frames = servicetest.load_link_client(LINK_CLIENT)
        link = servicetest.Link(self.link_port, frames, WAIT)
        try:
            for text in texts:
                frames.send_frame(link.connection, text)
            # Every request is answered (an error at least); wait for the answers to be logged.
            servicetest.wait_until(lambda: len(link.collect(1.0)) >= len(texts), WAIT)
        finally:
            link.close()

    def send_over_bridge(self, texts):
        async def page():
            context = ssl.create_default_context(cafile=self.ca)
            async with websockets.connect("wss://127.0.0.1:%d/" % self.bridge_port, ssl=context,
                                          origin="https://www.example.test", ping_interval=None) as socket_:
                for text in texts:
                    await socket_.send(text)
                answers = 0
                deadline = time.monotonic() + WAIT
                while answers < len(texts) and time.monotonic() < deadline:
                    try:
                        await asyncio.wait_for(socket_.recv(), timeout=2)
                        answers += 1
                    except asyncio.TimeoutError:
                        break
        asyncio.run(page())

    def test_no_form_of_a_secret_reaches_a_log_or_any_other_file(self):
        sent = {}
        for road, send in (("link", self.send_over_link), ("bridge", self.send_over_bridge)):
            texts = []
            for label, text in forms("%s").items():
                secret = "Zs" + secrets.token_hex(8)
                sent[secret] = f"{label} over the {road}"
                texts.append(text.replace("%s", secret))
            send(texts)
        self.stop_service()

        leaks = self.files_holding(sent)
        self.assertEqual({}, {sent[value]: files for value, files in leaks.items()})
        # Not vacuous: the requests and the bridge's relaying were logged.
        log = self.log_text()
        for evidence in ("msg RCVD: ", "Path C:\\Games\\Vale?***", "-> WEB: ", "to WEB: ",
                         "password=**", " bytes: "):
            self.assertIn(evidence, log)


def main():
    global INSTALLED, LINK_CLIENT
    INSTALLED, LINK_CLIENT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
