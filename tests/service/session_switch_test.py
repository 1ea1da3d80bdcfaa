#!/usr/bin/python3
"""A user switch on the seat, through logind's state, while the session user's link connection and
its page on the secure WebSocket bridge (relayed to the link) are open in the real zelvo-service
(as root):

- the active session goes from the session user to another local account: both connections are
  closed within a second of the switch;
- an install each of them asks right after the switch is not carried out: no updater runs and
  no game folder is made, then or later;
- an install the session user asked before the switch ends as at a cancel: the pages (root's
  plug-in session here) hear it cancelled, its updater ends and the game is idle again.

The clients run as the session user; each tells when its connection was closed (the system's
monotonic clock, which every process shares).

Usage: session_switch_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import pwd
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import IDLE_WORDS, free_port, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
CLOSED_WITHIN = 1.0  # seconds after the switch
AFTERWARDS = 3.0  # seconds the test looks on for an updater or a folder after the closes
AS_ROOT = os.geteuid() == 0
ENDED_WITHIN = 10  # seconds after the switch: the old user's run ends as a cancelled one does
OTHER_ACCOUNT = "zelvo-switch"
link = None
ORIGIN = "https://www.zelvo.com"
ASH = 695


# What both clients share: once their connection is served they print "ready"; a line on standard
# input makes them send the request; they print, as JSON, when their connection was closed (null:
# still open at the end of the watch) and what they heard.
CLIENT_LOOP = r"""
def watch(connection, request, heard, wait):
    print("ready", flush=True)
    result = {"closed_at": None, "texts": texts, "sent": False}
    end = time.monotonic() + wait
    while time.monotonic() < end and result["closed_at"] is None:
        readable = select.select([connection, sys.stdin], [], [], 0.05)[0]
        if sys.stdin in readable and not result["sent"]:
            sys.stdin.readline()
            try:
                request()
                result["sent"] = True
            except OSError:
                pass
        if connection in readable:
            try:
                if not heard():
                    result["closed_at"] = time.monotonic()
            except (EOFError, OSError, ssl.SSLError):
                result["closed_at"] = time.monotonic()
    print(json.dumps(result), flush=True)
"""

# The session user's own link client: greets as a plug-in, then watches.
LINK = r"""
import json, os, select, socket, ssl, struct, sys, time
port, request_text, wait = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
texts = []
connection = socket.create_connection(("127.0.0.1", port), timeout=wait)
connection.setblocking(True)


def send(text):
    data = text.encode("utf-8")
    connection.sendall(struct.pack("<H", len(data)) + data)


received = b""


def read_frames():
    global received
    data = connection.recv(65536)
    if not data:
        return False
    received += data
    while len(received) >= 2:
        length = struct.unpack("<H", received[:2])[0]
        if len(received) < 2 + length:
            break
        texts.append(received[2:2 + length].decode("utf-8"))
        received = received[2 + length:]
    return True


send("HELLO I AM PLUGIN")
while "HELLO I AM SERVICE" not in texts:
    if not read_frames():
        sys.exit("closed before the greeting")
""" + CLIENT_LOOP + r"""
watch(connection, lambda: send(request_text), read_frames, wait)
sys.stdin.read()
"""

# The session user's page on the bridge: TLS through memory buffers, the upgrade with an allowed
# Origin, then a request nobody serves, whose answer shows that the bridge's link for the page is
# greeted and served; then it watches. A close frame counts as the close.
PAGE = r"""
import json, os, select, socket, ssl, struct, sys, time
port, origin, request_text, wait = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
texts = []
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
    data = connection.recv(65536)
    if not data:
        raise EOFError()
    incoming.write(data)


def write(data):
    tls.write(data)
    flush()


def text_frame(text):
    payload, key = text.encode("utf-8"), os.urandom(4)
    head = bytes([0x81]) + (bytes([0x80 | len(payload)]) if len(payload) < 126
                            else bytes([0x80 | 126]) + struct.pack(">H", len(payload)))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


