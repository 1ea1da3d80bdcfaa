#!/usr/bin/python3
"""zelvo-service's accounts against a scripted notifications server: sign-in, subscription,
extension, sign-out, the routing of notifications to pages and the tray, reconnection, the
credentials file across a restart, TLS, bad input, the store's bounds under a flood of
sign-ins, and notifications switched off.

Every test runs its own service (console mode) with a private machine root and temporary
folder, two plug-in sessions and a tray session on the local link, and its own server.

Usage: accounts_test.py <installed folder> <link-client.py>
"""
import json
import os
import pwd
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import servicetest  # noqa: E402
from servicetest import free_port  # noqa: E402
import link_frames  # noqa: E402  (on the path servicetest gave)
from notifications_server import NotificationsServer, SilentServer, StalledServer  # noqa: E402

INSTALLED = LINK_CLIENT = None
WAIT = 30  # seconds; every wait ends as soon as its condition holds
RECONNECT = 500  # ms, the service's reconnect time-out in these tests
link = None

# Every token a test signs in (the flood's begin alike); none may reach a log file.
TOKENS = ("tok-one-1111", "tok-two-2222", "tok-three-3333", "tok-four-4444", "tok-big-5555",
          "tok-low-6666", "tok-high-7777", "tok-far-8888", "tok-text-9999", "tok-flood-", "tok-order-")


def now_ms():
    return int(time.time() * 1000)


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout, 0.05)


def subscribe(token, user):
    return json.dumps({"accessToken": token, "name": "subscribe", "userId": user}, separators=(",", ":"))


