#!/usr/bin/python3
"""zelvo-service's notifications connection against a server whose TLS session never rests: a
key update (asking for ours and not, in turn) or a renegotiation every few milliseconds while
the service subscribes new tokens as fast as pages sign them in. The service lives, the one
connection carries every subscribe once, and its end is a close frame, then a close_notify.

Usage: tls_churn_test.py <installed folder> <link-client.py> <tls-churn-peer>
"""
import collections
import json
import subprocess
import sys
import threading
import time
import unittest

import accounts_test
from accounts_test import AccountsTest, make_certificates, now_ms, wait_until
import lifetime  # noqa: E402  (on the path accounts_test gave)
import link_frames  # noqa: E402

PEER = None


class ChurningPeer:
    """The peer program, its report lines collected as they come."""

    def __init__(self, certificate, key, protocol, every_ms, *options):
        self.process = lifetime.Popen([PEER, certificate, key, protocol, str(every_ms), *options],
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.lines = []
        first = self.process.stdout.readline().decode()
        if not first.startswith("PORT "):
            raise RuntimeError("the peer did not start: " + first)
        self.port = int(first.split()[1])
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def close(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()

    def reports(self, kind):
        with self.lock:
            return [line[len(kind) + 1:] for line in self.lines if line.startswith(kind + " ")]

    def summary(self):
        """Every report but the texts, for a failure's message."""
        with self.lock:
            return "\n".join(line for line in self.lines if not line.startswith("TEXT "))

    def subscribes(self):
        texts = (json.loads(report.split(" ", 1)[1]) for report in self.reports("TEXT"))
        return [text["accessToken"] for text in texts if text.get("name") == "subscribe"]


class TlsChurn(AccountsTest):
    ACCOUNTS = 8
    RATE = 200  # sign-ins a second
    TOKEN = 8192  # bytes

    def sent_subscribes(self):
        return sum(1 for line in self.log().splitlines() if "NTF SENT" in line and '"name":"subscribe"' in line)

    def first_errors(self):
        return "\n".join([line for line in self.log().splitlines() if "NTF ERROR" in line][:5])

    def churn(self, protocol, every_ms, seconds):
        ca, pairs = make_certificates(self.folder)
        peer = ChurningPeer(*pairs["local"], protocol, every_ms)
        self.addCleanup(peer.close)
        # One connection is counted: a loaded machine's handshake may outlast the usual 1 s.
        self.start(peer.port, f"notifications.server.caFile = {ca}\nnotifications.server.connectTimeout = 10000\n",
                   secure=True)
        page = self.session()
        # Texts sent before the service has the connection are dropped, as with any server.
        self.assertTrue(wait_until(lambda: "NTF CONNECTED" in self.log()), peer.summary() + "\n" + self.log_tail())

        tokens = []
        expires_at = now_ms() + 600000
        began = time.monotonic()
        batch = self.RATE // 20
        while time.monotonic() - began < seconds:
            frames = []
            for _ in range(batch):
                token = f"tok-flood-churn-{len(tokens):06d}-"
                token += "y" * (self.TOKEN - len(token))
                frames.append(link_frames.frame(json.dumps({"name": "signIn", "data": {
                    "userId": f"churn{len(tokens) % self.ACCOUNTS}", "accessToken": token,
                    "expiresAt": expires_at, "isPersistent": False}})))
                tokens.append(token)
            page.connection.sendall(b"".join(frames))
            time.sleep(max(0.0, began + len(tokens) / self.RATE - time.monotonic()))
        self.served(page)
        self.assertTrue(wait_until(lambda: len(peer.subscribes()) >= len(tokens)),
                        f"{len(peer.subscribes())} of {len(tokens)} subscribes arrived, "
                        f"{self.sent_subscribes()} sent; the service "
                        + ("runs" if self.service.running() else "ended") + ":\n" + self.first_errors()
                        + "\n" + peer.summary()[-2000:] + "\n" + self.log_tail())
        time.sleep(0.5)

        self.assertIsNone(self.process.poll(), "the service ended:\n" + self.log_tail())
        counts = collections.Counter(peer.subscribes())
        self.assertEqual(set(tokens), set(counts))
        self.assertEqual([], [token[:24] for token, count in counts.items() if count != 1])
        log = self.log()
        self.assertEqual(1, log.count("NTF CONNECTED"), self.log_tail())
        self.assertNotIn("NTF ERROR", log)
        self.assertNotIn("NTF DISCONNECTED", log)
        self.assertEqual(["1"], peer.reports("OPEN"))
        self.assertEqual([], peer.reports("ALERT"), peer.summary())

        # The end: our close frame, answered; then our close_notify, and no alert at all.
        self.assertLess(self.stop(), 2)
        self.assertTrue(wait_until(lambda: peer.reports("END")),
                        "the connection did not end:\n" + peer.summary() + "\n" + self.log_tail())
        self.assertEqual(["1"], peer.reports("CLOSE"))
        self.assertEqual(["1 close_notify"], peer.reports("END"), peer.summary())
        # The server answers our close_notify with its own.
        self.assertEqual(["1 read warning close notify"],
                         [alert for alert in peer.reports("ALERT") if alert != "1 write warning close notify"])
        churns = int(peer.reports("CHURNS")[0].split()[1])
        self.assertGreater(churns, seconds * 1000 / every_ms / 4, "the session was hardly churned")
        return churns

    def test_key_updates_of_both_kinds_every_few_milliseconds_end_nothing(self):
        self.churn("1.3", 5, 20)

    def test_renegotiations_asked_by_the_server_end_nothing(self):
        self.churn("1.2", 20, 5)


if __name__ == "__main__":
    accounts_test.INSTALLED, accounts_test.LINK_CLIENT, PEER = sys.argv[1], sys.argv[2], sys.argv[3]
    accounts_test.link = accounts_test.servicetest.load_link_client(accounts_test.LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