received = b""


# Takes what TLS has decrypted; false once the bridge ended TLS.
def drain():
    global received
    while True:
        try:
            received += tls.read(65536)
        except ssl.SSLWantReadError:
            return True
        except ssl.SSLZeroReturnError:
            return False


# Takes the whole frames received; false at the bridge's close frame.
def parse():
    global received
    while len(received) >= 2:
        length, start = received[1] & 0x7f, 2
        if length == 126:
            if len(received) < 4:
                break
            length, start = struct.unpack(">H", received[2:4])[0], 4
        if len(received) < start + length:
            break
        opcode, payload = received[0] & 0x0f, received[start:start + length]
        received = received[start + length:]
        if opcode == 8:
            texts.append("close %d" % struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else "close")
            return False
        if opcode == 1:
            texts.append(payload.decode("utf-8"))
    return True


# Takes the frames that came; false once the bridge closed the connection or sent its close
# frame. Frames that came with the upgrade's answer, or that TLS holds already, are taken before
# the socket is waited on: the bridge may send nothing more until it hears from the page.
def read_frames():
    before = len(texts)
    if not drain() or not parse():
        return False
    if len(texts) > before:
        return True
    fill()
    return drain() and parse()


while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        fill()
flush()
write(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n").encode("ascii"))
head = b""
while b"\r\n\r\n" not in head:
    try:
        head += tls.read(65536)
    except ssl.SSLWantReadError:
        fill()
head, received = head.split(b"\r\n\r\n", 1)
if head.split(b" ")[1] != b"101":
    sys.exit("not upgraded: %r" % head)
while not any("802" in text for text in texts):
    if not read_frames() or time.monotonic() > deadline:
        sys.exit("the bridge's link never came up: %r" % texts)
write(text_frame(json.dumps({"name": "probe", "data": {}})))
while not any("probe" in text for text in texts):
    if not read_frames() or time.monotonic() > deadline:
        sys.exit("the probe was not answered: %r" % texts)
""" + CLIENT_LOOP + r"""
watch(connection, lambda: write(text_frame(request_text)), read_frames, wait)
sys.stdin.read()
"""


def alive(pid):
    """The process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def ensure_account(name):
    """A system account made once; another test may be making accounts at this moment."""
    for _ in range(5):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                           capture_output=True)
    return pwd.getpwnam(name)


