#!/usr/bin/python3
"""Waits that a resolver or a server never ends, through zelvo-service as a process. The
service's resolver is a loopback UDP socket of the case's own that never answers, named by a
resolv.conf bound over /etc/resolv.conf in a mount namespace of the service's (with the C
library's default options, and with "timeout:5 attempts:3"); a hosts file bound the same way
names the hosts that do answer.

- SIGTERM ends the service within 2 s while the configuration's host, a game icon's host or the
  security component's host is being looked up.
- A "setEnvironment" brings the games back within 3 s while the configuration's host of the
  environment before is being looked up.
- A cancel during an install's icon fetch or component fetch, whether its host is being looked
  up or its server holds the request, settles the game within 1 s and starts no updater.
- The updater program ends within 1 s of its "stop" whether its request waits on a server that
  never answers or on a lookup.
- A page's "getPingStat" of a host being looked up holds no one: after another page's
  "setEnvironment", a third page's "getVersions" is answered within 0.5 s and the games are back
  within 3 s; SIGTERM then ends the service within 2 s.
- Pages that ask pings of silent names and go, again and again for seconds, leave the C
  library's lookup threads to the service's own lookups: after a "setEnvironment" the games of
  the new environment are back within 3 s (they took 7 s and more behind the given-up lookups).

Needs root (the mount namespace, port 53). Usage: silent_resolver_test.py <installed folder>
<zelvo-reg> <link-client.py> <session-user.sh>
"""
import http.server
import os
import pwd
import random
import select
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import HoldingPeer  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
link = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
# The rules' bounds with a loaded machine's margin; the waits they bound took 10 s and more.
STOP_BOUND = 2.5
BACK_WITHIN = 3
SETTLED_WITHIN = 1.5
# From the cancel: the service's watch sends "stop" within its poll (0.2 s), the updater has 1 s.
UPDATER_ENDED_WITHIN = 2.5
# A page's answer that nothing may hold; the wait it bounds took 14 s.
ANSWERED_WITHIN = 0.5
# How long a run that was cancelled is watched for an updater it should not start.
NO_UPDATER_WATCH = 2
# How long pages keep asking pings of silent names and going; the C library's lookup threads
# (about 20) are all held within the first seconds when nothing bounds the pings' lookups.
PINGING = 5

GAME = 901
OPTIONS = {"default options": "", "timeout:5 attempts:3": "options timeout:5 attempts:3\n"}
# Names the hosts file answers; any other goes to the silent resolver.
ANSWERED = ("live.zelvo.test", "back.zelvo.test")
HELD_HOST = "held.zelvo.test"


def game(url="http://127.0.0.1:9/game/1.0.0", extra=""):
    return (f'<game id="{GAME}" name="g{GAME}" display_name="G{GAME}" key="g{GAME}" install_key="g{GAME}" '
            f'type="live" version="1.0.0" size="2000000" new_updater="1" url="{url}" stage_sizes="3000" {extra}/>')


def document(icons="", extra="", url="http://127.0.0.1:9/game/1.0.0"):
    """The games document; icons is the icons' root URL ("" for none)."""
    return servicetest.games_document(game(url, extra)).replace('<icons url=""/>', f'<icons url="{icons}"/>')


