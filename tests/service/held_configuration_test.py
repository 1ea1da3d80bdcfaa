#!/usr/bin/python3
"""The game configuration's server holding its document, through zelvo-service as a process: the
remote reader's server accepts every connection and never answers.

- SIGTERM ends the service within 5 s whether the configuration is read at the start, by a
  page's "play" (which reads it again) or at a later configuration check.
- A page's "play" meanwhile is answered within the check's wait (3 s) with 728, as when the
  server cannot be reached, and at once while that check is still under way; another page's
  request is answered meanwhile.
- No read holds the link: after "setEnvironment" requests of several kinds from several pages
  are each answered within their wait; the first page's greeting when a check is due, and a
  page's "play" waiting for its read, leave other pages greeted and answered at once; a restart
  while the timer's check is held has the games back within 3 s.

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
# A request waits at most 3 s for what it needs; this leaves it the margin of a loaded machine.
SERVED_WITHIN = 3.5
# A greeting, or a request that needs nothing absent, while others wait.
AT_ONCE = 0.1
ATTEMPTS = 3
# The games of the new environment after a restart that cut the timer's check.
BACK_WITHIN = 3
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


class HeldReadHoldsNoPage(servicetest.SigtermCase, unittest.TestCase):
    """The configuration's server holds every read while pages ask."""

    start = HeldConfiguration.start
    hold_next_read = HeldConfiguration.hold_next_read

    def setUp(self):
        HeldConfiguration.setUp(self)
        self.port = None

    def started_with_games(self, freq):
        self.start(freq)
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        page = self.page()
        heard = page.ask("getAllStatuses", {}, statuses=True)
        self.assertTrue(any(servicetest.game_records(message, GAME) for message in heard), self.service.logs()[-20000:])
        return page

    def page(self):
        if self.port is None:
            self.port = self.service.registry_port()
        page = Link(self.port)
        self.addCleanup(page.close)
        return page

    def assert_at_once(self, step, what):
        """The step within AT_ONCE at least once in ATTEMPTS: a link held by a read makes every
        attempt wait for it, a busy machine only some."""
        took = []
        for _ in range(ATTEMPTS):
            started = time.monotonic()
            step()
            took.append(time.monotonic() - started)
            if took[-1] < AT_ONCE:
                return
        self.assertLess(min(took), AT_ONCE, f"{what} after {', '.join(f'{t:.3f}' for t in took)} s:\n"
                        + self.service.logs()[-20000:])

    def assert_greeted_at_once(self):
        port = self.port
        self.assert_at_once(lambda: self.addCleanup(Link(port).close), "a new page was greeted")

    def assert_answered_at_once(self, page, name, data):
        self.assert_at_once(lambda: page.ask(name, data), f"\"{name}\" was answered")

    def test_requests_after_set_environment_are_each_served_within_their_wait(self):
        changer = self.started_with_games(600)
        self.server.answering = False
        before = self.server.accepted
        changer.send("setEnvironment", {"name": "held"})
        self.assertTrue(servicetest.wait_until(lambda: self.server.accepted > before, WAIT, 0.02),
                        "the new environment was not read:\n" + self.service.logs()[-20000:])
        requests = [
            ("getStatus", {"serviceId": GAME}),
            ("getAllStatuses", {}),
            ("getVersions", {}),
            ("play", {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"}),
            ("install", {"serviceId": GAME, "path": "C:\\Games\\Held"}),
            ("getDefaultInstallDir", {"serviceId": GAME}),
        ]
        pages = [(name, self.page(), time.monotonic()) for name, _ in requests]
        for (name, data), (_, page, _) in zip(requests, pages):
            page.send(name, data)
            # Answered to the asker alone, and only once the request before it was served.
            page.send("probe")
        self.assert_greeted_at_once()
        for name, page, sent in pages:
            probe = page.wait_for(lambda m: m.get("name") == "error" and servicetest.data_of(m).get("extra") == "probe",
                                  timeout=SERVED_WITHIN * 3)
            took = time.monotonic() - sent
            self.assertIsNotNone(probe, f"\"{name}\" was not served:\n" + self.service.logs()[-20000:])
            self.assertLess(took, SERVED_WITHIN, f"\"{name}\" was served after {took:.1f} s:\n"
                            + self.service.logs()[-20000:])
        self.assert_sigterm_ends_it()

    def test_the_first_greeting_when_a_check_is_due_holds_no_page(self):
        self.start(1)
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()
        self.hold_next_read()
        # The timer's check is held and the next one due: the first page asks for it.
        time.sleep(1.5)
        self.page()
        self.assert_greeted_at_once()
        self.assert_answered_at_once(self.page(), "getVersions", {})
        self.assert_sigterm_ends_it()

    def test_a_play_waiting_for_its_read_holds_no_page(self):
        other = self.started_with_games(600)
        player = self.page()
        self.server.answering = False
        before = self.server.accepted
        player.send("play", {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"})
        self.assertTrue(servicetest.wait_until(lambda: self.server.accepted > before, WAIT, 0.02),
                        "play did not read the configuration:\n" + self.service.logs()[-20000:])
        self.assert_answered_at_once(other, "getStatus", {"serviceId": GAME})
        self.assert_greeted_at_once()
        refused = player.wait_for(lambda m: CDN_UNREACHABLE in servicetest.error_codes([m], GAME))
        self.assertIsNotNone(refused, "play was not refused:\n" + self.service.logs()[-20000:])
        self.assert_sigterm_ends_it()

    def test_a_restart_cuts_the_timers_held_check(self):
        page = self.started_with_games(2)
        self.hold_next_read()
        # The new environment's document is served; the held read stays held.
        self.server.answering = True
        started = time.monotonic()
        page.send("setEnvironment", {"name": "back"})
        back = False
        while not back and time.monotonic() - started < BACK_WITHIN:
            heard = page.ask("getAllStatuses", {}, statuses=True)
            back = any(servicetest.game_records(message, GAME) for message in heard)
        took = time.monotonic() - started
        self.assertTrue(back, f"the games were not back within {BACK_WITHIN} s ({took:.1f} s):\n"
                        + self.service.logs()[-20000:])
        self.assert_sigterm_ends_it()


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT) = (os.path.abspath(argument) for argument in sys.argv[1:4])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
