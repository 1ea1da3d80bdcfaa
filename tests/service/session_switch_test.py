#!/usr/bin/python3
"""A user switch on the seat, through logind's state, while the session user's link connection and
its page on the secure WebSocket bridge (relayed to the link) are open in the real zelvo-service
(as root):

- the active session goes from the session user to another local account: both connections are
  closed within a second of the switch, a page that stopped within a frame too;
- an install each of them asks right after the switch is not carried out: no updater runs and
  no game folder is made, then or later;
- an install the session user asked before the switch ends as at a cancel: the pages (root's
  plug-in session here) hear it cancelled, its updater ends and the game is idle again;
- another account in front for a moment (30 ms, or as long as its greetings take), greeting as a
  plug-in and as a tray meanwhile, three times: each of its connections is closed within a second
  of the switch back, and hears nothing of the session user's install and stored value (the
  answer to "getData" goes to every plug-in) after;
- the session user's install, or play, queued behind its own work of the same game that waits
  on the settings store (held by the test), then a switch to another account: nothing is done
  for the new one (no updater, no folder, no game started) and the game stays idle; nor is its
  cancel of root's run of the game, so queued;
- the session user's install with a shortcut, on both roads (the updater program, the update
  module), held past its icon step where it reads the uninstaller beside the service (a pipe the
  test holds), while the seat goes to another account that has a home: once let go, nothing is
  made in that home nor anything of that account's anywhere (no desktop, no shortcut), no updater
  or module run starts, and the pages hear the run cancelled, then the game idle;
- root's page asks for a folder dialog, started as the session user: that user's ui program
  answers it into root's page, but not once that user left the seat and came back meanwhile,
  and the dialog's program is ended when its user leaves; the dialog of the session user's own
  page is ended when the page goes, closed by the switch or by itself;
- 200 pages of the session user that read nothing, four of them asking again and again for an
  item of 60 KB (whose answer goes to every page): the service's memory grows by far less than
  one copy of what waits for each page, and root's page is answered meanwhile.

The clients run as the session user, or as the other account; each tells when its connection was
closed (the system's monotonic clock, which every process shares).

Usage: session_switch_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import pwd
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import IDLE_WORDS, data_of, free_port, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
CLOSED_WITHIN = 1.0  # seconds after the switch
AFTERWARDS = 3.0  # seconds the test looks on for an updater or a folder after the closes
AS_ROOT = os.geteuid() == 0
ENDED_WITHIN = 10  # seconds after the switch: the old user's run ends as a cancelled one does
OTHER_ACCOUNT = "zelvo-switch"
HOME_ACCOUNT = "zelvo-switch-home"  # another account, with a home of its own
link = None
ORIGIN = "https://www.zelvo.com"
ASH, BIRCH = 695, 696
MOMENT = 0.03  # seconds another account is at least in front in a short switch
ROUNDS = 3  # short switches in a row: a look every 250 ms may catch one, hardly all three
SETTINGS = "HKLM\\SOFTWARE\\zelvo"
# Requests of PAD bytes that keep three quarters of one user's share waiting (4 MiB).
PADDED = 50
PAD = 60000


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
within_frame = sys.argv[5:] == ["within-a-frame"]  # it stops inside a frame before it watches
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
if within_frame:  # a text of 1000 bytes of which 10 come; the request adds less than the rest
    write(bytes([0x81, 0x80 | 126]) + struct.pack(">H", 1000) + os.urandom(4) + b"{" * 10)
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


def ensure_account_with_home(name):
    """A system account with a home of its own (its folder made when missing), made once; another
    test may be making accounts at this moment."""
    for _ in range(5):
        try:
            account = pwd.getpwnam(name)
            break
        except KeyError:
            subprocess.run(["useradd", "--system", "--home-dir", f"/home/{name}", "--shell", "/usr/sbin/nologin",
                            name], capture_output=True)
    account = pwd.getpwnam(name)
    os.makedirs(account.pw_dir, 0o755, exist_ok=True)
    os.chown(account.pw_dir, account.pw_uid, account.pw_gid)
    return account


def paths_below(folder):
    """Every path below the folder, the folder itself too."""
    found = set()
    for parent, names, files in os.walk(folder):
        found.add(parent)
        found.update(os.path.join(parent, name) for name in names + files)
    return found


def changed_since(folder, moment):
    """The paths below the folder made or changed (their inode) since the moment (time.time())."""
    changed = []
    for path in sorted(paths_below(folder)):
        try:
            if os.lstat(path).st_ctime >= moment:
                changed.append(path)
        except OSError:
            pass
    return changed


def owned_by(uid, folder):
    """The paths below the folder that belong to the user."""
    owned = []
    for path in sorted(paths_below(folder)):
        try:
            if os.lstat(path).st_uid == uid:
                owned.append(path)
        except OSError:
            pass
    return owned


class HeldUninstaller:
    """The uninstaller beside the service as a pipe the test writes: a run that copies it waits
    there, in its uninstall entry's step after the icon, until the test lets go."""

    def __init__(self, path):
        os.mkfifo(path, 0o755)
        self.path = path
        self.reached = threading.Event()
        self.writer = None
        threading.Thread(target=self.hold, daemon=True).start()

    def hold(self):
        self.writer = os.open(self.path, os.O_WRONLY)  # returns once the run opens it to copy it
        self.reached.set()

    def let_go(self):
        os.write(self.writer, b"#!/bin/sh\nexit 0\n")
        os.close(self.writer)
        self.writer = None

    def close(self):
        if not self.reached.is_set():
            # A reader of the test's own ends the wait of the holding thread.
            reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.reached.wait(WAIT)
            os.close(reader)
        if self.writer is not None:
            os.close(self.writer)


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


