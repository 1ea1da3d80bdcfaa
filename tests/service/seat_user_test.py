#!/usr/bin/python3
"""The session user is the one at the machine's seat, in the real zelvo-service (as root), with
logind's state under its machine root and an ssh login of another local account (uid 4242): a
remote session without a seat that logind marks active, all along.

- While the session user is in front on seat0, 4242's plug-in greeting is refused (the control).
- Then seat0 shows a greeter (as during "switch user"), has no session in front, names the
  session user's session once it is gone, or names a closing session of 4242's (its user logged
  out at the console, its processes linger): there is no session user. The session user's open link
  connection is closed within a second, and its new one refused; 4242's greeting, followed by an
  install, is refused unheard, and nothing of that install is carried out (no updater runs, no
  game folder is made); root's page is served throughout.

Usage: seat_user_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
CLOSED_WITHIN = 1.0  # seconds after the seat's change
HEARD_FOR = 5.0  # seconds another account's client listens after its request
AFTERWARDS = 2.0  # seconds the test looks on for an updater or a folder
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
ASH = 695
link = None

# A plug-in of the link: greets, prints "ready" once greeted back (or why not and exits), and
# prints, as JSON, when its connection was closed (null: still open at the end of the watch).
WATCHER = r"""
import json, socket, sys, time
sys.path.insert(0, sys.argv[2])
from link_frames import frame, read_frame
port, wait = int(sys.argv[1]), float(sys.argv[3])
connection = socket.create_connection(("127.0.0.1", port), timeout=wait)
try:
    connection.sendall(frame("HELLO I AM PLUGIN"))
    greeted = read_frame(connection, wait) == "HELLO I AM SERVICE"
except OSError:
    greeted = False
if not greeted:
    print("refused", flush=True)
    sys.exit(0)
print("ready", flush=True)
closed_at = None
end = time.monotonic() + wait
connection.settimeout(0.05)
while closed_at is None and time.monotonic() < end:
    try:
        if not connection.recv(65536):
            closed_at = time.monotonic()
    except socket.timeout:
        pass
    except OSError:
        closed_at = time.monotonic()
print(json.dumps(closed_at), flush=True)
"""

# Another account's plug-in: sends its greeting and a request at once, then reads for a while;
# prints, as JSON, the texts it heard and whether the service closed the connection.
ASKER = r"""
import json, socket, sys, time
sys.path.insert(0, sys.argv[2])
from link_frames import frame, frame_length
port, request, wait = int(sys.argv[1]), sys.argv[3], float(sys.argv[4])
connection = socket.create_connection(("127.0.0.1", port), timeout=wait)
data, closed = b"", False
try:
    connection.sendall(frame("HELLO I AM PLUGIN") + frame(request))
except OSError:
    closed = True
connection.settimeout(0.05)
end = time.monotonic() + wait
while not closed and time.monotonic() < end:
    try:
        chunk = connection.recv(65536)
    except socket.timeout:
        continue
    except OSError:
        chunk = b""
    closed = not chunk
    data += chunk
texts = []
while len(data) >= 2 and len(data) >= 2 + frame_length(data[:2]):
    length = frame_length(data[:2])
    texts.append(data[2:2 + length].decode("utf-8", "replace"))
    data = data[2 + length:]