class SilentResolver:
    """A UDP socket on a loopback address of its own, port 53, that reads queries and answers none."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(20):
            self.address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
            try:
                self.socket.bind((self.address, 53))
                return
            except OSError:
                continue
        raise RuntimeError("no free loopback address for the resolver")

    def asked(self, host, timeout=WAIT):
        """Whether a query for the host comes within the time-out (others are read and dropped)."""
        label = host.split(".")[0].encode()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.socket], [], [], max(0, deadline - time.monotonic()))[0]:
                if label in self.socket.recv(4096):
                    return True
        return False

    def labels_asked(self, within):
        """The first labels of the names queried within the time."""
        labels = set()
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if select.select([self.socket], [], [], max(0, deadline - time.monotonic()))[0]:
                query = self.socket.recv(4096)
                if len(query) > 13:
                    labels.add(query[13:13 + query[12]].decode(errors="replace"))
        return labels

    def close(self):
        self.socket.close()


class DocumentServer(http.server.ThreadingHTTPServer):
    """Serves the games document for every path, on a loopback port."""

    daemon_threads = True

    def __init__(self, text):
        body = text.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, with_body):
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_HEAD(self):
                self.answer(False)

            def do_GET(self):
                self.answer(True)

            def log_message(self, *_):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


@unittest.skipUnless(os.geteuid() == 0, "needs root: the resolver's port and the service's mount namespace")
class SilentResolverCases(servicetest.SigtermCase, unittest.TestCase):
    STOP_BOUND = 30  # the service is ended either way; each case bounds its own stop

    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-silent-resolver-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
        self.service = servicetest.Service(self.folder, INSTALLED, REG, ZELVO_SESSION_USER=self.account.pw_name)
        self.addCleanup(self.service.kill)
        self.resolver = SilentResolver()
        self.addCleanup(self.resolver.close)
        self.hosts = os.path.join(self.folder, "hosts")
        with open(self.hosts, "w") as out:
            out.write("127.0.0.1 localhost " + " ".join(ANSWERED) + "\n")

    def start(self, options, reader=None, extra="", serving=True):
        """The service in a mount namespace of its own whose resolver is the silent one; with
        serving, once it serves pages."""
        resolv = os.path.join(self.folder, "resolv.conf")
        with open(resolv, "w") as out:
            out.write(f"nameserver {self.resolver.address}\n" + OPTIONS[options])
        prefix = ("unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/hosts && shift && exec "$@"',
                  resolv, self.hosts)
        # A case that failed before its own stop left its service: each starts on its own.
        self.service.kill()
        self.service.forget_port()
        self.service.start(extra, reader=reader, command_prefix=prefix)
        if serving:
            self.assertTrue(self.service.published(WAIT), self.log())

    def log(self):
        return self.service.logs()[-20000:]

    def page(self):
        page = Link(self.service.registry_port())
        self.addCleanup(page.close)
        return page

    def assert_games_back(self, page, started, environment=None):
        """The games listed again (in the environment, if named) within BACK_WITHIN of started."""
        back = False
        while not back and time.monotonic() - started < WAIT:
            back = any(servicetest.game_records(message, GAME) and
                       (environment is None
                        or servicetest.data_of(message)["services"][0].get("environment") == environment)
                       for message in page.ask("getAllStatuses", {}, statuses=True))
        took = time.monotonic() - started
        self.assertTrue(back, "the games did not come back:\n" + self.log())
        self.assertLess(took, BACK_WITHIN, f"the games came back after {took:.2f} s:\n" + self.log())

    def sigterm_took(self):
        started = time.monotonic()
        ended = servicetest.stop_process(self.service.process, WAIT)
        took = time.monotonic() - started
        self.assertTrue(ended, "SIGTERM did not end the service:\n" + self.log())
        return took

    def remote_reader(self, location):
        return (f"game-info-reader.type = remote\ngame-info-reader.remote.location = {location}\n"
                "check.config.freq = 600\n")

    def local_games(self, text):
        self.service.write_games(text)
        return self.service.local_reader()

    def install_waiting_on(self, options, what, text, extra=""):
        """Starts the service with the games document, installs the game and waits until its run
        waits on what ("lookup" of HELD_HOST, or a HoldingPeer). The page."""
        self.start(options, self.local_games(text), extra)
        page = self.page()
        page.send("install", {"serviceId": GAME, "path": f"D:\\Games\\g{GAME}"})
        if isinstance(what, HoldingPeer):
            held = servicetest.wait_until(lambda: what.accepted > 0, WAIT, 0.02)
        else:
            held = self.resolver.asked(HELD_HOST)
        self.assertTrue(held, "the run did not wait where it should:\n" + self.log())
        return page

    def silent_peer(self):
        peer = HoldingPeer()
        self.addCleanup(peer.stop)
        return peer

    def test_sigterm_ends_a_service_waiting_on_a_lookup(self):
        roads = {
            "configuration": lambda options: self.start(options, self.remote_reader(
                f"http://{HELD_HOST}:9/{{envname}}.xml"), serving=False),
            "icon": lambda options: self.install_waiting_on(options, "lookup", document(f"http://{HELD_HOST}/icons")),
            "component": lambda options: self.install_waiting_on(
                options, "lookup", document(extra='ln_type="1" ln_chk_name="brisk\\launcher.exe"')),
        }
        for options in OPTIONS:
            for road, start in roads.items():
                with self.subTest(options=options, road=road):
                    self.service.env["ZELVO_BRISK_URL"] = f"http://{HELD_HOST}/brisk/"
                    start(options)
                    if road == "configuration":
                        self.assertTrue(self.resolver.asked(HELD_HOST), self.log())
                    time.sleep(0.5)
                    took = self.sigterm_took()
                    self.assertLess(took, STOP_BOUND, f"SIGTERM took {took:.2f} s:\n" + self.log())

    def test_a_restart_ends_the_lookup_of_the_environment_before(self):
        server = DocumentServer(document())
        self.addCleanup(server.stop)
        for options in OPTIONS:
            with self.subTest(options=options):
                self.start(options, self.remote_reader(f"http://{{envname}}.zelvo.test:{server.port}/games.xml"))
                page = self.page()
                self.assertTrue(any(servicetest.game_records(message, GAME)
                                    for message in page.ask("getAllStatuses", {}, statuses=True)), self.log())
                page.send("setEnvironment", {"name": HELD_HOST.split(".")[0]})
                self.assertTrue(self.resolver.asked(HELD_HOST), "the held environment was not read:\n" + self.log())
                started = time.monotonic()
                page.send("setEnvironment", {"name": "back"})
                self.assert_games_back(page, started, "back")
                self.assertLess(self.sigterm_took(), STOP_BOUND, self.log())

    def test_a_cancel_before_the_updater_settles_at_once_and_starts_none(self):
        notes = servicetest.NotedRuns(os.path.join(self.folder, "notes"))
        self.addCleanup(notes.end_all)
        self.service.use_updater(servicetest.updater_script("time.sleep(3600)\n", notes.source()))
        peer = self.silent_peer()
        icons_on_peer = f"http://127.0.0.1:{peer.port}/icons"
        steps = [
            ("icon on a silent server", "default options", peer, document(icons_on_peer)),
            ("icon on a silent resolver", "default options", "lookup", document(f"http://{HELD_HOST}/icons")),
            ("icon on a silent resolver", "timeout:5 attempts:3", "lookup", document(f"http://{HELD_HOST}/icons")),
            ("component on a silent resolver", "default options", "lookup",
             document(extra='ln_type="1" ln_chk_name="brisk\\launcher.exe"')),
            ("component on a silent resolver", "timeout:5 attempts:3", "lookup",
             document(extra='ln_type="1" ln_chk_name="brisk\\launcher.exe"')),
        ]
        self.service.env["ZELVO_BRISK_URL"] = f"http://{HELD_HOST}/brisk/"
        for step, options, what, text in steps:
            with self.subTest(step=step, options=options):
                page = self.install_waiting_on(options, what, text)
                # What the run sent so far is read: only statuses after the cancel count.
                page.ask("getStatus", {"serviceId": GAME})
                started = time.monotonic()
                heard = page.cancel_heard_idle(GAME, WAIT)
                took = time.monotonic() - started
                self.assertIsNotNone(heard, "the game did not settle:\n" + self.log())
                self.assertLess(took, SETTLED_WITHIN, f"the game settled after {took:.2f} s:\n" + self.log())
                time.sleep(NO_UPDATER_WATCH)
                self.assertEqual([], notes.of(GAME), "an updater started after the cancel:\n" + self.log())
                self.assertNotIn("UPDATER STARTED", self.service.output_text(), self.log())
                self.assertLess(self.sigterm_took(), STOP_BOUND, self.log())

    def test_the_updater_ends_soon_after_its_stop_whatever_its_request_waits_on(self):
        peer = self.silent_peer()
        updater = os.path.join(self.service.bin, "zelvoupdater")
        for waits_on, url in (("a silent server", f"http://127.0.0.1:{peer.port}/game/1.0.0"),
                              ("a silent resolver", f"http://{HELD_HOST}/game/1.0.0")):
            with self.subTest(waits_on=waits_on):
                what = peer if waits_on == "a silent server" else "lookup"
                page = self.install_waiting_on("timeout:5 attempts:3", what, document(url=url))
                running = servicetest.program_processes(updater, f"--game-id={GAME}", live_only=True)
                self.assertTrue(running, "no updater runs:\n" + self.log())
                started = time.monotonic()
                page.send("cancel", {"serviceId": GAME})
                servicetest.wait_until(
                    lambda: not servicetest.program_processes(updater, f"--game-id={GAME}", live_only=True), WAIT, 0.02)
                took = time.monotonic() - started
                self.assertLess(took, UPDATER_ENDED_WITHIN, f"the updater ended {took:.2f} s after the cancel:\n"
                                + self.log())
                self.assertNotIn("Updater process killed", self.service.output_text(), self.log())
                self.assertLess(self.sigterm_took(), STOP_BOUND, self.log())

    def test_a_ping_of_a_host_being_looked_up_holds_no_page_nor_the_restart_nor_the_stop(self):
        for options in OPTIONS:
            with self.subTest(options=options):
                self.start(options, self.local_games(document()))
                pinger, changer, asker = self.page(), self.page(), self.page()
                pinger.send("getPingStat", {"ip": HELD_HOST})
                self.assertTrue(self.resolver.asked(HELD_HOST), "the ping's host was not looked up:\n" + self.log())
                started = time.monotonic()
                changer.send("setEnvironment", {"name": "qa1"})
                asker.ask("getVersions", {})
                took = time.monotonic() - started
                self.assertLess(took, ANSWERED_WITHIN, f"getVersions was answered after {took:.2f} s:\n" + self.log())
                self.assert_games_back(changer, started)
                took = self.sigterm_took()
                self.assertLess(took, STOP_BOUND, f"SIGTERM took {took:.2f} s:\n" + self.log())

    def test_pages_pinging_silent_names_and_going_hold_not_the_services_own_lookups(self):
        server = DocumentServer(document())
        self.addCleanup(server.stop)
        self.start("timeout:5 attempts:3", self.remote_reader(f"http://{{envname}}.zelvo.test:{server.port}/games.xml"))
        changer = self.page()
        self.assertTrue(any(servicetest.game_records(message, GAME)
                            for message in changer.ask("getAllStatuses", {}, statuses=True)), self.log())
        # Each page's going gives its runs' lookups up; the C library cannot cancel those it runs.
        asked, number, started = set(), 0, time.monotonic()
        while time.monotonic() - started < PINGING:
            pinger = Link(self.service.registry_port())
            for _ in range(4):
                number += 1
                pinger.send("getPingStat", {"ip": f"silent{number}.zelvo.test"})
            asked |= self.resolver.labels_asked(0.3)
            pinger.close()
            time.sleep(0.1)
        self.assertTrue(any(label.startswith("silent") for label in asked),
                        "no ping's host was looked up:\n" + self.log())
        started = time.monotonic()
        changer.send("setEnvironment", {"name": "back"})
        self.assert_games_back(changer, started, "back")
        took = self.sigterm_took()
        self.assertLess(took, STOP_BOUND, f"SIGTERM took {took:.2f} s:\n" + self.log())


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
