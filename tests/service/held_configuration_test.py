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
- Every request that waits for a read is answered within its wait: "getStatus" and
  "getAllStatuses" before any game is known, the read held, with 728; with a server that answers
  every read just within the wait, requests from many pages, two at a time each.
- A document far beyond the bound (300 MiB, its length given or not) is refused (730) without
  the service's memory growing, neither a restart nor SIGTERM waits for it, and the service
  lets go of every connection to the server: none is left for the server's time-out to end.
- A failing server (connections reset, or 500) is asked a few times a second at most while 20
  pages ask; a page's burst of 60,000 "update" requests with a local document has each answered,
  at the service's pace, and leaves its next request answered within seconds of the burst's last
  answer.
- A page whose requests wait behind its read of the configuration, held, past what may wait of
  one page is closed: it hears no answer ahead of an earlier request's, and another page is
  answered at once.

Usage: held_configuration_test.py <installed folder> <zelvo-reg> <link-client.py>
"""
import json
import os
import re
import shutil
import socket
import struct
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
PARSE_FAILED = 730
# The service's peak memory while it meets a document far beyond the bound (24-27 MB at rest).
MOST_MEMORY = 100 * 1024 * 1024
HUGE = 300 * 1024 * 1024
STOPPED_WITHIN = 2
# A server that answers each read within a request's wait, with a margin for a loaded machine;
# requests that come SHARED_AFTER into such a read share it.
SLOW_ANSWER = 2.5
SHARED_AFTER = 0.5
# Connections a second to a failing server while pages ask, at most: a few reads, each tried a
# few times.
MOST_CONNECTIONS_A_SECOND = 6
ASKING = 10  # seconds the pages ask a failing server's games
PAGES = 20
BURST = 60000
BURST_RATE = 630  # requests a second, as a page's script sent them
LISTED_GAMES = 200
# After a burst of requests the page's next one is answered within this of the burst's last
# answer, or of its own sending when the service kept up with the burst.
AFTER_BURST = 5
# Requests of a page, each PROBE_PAD bytes long, that pass what may wait of one page (4 MiB).
PAST_SHARE = 90
PROBE_PAD = 60000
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

    def play_waiting_for_its_read(self):
        """A page whose "play" waits for a read of the configuration that the server holds."""
        player = self.page()
        self.server.answering = False
        before = self.server.accepted
        player.send("play", {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"})
        self.assertTrue(servicetest.wait_until(lambda: self.server.accepted > before, WAIT, 0.02),
                        "play did not read the configuration:\n" + self.service.logs()[-20000:])
        return player

    def test_a_play_waiting_for_its_read_holds_no_page(self):
        other = self.started_with_games(600)
        player = self.play_waiting_for_its_read()
        self.assert_answered_at_once(other, "getStatus", {"serviceId": GAME})
        self.assert_greeted_at_once()
        refused = player.wait_for(lambda m: CDN_UNREACHABLE in servicetest.error_codes([m], GAME))
        self.assertIsNotNone(refused, "play was not refused:\n" + self.service.logs()[-20000:])
        self.assert_sigterm_ends_it()

    def test_a_page_past_its_share_of_waiting_requests_hears_nothing_out_of_turn(self):
        self.started_with_games(600)
        player = self.play_waiting_for_its_read()
        # Behind the play that waits for its read: more than all that may wait.
        sent = ["play"] + [f"probe-{index}" for index in range(PAST_SHARE)]
        try:
            for name in sent[1:]:
                player.send(name, {"pad": "x" * PROBE_PAD})
        except OSError:
            pass  # closed before it sent them all
        try:
            player.collect(SERVED_WITHIN * 2)
        except OSError:
            pass  # closed with requests of its unread
        heard = []
        for message in player.messages:
            extra = str(servicetest.data_of(message).get("extra", "")) if message.get("name") == "error" else ""
            probe = re.search(r"probe-\d+", extra)
            if CDN_UNREACHABLE in servicetest.error_codes([message], GAME):
                heard.append("play")
            elif probe:
                heard.append(probe.group(0))
        # The log holds every padded request: only its other lines are shown.
        log = "\n".join(line for line in self.service.logs().splitlines() if "pad" not in line)
        self.assertEqual(sent[:len(heard)], heard, "answered out of turn:\n" + log[-20000:])
        self.assertIn("Too many requests of its page wait", log, log[-20000:])
        self.assert_answered_at_once(self.page(), "getStatus", {"serviceId": GAME})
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


class AnsweringServer:
    """A configuration server on loopback that gives every connection to `answer(server,
    connection, request_head)` on a thread of its own (the head is None for an `early` answer,
    made before the request is read). Counts connections, and those `under_way` (until the
    server is done with them); `asked` lists the requests' methods; `held` counts the
    connections that ended only by the server's own time-out (WAIT): the service neither read
    on nor closed them."""

    def __init__(self, answer, early=False):
        self.answer = answer
        self.early = early
        self.connections = 0
        self.under_way = 0
        self.asked = []
        self.held = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                self.connections += 1
                self.under_way += 1
            threading.Thread(target=self.take, args=(connection,), daemon=True).start()

    def take(self, connection):
        held = False
        with connection:
            try:
                head = None if self.early else servicetest.read_request_head(connection, WAIT)
                if head is not None:
                    self.asked.append(head.split(b" ", 1)[0].decode())
                if self.early or head is not None:
                    self.answer(self, connection, head)
            except TimeoutError:
                held = True
            except OSError:
                pass
        with self.lock:
            self.under_way -= 1
            self.held += held

    def stop(self):
        self.running = False
        self.thread.join()
        self.listener.close()


def document_head(length=None):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
            b"Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
            + (b"Content-Length: %d\r\n" % length if length is not None else b"") + b"\r\n")


def answer_document(server, connection, head):
    connection.sendall(document_head(len(DOCUMENT)) + (b"" if head.startswith(b"HEAD ") else DOCUMENT))


def answer_slowly(server, connection, head):
    # A read asks whether the document changed (HEAD), then for it only when it did.
    if head.startswith(b"HEAD "):
        time.sleep(SLOW_ANSWER)
    answer_document(server, connection, head)


def huge_answer(length_given):
    """A well-formed document of HUGE bytes: one game, then elements of 1 KiB, made as they go."""
    opening = servicetest.games_document(servicetest.plain_game(GAME)).encode()[:-len(b"</config>")]
    element = b'<p t="' + b"x" * (1024 - len(b'<p t=""/>')) + b'"/>'
    chunk = element * 1024
    filler = HUGE - len(opening) - len(b"</config>")

    def answer(server, connection, head):
        connection.sendall(document_head(HUGE if length_given else None))
        if head.startswith(b"HEAD "):
            return
        connection.sendall(opening)
        left = filler
        while left >= len(chunk):
            connection.sendall(chunk)
            left -= len(chunk)
        whole, rest = divmod(left, len(element))
        connection.sendall(element * whole + b'<p t="' + b"y" * (rest - len(b'<p t=""/>')) + b'"/>'
                           if rest else element * whole)
        connection.sendall(b"</config>")
    return answer


def answer_reset(server, connection, head):
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def answer_failure(server, connection, head):
    connection.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def peak_memory(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def probe_answered(page, timeout):
    """Waits for the answer to the page's probe; the kept messages before it, or None."""
    probe = page.wait_for(lambda m: m.get("name") == "error" and servicetest.data_of(m).get("extra") == "probe",
                          timeout=timeout)
    if probe is None:
        return None
    index = page.messages.index(probe)
    heard = page.messages[:index]
    del page.messages[:index + 1]
    return heard