def make_certificates(folder):
    """The tests' CA and two server certificates: one for 127.0.0.1, one for another name."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=accounts test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    pairs = {}
    for name, alt in (("local", "IP:127.0.0.1"), ("other", "DNS:other.example.test")):
        key, request, certificate, extensions = (os.path.join(folder, name + suffix)
                                                 for suffix in (".key", ".csr", ".pem", ".ext"))
        with open(extensions, "w") as out:
            out.write(f"subjectAltName={alt}\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                "-out", request, "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", certificate,
                "-days", "2", "-extfile", extensions)
        pairs[name] = (certificate, key)
    return ca, pairs


class AccountsTest(unittest.TestCase):
    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-accounts-test-"), INSTALLED, drives=(),
                                           ports=(20000, 30000, 41))
        self.addCleanup(self.service.remove)
        self.folder = self.service.folder
        # One game known: with none, every request would ask for a check of the configuration.
        self.service.write_games(servicetest.games_document(servicetest.plain_game(1)))
        # Every run serves on the same port, so sessions of the test all look in one place.
        self.port = servicetest.free_port_range(*self.service.ports)
        self.runs = 0
        self.sessions = []
        self.servers = []
        self.addCleanup(self.check_logs_hold_no_token)

    def tearDown(self):
        for session in self.sessions:
            session.close()
        self.stop()
        for server in self.servers:
            server.close()

    # --- the service ---------------------------------------------------------------------------

    def server(self, **options):
        server = NotificationsServer(**options)
        self.servers.append(server)
        return server

    @property
    def process(self):
        return self.service.process

    def start(self, server_port, extra="", enabled=True, secure=False):
        self.service.start(
            f"notifications.enabled = {'true' if enabled else 'false'}\n"
            "notifications.server.host = 127.0.0.1\n"
            f"notifications.server.port = {server_port}\n"
            f"notifications.server.secure = {'true' if secure else 'false'}\n"
            f"notifications.server.reconnectTimeout = {RECONNECT}\n"
            "notifications.server.connectTimeout = 1000\n" + extra, port=self.port)
        self.runs += 1
        self.assertTrue(wait_until(lambda: self.service.serving(0) or not self.service.running()),
                        "not serving:\n" + self.log_tail())
        self.assertIsNone(self.process.poll(), self.log_tail())

    def stop(self):
        """SIGTERM; the seconds the service took to end."""
        if not self.service.running():
            return 0
        began = time.monotonic()
        stopped = self.service.stop(WAIT)
        took = time.monotonic() - began
        self.assertTrue(stopped, "the service did not end on SIGTERM:\n" + self.log_tail())
        return took

    def peak_rss_kb(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def log(self):
        """The service's output over all its runs."""
        return self.service.output_text()

    def logged_at(self, text):
        """The times (seconds of the day, the service's own clock) of the lines that hold text:
        what the service did when, however late the test looked."""
        times = []
        for line in self.log().splitlines():
            if text in line:
                hours, minutes, seconds = line.split()[2].split(":")  # "Dec 16 04:26:08.823 [I]: ..."
                times.append(int(hours) * 3600 + int(minutes) * 60 + float(seconds))
        return times

    @staticmethod
    def between(earlier, later):
        return (later - earlier) % 86400

    def log_tail(self, size=3000):
        """The end of that output, for a failure's message: quick to read however long the
        output has grown."""
        if not os.path.exists(self.service.output):
            return ""
        with open(self.service.output, "rb") as out:
            out.seek(max(0, os.path.getsize(self.service.output) - size))
            return out.read().decode("utf-8", "replace")

    def credentials(self):
        return os.path.join(self.service.temp, "authorizationCredentials.txt")

    def check_logs_hold_no_token(self):
        """And no sanitizer report in the service's output."""
        for path, text in self.service.log_files():
            for token in TOKENS:
                self.assertNotIn(token, text, f"{os.path.basename(path)} holds a token")
            # A sanitized build reports here what it found.
            self.assertNotIn("Sanitizer", text, text[-4000:])
            self.assertNotIn("runtime error:", text, text[-4000:])

    # --- sessions --------------------------------------------------------------------------------

    def session(self, greeting="HELLO I AM PLUGIN"):
        session = servicetest.Link(self.port, link, WAIT, greeting)
        self.sessions.append(session)
        return session

    def sign_in(self, session, user, token, expires_at):
        session.send("signIn", {"userId": user, "accessToken": token, "expiresAt": expires_at, "isPersistent": True})

    def served(self, session):
        """Waits until the service has served what the session sent so far: requests are served
        in order, and the error 715 to a marker comes after everything before it."""
        session.send("endOfRequests")
        marker = session.wait_for(lambda m: m.get("name") == "error" and m["data"].get("extra") == "endOfRequests")
        self.assertIsNotNone(marker, "the requests were not served:\n" + self.log_tail())
        session.messages.remove(marker)

    def notifications(self, session, quiet=0.7):
        """The notifications the session received since the last call."""
        messages = list(session.collect(quiet))
        session.messages.clear()
        return [m for m in messages if m.get("name") in ("notification", "trayNotification")]


class SignInAndExtension(AccountsTest):
    def test_a_token_is_subscribed_extended_half_way_and_kept_refused_or_purged_by_the_answers(self):
        server = self.server()
        server.extend_answer = "success"
        server.extend_expires_at = lambda token: now_ms() + 3600000
        self.start(server.port)
        page = self.session()
        self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log())

        signed_at = time.monotonic()
        self.sign_in(page, "u1", "tok-one-1111", now_ms() + 4000)
        self.assertTrue(server.wait_for(lambda: server.messages("extend")), self.log())
        waited = time.monotonic() - signed_at
        self.assertEqual(subscribe("tok-one-1111", "u1"), server.texts()[0])
        self.assertGreater(waited, 1.4)
        self.assertLess(waited, 3.5)
        self.assertTrue(wait_until(lambda: "Extended accessToken: " in self.log()), self.log())
        # The answer moved the next extension half an hour ahead: nothing more comes now.
        time.sleep(2.5)
        self.assertEqual(1, len(server.messages("extend")))

        server.extend_answer = "failure"
        self.sign_in(page, "u2", "tok-two-2222", now_ms() + 4000)
        self.assertTrue(server.wait_for(lambda: len(server.messages("extend")) == 2), self.log())
        self.assertTrue(wait_until(lambda: "Operation failed (operation: extend, reason: refused by the test)"
                                   in self.log()), self.log())

        server.extend_answer = "none"
        self.sign_in(page, "u3", "tok-three-3333", now_ms() + 4000)
        self.assertTrue(server.wait_for(lambda: len(server.messages("extend")) == 3), self.log())
        time.sleep(3)  # past its expiry: purged, the server hears nothing of it
        sent = len(server.texts())

        self.stop()
        self.assertEqual(sent, len(server.texts()))
        # The next run subscribes only the token whose extension was acknowledged.
        self.start(server.port)
        self.assertTrue(server.wait_for(lambda: server.texts()[sent:]), self.log())
        time.sleep(1)
        self.assertEqual([subscribe("tok-one-1111", "u1")], server.texts()[sent:])