# Another account's client: once told, connects and greets as argv[2] says, prints whether it was
# greeted, then keeps what it hears after the greeting's answer (monotonic time, bytes, text) until
# its connection is closed or a line comes on standard input; then prints it as JSON.
OTHER = r"""
import json, select, socket, struct, sys, time
port, greeting = int(sys.argv[1]), sys.argv[2]
print("ready", flush=True)
sys.stdin.readline()
result = {"greeted": False, "closed_at": None, "heard": []}
received = b""
connection = socket.create_connection(("127.0.0.1", port), timeout=10)
data = greeting.encode()
connection.sendall(struct.pack("<H", len(data)) + data)
while len(received) < 2 or len(received) < 2 + struct.unpack("<H", received[:2])[0]:
    chunk = connection.recv(65536)
    if not chunk:
        result["closed_at"] = time.monotonic()
        break
    received += chunk
if result["closed_at"] is None:
    length = 2 + struct.unpack("<H", received[:2])[0]
    result["greeted"] = received[2:length] == b"HELLO I AM SERVICE"
    if received[length:]:
        result["heard"].append([time.monotonic(), len(received) - length, received[length:][:200].decode("utf-8", "replace")])
print("greeted" if result["greeted"] else "not greeted", flush=True)
while result["closed_at"] is None:
    readable = select.select([connection, sys.stdin], [], [], 0.05)[0]
    if sys.stdin in readable:
        break
    if connection in readable:
        try:
            chunk = connection.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            result["closed_at"] = time.monotonic()
            break
        result["heard"].append([time.monotonic(), len(chunk), chunk[:200].decode("utf-8", "replace")])
print(json.dumps(result), flush=True)
sys.stdin.read()
"""

# The session user's plug-in: greeted, then sends each line of standard input as a request and
# reads whatever comes.
SENDER = r"""
import socket, struct, sys, threading
connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)


def send(text):
    data = text.encode("utf-8")
    connection.sendall(struct.pack("<H", len(data)) + data)


send("HELLO I AM PLUGIN")
received = b""
while len(received) < 2 or len(received) < 2 + struct.unpack("<H", received[:2])[0]:
    chunk = connection.recv(65536)
    if not chunk:
        sys.exit("closed before the greeting")
    received += chunk
threading.Thread(target=lambda: all(iter(lambda: connection.recv(65536), b"")), daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    send(line.strip())
"""

# The session user's plug-in that tells what it heard: sends each line of standard input as a
# request, and for a line "report" prints, as JSON, whether its connection was closed and the
# "extra" of each error it heard (a request nobody serves is answered with its name there).
REPORTER = r"""
import json, socket, struct, sys, threading
connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
heard, closed = [], threading.Event()


def send(text):
    data = text.encode("utf-8")
    connection.sendall(struct.pack("<H", len(data)) + data)


def read():
    received = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            closed.set()
            return
        received += chunk
        while len(received) >= 2 and len(received) >= 2 + struct.unpack("<H", received[:2])[0]:
            length = struct.unpack("<H", received[:2])[0]
            heard.append(received[2:2 + length].decode("utf-8"))
            received = received[2 + length:]


send("HELLO I AM PLUGIN")
threading.Thread(target=read, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "report":
        extras = []
        for text in heard[1:]:
            message = json.loads(text)
            data = message.get("data")
            data = json.loads(data) if isinstance(data, str) else data
            if message.get("name") == "error" and isinstance(data, dict):
                extras.append(str(data.get("extra", "")))
        print(json.dumps({"closed": closed.is_set(), "extras": extras}), flush=True)
        continue
    try:
        send(line.strip())
    except OSError:
        pass
"""

# A link peer that greets as argv[2] says, prints "ready", sends each line of standard input as a
# frame, and for a line "heard" prints, as JSON, the texts it heard since its greeting's answer.
PEER = r"""
import json, socket, struct, sys, threading
connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
heard, lock = [], threading.Lock()


def send(text):
    data = text.encode("utf-8")
    connection.sendall(struct.pack("<H", len(data)) + data)


def read():
    received = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except OSError:
            return
        if not chunk:
            return
        received += chunk
        while len(received) >= 2 and len(received) >= 2 + struct.unpack("<H", received[:2])[0]:
            length = struct.unpack("<H", received[:2])[0]
            with lock:
                heard.append(received[2:2 + length].decode("utf-8"))
            received = received[2 + length:]


send(sys.argv[2])
threading.Thread(target=read, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "heard":
        with lock:
            print(json.dumps(heard[1:]), flush=True)
        continue
    send(line.strip())
"""

