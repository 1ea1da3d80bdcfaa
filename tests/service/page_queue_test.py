#!/usr/bin/python3
"""Each page's requests in one queue, through zelvo-service as a process (console mode, games
read from a local file that every environment shares):

- 30 pages send pipelined batches (install, cancel, pause, resume or getStatus of a game, each
  followed by a probe of the page's own) while another page asks "setEnvironment" 50 times in
  10 s: every page hears its probes' answers in the order it sent them, each exactly once, and
  no page is told 701 for a game the configuration lists.
- One page writes 90,000 "getStatus" at once while the games restart, each of which tells every
  page the game's status: every other page, each reading all the time but slower than the
  service answers, keeps its session and is answered, a new page is greeted meanwhile, and the
  service's memory stays bounded.

Usage: page_queue_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import free_port_range  # noqa: E402
from link_frames import frame  # noqa: E402

INSTALLED = LINK_CLIENT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
link = None  # the link client's module, for its frame functions

GAMES = (11, 12, 13, 14, 15, 16)
PAGES = 30
CHANGES = 50
CHANGE_EVERY = 0.2
NOT_SUPPORTED = 701
# A batch's requests, by page: each request is followed by a probe of the page's own.
BATCHES = (("install", "cancel", "getStatus"), ("pause", "resume", "getStatus"),
           ("install", "pause", "resume", "cancel"))
BURST = 90000
# A greeting while one page bursts: the bound of a loaded machine; what is judged is that every
# other page keeps its session and is answered.
GREETED_WITHIN = 5
GREETINGS = 30  # one every 0.5 s: the slow pages' sockets fill meanwhile
# The service's peak memory over its memory before the burst: the burst's requests and what they
# are answered are bounded (at rest some 25 MB).
MOST_GROWTH = 16 * 1024 * 1024
# What a page takes over each message it reads.
PACE = 0.01
# The bound of a page's unsent messages: what a burst would fill within seconds.
UNSENT_LIMIT = 512 * 1024


def request_data(name, game_id):
    if name == "install":
        return {"serviceId": game_id, "path": f"/nonexistent/g{game_id}", "createShortcut": False}
    if name == "getStatus":
        return {"serviceId": [game_id]}
    return {"serviceId": game_id}


def frame_of(name, data):
    return frame(json.dumps({"name": name, "data": data}, separators=(",", ":")))


def error_data(message):
    if message.get("name") != "error":
        return None
    data = message["data"]
    return json.loads(data) if isinstance(data, str) else data


def wait_while_progressing(condition, progress, quiet=WAIT):
    """Waits until the condition holds for as long as progress() keeps changing."""
    seen, since = progress(), time.monotonic()
    while not condition():
        now = progress()
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since > quiet:
            return False
        time.sleep(0.2)
    return True


def peak_memory(pid):
    """(resident, peak resident) of the process in bytes."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


class Page(threading.Thread):
    """A greeted plug-in session whose frames a thread of its own reads as they come, taking pace
    seconds over each as a page that does something with it."""

    def __init__(self, port, pace=0):
        super().__init__(daemon=True)
        self.pace = pace
        self.connection = socket.socket()
        if pace:
            # What it has not read yet waits at the service, not in its socket.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.connection.settimeout(WAIT)
        self.connection.connect(("127.0.0.1", port))
        link.send_frame(self.connection, "HELLO I AM PLUGIN")
        assert link.read_frame(self.connection, WAIT) == "HELLO I AM SERVICE"
        self.lock = threading.Lock()
        self.texts = []
        self.closed = False
        self.start()

    def run(self):
        while True:
            try:
                text = link.read_frame(self.connection, WAIT)
            except OSError:
                text = None
            if text is None:
                self.closed = True
                return
            with self.lock:
                self.texts.append(text)
            time.sleep(self.pace)

    def send_all(self, frames):
        self.connection.sendall(b"".join(frames))

    def heard(self, containing=""):
        """The messages it read (those whose text holds the given text)."""
        with self.lock:
            texts = [text for text in self.texts if containing in text]
        return [json.loads(text) for text in texts]

    def count(self):
        with self.lock:
            return len(self.texts)

    def probes(self, prefix):
        """The extras of the answers to its probes, in the order they came."""
        return [data["extra"] for data in map(error_data, self.heard(prefix))
                if data and str(data.get("extra", "")).startswith(prefix)]

    def close(self):
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


