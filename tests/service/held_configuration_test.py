#!/usr/bin/python3
"""The game configuration's server holding its document, through zelvo-service as a process: the
remote reader's server accepts every connection and never answers.

- SIGTERM ends the service within 5 s whether the configuration is read at the start, by a
  page's "play" (which reads it again) or at a later configuration check.
- A page's "play" meanwhile is answered within the check's wait (3 s) with 728, as when the
  server cannot be reached, and at once while that check is still under way; another page's
  request is answered meanwhile.

Usage: held_configuration_test.py <installed folder> <zelvo-reg> <link-client.py>
"""
import os
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import HoldingPeer  # noqa: E402

INSTALLED = REG = LINK_CLIENT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
HELD = 0.5  # seconds the server holds a read before SIGTERM
# A play that waited for the configuration's check is answered within the check's wait (3 s)
# and a margin for a loaded machine.
ANSWERED_WITHIN = 8
CDN_UNREACHABLE = 728
link = None

GAME = 801
DOCUMENT = servicetest.games_document(servicetest.plain_game(GAME)).encode()


class ConfigurationServer(HoldingPeer):
    """Serves the document while `answering`; from then on holds every connection unanswered
    (counted in `accepted`)."""

    def __init__(self):
        self.answering = True
        super().__init__()

    def take(self, connection):
        if not self.answering:
            super().take(connection)
            return
        threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    @staticmethod
    def answer(connection):
        with connection:
            received = servicetest.read_request_head(connection, WAIT)
            if received is None:
                return
            head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                    b"Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(DOCUMENT))
            connection.sendall(head if received.startswith(b"HEAD ") else head + DOCUMENT)


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


class HeldConfiguration(servicetest.SigtermCase, unittest.TestCase):
    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-held-configuration-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.service = servicetest.Service(self.folder, INSTALLED, REG)
        self.addCleanup(self.service.kill)
        self.server = ConfigurationServer()
        self.addCleanup(self.server.stop)

    def start(self, freq):
        self.service.forget_port()
        self.service.start(reader="game-info-reader.type = remote\n"
                           f"game-info-reader.remote.location = http://127.0.0.1:{self.server.port}/{{envname}}.xml\n"
                           f"check.config.freq = {freq}\n")

    def hold_next_read(self):
        """From now on the server holds every read; waits until it holds one."""
        before = self.server.accepted
        self.server.answering = False
        self.assertTrue(servicetest.wait_until(lambda: self.server.accepted > before, WAIT, 0.02),
                        "the configuration was not read again:\n" + self.service.logs()[-20000:])
        time.sleep(HELD)

    def test_sigterm_ends_a_held_configuration_read(self):
        for road in ("start", "play", "check"):
            with self.subTest(road=road):
                self.server.answering = road != "start"
                self.start(2 if road == "check" else 600)
                if road != "start":
                    self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
                    page = Link(self.service.registry_port())
                    self.addCleanup(page.close)
                    heard = page.ask("getAllStatuses", {}, statuses=True)
                    self.assertTrue(any(servicetest.game_records(message, GAME) for message in heard),
                                    "the document was not read:\n" + self.service.logs()[-20000:])
                    if road == "play":
                        page.send("play", {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"})
                self.hold_next_read()
                self.assert_sigterm_ends_it()


    def test_a_held_configuration_read_holds_no_page(self):
        self.start(600)
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        player, other = Link(self.service.registry_port()), Link(self.service.registry_port())
        self.addCleanup(player.close)
        self.addCleanup(other.close)
        heard = other.ask("getAllStatuses", {}, statuses=True)
        self.assertTrue(any(servicetest.game_records(message, GAME) for message in heard), self.service.logs()[-20000:])

        self.server.answering = False
        for attempt in ("waits for the check", "the check still under way"):
            with self.subTest(attempt=attempt):
                started = time.monotonic()
                player.messages.clear()
                player.send("play", {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"})
                other.ask("getAllStatuses", {})
                answered_other = time.monotonic() - started
                refused = player.wait_for(lambda m: CDN_UNREACHABLE in servicetest.error_codes([m], GAME))
                took = time.monotonic() - started
                log = self.service.logs()[-20000:]
                self.assertIsNotNone(refused, "play was not refused:\n" + log)
                self.assertLess(took, ANSWERED_WITHIN, f"play answered after {took:.1f} s:\n{log}")
                self.assertLess(answered_other, ANSWERED_WITHIN, f"another page waited {answered_other:.1f} s:\n{log}")
        self.assert_sigterm_ends_it()


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT) = (os.path.abspath(argument) for argument in sys.argv[1:4])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