# The folder dialog: notes who it was started as, its request and pid, then stays open.
DIALOG = """#!/usr/bin/python3
import json, os, sys, time
{watch}
with open(os.path.join({records!r}, str(os.getpid())), "w") as out:
    json.dump({{"uid": os.getuid(), "request": sys.argv[1], "pid": os.getpid()}}, out)
time.sleep(120)
"""

# The session user's pages that read nothing (argv[2] of them): the first stores an item of 60 KB,
# then four of them ask for it again and again for argv[3] seconds (each answer goes to every
# plug-in page); prints "ready" once its pages are greeted, "done" at the end.
NEWS_FLOOD = r"""
import json, socket, struct, sys, time
port, pages, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])


def frame(text):
    data = text.encode()
    return struct.pack("<H", len(data)) + data


connections = []
for _ in range(pages):
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.sendall(frame("HELLO I AM PLUGIN"))
    connections.append(connection)
connections[0].sendall(frame(json.dumps({"name": "setData", "data": {"name": "big", "value": "x" * 60000}})))
print("ready", flush=True)
ask = frame(json.dumps({"name": "getData", "data": {"name": "big"}})) * 50
for connection in connections[:4]:
    connection.setblocking(False)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for connection in connections[:4]:
        try:
            connection.send(ask)
        except OSError:
            pass
    time.sleep(0.001)
print("done", flush=True)
sys.stdin.read()
"""

# Root's page: asks a request nobody serves, again and again until a line comes on standard
# input, each once the last was answered, reading whatever else comes; then prints how many were
# answered.
ROOT_ASKER = r"""
import select, socket, struct, sys
connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)


def send(text):
    data = text.encode()
    connection.sendall(struct.pack("<H", len(data)) + data)


send("HELLO I AM PLUGIN")
print("ready", flush=True)
received, answered = b"", 0
send('{"name": "rootsProbe", "data": {}}')
while not select.select([sys.stdin], [], [], 0)[0]:
    chunk = connection.recv(1 << 20)
    if not chunk:
        break
    received += chunk
    while len(received) >= 2 and len(received) >= 2 + struct.unpack("<H", received[:2])[0]:
        length = struct.unpack("<H", received[:2])[0]
        if b"rootsProbe" in received[2:2 + length]:
            answered += 1
            send('{"name": "rootsProbe", "data": {}}')
        received = received[2 + length:]
print(answered, flush=True)
"""

# Birch's program: notes who started it.
PLAYED = "#!/bin/sh\nid -u >> {notes}/played\n"


def switching_service(case, prefix, other):
    """Gives the case a service as root with logind's state of its own (the session user in front,
    other beside it), an updater that notes its runs, and D:\\Games the session user's:
    case.folder, case.account, case.other, case.service, case.login and case.notes, all ended by
    the case's cleanups."""
    case.folder = servicetest.private_folder(prefix)
    case.addCleanup(lambda: __import__("shutil").rmtree(case.folder, True))
    case.account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
    case.other = other
    # No session user setting: the active session comes from logind's state.
    case.service = servicetest.Service(case.folder, INSTALLED, REG)
    case.addCleanup(case.service.kill)
    case.login = LoginState(case.service.root, case.account, case.other)
    case.notes = servicetest.NotedRuns(os.path.join(case.folder, "notes"))
    case.addCleanup(case.notes.end_all)
    case.service.use_updater(servicetest.updater_script(servicetest.UNTIL_STOPPED, case.notes.source()))
    servicetest.user_games_folder(case.service, case.account)