class ReadsAnswered(servicetest.SigtermCase, unittest.TestCase):
    """Requests that wait for a configuration read, against servers that hold, answer late, fail or
    send far too much."""

    page = HeldReadHoldsNoPage.page

    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-configuration-reads-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.service = servicetest.Service(self.folder, INSTALLED, REG)
        self.addCleanup(self.service.kill)
        self.port = None

    def serve(self, server, freq=600):
        self.addCleanup(server.stop)
        self.service.start(reader="game-info-reader.type = remote\n"
                           f"game-info-reader.remote.location = http://127.0.0.1:{server.port}/{{envname}}.xml\n"
                           f"check.config.freq = {freq}\n")
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()

    def assert_answered_with(self, page, name, data, code, within):
        """Sends the request and a probe: the request is answered with the error code, and the
        probe behind it, within the time."""
        sent = time.monotonic()
        page.send(name, data)
        page.send("probe")
        heard = probe_answered(page, within * 3)
        took = time.monotonic() - sent
        log = self.service.logs()[-20000:]
        self.assertIsNotNone(heard, f'"{name}" was not answered:\n{log}')
        self.assertLess(took, within, f'"{name}" was answered after {took:.2f} s:\n{log}')
        codes = [servicetest.data_of(m).get("code") for m in heard if m.get("name") == "error"]
        self.assertIn(code, codes, f'"{name}" was answered {heard}:\n{log}')

    def test_requests_before_any_game_is_known_are_answered_when_the_read_is_held(self):
        for road in ("start", "setEnvironment"):
            with self.subTest(road=road):
                server = ConfigurationServer()
                server.answering = road != "start"
                self.serve(server)
                if road != "start":
                    heard = self.page().ask("getAllStatuses", {}, statuses=True)
                    self.assertTrue(any(servicetest.game_records(m, GAME) for m in heard), self.service.logs()[-20000:])
                    server.answering = False
                    self.page().send("setEnvironment", {"name": "held"})
                for name, data in (("getStatus", {"serviceId": GAME}), ("getAllStatuses", {})):
                    self.assert_answered_with(self.page(), name, data, CDN_UNREACHABLE, SERVED_WITHIN)
                self.assert_sigterm_ends_it()
                self.service.forget_port()

    def test_requests_that_come_while_a_read_is_under_way_share_it(self):
        server = AnsweringServer(answer_slowly)
        self.serve(server)
        first = self.page()
        heard = first.ask("getAllStatuses", {}, statuses=True)
        self.assertTrue(any(servicetest.game_records(m, GAME) for m in heard), self.service.logs()[-20000:])
        play = {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"}
        pages = [self.page() for _ in range(12)]
        took = {}
        heard = {}

        def ask(page):
            # Two requests that each read, one behind the other, then the probe behind both.
            sent = time.monotonic()
            page.send("play", play)
            page.send("update", {"serviceId": GAME})
            page.send("probe")
            heard[page] = probe_answered(page, SERVED_WITHIN * 4)
            took[page] = time.monotonic() - sent if heard[page] is not None else None
        # A read under way, begun by the first page's request.
        first.send("play", play)
        first.send("probe")
        time.sleep(SHARED_AFTER)
        askers = [threading.Thread(target=ask, args=(page,)) for page in pages]
        for asker in askers:
            asker.start()
        for asker in askers:
            asker.join()
        log = self.service.logs()[-20000:]
        heard[first] = probe_answered(first, SERVED_WITHIN * 4)
        self.assertIsNotNone(heard[first], log)
        late = sorted(t if t is not None else float("inf") for t in took.values() if t is None or t >= SERVED_WITHIN)
        self.assertEqual([], late, f"answered after {', '.join(f'{t:.2f}' for t in late)} s:\n{log}")
        # The read under way went well: no request was answered as if it had failed.
        unread = [m for page in pages + [first] for m in (heard[page] or []) + page.messages
                  if CDN_UNREACHABLE in servicetest.error_codes([m], GAME)]
        self.assertEqual([], unread, log)
        self.assert_sigterm_ends_it()

    def test_a_document_far_beyond_the_bound_is_refused_and_holds_nothing(self):
        for length_given in (True, False):
            for end in ("restart", "SIGTERM"):
                with self.subTest(length_given=length_given, end=end):
                    server = AnsweringServer(huge_answer(length_given))
                    self.serve(server)
                    page = self.page()
                    # No game known: the request asks for a check, which it does not wait for.
                    page.ask("getVersions", {})
                    # The service met the document, by its length or its body up to the bound,
                    # and let go of every connection: it may refuse a length given without
                    # asking for the body.
                    met = "HEAD" if length_given else "GET"
                    self.assertTrue(servicetest.wait_until(lambda: met in server.asked and not server.under_way,
                                                           WAIT, 0.02),
                                    f"asked {server.asked}, {server.under_way} under way:\n"
                                    + self.service.logs()[-20000:])
                    if end == "restart":
                        started = time.monotonic()
                        page.send("setEnvironment", {"name": "other"})
                        self.assert_answered_with(page, "getAllStatuses", {}, PARSE_FAILED,
                                                  BACK_WITHIN + SERVED_WITHIN - (time.monotonic() - started))
                        self.assert_answered_with(page, "getStatus", {"serviceId": GAME}, PARSE_FAILED,
                                                  SERVED_WITHIN)
                    memory = peak_memory(self.service.process.pid)
                    took = self.assert_sigterm_ends_it()
                    log = self.service.output_text()[-20000:]
                    self.assertLess(took, STOPPED_WITHIN, f"SIGTERM ended the service after {took:.1f} s:\n{log}")
                    self.assertLess(memory, MOST_MEMORY, f"the service took {memory / 1048576:.0f} MB:\n{log}")
                    # Every answer, cut or whole, ended by the service's doing.
                    self.assertTrue(servicetest.wait_until(lambda: not server.under_way, WAIT, 0.02)
                                    and not server.held,
                                    f"{server.held} of the server's answers held until its time-out:\n{log}")
                    self.service.forget_port()

    def test_a_failing_server_is_asked_a_few_times_a_second_whatever_the_pages_ask(self):
        for failure, answer in (("reset", answer_reset), ("500", answer_failure)):
            with self.subTest(failure=failure):
                server = AnsweringServer(answer, early=failure == "reset")
                self.serve(server)
                pages = [self.page() for _ in range(PAGES)]
                requests = (("getStatus", {"serviceId": GAME}), ("getAllStatuses", {}), ("getVersions", {}),
                            ("play", {"serviceId": GAME, "accountId": 1, "login": "a", "password": "b"}),
                            ("update", {"serviceId": GAME}))
                late = []
                before = server.connections
                started = time.monotonic()

                def ask(page, turn):
                    while time.monotonic() - started < ASKING:
                        name, data = requests[turn % len(requests)]
                        turn += 1
                        sent = time.monotonic()
                        page.send(name, data)
                        page.send("probe")
                        if probe_answered(page, SERVED_WITHIN * 4) is None or time.monotonic() - sent > SERVED_WITHIN:
                            late.append(name)
                            return
                askers = [threading.Thread(target=ask, args=(page, index)) for index, page in enumerate(pages)]
                for asker in askers:
                    asker.start()
                for asker in askers:
                    asker.join()
                asking = time.monotonic() - started
                connections = server.connections - before
                log = self.service.logs()[-20000:]
                self.assertEqual([], late, f"requests answered late or never:\n{log}")
                self.assertLessEqual(connections / asking, MOST_CONNECTIONS_A_SECOND,
                                     f"{connections} connections in {asking:.1f} s:\n{log}")
                self.assert_sigterm_ends_it()
                self.service.forget_port()

    def test_a_burst_of_requests_leaves_the_pages_next_request_answered_at_once(self):
        # A list of a real size: each read of it takes a few milliseconds.
        self.service.write_games(servicetest.games_document(
            *(servicetest.plain_game(GAME + index) for index in range(LISTED_GAMES))))
        self.service.start()
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()
        page = self.page()
        heard = page.ask("getAllStatuses", {}, statuses=True)
        self.assertTrue(any(servicetest.game_records(m, GAME) for m in heard), self.service.logs()[-20000:])
        # The answers are read as they come: a page that reads nothing is closed for what it left unread.
        tracked = threading.Event()
        probed = threading.Event()
        answers = [0]
        # When the last answer came, and, once the probe's came, when it did and the one before it.
        heard_at = [time.monotonic()]
        probe = {}

        def read():
            while not tracked.is_set():
                text = link.read_frame(page.connection, WAIT)
                if text is None:
                    return
                message = json.loads(text)
                now = time.monotonic()
                if message.get("name") == "error" and servicetest.data_of(message).get("extra") == "probe":
                    probe.update(at=now, after=heard_at[0], answers=answers[0])
                    probed.set()
                answers[0] += 1
                heard_at[0] = now
                if message.get("name") == "track":
                    tracked.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        update = sys.modules[link.read_frame.__module__].frame(json.dumps({"name": "update", "data": {"serviceId": GAME}}))
        # Sent at a steady pace, a tenth of a second's worth at a time.
        batch = BURST_RATE // 10
        began = time.monotonic()
        for index, first in enumerate(range(0, BURST, batch)):
            time.sleep(max(0.0, began + index / 10 - time.monotonic()))
            page.connection.sendall(update * min(batch, BURST - first))
        sent = time.monotonic()
        answered_by_then = answers[0]
        page.send("probe")
        # Then a request that rewrites the events file: answered, at the disk's pace.
        page.send("getTrackingData", {})
        # A loaded machine answers the burst at its own pace, which may be behind the page's: the
        # probe is waited for as long as the burst's answers keep coming.
        heard = -1
        while not probed.wait(WAIT) and answers[0] != heard:
            heard = answers[0]
        # The burst leaves nothing behind that holds the page's next request: it is answered in its
        # turn, right after the burst's last answer (or its sending, if the service kept up).
        took = probe["at"] - max(sent, probe["after"]) if probed.is_set() else time.monotonic() - sent
        if not (probed.is_set() and probe["answers"] >= BURST and took < AFTER_BURST and tracked.wait(WAIT)):
            # Read for a failure only: the log of the burst runs to tens of megabytes.
            self.fail(f"the next request answered {took:.1f} s after the burst was sent and answered "
                      f"({probe.get('answers', answers[0])} of its {BURST} answers before it; "
                      f"{answered_by_then} heard when it was sent, {time.monotonic() - sent:.1f} s ago), "
                      f"getTrackingData {'' if tracked.is_set() else 'not '}answered:\n"
                      + self.service.logs()[-20000:])
        self.assert_sigterm_ends_it()


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT) = (os.path.abspath(argument) for argument in sys.argv[1:4])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
