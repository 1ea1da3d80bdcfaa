#!/usr/bin/python3
"""Who may use the secure WebSocket bridge of the real zelvo-service (as root), whatever Origin a
page writes:

- another local account (uid 4242), with an allowed Origin, asking to install a game: its
  connection is closed before the TLS handshake (not a byte heard), no updater starts, no game
  folder is made, and one line says why;
- the session user's page, asking the same: upgraded, greeted, and the install carried out
  through the link (the updater starts, the folder is made).

Usage: bridge_users_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import free_port  # noqa: E402

INSTALLED = REG = SESSION_USER_SCRIPT = None
WAIT = 30  # seconds; every wait ends as soon as its condition holds
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
ORIGIN = "https://www.zelvo.com"
ASH = 695


# A page as whoever runs it: TLS through memory buffers (so that every byte the bridge sends is
# counted), the upgrade with the Origin, the bridge's 804, then the request; it reads on until a
# text names the game or the time is up. Prints what happened: where the bridge closed the
# connection (or null), how many bytes it sent, whether the upgrade was answered 101, the texts;
# then it stays connected until its standard input closes.
PAGE = r"""
import json, os, socket, ssl, struct, sys, time
port, origin, request, game, wait = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
result = {"closed": None, "heard": 0, "upgraded": False, "texts": []}
deadline = time.monotonic() + wait
connection = socket.create_connection(("127.0.0.1", port), timeout=wait)
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")


def flush():
    data = outgoing.read()
    if data:
        connection.sendall(data)


def fill():
    connection.settimeout(max(deadline - time.monotonic(), 0.01))
    data = connection.recv(65536)
    if not data:
        raise EOFError()
    result["heard"] += len(data)
    incoming.write(data)


def read_some():
    while True:
        try:
            data = tls.read(65536)
            if not data:  # the bridge's close_notify
                raise EOFError()
            return data
        except ssl.SSLWantReadError:
            flush()
            fill()


def write(data):
    tls.write(data)
    flush()


def text_frame(text):
    payload, key = text.encode("utf-8"), os.urandom(4)
    head = bytes([0x81]) + (bytes([0x80 | len(payload)]) if len(payload) < 126
                            else bytes([0x80 | 126]) + struct.pack(">H", len(payload)))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


# Keeps the texts of the whole frames at the buffer's start; what is left.
def take_texts(received):
    while len(received) >= 2:
        length, start = received[1] & 0x7f, 2
        if length == 126:
            if len(received) < 4:
                break
            length, start = struct.unpack(">H", received[2:4])[0], 4
        if len(received) < start + length:
            break
        if received[0] & 0x0f == 1:
            result["texts"].append(received[start:start + length].decode("utf-8"))
        received = received[start + length:]
    return received


stage = "tls"
try:
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            fill()
    flush()
    stage = "upgrade"
    write(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\nConnection: Upgrade\r\n"
           "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n").encode("ascii"))
    received = b""
    while b"\r\n\r\n" not in received:
        received += read_some()
    head, received = received.split(b"\r\n\r\n", 1)
    result["upgraded"] = head.split(b" ")[1] == b"101"
    stage = "page"
    sent = False
    while time.monotonic() < deadline:
        received = take_texts(received)
        if not sent and any("804" in text for text in result["texts"]):
            write(text_frame(request))
            sent = len(result["texts"])
        if sent and any(game in text for text in result["texts"][sent:]):
            break
        received += read_some()
except (EOFError, ConnectionError, ssl.SSLError, OSError):
    result["closed"] = stage
print(json.dumps(result), flush=True)
sys.stdin.read()  # the page stays until the test lets it go
"""


def link_client_uids(port):
    """The users of the established connections to the link port made on this host."""
    uids = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port:
                    uids.append(int(fields[7]))
    return uids


# Holds silent TCP connections to the port, never sending a byte, until its standard input closes.
SILENT = r"""
import socket, sys
port, count, addresses = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
held = [socket.create_connection(("127.0.0.1", port), source_address=(address, 0))
        for address in addresses for _ in range(count)]