class Notifications(AccountsTest):
    def test_notifications_reach_their_users_pages_every_page_or_the_tray_and_nobody_after_sign_out(self):
        server = self.server()
        self.start(server.port)
        one, two = self.session(), self.session()
        tray = self.session("HELLO I AM TRAY")
        self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log())
        self.sign_in(one, "u1", "tok-two-2222", now_ms() + 600000)
        self.sign_in(one, "u1", "tok-one-1111", now_ms() + 600000)
        self.served(one)
        self.assertTrue(server.wait_for(lambda: len(server.messages("subscribe")) == 2), self.log())

        server.push({"name": "notification", "userId": "u1", "data": {"title": "T", "body": "B"}})
        self.assertEqual(["notification"], [m["name"] for m in self.notifications(one)])
        self.assertEqual([], self.notifications(two))
        self.assertEqual([{"data": {"body": "B", "title": "T"}, "name": "trayNotification"}], self.notifications(tray))

        server.push({"name": "notification", "data": {"title": "all"}})
        self.assertEqual(1, len(self.notifications(one)))
        self.assertEqual(1, len(self.notifications(two)))
        self.assertEqual(1, len(self.notifications(tray)))

        two.send("signOut", {"userId": "u1"})
        self.assertTrue(server.wait_for(lambda: server.messages("unsubscribe")), self.log())
        time.sleep(0.5)
        self.assertEqual([("tok-one-1111", "u1"), ("tok-two-2222", "u1")],
                         [(m["accessToken"], m["userId"]) for m in server.messages("unsubscribe")])
        server.push({"name": "notification", "userId": "u1", "data": {}})
        self.assertEqual([], self.notifications(one))
        self.assertEqual([], self.notifications(two))

        # A notification too large for the local link is dropped; the sessions stay up.
        server.push({"name": "notification", "data": "x" * 70000})
        server.push({"name": "notification", "data": "small"})
        self.assertEqual(["small"], [m["data"] for m in self.notifications(one)])
        self.assertEqual(["small"], [m["data"] for m in self.notifications(two)])
        self.assertIn("message size is too big for packing", self.log())