class SwitchFixture(unittest.TestCase):
    """A service as root with logind's state of its own (the session user in front), an updater
    that notes its runs, and two games: Ash to install, Birch installed in a folder of root's."""

    def setUp(self):
        switching_service(self, "zelvo-session-switch-test-", ensure_account(OTHER_ACCOUNT))
        self.game_folder = os.path.join(self.service.drive, "Games", "ash")
        self.install_birch()
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/ash" stage_sizes="100000"/>',
            f'<game id="{BIRCH}" name="birch" display_name="Birch" key="birch" install_key="birch" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/birch" stage_sizes="100000" '
            f'ex_name="zgame\\game.exe" ln_params="-login %LOGIN% -password %PASS%"/>'))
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

    def other_client(self, greeting):
        """Another account's client (OTHER), told when to connect."""
        process = lifetime.Popen([sys.executable, "-c", OTHER, str(self.service.port), greeting],
                                 user=self.other.pw_uid, group=self.other.pw_gid, extra_groups=[],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close()))
        self.assertEqual("ready", process.stdout.readline().strip())
        return process

    def install_birch(self):
        """Birch installed at 1.0.0 in D:\\Games\\birch, root's."""
        key = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\birch"
        self.service.reg("add", key, "path", "REG_SZ", "D:\\Games\\birch")
        self.service.reg("add", key, "last_version", "REG_SZ", "1.0.0")
        self.service.reg("add", key, "status", "REG_DWORD", "0")
        program = os.path.join(self.service.drive, "Games", "birch", "zgame", "game.exe")
        os.makedirs(os.path.dirname(program), 0o755)
        with open(program, "w") as out:
            out.write(PLAYED.format(notes=self.notes.folder))
        os.chmod(program, 0o755)

    def played(self):
        try:
            with open(os.path.join(self.notes.folder, "played")) as notes:
                return notes.read().split()
        except OSError:
            return []


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class SessionSwitch(SwitchFixture):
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

    def test_a_page_stopped_within_a_frame_is_closed_too(self):
        page = self.client(PAGE, self.bridge_port, ORIGIN, install_request(), WAIT, "within-a-frame")
        switched = time.monotonic()
        self.login.switch_to("3")
        page.stdin.write("go\n")
        page.stdin.flush()
        result = json.loads(page.stdout.readline())
        self.assertIsNotNone(result["closed_at"], f"still open: {result}\n" + self.service.logs()[-20000:])
        self.assertLess(result["closed_at"] - switched, CLOSED_WITHIN, result)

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


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class ShortSwitch(SwitchFixture):
    def test_an_account_in_front_a_moment_hears_nothing_of_the_session_users_work(self):
        watcher = servicetest.Link(self.service.port, link, WAIT)
        self.addCleanup(watcher.close)
        rounds = []
        for _ in range(ROUNDS):
            others = {greeting: self.other_client(greeting) for greeting in ("HELLO I AM PLUGIN", "HELLO I AM TRAY")}
            self.login.switch_to("3")
            began = time.monotonic()
            for process in others.values():
                process.stdin.write("go\n")
                process.stdin.flush()
            said = {greeting: process.stdout.readline().strip() for greeting, process in others.items()}
            time.sleep(max(0.0, MOMENT - (time.monotonic() - began)))
            self.login.switch_to("2")
            rounds.append((others, said, time.monotonic()))
            self.assertEqual({"greeted"}, set(said.values()), f"{said}\n" + self.service.logs()[-20000:])
            time.sleep(0.3)

        sender = self.client(SENDER, self.service.port)
        asked = time.monotonic()
        sender.stdin.write(install_request() + "\n"
                           + json.dumps({"name": "setData", "data": {"name": "secret", "value": "s3cret"}}) + "\n"
                           + json.dumps({"name": "getData", "data": {"name": "secret"}}) + "\n")
        sender.stdin.flush()
        self.assertIsNotNone(watcher.wait_for(lambda m: m.get("name") == "setData", WAIT),
                             self.service.logs()[-20000:])
        self.assertTrue(servicetest.wait_until(lambda: self.notes.of(ASH), WAIT, 0.05),
                        "no updater for the session user's install:\n" + self.service.logs()[-20000:])
        self.assertIsNotNone(watcher.wait_for(lambda m: any(e["status"] == "progress" or e["status"] == "updating"
                                                            for e in game_records(m, ASH)), WAIT),
                             self.service.logs()[-20000:])
        time.sleep(0.5)
        for others, said, back in rounds:
            for greeting, process in others.items():
                process.stdin.write("stop\n")
                process.stdin.flush()
                result = json.loads(process.stdout.readline())
                self.assertIsNotNone(result["closed_at"], f"{greeting} still open: {result}")
                self.assertLess(result["closed_at"] - back, CLOSED_WITHIN, f"{greeting}: {result}")
                self.assertEqual([], [entry for entry in result["heard"] if entry[0] >= asked],
                                 f"{greeting} heard the session user's work")