print("holding", flush=True)
sys.stdin.read()
"""


class BridgeService(unittest.TestCase):
    EXTRA = ""  # more settings of the service

    def setUp(self):
        servicetest.session_user_service(
            self, "zelvo-bridge-users-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.updater_script(servicetest.UNTIL_STOPPED, source))
        servicetest.user_games_folder(self.service, self.account)
        self.game_folder = os.path.join(self.service.drive, "Games", "ash")
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/ash" stage_sizes="100000"/>'))
        self.bridge_port = free_port()
        self.service.start(f"WsHTTPSServer.ports = {self.bridge_port}\n" + self.EXTRA)
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.assertTrue(self.service.wait_for_log(f"HTTPServer started, port: {self.bridge_port}", WAIT),
                        self.service.logs()[-20000:])

    def page_as(self, uid, gid, request=None, game=str(ASH), wait=WAIT):
        """A page of the user asking to install the game (or asking request and reading for
        game): what it saw. It stays connected until the test ends."""
        if request is None:
            request = json.dumps({"name": "install",
                                  "data": {"serviceId": ASH, "path": "D:\\Games\\ash", "createShortcut": False}})
        page = lifetime.Popen([sys.executable, "-c", PAGE, str(self.bridge_port), ORIGIN, request, game,
                               str(wait)], user=uid, group=gid, extra_groups=[], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (page.kill(), page.wait(), page.stdin.close(), page.stdout.close()))
        line = page.stdout.readline()
        self.assertTrue(line, "the page said nothing")
        return json.loads(line)

    def hold_silent(self, uid, count, *addresses):
        """count connections of the user from each address that never start TLS, held until the
        test ends; returns once the bridge refused one."""
        silent = lifetime.Popen([sys.executable, "-c", SILENT, str(self.bridge_port), count, *addresses], user=uid,
                                group=self.account.pw_gid, extra_groups=[], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (silent.kill(), silent.wait(), silent.stdin.close(), silent.stdout.close()))
        self.assertEqual("holding\n", silent.stdout.readline())
        self.assertTrue(self.service.wait_for_log("Refusing connections from 127.0.0.1", WAIT),
                        self.service.logs()[-20000:])

    def idle_page_as(self, uid, gid):
        """A page that asks what the service does not know, is answered (715) and then stays idle:
        what it saw."""
        return self.page_as(uid, gid, json.dumps({"name": "probe", "data": {}}), '"code": 715')


@unittest.skipUnless(AS_ROOT, "needs root: another account and the session user")
class BridgeUsers(BridgeService):
    def test_another_account_is_closed_unheard_and_the_session_users_page_is_served(self):
        other = self.page_as(OTHER_UID, OTHER_UID)
        self.assertEqual({"closed": "tls", "heard": 0, "upgraded": False}, {key: other[key] for key in
                         ("closed", "heard", "upgraded")}, f"{other}\n" + self.service.logs()[-20000:])
        self.assertTrue(self.service.wait_for_log(f"a process of user {OTHER_UID} may not connect", WAIT))
        self.assertEqual(1, self.service.output_text().count(f"a process of user {OTHER_UID} may not connect"))
        self.assertNotIn("HTTPServerRequest info", self.service.output_text())
        self.assertFalse(os.path.exists(self.game_folder))

        # The same request of the session user's page is carried out: the refusal was the door's.
        page = self.page_as(self.account.pw_uid, self.account.pw_gid)
        self.assertIsNone(page["closed"], f"{page}\n" + self.service.logs()[-20000:])
        self.assertTrue(page["upgraded"], page)
        self.assertTrue(servicetest.wait_until(lambda: self.notes.of(ASH), WAIT, 0.05),
                        "no updater for the session user's install:\n" + self.service.logs()[-20000:])
        self.assertTrue(os.path.isdir(self.game_folder))
        self.assertEqual(self.account.pw_uid, os.stat(self.game_folder).st_uid)
        # The bridge's link connection for the page is the page's user's, not root's.
        self.assertEqual([self.account.pw_uid], link_client_uids(self.service.port))
        # Only the session user's install ran.
        self.assertEqual(1, len(self.notes.of(ASH)), self.service.logs()[-20000:])


@unittest.skipUnless(AS_ROOT, "needs root: the session user and root")
class BridgeWorkers(BridgeService):
    """A local peer may come from any loopback address and each page holds a worker for its life:
    what the session user holds of the bridge leaves root a page."""
    # The silent connections outlast the test.
    EXTRA = "WsHTTPSServer.threads = 4\nWsHTTPSServer.handshakesPerPeer = 2\nWsHTTPSServer.handshakeTimeout = 600\n"

    def assert_served(self, page):
        self.assertEqual((None, True), (page["closed"], page["upgraded"]), f"{page}\n" + self.service.logs()[-20000:])
        self.assertIn("804", page["texts"][0], page)

    def test_the_session_users_silent_connections_leave_roots_page_its_door(self):
        uid = self.account.pw_uid
        # Any process may bind another loopback address: three of them gain it no more workers.
        self.hold_silent(uid, "3", "127.0.0.1", "127.0.0.2", "127.0.0.3")
        self.assert_served(self.idle_page_as(0, 0))
        self.assertIn(f"Refusing connections from 127.0.0.1 of user {uid}: 2 of its handshakes are unfinished",
                      self.service.output_text())

    def test_the_session_users_idle_pages_leave_root_a_worker(self):
        uid = self.account.pw_uid
        pages = [self.idle_page_as(uid, self.account.pw_gid) for _ in range(4)]  # as many as the workers
        self.assert_served(self.idle_page_as(0, 0))
        self.assert_served(pages[0])
        for page in pages[1:]:  # refused at once (503), not left waiting for a worker
            self.assertEqual(("page", False), (page["closed"], page["upgraded"]), page)
        self.assertEqual(3, self.service.output_text().count(f"Refusing a page of user {uid}: it holds 1 page"))


@unittest.skipUnless(AS_ROOT, "needs root: the session user and root")
class BridgeWorkersTogether(BridgeService):
    """Settings under which the session user's page and unfinished connections, each within its
    own bound, would together take every worker."""
    EXTRA = "WsHTTPSServer.threads = 4\nWsHTTPSServer.handshakesPerPeer = 3\nWsHTTPSServer.handshakeTimeout = 600\n"

    def test_the_session_users_page_and_silent_connections_leave_root_a_worker(self):
        uid = self.account.pw_uid
        page = self.idle_page_as(uid, self.account.pw_gid)  # the one page it may hold
        self.assertEqual((None, True), (page["closed"], page["upgraded"]), page)
        self.hold_silent(uid, "4", "127.0.0.1")
        root = self.idle_page_as(0, 0)
        self.assertEqual((None, True), (root["closed"], root["upgraded"]), f"{root}\n" + self.service.logs()[-20000:])


@unittest.skipUnless(AS_ROOT, "needs root: the session user and root")
class BridgeTwoWorkers(BridgeService):
    """Two workers: fewer than half of them is none, so only root's pages are served."""
    EXTRA = "WsHTTPSServer.threads = 2\nWsHTTPSServer.handshakeTimeout = 600\n"

    def test_the_session_user_takes_no_worker_of_two(self):
        uid = self.account.pw_uid
        page = self.idle_page_as(uid, self.account.pw_gid)
        self.assertEqual(("page", False), (page["closed"], page["upgraded"]), page)
        self.hold_silent(uid, "2", "127.0.0.1")
        root = self.idle_page_as(0, 0)
        self.assertEqual((None, True), (root["closed"], root["upgraded"]), f"{root}\n" + self.service.logs()[-20000:])
        self.assertIn("only root's pages are served", self.service.output_text())


if __name__ == "__main__":
    (INSTALLED, REG, _, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1], verbosity=2)