class Reconnection(AccountsTest):
    def test_a_dropped_connection_is_made_again_and_subscribes_each_users_current_token(self):
        server = self.server()
        self.start(server.port)
        page = self.session()
        self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log())
        self.sign_in(page, "u1", "tok-one-1111", now_ms() + 600000)
        self.sign_in(page, "u1", "tok-two-2222", now_ms() + 600000)
        self.sign_in(page, "u2", "tok-three-3333", now_ms() + 600000)
        self.assertTrue(server.wait_for(lambda: len(server.texts()) == 3), self.log())

        server.drop()
        self.assertTrue(server.wait_for(lambda: len(server.texts()) == 5), self.log())
        # The next attempt waited for the reconnect time-out (the log's clock counts milliseconds).
        dropped = self.logged_at("NTF DISCONNECTED")[0]
        attempt = [t for t in self.logged_at("WSClient connecting...") if self.between(dropped, t) < 60][-1]
        self.assertGreaterEqual(self.between(dropped, attempt), RECONNECT / 1000 - 0.002, self.log())
        self.assertEqual(2, server.opened)
        self.assertEqual([subscribe("tok-two-2222", "u1"), subscribe("tok-three-3333", "u2")], server.texts()[3:])

    def test_without_a_server_the_link_answers_at_once_attempts_repeat_and_a_stop_is_quick(self):
        down = SilentServer()
        self.servers.append(down)
        closed_port = free_port()
        for port, name in ((closed_port, "refusing"), (down.port, "silent")):
            with self.subTest(server=name):
                self.start(port)
                page = self.session()
                began = time.monotonic()
                self.sign_in(page, "u1", "tok-one-1111", now_ms() + 600000)
                self.served(page)
                self.assertLess(time.monotonic() - began, 0.9)
                self.assertTrue(wait_until(lambda: self.log().count("NTF DISCONNECTED") >= 3 * self.runs), self.log())
                self.assertLess(self.stop(), 3)
        self.assertGreaterEqual(len(down.accepted), 2)

    def test_a_wss_attempt_on_a_silent_server_keeps_to_the_connect_time_out_and_a_stop_cuts_it_short(self):
        down = SilentServer()
        self.servers.append(down)

        def accepted_after(count):
            self.assertTrue(wait_until(lambda: len(down.accepted) >= count), self.log())

        # TCP connect, TLS handshake and upgrade share the 2 s; the next attempt comes 0.5 s later.
        # Both reached the server; the times are the service's own (the log's milliseconds).
        self.start(down.port, "notifications.server.connectTimeout = 2000\n", secure=True)
        accepted_after(2)
        attempts = self.logged_at("WSClient connecting...")
        given_up = self.logged_at("NTF ERROR - code: 0, msg: Timeout")
        self.assertGreaterEqual(len(given_up), 1, self.log())
        lasted = self.between(attempts[0], given_up[0])
        self.assertGreaterEqual(lasted, 2.0 - 0.002, self.log())
        self.assertLess(lasted, 2.0 + 1.0, self.log())
        self.assertGreaterEqual(self.between(given_up[0], attempts[1]), RECONNECT / 1000 - 0.002, self.log())
        self.stop()

        # An attempt of 60 s is under way when the service is told to stop.
        self.start(down.port, "notifications.server.connectTimeout = 60000\n", secure=True)
        accepted_after(3)
        time.sleep(0.5)
        self.assertLess(self.stop(), 2, self.log())


class StoppedReading(AccountsTest):
    SIGN_INS = 3000  # about 12 MB of subscribes: more than the kernel and the outgoing queue hold
    USERS = 20

    @staticmethod
    def large_token(number):
        return f"tok-stalled-{number:03d}-" + "z" * 4000

    def test_a_server_that_stops_reading_holds_no_page_the_connection_is_made_again_and_a_stop_is_quick(self):
        stalled = self.stalled_server()
        self.servers.append(stalled)
        self.start_on(stalled)
        self.assertTrue(wait_until(lambda: stalled.upgrade_count() == 1), self.log())
        page, other = self.session(), self.session()

        def sign_ins():
            expires_at = now_ms() + 600000
            for number in range(self.SIGN_INS):
                self.sign_in(page, f"u{number % self.USERS}", self.large_token(number % 100), expires_at)

        signing_in = threading.Thread(target=sign_ins, daemon=True)
        signing_in.start()
        waits = []
        while signing_in.is_alive():
            began = time.monotonic()
            self.served(other)
            waits.append(time.monotonic() - began)
        signing_in.join()
        self.served(page)
        self.assertLess(max(waits), 5, self.log()[-3000:])

        self.assertIn(": the connection is given up", self.log())
        self.assertIn("messages not sent: ", self.log())
        # Given up as after any other failure: connected again.
        self.assertTrue(wait_until(lambda: stalled.upgrade_count() >= 2), self.log()[-3000:])
        self.assertLess(self.stop(), 2, self.log()[-3000:])
        for path, text in self.service.log_files():
            self.assertNotIn("z" * 100, text, f"{os.path.basename(path)} holds a token")

    def stalled_server(self):
        return StalledServer()

    def start_on(self, stalled):
        self.start(stalled.port)


class StoppedReadingOverTls(StoppedReading):
    """The same over wss, as the service speaks to the real server."""

    def stalled_server(self):
        self.ca, pairs = make_certificates(self.folder)
        return StalledServer(certificate=pairs["local"][0], key=pairs["local"][1])

    def start_on(self, stalled):
        self.start(stalled.port, f"notifications.server.caFile = {self.ca}\n", secure=True)