class PageQueue(unittest.TestCase):
    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-page-queue-test-"), INSTALLED)
        self.addCleanup(shutil.rmtree, self.service.folder, True)
        self.service.write_games(servicetest.games_document(*(servicetest.plain_game(g) for g in GAMES)))
        self.port = free_port_range(10000, 20000, 41)
        self.pages = []

    def start(self, extra=""):
        self.service.start(extra, port=self.port)
        self.addCleanup(self.service.stop, WAIT)
        self.assertTrue(self.service.serving(WAIT), "not serving:\n" + self.log())
        # The games are known before the test asks for them.
        first = self.page()
        first.send_all([frame_of("getAllStatuses", {})])
        self.assertTrue(servicetest.wait_until(lambda: len([m for m in first.heard() if m.get("name") == "status"])
                                               >= len(GAMES), WAIT), self.log()[-3000:])

    def tearDown(self):
        for page in self.pages:
            page.close()

    def log(self):
        return self.service.output_text()

    def page(self, pace=0):
        page = Page(self.port, pace)
        self.pages.append(page)
        return page

    def change_environments(self, changer, changes, every):
        for change in range(changes):
            changer.send_all([frame_of("setEnvironment", {"name": f"storm{change}"})])
            time.sleep(every)

    def test_every_page_hears_its_answers_in_order_through_a_restart_storm(self):
        self.start()
        changer = self.page()
        pages = [self.page() for _ in range(PAGES)]
        sent = {page: [] for page in pages}
        storm_over = threading.Event()

        def ask(index, page):
            batch = BATCHES[index % len(BATCHES)]
            game_id = GAMES[index % len(GAMES)]
            rounds = 0
            while not storm_over.is_set():
                frames = []
                for name in batch:
                    probe = f"probe-{index}-{len(sent[page])}"
                    sent[page].append(probe)
                    frames += [frame_of(name, request_data(name, game_id)), frame_of(probe, {})]
                page.send_all(frames)
                rounds += 1
                # Pipelined: the next batch goes while this one is still being answered.
                time.sleep(0.05)

        askers = [threading.Thread(target=ask, args=(index, page)) for index, page in enumerate(pages)]
        for asker in askers:
            asker.start()
        try:
            self.change_environments(changer, CHANGES, CHANGE_EVERY)
        finally:
            storm_over.set()
            for asker in askers:
                asker.join()

        def all_answered():
            return all(len(page.probes("probe-")) >= len(sent[page]) or page.closed for page in pages)

        self.assertTrue(servicetest.wait_until(all_answered, WAIT * 3, 0.2),
                        "probes not answered:\n" + self.log()[-5000:])
        log = self.log()[-20000:]
        restarts = self.log().count("Configuration sensitive objects are CREATED")
        print(f"probes {sum(len(v) for v in sent.values())}, restarts {restarts}", file=sys.stderr)
        for index, page in enumerate(pages):
            with self.subTest(page=index):
                self.assertFalse(page.closed, log)
                heard = page.probes("probe-")
                self.assertEqual(len(sent[page]), len(set(heard)), f"answered twice or not at all\n{log}")
                self.assertEqual(sent[page], heard, f"answers out of order\n{log}")
        told = [(data.get("serviceId"), data.get("extra")) for page in pages + [changer]
                for data in map(error_data, page.heard())
                if data and data.get("code") == NOT_SUPPORTED and data.get("serviceId") in GAMES]
        self.assertEqual([], told, f"701 for listed games\n{log}")
        self.assertFalse("exception: the game is stopping" in self.log(), "a run of ended games was logged as an error")

    def test_a_pages_burst_closes_no_other_page(self):
        self.start(f"mainServer.session.maxUnsentBytes = {UNSENT_LIMIT}\n")
        # Pages that read all the time, each slower than the service answers the burst.
        others = [self.page(PACE) for _ in range(9)]
        bursting = self.page()
        resident, _ = peak_memory(self.service.process.pid)
        burst = frame_of("getStatus", {"serviceId": [GAMES[0]]}) * BURST

        def write_burst():
            try:
                bursting.send_all([burst])
            except OSError:
                pass  # the page left before its burst was taken up

        self.page().send_all([frame_of("setEnvironment", {"name": "elsewhere"})])
        writer = threading.Thread(target=write_burst, daemon=True)
        writer.start()
        # While the burst is served: new pages greeted, then every other page answered.
        slowest = 0
        for _ in range(GREETINGS):
            started = time.monotonic()
            greeted = self.page()
            slowest = max(slowest, time.monotonic() - started)
            greeted.close()
            time.sleep(0.5)
        self.assertLess(slowest, GREETED_WITHIN, self.log()[-3000:])
        # Then each asks, and reads what it was sent meanwhile at once: what the service kept for it
        # and what its socket holds.
        for index, page in enumerate(others):
            page.pace = 0
            page.send_all([frame_of(f"after-{index}", {})])
        # What their sockets hold comes first: on a loaded machine that takes a while, and only a
        # stretch of WAIT without a message read is a loss.
        self.assertTrue(wait_while_progressing(lambda: all(page.probes("after-") or page.closed for page in others),
                                               lambda: [page.count() for page in others]),
                        self.log()[-3000:])
        taken = self.log().count('msg RCVD: {"name":"getStatus"')
        bursting.close()
        writer.join(WAIT)
        log = self.log()
        self.assertGreater(taken, BURST // 20, "the burst was hardly served")
        self.assertEqual([False] * len(others), [page.closed for page in others], log[-3000:])
        self.assertEqual([[f"after-{index}"] for index in range(len(others))],
                         [page.probes("after-") for page in others])
        self.assertFalse("unsent messages pass" in log, "a session was closed:\n" + log[-3000:])
        _, peak = peak_memory(self.service.process.pid)
        print(f"slowest greeting {slowest:.3f} s, {taken} requests served, memory {resident} -> {peak}",
              file=sys.stderr)
        self.assertLess(peak - resident, MOST_GROWTH, f"{resident} bytes before the burst, at most {peak}")


if __name__ == "__main__":
    (INSTALLED, _, LINK_CLIENT, _) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
