#!/usr/bin/python3
"""zelvo-service's local link against peers that ask a lot or send what they should not: one
request naming a game thousands of times, pipelined floods, a peer that never reads its
replies, JSON nested beyond the parser's limit, numbers that do not parse; a flood of "update"
requests, each of which stores a tracking event, against the events file's bound; and the order
in which the message logic starts.

Every test runs its own service (console mode) from a private bin folder with a private machine
root and temporary folder, on games read from a local game configuration.

Usage: link_test.py <zelvo-service> <link-client.py> <session-user.sh>
"""
import json
import os
import re
import shutil
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import free_port_range  # noqa: E402
from link_frames import frame  # noqa: E402

INSTALLED = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; generous, every wait ends as soon as its condition holds
link = None  # the link client's module, for its frame functions

GAMES = (11, 12, 13)


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout, 0.05)


def wait_while_progressing(condition, progress, quiet=WAIT):
    """Waits until the condition holds for as long as progress() keeps changing: on a loaded
    machine a long exchange may be slow, and only one that stopped for quiet seconds fails."""
    seen, since = progress(), time.monotonic()
    while not condition():
        now = progress()
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since > quiet:
            return False
        time.sleep(0.05)
    return True


def request(name, data=None):
    return json.dumps({"name": name, "data": {} if data is None else data}, separators=(",", ":"))


def status_ids(messages):
    """The game ids of the "status" messages, in order."""
    ids = []
    for message in messages:
        if message.get("name") == "status":
            data = message["data"]
            data = json.loads(data) if isinstance(data, str) else data
            ids.extend(entry["serviceId"] for entry in data["services"])
    return ids


def progress_percent(message, game_id):
    """The percent of a game's progress record in a "status" message, or None."""
    if message.get("name") != "status":
        return None
    data = message["data"]
    data = json.loads(data) if isinstance(data, str) else data
    for entry in data.get("services", []):
        if entry.get("serviceId") == game_id and entry.get("status") == "progress":
            return float(entry.get("info", {}).get("progress", -1))
    return None


def errors(messages):
    return [message["data"] for message in messages if message.get("name") == "error"]


class Reader(threading.Thread):
    """Reads every frame of a greeted connection on its own thread, keeping the texts and the
    time the last one came."""

    def __init__(self, connection):
        super().__init__(daemon=True)
        self.connection = connection
        self.texts = []
        self.last = None
        self.start()

    def run(self):
        while True:
            try:
                text = link.read_frame(self.connection, WAIT)
            except OSError:  # closed by the test
                return
            if text is None:
                return
            self.texts.append(text)
            self.last = time.monotonic()


class LinkService(unittest.TestCase):
    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-link-test-"), INSTALLED)
        self.addCleanup(shutil.rmtree, self.service.folder, True)
        self.env = self.service.env
        self.bin = self.service.bin
        self.write_games()
        self.base = free_port_range(10000, 20000, 43)
        self.connections = []

    def tearDown(self):
        for connection in self.connections:
            connection.close()
        self.service.stop(WAIT)

    @property
    def process(self):
        return self.service.process

    def write_games(self, extra=""):
        self.service.write_games(servicetest.games_document(*(servicetest.plain_game(game_id, extra)
                                                              for game_id in GAMES)))

    def start(self, extra="", serving=True):
        self.service.start(extra, port=self.base)
        if serving:
            self.assertTrue(self.service.serving(WAIT), "not serving:\n" + self.log())
            # The games are known before any test asks for them.
            page = self.link()
            page.send("getAllStatuses")
            self.assertTrue(page.wait_for(lambda m: status_ids([m]) == [GAMES[-1]]), self.log())
            page.close()

    def log(self):
        # The console, written message by message; the log file's last lines come later.
        return self.service.output_text()

    def link(self):
        return servicetest.Link(self.base, link, WAIT)

    def greeted(self, receive_buffer=None):
        """A plain connection greeted as a plug-in."""
        connection = socket.socket()
        if receive_buffer:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        connection.settimeout(WAIT)
        connection.connect(("127.0.0.1", self.base))
        self.connections.append(connection)
        connection.sendall(frame("HELLO I AM PLUGIN"))
        self.assertEqual("HELLO I AM SERVICE", link.read_frame(connection, WAIT))
        return connection