class ClosedWhileStalled(AccountsTest):
    """A wss server that stops reading and then sends a close while the service's writes to it
    are blocked: the answer to its close cannot go out, and the connection ends at the close
    time-out (0.5 s)."""

    BATCH = 25  # sign-ins between two looks at the service's socket: a loaded machine looks soon
    FULL = 1 << 20  # unsent bytes of a blocked socket at least (the kernel's send buffer grows to MBs)
    ACCOUNTS = 4  # signed in again and again: a few accounts, many subscribes

    def sign_in_again(self, page, number):
        self.sign_in(page, f"u{number % 2}", StoppedReading.large_token(number % self.ACCOUNTS),
                     now_ms() + 600000)

    @staticmethod
    def round_trip(session):
        """Seconds until the service has answered a request of the session."""
        began = time.monotonic()
        session.ask("endOfRequests")
        return time.monotonic() - began

    def block_the_writes(self, stalled, page):
        """Sign-ins until the service's socket to the server takes no more: its writer is then
        blocked, with subscribes queued behind it (far fewer than the queue holds). A writer that
        only lags behind holds fewer unsent bytes than a full send buffer. False when the service
        gave the connection up meanwhile."""
        number, held = 0, -1
        while True:
            for _ in range(self.BATCH):
                self.sign_in_again(page, number)
                number += 1
            self.round_trip(page)
            unsent = stalled.unsent()
            if unsent is None:
                return False
            if unsent == held and unsent >= self.FULL:
                return True
            held = unsent
            self.assertLess(number, 20000, "the writes never blocked")

    def closed_while_blocked(self, stalled, page, other, seconds):
        """Blocks the writes, has the server send its close, and signs in on the page for the
        seconds that follow; the round trips of the other page meanwhile."""
        if self.block_the_writes(stalled, page):
            try:
                stalled.send_close()
            except OSError:
                pass  # the service gave the connection up first: the caller sets the stage again
        closed = time.monotonic()
        waits = []
        while time.monotonic() - closed < seconds:
            self.sign_in_again(page, len(waits))
            waits.append(self.round_trip(other))
            # Paced: the connection made again reads nothing either, and a thousand sign-ins
            # would fill its queue (given up, rightly) before the window ends.
            time.sleep(0.005)
        return waits

    GIVEN_UP = ": the connection is given up"
    CLOSED_LATE = "the close frame did not go out in time; closing the connection"

    def staged(self, stalled, page, other, seconds, took):
        """closed_while_blocked until took(the log before) holds. On a loaded machine the writes
        may stay blocked for the send time-out (3 s) before the test sees them blocked, when the
        service rightly gives the connection up first, or a writer that lags may look blocked.
        A fault that always ends the connection another way fails every try."""
        tries = []
        for _ in range(5):
            upgrades, before = stalled.upgrade_count(), self.log()
            waits = self.closed_while_blocked(stalled, page, other, seconds)
            # A page held by the blocked close would wait out its time-out (0.5 s); a loaded
            # machine's round trip takes a few tenths.
            self.assertLess(max(waits), 0.45, self.log_tail())
            if took(before, upgrades):
                return
            self.assertTrue(wait_until(lambda: stalled.upgrade_count() > upgrades), self.log_tail())
            ended = self.log()[len(before):].splitlines()
            tries.append([line[-160:] for line in ended if self.GIVEN_UP in line or self.CLOSED_LATE in line])
        self.fail(f"each time the connection ended otherwise: {tries}\n" + self.log_tail())

    def test_a_close_while_the_writes_are_blocked_holds_no_page_and_a_stop_is_quick(self):
        ca, pairs = make_certificates(self.folder)
        stalled = StalledServer(certificate=pairs["local"][0], key=pairs["local"][1])
        self.servers.append(stalled)
        self.start(stalled.port, f"notifications.server.caFile = {ca}\n", secure=True)
        self.assertTrue(wait_until(lambda: stalled.upgrade_count() == 1), self.log())
        page, other = self.session(), self.session()

        def given_up_since(before):
            return self.log().count(self.GIVEN_UP) > before.count(self.GIVEN_UP)

        # Through the close time-out, the reconnection and its subscribes.
        def ended_by_the_close_time_out(before, upgrades):
            self.assertTrue(wait_until(lambda: stalled.upgrade_count() > upgrades), self.log_tail())
            return self.log().count(self.CLOSED_LATE) > before.count(self.CLOSED_LATE) and not given_up_since(before)

        self.staged(stalled, page, other, 0.5 + RECONNECT / 1000 + 0.5, ended_by_the_close_time_out)

        # The same on the connection made again, and a stop within its close time-out.
        self.staged(stalled, page, other, 0.25, lambda before, upgrades: not given_up_since(before))
        self.assertLess(self.stop(), 2, self.log_tail())