class LoginState:
    """logind's state below the service's machine root: one user session each for two accounts
    on seat0, the first one in front."""

    def __init__(self, root, first, second):
        self.folder = os.path.join(root, "run", "systemd")
        os.makedirs(os.path.join(self.folder, "sessions"))
        os.makedirs(os.path.join(self.folder, "seats"))
        self.accounts = {"2": first, "3": second}
        self.switch_to("2")

    def write(self, path, text):
        # Written aside and renamed, as logind does: a reader never sees half a file. The
        # temporary name holds a dot, which the service's reader skips.
        with open(path + ".new", "w") as out:
            out.write(text)
        os.replace(path + ".new", path)

    def switch_to(self, active):
        for name, account in self.accounts.items():
            self.write(os.path.join(self.folder, "sessions", name),
                       f"UID={account.pw_uid}\nUSER={account.pw_name}\n"
                       f"STATE={'active' if name == active else 'online'}\nCLASS=user\nTYPE=tty\nSEAT=seat0\n")
        self.write(os.path.join(self.folder, "seats", "seat0"), f"ACTIVE={active}\n")


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class SessionSwitch(unittest.TestCase):
    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-session-switch-test-")
        self.addCleanup(lambda: __import__("shutil").rmtree(self.folder, True))
        self.account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
        self.other = ensure_account(OTHER_ACCOUNT)
        # No session user setting: the active session comes from logind's state.
        self.service = servicetest.Service(self.folder, INSTALLED, REG)
        self.addCleanup(self.service.kill)
        self.login = LoginState(self.service.root, self.account, self.other)
        self.notes = servicetest.NotedRuns(os.path.join(self.folder, "notes"))
        self.addCleanup(self.notes.end_all)
        self.service.use_updater(servicetest.updater_script(servicetest.UNTIL_STOPPED, self.notes.source()))
        servicetest.user_games_folder(self.service, self.account)
        self.game_folder = os.path.join(self.service.drive, "Games", "ash")
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/ash" stage_sizes="100000"/>'))
        self.bridge_port = free_port()
        self.service.start(f"WsHTTPSServer.ports = {self.bridge_port}\n")
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.assertTrue(self.service.wait_for_log(f"HTTPServer started, port: {self.bridge_port}", WAIT),
                        self.service.logs()[-20000:])

    def client(self, source, *arguments):
        """The client as the session user, once its connection is served."""
        process = lifetime.Popen([sys.executable, "-c", source, *map(str, arguments)], user=self.account.pw_uid,
                                 group=self.account.pw_gid, extra_groups=[], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close()))
        self.assertEqual("ready", process.stdout.readline().strip(), self.service.logs()[-20000:])
        return process

    def test_the_old_users_connections_are_closed_and_their_requests_not_carried_out(self):
        request = install_request()
        clients = {"link": self.client(LINK, self.service.port, request, WAIT),
                   "page": self.client(PAGE, self.bridge_port, ORIGIN, request, WAIT)}

        switched = time.monotonic()
        self.login.switch_to("3")
        for process in clients.values():
            process.stdin.write("go\n")
            process.stdin.flush()
        results = {name: json.loads(process.stdout.readline()) for name, process in clients.items()}

        for name, result in results.items():
            self.assertIsNotNone(result["closed_at"], f"{name} still open: {result}\n" + self.service.logs()[-20000:])
            self.assertLess(result["closed_at"] - switched, CLOSED_WITHIN, f"{name}: {result}")
        time.sleep(AFTERWARDS)
        self.assertEqual([], self.notes.of(ASH), "an updater ran:\n" + self.service.logs()[-20000:])
        self.assertFalse(os.path.exists(self.game_folder), self.service.logs()[-20000:])
        self.assertTrue(self.service.running())

    def test_the_work_the_old_user_started_ends_as_at_a_cancel(self):
        watcher = servicetest.Link(self.service.port, link, WAIT)
        self.addCleanup(watcher.close)
        client = self.client(LINK, self.service.port, install_request(), WAIT)
        client.stdin.write("go\n")
        client.stdin.flush()
        self.assertTrue(servicetest.wait_until(lambda: self.notes.of(ASH), WAIT, 0.05),
                        "no updater for the session user's install:\n" + self.service.logs()[-20000:])
        updater = self.notes.of(ASH)[0]
        heard = len(watcher.messages)

        switched = time.monotonic()
        self.login.switch_to("3")
        result = json.loads(client.stdout.readline())
        self.assertIsNotNone(result["closed_at"], f"{result}\n" + self.service.logs()[-20000:])
        self.assertLess(result["closed_at"] - switched, CLOSED_WITHIN, result)
        cancelled = watcher.wait_for(
            lambda m: any(e["status"] in ("cancelling", "canceled") for e in game_records(m, ASH)), ENDED_WITHIN, heard)
        self.assertIsNotNone(cancelled, "the run was not cancelled:\n" + self.service.logs()[-20000:])
        self.assertTrue(servicetest.wait_until(lambda: not alive(updater), ENDED_WITHIN, 0.05),
                        "the updater still runs:\n" + self.service.logs()[-20000:])
        idle = watcher.wait_for(lambda m: any(e["status"] in IDLE_WORDS for e in game_records(m, ASH)),
                                ENDED_WITHIN, heard)
        self.assertIsNotNone(idle, self.service.logs()[-20000:])
        self.assertEqual([updater], self.notes.of(ASH))


def install_request():
    return json.dumps({"name": "install",
                       "data": {"serviceId": ASH, "path": "D:\\Games\\ash", "createShortcut": False}})


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