class SharedGamesFixture(SwitchFixture):
    """The games folder open to either account; its helpers, no cases of its own."""

    def setUp(self):
        super().setUp()
        # Root's, sticky and open to all: a folder either account may have its games in, so that
        # only the asker's standing keeps the other one from them. Birch there is the other
        # account's.
        games = os.path.join(self.service.drive, "Games")
        os.chown(games, 0, 0)
        os.chmod(games, 0o1777)
        for parent, _, files in os.walk(os.path.join(games, "birch")):
            for path in [parent] + [os.path.join(parent, name) for name in files]:
                os.chown(path, self.other.pw_uid, self.other.pw_gid)

    def hold_store(self):
        """The settings store's write lock, held until the returned connection rolls back."""
        store = sqlite3.connect(os.path.join(self.service.root, "var", "lib", "zelvo", "registry", "HKLM.db"),
                                timeout=10, isolation_level=None)
        store.execute("BEGIN IMMEDIATE")
        self.addCleanup(store.close)
        return store

    def queued_then_switched(self, slow, queued, received):
        """The session user asks for slow (its own work of the game, held on the settings store)
        on one connection and queued on another (a connection's own requests wait for each other
        and go with it); once the link has taken queued, the active session goes to the other
        account, and only then is the store let go."""
        slow_sender, queued_sender = self.client(SENDER, self.service.port), self.client(SENDER, self.service.port)
        store = sqlite3.connect(os.path.join(self.service.root, "var", "lib", "zelvo", "registry", "HKLM.db"),
                                timeout=10, isolation_level=None)
        store.execute("BEGIN IMMEDIATE")
        try:
            slow_sender.stdin.write(json.dumps(slow) + "\n")
            slow_sender.stdin.flush()
            time.sleep(0.3)  # taken up by the game's work, which waits on the store
            queued_sender.stdin.write(json.dumps(queued) + "\n")
            queued_sender.stdin.flush()
            self.assertTrue(servicetest.wait_until(lambda: re.search(received, self.service.output_text()), WAIT, 0.05),
                            self.service.logs()[-20000:])
            time.sleep(0.3)  # its turn comes only after the held work
            self.login.switch_to("3")
            self.assertTrue(self.service.wait_for_log("the active session's user changed", WAIT),
                            self.service.logs()[-20000:])
        finally:
            store.execute("ROLLBACK")
            store.close()
        time.sleep(AFTERWARDS)

    def assert_dropped_or_stopped(self, request, game_id):
        """The queued request went with its page, closed at the switch (dropped while it waited, or
        its work not begun), or was stopped for its user."""
        output = self.service.output_text()
        self.assertTrue(f'"{request}" of game {game_id} is stopped: user {self.account.pw_uid}' in output
                        or f'"{request}" is not carried out: its page is gone' in output
                        or re.search(r"Its page is gone: its [1-9]\d* waiting requests are dropped", output),
                        self.service.logs()[-20000:])

    def assert_idle(self, game_id):
        watcher = servicetest.Link(self.service.port, link, WAIT)
        self.addCleanup(watcher.close)
        watcher.send("getStatus", {"serviceId": [game_id]})
        status = watcher.wait_for(lambda m: bool(game_records(m, game_id)), WAIT)
        self.assertIsNotNone(status, self.service.logs()[-20000:])
        self.assertTrue(all(e["status"] in IDLE_WORDS for e in game_records(status, game_id)), status)


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class QueuedWork(SharedGamesFixture):
    def test_an_install_queued_before_a_switch_is_not_carried_out(self):
        self.queued_then_switched({"name": "changeDefaultInstallDir", "data": {"serviceId": ASH, "value": "D:\\Games\\ash2"}},
                                  json.loads(install_request()), r'msg RCVD: .*"install"')
        self.assertEqual([], self.notes.of(ASH), "an updater ran:\n" + self.service.logs()[-20000:])
        self.assertFalse(os.path.exists(self.game_folder), self.service.logs()[-20000:])
        self.assert_idle(ASH)

    def test_a_play_queued_before_a_switch_starts_no_game(self):
        # The problem report's statistic stores the installation's date first, when it has none.
        self.service.reg("delete", SETTINGS, "/v", "zinstalldate", "/f", check=False)
        self.queued_then_switched({"name": "logError", "data": {"serviceId": BIRCH, "code": "1", "message": "m"}},
                                  {"name": "play", "data": {"serviceId": BIRCH, "accountId": 1, "login": "player",
                                                            "password": "secret"}}, r'msg RCVD: .*"play"')
        self.assertEqual([], self.played(), self.service.logs()[-20000:])
        self.assert_idle(BIRCH)

    def test_a_cancel_queued_before_a_switch_is_not_carried_out(self):
        # The problem report's statistic stores the installation's date first, when it has none.
        self.service.reg("delete", SETTINGS, "/v", "zinstalldate", "/f", check=False)
        root = servicetest.Link(self.service.port, link, WAIT)
        self.addCleanup(root.close)
        root.send("install", json.loads(install_request())["data"])
        self.assertTrue(servicetest.wait_until(lambda: self.notes.of(ASH), WAIT, 0.05),
                        "no updater for root's install:\n" + self.service.logs()[-20000:])
        self.queued_then_switched({"name": "logError", "data": {"serviceId": ASH, "code": "1", "message": "m"}},
                                  {"name": "cancel", "data": {"serviceId": ASH}}, r'msg RCVD: .*"cancel"')
        self.assert_dropped_or_stopped("cancel", ASH)
        # Root's run ends with its updater, which was the old user's, but as a run that was not cancelled.
        self.assertEqual([], [e for m in root.messages for e in game_records(m, ASH) if e["status"] == "cancelling"],
                         self.service.logs()[-20000:])
    def test_the_services_work_queued_before_a_switch_is_not_carried_out(self):
        # The problem report's statistic stores the installation's date first, when it has none.
        self.service.reg("delete", SETTINGS, "/v", "zinstalldate", "/f", check=False)
        self.queued_then_switched({"name": "logError", "data": {"serviceId": 0, "code": "1", "message": "m"}},
                                  {"name": "getPCSpecStat", "data": {}}, r'msg RCVD: .*"getPCSpecStat"')
        self.assert_dropped_or_stopped("getPCSpecStat", 0)
        self.assertNotIn('"type": "pcspec"', self.service.output_text())