class Restart(AccountsTest):
    def signed_in_and_stopped(self, server):
        self.start(server.port)
        page = self.session()
        self.sign_in(page, "u1", "tok-one-1111", now_ms() + 600000)
        self.sign_in(page, "u2", "tok-two-2222", now_ms() + 600000)
        self.served(page)
        page.close()
        self.stop()

    def test_tokens_survive_a_restart_in_a_private_file_that_holds_no_token(self):
        server = self.server()
        self.signed_in_and_stopped(server)
        status = os.lstat(self.credentials())
        self.assertEqual(0o600, status.st_mode & 0o777)
        self.assertEqual(os.geteuid(), status.st_uid)
        with open(self.credentials(), "rb") as saved:
            self.assertNotIn(b"tok-", saved.read())

        sent = len(server.texts())
        self.start(server.port)
        self.assertTrue(server.wait_for(lambda: len(server.texts()) == sent + 2), self.log())
        self.assertEqual([subscribe("tok-one-1111", "u1"), subscribe("tok-two-2222", "u2")], server.texts()[sent:])
        self.assertFalse(os.path.lexists(self.credentials()))

    def test_an_account_comes_back_with_its_newest_token_and_the_token_its_bound_dropped_is_unsubscribed(self):
        server = self.server()
        self.start(server.port)
        page = self.session()
        self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log())
        # Eight tokens that expire together, then a newer one whose text sorts first.
        expires_at = now_ms() + 600000
        for number in range(1, 9):
            self.sign_in(page, "u1", f"tok-order-{number}", expires_at)
        self.sign_in(page, "u1", "tok-order-0", expires_at)
        self.served(page)
        self.assertTrue(server.wait_for(lambda: server.messages("unsubscribe")), self.log())
        self.assertTrue(server.wait_for(lambda: subscribe("tok-order-0", "u1") in server.texts()), self.log())
        self.assertEqual([("tok-order-1", "u1")],
                         [(m["accessToken"], m["userId"]) for m in server.messages("unsubscribe")])
        page.close()
        self.stop()

        sent = len(server.texts())
        self.start(server.port)
        self.assertTrue(server.wait_for(lambda: server.texts()[sent:]), self.log())
        time.sleep(0.5)
        self.assertEqual([subscribe("tok-order-0", "u1")], server.texts()[sent:])

    def test_a_damaged_file_a_foreign_file_or_a_link_restores_nothing(self):
        server = self.server()
        self.signed_in_and_stopped(server)
        with open(self.credentials(), "rb") as saved:
            good = saved.read()
        cases = [("damaged", None)]
        if os.geteuid() == 0:
            cases.append(("foreign", None))
        cases.append(("link", None))
        for case, _ in cases:
            with self.subTest(case=case):
                target = os.path.join(self.folder, "elsewhere.txt")
                if os.path.lexists(self.credentials()):
                    os.unlink(self.credentials())
                if case == "damaged":
                    with open(self.credentials(), "wb") as out:
                        out.write(good[:len(good) // 2] + bytes([good[len(good) // 2] ^ 1]) + good[len(good) // 2 + 1:])
                    os.chmod(self.credentials(), 0o600)
                elif case == "foreign":
                    with open(self.credentials(), "wb") as out:
                        out.write(good)
                    os.chown(self.credentials(), pwd.getpwnam("nobody").pw_uid, -1)
                else:
                    with open(target, "wb") as out:
                        out.write(good)
                    os.symlink(target, self.credentials())
                sent = len(server.texts())
                self.start(server.port)
                self.assertTrue(wait_until(lambda: self.log().count("Exception while loading data: ") >= self.runs),
                                self.log())
                self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log())
                time.sleep(0.5)
                self.assertEqual([], server.texts()[sent:])
                self.stop()
                if case == "link":
                    with open(target, "rb") as kept:
                        self.assertEqual(good, kept.read())


class Tls(AccountsTest):
    def test_only_a_certificate_of_the_tests_ca_for_the_address_connects(self):
        ca, pairs = make_certificates(self.folder)
        good = self.server(certificate=pairs["local"][0], key=pairs["local"][1])
        self.start(good.port, f"notifications.server.caFile = {ca}\n", secure=True)
        page = self.session()
        self.assertTrue(good.wait_for(lambda: good.open_count() == 1), self.log())
        self.sign_in(page, "u1", "tok-one-1111", now_ms() + 600000)
        self.assertTrue(good.wait_for(lambda: good.texts() == [subscribe("tok-one-1111", "u1")]), self.log())
        self.stop()

        other = self.server(certificate=pairs["other"][0], key=pairs["other"][1])
        self.start(other.port, f"notifications.server.caFile = {ca}\n", secure=True)
        self.assertTrue(wait_until(lambda: self.log().count("NTF ERROR") >= 2), self.log())
        self.assertEqual(0, other.opened)
        self.assertEqual(1, self.log().count("NTF CONNECTED"))


class BadInput(AccountsTest):
    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_bad_sign_ins_store_nothing_and_extreme_expiries_leave_no_busy_thread(self):
        server = self.server()
        self.start(server.port)
        page, other = self.session(), self.session()
        self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log())

        self.sign_in(page, "u1", "tok-text-9999", "tomorrow")
        error = page.wait_for(lambda m: m.get("name") == "error")
        self.assertEqual(716, error["data"]["code"])
        page.send("signIn", {"userId": "u1", "accessToken": "", "expiresAt": now_ms() + 600000})
        self.served(page)
        server.push({"name": "notification", "userId": "u1", "data": {}})
        self.assertEqual([], self.notifications(page), "the session is still anonymous")

        for token, expires_at in (("tok-low-6666", -2 ** 63), ("tok-high-7777", 2 ** 63 - 1),
                                  ("tok-far-8888", now_ms() + 2 * 10 ** 13)):
            self.sign_in(other, "u2", token, expires_at)
        self.served(other)
        time.sleep(1)
        before = self.cpu_seconds()
        time.sleep(5)
        self.assertLess(self.cpu_seconds() - before, 0.5)
        self.assertEqual(["tok-low-6666", "tok-high-7777", "tok-far-8888"],
                         [m["accessToken"] for m in server.messages("subscribe")])
        self.assertIsNone(self.process.poll())