print(json.dumps({"texts": texts, "closed": closed}), flush=True)
"""

REMOTE_SESSION = "5"  # 4242's ssh login
USER_SESSION = "2"  # the session user's, on seat0
CLOSING_SESSION = "6"  # 4242's on seat0, once its user logged out there and its processes linger


class LoginState:
    """logind's state below the service's machine root."""

    def __init__(self, root):
        self.folder = os.path.join(root, "run", "systemd")
        os.makedirs(os.path.join(self.folder, "sessions"))
        os.makedirs(os.path.join(self.folder, "seats"))

    def write(self, relative, text):
        # Written aside and renamed, as logind does; the temporary name holds a dot, which the
        # service's reader skips.
        path = os.path.join(self.folder, relative)
        with open(path + ".new", "w") as out:
            out.write(text)
        os.replace(path + ".new", path)

    def remove(self, relative):
        try:
            os.remove(os.path.join(self.folder, relative))
        except FileNotFoundError:
            pass

    def session(self, name, uid, user, fields):
        self.write(f"sessions/{name}", f"# This is private data. Do not parse.\nUID={uid}\nUSER={user}\n{fields}")

    def set(self, account, seat):
        """4242's ssh login, and the seat as `seat` says: "user" (the account in front), "greeter",
        "nobody" (no session in front), "gone" (seat0 still names the account's session, whose
        file is gone) or "closing" (seat0 still names a session of 4242's that is closing, as logind
        leaves it while processes of a user who logged out at the console linger)."""
        self.session(REMOTE_SESSION, OTHER_UID, "remote-user",
                     "STATE=active\nCLASS=user\nTYPE=tty\nREMOTE=1\nREMOTE_HOST=192.0.2.7\nSERVICE=sshd\n"
                     "TTY=pts/3\n")
        if seat == "greeter":
            self.session("c1", 0, "root", "STATE=active\nCLASS=greeter\nTYPE=x11\nSEAT=seat0\nSERVICE=gdm\n")
        else:
            self.remove("sessions/c1")
        if seat == "closing":
            self.session(CLOSING_SESSION, OTHER_UID, "remote-user",
                         "STATE=closing\nCLASS=user\nTYPE=x11\nSEAT=seat0\nREMOTE=0\n")
        else:
            self.remove(f"sessions/{CLOSING_SESSION}")
        if seat == "gone":
            self.remove(f"sessions/{USER_SESSION}")
        else:
            self.session(USER_SESSION, account.pw_uid, account.pw_name,
                         f"STATE={'active' if seat == 'user' else 'online'}\nCLASS=user\nTYPE=x11\nSEAT=seat0\n"
                         "REMOTE=0\n")
        front = {"user": USER_SESSION, "greeter": "c1", "nobody": None, "gone": USER_SESSION,
                 "closing": CLOSING_SESSION}[seat]
        self.write("seats/seat0", (f"ACTIVE={front}\n" if front else "") + "CAN_GRAPHICAL=1\n")


@unittest.skipUnless(AS_ROOT, "needs root: the session user and another account")
class SeatUser(unittest.TestCase):
    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-seat-user-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
        # No session user setting: the session user comes from logind's state.
        self.service = servicetest.Service(self.folder, INSTALLED, REG)
        self.addCleanup(self.service.kill)
        self.login = LoginState(self.service.root)
        self.login.set(self.account, "user")
        self.notes = servicetest.NotedRuns(os.path.join(self.folder, "notes"))
        self.addCleanup(self.notes.end_all)
        self.service.use_updater(servicetest.updater_script(servicetest.UNTIL_STOPPED, self.notes.source()))
        servicetest.user_games_folder(self.service, self.account)
        self.game_folder = os.path.join(self.service.drive, "Games", "ash")
        self.service.write_games(servicetest.games_document(
            f'<game id="{ASH}" name="ash" display_name="Ash" key="ash" install_key="ash" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/ash" stage_sizes="100000"/>'))
        self.service.start()
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.frames_folder = os.path.dirname(LINK_CLIENT)

    def run_as(self, uid, gid, source, *arguments):
        process = lifetime.Popen([sys.executable, "-c", source, *map(str, arguments)], user=uid, group=gid,
                                 extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdout.close()))
        return process

    def watcher(self):
        """The session user's plug-in; None when it was refused."""
        process = self.run_as(self.account.pw_uid, self.account.pw_gid, WATCHER, self.service.port,
                              self.frames_folder, WAIT)
        line = process.stdout.readline().strip()
        self.assertIn(line, ("ready", "refused"), self.service.logs()[-20000:])
        return process if line == "ready" else None

    def watcher_served(self):
        """The session user's plug-in once the service has seen it in front again."""
        deadline = time.monotonic() + WAIT
        while True:
            watcher = self.watcher()
            if watcher is not None or time.monotonic() > deadline:
                self.assertIsNotNone(watcher, "the session user in front was refused:\n" + self.service.logs()[-20000:])
                return watcher
            time.sleep(0.25)

    def other_asks_install(self):
        """What 4242's plug-in heard after its greeting and an install."""
        request = json.dumps({"name": "install",
                              "data": {"serviceId": ASH, "path": "D:\\Games\\ash", "createShortcut": False}})
        process = self.run_as(OTHER_UID, OTHER_UID, ASKER, self.service.port, self.frames_folder, request, HEARD_FOR)
        return json.loads(process.stdout.readline())

    def assert_refused_and_nothing_done(self, heard):
        self.assertEqual({"texts": [], "closed": True}, heard, self.service.logs()[-20000:])
        time.sleep(AFTERWARDS)
        self.assertEqual([], self.notes.of(ASH), "an updater ran:\n" + self.service.logs()[-20000:])
        self.assertFalse(os.path.exists(self.game_folder), self.service.logs()[-20000:])

    def test_a_session_elsewhere_never_is_the_session_users(self):
        with self.subTest(seat="the session user in front"):
            self.watcher_served()
            self.assert_refused_and_nothing_done(self.other_asks_install())

        for seat in ("greeter", "nobody", "gone", "closing"):
            with self.subTest(seat=seat):
                self.login.set(self.account, "user")
                watcher = self.watcher_served()

                changed = time.monotonic()
                self.login.set(self.account, seat)
                closed_at = json.loads(watcher.stdout.readline())
                self.assertIsNotNone(closed_at, "the session user's connection stayed open:\n"
                                     + self.service.logs()[-20000:])
                self.assertLess(closed_at - changed, CLOSED_WITHIN)
                self.assertIsNone(self.watcher(), "the session user was served with nobody at the seat")

                self.assert_refused_and_nothing_done(self.other_asks_install())
                page = servicetest.Link(self.service.port, link, WAIT)
                page.close()
        self.assertTrue(self.service.running())


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