class ManyRequestsTest(LinkService):
    def served(self, page):
        """Waits until the service has served what the page sent so far: a session's requests
        are served in order, and the error 715 to a marker comes after every reply before it."""
        page.send("endOfRequests")
        marker = page.wait_for(lambda m: m.get("name") == "error")
        self.assertIsNotNone(marker, "the requests were not served:\n" + self.log()[-2000:])
        self.assertEqual({"code": 715, "desc": "Message is not supported", "extra": "endOfRequests"}, marker["data"])
        page.messages.remove(marker)

    def test_one_request_naming_a_game_sixteen_thousand_times_reports_it_once_to_every_page(self):
        self.start()
        pages = [self.link() for _ in range(20)]
        asker = self.link()
        text = request("getStatus", {"serviceId": [GAMES[1]] * 16000})
        self.assertLess(len(text.encode()), 65536)
        link.send_frame(asker.connection, text)
        self.served(asker)
        self.assertEqual([GAMES[1]], status_ids(asker.messages))
        for page in pages:
            self.assertEqual([GAMES[1]], status_ids(page.collect(quiet=0.3)))
        # Ids unknown or repeated in between change nothing; the list still reports in its order.
        asker.messages.clear()
        asker.send("getStatus", {"services": [GAMES[2], 999, str(GAMES[2]), GAMES[0], 999, GAMES[2]]})
        self.served(asker)
        self.assertEqual([GAMES[2], GAMES[0]], status_ids(asker.messages))
        for page in pages + [asker]:
            page.close()

    def test_pipelined_floods_do_not_hold_up_a_new_session_and_every_reply_arrives(self):
        self.start()
        floods = [self.greeted() for _ in range(5)]
        readers = [Reader(connection) for connection in floods]
        burst = frame(request("getAllStatuses")) * 600
        for connection in floods:
            connection.sendall(burst)

        newcomer = self.link()
        newcomer.send("noSuchRequest")
        answer = newcomer.wait_for(lambda m: m.get("name") == "error")
        self.assertEqual(715, answer["data"]["code"])

        expected = 5 * 600 * len(GAMES)
        # Every reply goes to six sessions and is logged: on two busy cores this takes longer
        # than any fixed wait. Replies still coming is progress; a stretch of WAIT without one
        # is a loss.
        def counts():
            return [len(reader.texts) for reader in readers]

        self.assertTrue(wait_while_progressing(lambda: min(counts()) >= expected, counts),
                        f"replies: {counts()} of {expected}, none for {WAIT} s")
        for reader in readers:
            self.assertEqual(expected, len(reader.texts))
        # The console shows every text as the service takes it up, before its replies go out:
        # the newcomer's greeting came while most of the floods' requests were still waiting.
        lines = self.log().splitlines()
        greeting = max(i for i, line in enumerate(lines) if line.endswith("msg RCVD: HELLO I AM PLUGIN"))
        after = sum('msg RCVD: {"name":"getAllStatuses"' in line for line in lines[greeting:])
        self.assertGreater(after, 5 * 600 // 2, f"only {after} of {5 * 600} flood requests were taken up after the "
                                                 "newcomer's greeting")
        newcomer.close()

    def test_a_peer_that_does_not_read_its_replies_is_closed_and_the_others_are_served(self):
        limit = 262144
        self.start(f"mainServer.session.maxUnsentBytes = {limit}\n")
        other = self.link()
        hog = self.greeted(receive_buffer=4096)
        # Each request is answered with error 715 echoing its 8000-byte name.
        heavy = frame(request("x" * 8000))
        sent = 0
        try:
            while sent < 40 * 1024 * 1024:
                hog.sendall(heavy * 16)
                sent += 16 * len(heavy)
        except OSError:
            pass  # closed by the service
        self.assertTrue(wait_until(lambda: f"unsent messages pass {limit} bytes" in self.log()),
                        f"{sent} bytes sent; no closing line:\n{self.log()[-3000:]}")
        self.assertRegex(self.log(), r"S\[\d+, Plugin\]\. unsent messages pass 262144 bytes: the peer does not "
                                     r"read them; the session is closed")

        def hog_closed():
            try:
                while True:
                    data = hog.recv(1 << 16)
                    if not data:
                        return True
            except socket.timeout:
                return False
            except OSError:
                return True
        hog.settimeout(5)
        self.assertTrue(wait_until(hog_closed), "the hog's connection stays open")

        other.send("noSuchRequest")
        self.assertEqual([715], [error["code"] for error in errors([other.wait_for(lambda m: m["name"] == "error")])])
        self.assertIsNone(self.process.poll())
        other.close()


class MalformedRequestTest(LinkService):
    def test_json_nested_beyond_the_parsers_limit_is_answered_707(self):
        self.start()
        page = self.link()
        deep_array = "[" * 1200 + "]" * 1200
        deep_object = '{"a":' * 1200 + "1" + "}" * 1200
        cases = (
            (deep_array, deep_array),
            (deep_object, deep_object),
            ('{"name":"getStatus","data":' + deep_array + "}", None),
            ('{"name":"getStatus","data":' + json.dumps(deep_array) + "}", deep_array),
        )
        for text, extra in cases:
            with self.subTest(text=text[:40]):
                page.messages.clear()
                link.send_frame(page.connection, text)
                answer = page.wait_for(lambda m: m.get("name") == "error")
                self.assertIsNotNone(answer, "no answer:\n" + self.log()[-2000:])
                self.assertEqual(707, answer["data"]["code"])
                self.assertEqual("Invalid JSON", answer["data"]["desc"])
                self.assertEqual(text if extra is None else extra, answer["data"]["extra"])
        # The session goes on.
        page.messages.clear()
        page.send("getStatus", {"serviceId": [GAMES[0]]})
        self.assertEqual([GAMES[0]], status_ids(page.collect()))
        page.close()

    def test_numbers_that_do_not_parse_report_the_runtimes_texts(self):
        self.start()
        page = self.link()
        for item, text in (("x", "invalid stoi argument"), ("99999999999", "stoi argument out of range")):
            with self.subTest(item=item):
                page.messages.clear()
                page.send("getStatus", {"services": [item]})
                answer = page.wait_for(lambda m: m.get("name") == "error")
                self.assertEqual(716, answer["data"]["code"])
                self.assertTrue(wait_until(lambda: f'exception while handling "getStatus" message. desc: {text}'
                                           in self.log()), self.log()[-2000:])
        page.close()

    def test_an_events_port_that_is_no_number_ends_the_start_with_the_runtimes_text(self):
        for ports, text in (("44255; abc", "exception: invalid stoi argument"),
                            ("99999999999", "exception: stoi argument out of range")):
            with self.subTest(ports=ports):
                self.start(f"gueServer.ports = {ports}\n", serving=False)
                self.assertTrue(wait_until(lambda: text in self.log()), self.log()[-3000:])
                if self.process.poll() is None:
                    self.process.send_signal(signal.SIGTERM)
                self.process.wait(timeout=WAIT)
                shutil.rmtree(os.path.join(self.service.temp, "brvk"), True)