class BoundedStore(AccountsTest):
    """Any local program may greet the link and sign in: thousands of sign-ins with tokens no
    server issues, of more accounts than a PC has and of more tokens than an account needs
    leave the service small, quick to stop and serving its own accounts."""
    OVERSIZE = 2000      # tokens of 12 KB: each refused
    ACCOUNTS = 4500      # distinct accounts, tokens of 8 KB: the store fills, the rest are refused
    ONE_ACCOUNT = 300    # distinct tokens of one account: it keeps its most
    LONGEST = 8192       # bytes of the longest token kept
    RSS_LIMIT = 256 * 1024  # kB
    FILE_LIMIT = 32 * 1024 * 1024

    def flood(self, session):
        """Every sign-in of the flood, sent as fast as the link takes them, in batches of frames."""
        expires_at = now_ms() + 600000

        def sign_in(user, token):
            return link_frames.frame(json.dumps({"name": "signIn", "data": {
                "userId": user, "accessToken": token, "expiresAt": expires_at, "isPersistent": True}}))

        def longest(prefix):
            return prefix + "y" * (self.LONGEST - len(prefix))

        oversize = "z" * 12000
        sign_ins = ([(f"big{n}", f"tok-flood-big-{n:05d}-{oversize}") for n in range(self.OVERSIZE)]
                    + [("same", longest(f"tok-flood-same-{n:05d}-")) for n in range(self.ONE_ACCOUNT)]
                    + [(f"account{n}", longest(f"tok-flood-account-{n:05d}-")) for n in range(self.ACCOUNTS)])
        for first in range(0, len(sign_ins), 200):
            session.connection.sendall(b"".join(sign_in(*pair) for pair in sign_ins[first:first + 200]))
        self.served(session)

    def subscribed(self, server, token, user):
        return server.wait_for(lambda: subscribe(token, user) in server.texts())

    def sent_after(self, server, last, count):
        """What the service sent on the connections after the last-th: count messages, and what
        more came in the half second after them."""
        def texts():
            with server.lock:
                return [text for number, text in server.received if number > last]
        self.assertTrue(server.wait_for(lambda: len(texts()) >= count), self.log_tail())
        time.sleep(0.5)
        return texts()

    def test_a_flood_of_sign_ins_leaves_the_service_small_quick_to_stop_and_its_accounts_served(self):
        server = self.server()
        self.start(server.port)
        page, intruder = self.session(), self.session()
        self.assertTrue(server.wait_for(lambda: server.open_count() == 1), self.log_tail())
        self.sign_in(page, "before", "tok-one-1111", now_ms() + 600000)
        self.assertTrue(self.subscribed(server, "tok-one-1111", "before"), self.log_tail())

        self.flood(intruder)
        self.assertLess(self.peak_rss_kb(), self.RSS_LIMIT, self.log_tail())
        log = self.log()
        self.assertEqual(self.OVERSIZE, log.count("Overlong accessToken (at most 8192 bytes)"))
        # The store holds "before", "same" and the first 62 of the other accounts.
        self.assertEqual(self.ACCOUNTS - 62, log.count("Too many accounts (at most 64)"))

        # A stored account signs in again with a new token; a new account finds no place
        # until one is signed out.
        self.sign_in(page, "before", "tok-two-2222", now_ms() + 600000)
        self.assertTrue(self.subscribed(server, "tok-two-2222", "before"), self.log_tail())
        self.sign_in(page, "after", "tok-three-3333", now_ms() + 600000)
        self.served(page)
        self.assertRegex(self.log_tail(), r"User signed in: after\n[^\n]*Too many accounts \(at most 64\)\n")
        intruder.send("signOut", {"userId": "account0"})
        self.served(intruder)
        self.sign_in(page, "after", "tok-three-3333", now_ms() + 600000)
        self.assertTrue(self.subscribed(server, "tok-three-3333", "after"), self.log_tail())

        # Each connection, after a drop or a restart, subscribes one current token per
        # account: the 64 stored.
        last = server.opened
        server.drop()
        self.assertEqual(64, len(self.sent_after(server, last, 64)))
        self.assertLess(self.stop(), 2, self.log_tail())
        self.assertLess(os.path.getsize(self.credentials()), self.FILE_LIMIT)
        last = server.opened
        self.start(server.port)
        again = self.sent_after(server, last, 64)
        self.assertEqual(64, len(again))
        self.assertIn(subscribe("tok-two-2222", "before"), again)
        self.assertIn(subscribe("tok-three-3333", "after"), again)
        self.assertLess(self.peak_rss_kb(), self.RSS_LIMIT)


class Disabled(AccountsTest):
    def test_with_notifications_off_sign_in_and_out_change_nothing_and_nothing_connects(self):
        server = self.server()
        self.start(server.port, enabled=False)
        page = self.session()
        self.sign_in(page, "u1", "tok-one-1111", now_ms() + 600000)
        page.send("signOut", {"userId": "u1"})
        self.served(page)
        time.sleep(1)
        self.assertEqual(0, server.opened)
        self.assertEqual([], [m for m in page.messages if m.get("name") == "error"])
        self.assertNotIn("NTF ", self.log())
        self.stop()
        self.assertFalse(os.path.lexists(self.credentials()))


if __name__ == "__main__":
    INSTALLED, LINK_CLIENT = sys.argv[1], sys.argv[2]
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