@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class AskersWork(SharedGamesFixture):
    """What the session user asked, held on the settings store, goes with its asker and its page."""

    def stored_path(self, game):
        answer = self.service.reg("query", f"HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\{game}", "/v", "path",
                                  check=False)
        return answer.stdout

    def test_a_folder_change_held_in_its_commit_is_neither_stored_nor_told_after_a_switch(self):
        sender = self.client(SENDER, self.service.port)
        store = self.hold_store()
        try:
            sender.stdin.write(json.dumps({"name": "changeDefaultInstallDir",
                                           "data": {"serviceId": ASH, "value": "D:\\Games\\ash-moved"}}) + "\n")
            sender.stdin.flush()
            self.assertTrue(servicetest.wait_until(
                lambda: re.search(r'msg RCVD: .*"changeDefaultInstallDir"', self.service.output_text()), WAIT, 0.05),
                self.service.logs()[-20000:])
            time.sleep(0.5)  # its work walked the folder and waits on the store
            self.login.switch_to("3")
            self.assertTrue(self.service.wait_for_log("the active session's user changed", WAIT),
                            self.service.logs()[-20000:])
            other = self.other_client("HELLO I AM PLUGIN")
            other.stdin.write("go\n")
            other.stdin.flush()
            self.assertEqual("greeted", other.stdout.readline().strip(), self.service.logs()[-20000:])
        finally:
            store.execute("ROLLBACK")
        self.assertTrue(self.service.wait_for_log('"changeDefaultInstallDir" of game %d is stopped' % ASH, WAIT),
                        self.service.logs()[-20000:])
        time.sleep(AFTERWARDS)
        other.stdin.write("stop\n")
        other.stdin.flush()
        heard = json.loads(other.stdout.readline())["heard"]
        self.assertEqual([], [entry for entry in heard if "ash-moved" in entry[2] or "changeDefault" in entry[2]],
                         self.service.logs()[-20000:])
        self.assertNotIn("ash-moved", self.stored_path("ash"), self.service.logs()[-20000:])

    def queued_behind_held_work(self):
        """The session user's install, queued on its page behind the page's own folder change,
        which waits on the settings store (held until the returned store is let go)."""
        sender = self.client(SENDER, self.service.port)
        store = self.hold_store()
        sender.stdin.write(json.dumps({"name": "changeDefaultInstallDir",
                                       "data": {"serviceId": ASH, "value": "D:\\Games\\ash"}}) + "\n"
                           + install_request() + "\n")
        sender.stdin.flush()
        self.assertTrue(servicetest.wait_until(lambda: re.search(r'msg RCVD: [^\n]*"install".*The request waits',
                                                                 self.service.output_text(), re.S), WAIT, 0.05),
                        self.service.logs()[-20000:])
        return sender, store

    def assert_nothing_of_the_install(self, store):
        store.execute("ROLLBACK")
        time.sleep(AFTERWARDS)
        self.assertEqual([], self.notes.of(ASH), "an updater ran:\n" + self.service.logs()[-20000:])
        self.assertFalse(os.path.exists(self.game_folder), self.service.logs()[-20000:])
        self.assert_idle(ASH)

    def test_an_install_queued_on_a_page_that_closes_is_not_carried_out(self):
        sender, store = self.queued_behind_held_work()
        sender.kill()
        sender.wait()
        self.assertTrue(self.service.wait_for_log("waiting requests are dropped", WAIT), self.service.logs()[-20000:])
        self.assert_nothing_of_the_install(store)

    def test_an_install_queued_before_a_switch_away_and_back_is_not_carried_out(self):
        _, store = self.queued_behind_held_work()
        self.login.switch_to("3")
        self.assertTrue(self.service.wait_for_log("the active session's user changed", WAIT),
                        self.service.logs()[-20000:])
        time.sleep(0.3)
        self.login.switch_to("2")
        self.assertTrue(servicetest.wait_until(
            lambda: self.service.output_text().count("the active session's user changed") >= 2, WAIT, 0.05),
            self.service.logs()[-20000:])
        self.assert_nothing_of_the_install(store)

    def test_an_install_queued_before_its_page_reconnects_is_not_carried_out_after_its_cancel(self):
        sender, store = self.queued_behind_held_work()
        sender.kill()
        sender.wait()
        again = self.client(SENDER, self.service.port)
        again.stdin.write(json.dumps({"name": "cancel", "data": {"serviceId": ASH}}) + "\n")
        again.stdin.flush()
        self.assertTrue(servicetest.wait_until(
            lambda: len(re.findall(r'msg RCVD: .*"cancel"', self.service.output_text())) >= 1, WAIT, 0.05),
            self.service.logs()[-20000:])
        self.assert_nothing_of_the_install(store)


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class PageShares(SharedGamesFixture):
    def log(self):
        """The logs without the padded requests' lines."""
        return "\n".join(line for line in self.service.logs().splitlines() if "pad" not in line)[-20000:]

    def test_roots_small_request_closes_no_page_of_the_session_user_whose_requests_fitted(self):
        # The problem report's statistic stores the installation's date first, when it has none.
        self.service.reg("delete", SETTINGS, "/v", "zinstalldate", "/f", check=False)
        user = self.client(REPORTER, self.service.port)
        store = self.hold_store()
        # Behind its own held work, three quarters of what one user's pages may keep waiting.
        user.stdin.write(json.dumps({"name": "changeDefaultInstallDir",
                                     "data": {"serviceId": ASH, "value": "D:\\Games\\ash"}}) + "\n")
        for index in range(PADDED):
            user.stdin.write(json.dumps({"name": f"pad-{index}", "data": {"pad": "x" * PAD}}) + "\n")
        user.stdin.flush()
        self.assertTrue(servicetest.wait_until(
            lambda: self.service.output_text().count("The request waits for its page's earlier ones") >= PADDED,
            WAIT, 0.05), self.log())
        # Root's page then keeps a small request waiting behind its own held work.
        root = servicetest.Link(self.service.port, link, WAIT)
        self.addCleanup(root.close)
        root.send("logError", {"serviceId": 0, "code": "1", "message": "m"})
        root.send("probe")
        self.assertTrue(servicetest.wait_until(
            lambda: self.service.output_text().count("The request waits for its page's earlier ones") >= PADDED + 1,
            WAIT, 0.05), self.log())
        user.stdin.write(json.dumps({"name": "last", "data": {}}) + "\n")
        user.stdin.flush()
        self.assertTrue(servicetest.wait_until(
            lambda: self.service.output_text().count("The request waits for its page's earlier ones") >= PADDED + 2
            or "Too many requests of its page wait" in self.service.output_text(), WAIT, 0.05),
            self.log())
        store.execute("ROLLBACK")
        self.assertIsNotNone(root.wait_for(lambda m: m.get("name") == "error" and data_of(m).get("extra") == "probe"),
                             self.log())

        def report():
            user.stdin.write("report\n")
            user.stdin.flush()
            return json.loads(user.stdout.readline())
        heard = {}

        def answered_or_closed():
            heard.update(report())
            return "last" in heard["extras"] or heard["closed"]
        self.assertTrue(servicetest.wait_until(answered_or_closed, WAIT, 0.2), self.log())
        log = self.log()
        self.assertFalse(heard["closed"], log)
        self.assertEqual([f"pad-{index}" for index in range(PADDED)] + ["last"],
                         [extra for extra in heard["extras"] if extra.startswith("pad-") or extra == "last"], log)


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class DialogOfTheAsker(SwitchFixture):
    """Root's page asks for a folder dialog, started as the session user; a ui program of that
    user answers it, or does so only after the user left the seat and came back."""

    def peer(self, greeting, account=None):
        user = {} if account is None else {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
        process = lifetime.Popen([sys.executable, "-c", PEER, str(self.service.port), greeting],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **user)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close()))
        self.assertEqual("ready", process.stdout.readline().strip())
        return process

    def send(self, process, name, data):
        process.stdin.write(json.dumps({"name": name, "data": data}) + "\n")
        process.stdin.flush()

    def heard(self, process, name):
        process.stdin.write("heard\n")
        process.stdin.flush()
        return [text for text in json.loads(process.stdout.readline()) if json.loads(text).get("name") == name]

    def dialog_of(self, page):
        """The page asks for a folder dialog: what the dialog noted once it started."""
        records = tempfile.mkdtemp(dir=self.folder)
        os.chmod(records, 0o777)
        dialog = os.path.join(self.service.bin, "zelvo-ui")
        with open(dialog, "w") as out:
            out.write(DIALOG.format(watch=lifetime.watch_test_source(), records=records))
        os.chmod(dialog, 0o755)
        self.send(page, "browseDir", {"serviceId": ASH, "path": "D:\\"})
        self.assertTrue(servicetest.wait_until(lambda: os.listdir(records), WAIT), self.service.logs()[-20000:])
        with open(os.path.join(records, os.listdir(records)[0])) as record:
            started = json.load(record)
        self.assertEqual(self.account.pw_uid, started["uid"])
        return started

    def switch(self, active):
        """The seat goes to the session named active, once the service has noticed."""
        changes = lambda: self.service.output_text().count("the active session's user changed")  # noqa: E731
        before = changes()
        self.login.switch_to(active)
        self.assertTrue(servicetest.wait_until(lambda: changes() > before, WAIT, 0.05), self.service.logs()[-20000:])

    def assert_ended(self, started):
        self.assertTrue(servicetest.wait_until(lambda: not os.path.exists(f"/proc/{started['pid']}"), WAIT),
                        "the dialog still runs:\n" + self.service.logs()[-20000:])

    def answered(self, switched):
        page = self.peer("HELLO I AM PLUGIN")
        started = self.dialog_of(page)
        if switched:
            self.switch("3")
            self.switch("2")
            # Left open, it would answer for a standing its user lost.
            self.assert_ended(started)
        ui = self.peer("HELLO I AM UI", self.account)
        self.send(ui, "setUIDirSelected", {"sessionId": json.loads(started["request"])["data"]["sessionId"],
                                           "serviceId": ASH, "path": "D:\\Chosen"})
        # The ui's own error, or the page's folder, tells that the answer was judged.
        self.assertTrue(servicetest.wait_until(
            lambda: self.heard(ui, "error") or self.heard(page, "setInstallDir"), WAIT, 0.1),
            self.service.logs()[-20000:])
        return self.heard(page, "setInstallDir")

    def test_the_session_users_ui_answers_the_dialog_started_for_it(self):
        self.assertEqual(1, len(self.answered(switched=False)), self.service.logs()[-20000:])

    def test_a_dialog_asked_before_its_user_left_the_seat_and_came_back_is_answered_by_nobody(self):
        self.assertEqual([], self.answered(switched=True), self.service.logs()[-20000:])

    def test_the_dialog_of_the_session_users_own_page_goes_with_the_page(self):
        # The switch closes the page, or the page goes by itself.
        for name, end, after in (("switch", lambda page: self.switch("3"), lambda: self.switch("2")),
                                 ("closed", lambda page: (page.stdin.close(), page.wait()), lambda: None)):
            with self.subTest(name):
                page = self.peer("HELLO I AM PLUGIN", self.account)
                started = self.dialog_of(page)
                end(page)
                try:
                    self.assert_ended(started)
                finally:
                    after()


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class NewsOfManyPages(SwitchFixture):
    """What every page is told, asked by one user's many pages that read nothing."""

    PAGES = 200
    SECONDS = 10

    def test_one_users_pages_behind_on_a_large_answer_hold_one_copy_of_it_and_root_is_served(self):
        resident_before = self.service.memory()[0]
        root = lifetime.Popen([sys.executable, "-c", ROOT_ASKER, str(self.service.port)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (root.kill(), root.wait(), root.stdin.close(), root.stdout.close()))
        self.assertEqual("ready", root.stdout.readline().strip())
        flood = lifetime.Popen([sys.executable, "-c", NEWS_FLOOD, str(self.service.port), str(self.PAGES),
                                str(self.SECONDS)], user=self.account.pw_uid, group=self.account.pw_gid,
                               extra_groups=[], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (flood.kill(), flood.wait(), flood.stdin.close(), flood.stdout.close()))
        self.assertEqual("ready", flood.stdout.readline().strip(), self.service.logs()[-20000:])
        self.assertEqual("done", flood.stdout.readline().strip())
        root.stdin.write("\n")
        root.stdin.flush()
        answered = int(root.stdout.readline())
        # Each of its pages behind by the limit held its own copy of every answer: 200 pages, 4 MiB
        # each, well over 800 MiB.
        peak = self.service.memory()[1]
        self.assertLess(peak - resident_before, 256 << 20, self.service.logs()[-20000:])
        self.assertGreater(answered, 0, self.service.logs()[-20000:])


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class DesktopOfTheAsker(unittest.TestCase):
    """The session user's install with a shortcut, switched away from while its run waits on the
    uninstaller beside the service: the run is the asker's to its last effect."""

    def start(self, road):
        other = ensure_account_with_home(HOME_ACCOUNT)
        # A desktop an earlier service left there: the case asks that none is made.
        __import__("shutil").rmtree(os.path.join(other.pw_dir, "Desktop"), True)
        switching_service(self, "zelvo-asker-desktop-test-", other)
        self.uninstaller = HeldUninstaller(os.path.join(self.service.bin, "uninstall.exe"))
        self.addCleanup(self.uninstaller.close)
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" {road} url="http://127.0.0.1:9/ash" stage_sizes="100000" '
            f'game_url="http://127.0.0.1/play/ash"/>'))
        self.service.start()
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])

    def sender(self):
        """The session user's plug-in, which sends each line given."""
        process = lifetime.Popen([sys.executable, "-c", SENDER, str(self.service.port)], user=self.account.pw_uid,
                                 group=self.account.pw_gid, extra_groups=[], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close()))
        self.assertEqual("ready", process.stdout.readline().strip(), self.service.logs()[-20000:])
        return process

    def switched_while_the_entry_waits(self, road):
        self.start(road)
        home_before = paths_below(self.other.pw_dir)
        began = time.time()
        watcher = servicetest.Link(self.service.port, link, WAIT)
        self.addCleanup(watcher.close)
        sender = self.sender()
        sender.stdin.write(json.dumps({"name": "install", "data": {"serviceId": ASH, "path": "D:\\Games\\ash",
                                                                    "createShortcut": True}}) + "\n")
        sender.stdin.flush()
        self.assertTrue(self.uninstaller.reached.wait(WAIT),
                        "the run never read the uninstaller:\n" + self.service.logs()[-20000:])
        heard = len(watcher.messages)
        self.login.switch_to("3")
        self.assertTrue(self.service.wait_for_log("the active session's user changed", WAIT),
                        self.service.logs()[-20000:])
        self.uninstaller.let_go()

        cancelled = watcher.wait_for(
            lambda m: any(e["status"] in ("cancelling", "canceled") for e in game_records(m, ASH)), WAIT, heard)
        self.assertIsNotNone(cancelled, "the run was not cancelled:\n" + self.service.logs()[-20000:])
        idle = watcher.wait_for(lambda m: any(e["status"] in IDLE_WORDS for e in game_records(m, ASH)), WAIT,
                                watcher.messages.index(cancelled))
        self.assertIsNotNone(idle, self.service.logs()[-20000:])
        self.assertEqual(set(), paths_below(self.other.pw_dir) - home_before,
                         "made in the other account's home:\n" + self.service.logs()[-20000:])
        self.assertEqual([], changed_since(self.other.pw_dir, began), self.service.logs()[-20000:])
        self.assertEqual([], owned_by(self.other.pw_uid, self.folder), self.service.logs()[-20000:])
        self.assertEqual([], self.notes.of(ASH), "an updater ran:\n" + self.service.logs()[-20000:])
        self.assertNotIn("UPDATE MODULE STARTED", self.service.output_text())

    def test_the_updater_road_makes_nothing_for_the_account_switched_to(self):
        self.switched_while_the_entry_waits('new_updater="1"')

    def test_the_module_road_makes_nothing_for_the_account_switched_to(self):
        self.switched_while_the_entry_waits("")


def install_request():
    return json.dumps({"name": "install",
                       "data": {"serviceId": ASH, "path": "D:\\Games\\ash", "createShortcut": False}})


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