# An updater that registers and reports progress whose "percent" does not parse, then a good
# one, then ends.
UNREADABLE_PROGRESS_UPDATER = servicetest.updater_script("""for percent in ("many", "1e999", "50.00"):
    send(connection, {"name": "progress", "type": "Download", "percent": percent, "stage": 1,
                      "proc_vol": 10, "totl_vol": 100, "item": "data/a.pak"})
send(connection, {"name": "exit", "code": 0})
time.sleep(1)
""")


class UpdaterEventsTest(LinkService):
    def test_a_percent_that_does_not_parse_reports_the_runtimes_text(self):
        session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        self.env["ZELVO_SESSION_USER"] = session_user
        updater = os.path.join(self.bin, "zelvoupdater")
        with open(updater, "w") as script:
            script.write(UNREADABLE_PROGRESS_UPDATER)
        os.chmod(updater, 0o755)
        self.write_games('new_updater="1" url="http://127.0.0.1:9/none/" stage_sizes="1000"')
        self.start()
        page = self.link()
        page.send("install", {"serviceId": GAMES[0], "path": "D:\\Games\\G11"})
        for text in ("exception: invalid stod argument", "exception: stod argument out of range"):
            self.assertTrue(wait_until(lambda: text in self.log()), self.log()[-4000:])
        # The good event that follows still counts.
        self.assertIsNotNone(page.wait_for(lambda m: progress_percent(m, GAMES[0]) == 50), self.log()[-4000:])
        page.close()


class EventsBoundTest(LinkService):
    def test_a_flood_of_updates_keeps_the_events_file_within_its_bound(self):
        # A game whose name makes each event a line of about 1 KiB: three times the bound in
        # seconds (each request reads the game configuration and stores the game's status twice).
        name = "long-" + "x" * 1000
        self.service.write_games(servicetest.games_document(
            servicetest.plain_game(GAMES[0]), servicetest.plain_game(GAMES[1]),
            f'<game id="{GAMES[2]}" name="{name}" display_name="Long" key="long" type="t" version="1.0.0" '
            'size="1000"/>'))
        self.start()
        page = self.greeted()
        reader = Reader(page)
        page.sendall(frame(request("update", {"serviceId": GAMES[2]})) * 3000 + frame(request("endOfRequests")))

        def served():
            return any('"extra":"endOfRequests"' in text.replace(" ", "") for text in reader.texts[-3:])
        self.assertTrue(wait_while_progressing(served, lambda: len(reader.texts)),
                        f"{len(reader.texts)} replies, none for {WAIT} s")
        size = os.path.getsize(self.service.events)
        self.assertLessEqual(size, 1 << 20)
        self.assertGreater(size, (1 << 20) - 2000, "the store stopped short of its bound")
        self.assertEqual(1, self.log().count("is full (1048576 bytes)"))
        # The page collects what was kept, the oldest first, in parts within the link's budget.
        asker = self.link()
        asker.send("getTrackingData", {"offset": 0})
        tracked = asker.wait_for(lambda m: m.get("name") == "track" and "update-started" in json.dumps(m))
        self.assertIsNotNone(tracked, self.log()[-3000:])
        self.assertLess(os.path.getsize(self.service.events), size)
        asker.close()


class StartOrderTest(LinkService):
    def test_the_configuration_watch_starts_before_the_identity_is_read(self):
        self.start()
        log = self.log()
        lines = ("OS version: ", "Games preferred location (LastDir): ", "Check for configuration change in every",
                 "Configuration sensitive objects are CREATED.", "Application GUID: ", "Security objects CREATED.")
        positions = [log.find(line) for line in lines]
        self.assertNotIn(-1, positions, log[:4000])
        self.assertEqual(sorted(positions), positions, "\n".join(f"{p}: {line}" for p, line in zip(positions, lines)))


if __name__ == "__main__":
    INSTALLED, LINK_CLIENT, SESSION_USER_SCRIPT = (os.path.abspath(path) for path in sys.argv[1:4])
    del sys.argv[1:4]
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(verbosity=2)
