#!/usr/bin/python3
"""Both ends of zelvo-service's local link ask who is at the other, as real processes, as root:

- The service is killed (SIGKILL): the registry still names its link port, and another local
  account (uid 4242) listens there and answers any greeting as the service would. The session
  user's link client (scripts/link-client.py --reg, asked for a play with a password), its tray
  and its folder dialog (zelvo-ui) each connect and send that listener nothing, not even their
  greeting, and each says why.
- The session user's client that half-closes its connection (shutdown for writing, as nc -N and
  socat do) right after its greeting and its request is answered, every time of twenty.

Usage: service_peer_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import pwd
import queue
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop  # noqa: E402
import lifetime  # noqa: E402
import servicetest  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
AS_ROOT = os.geteuid() == 0
OTHER_UID = 4242
HALF_CLOSED_RUNS = 20
PASSWORD = "Pw-4711"
FRAMES_FOLDER = None  # scripts/, for link_frames.py

# Run as another account on the port a killed service left in the registry: answers every
# greeting as the service does and, for each connection once its client closed it, prints how
# many bytes came and the first of them.
IMPOSTOR = """
import json, select, socket, sys
sys.path.insert(0, sys.argv[2])
from link_frames import frame
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
print("listening", flush=True)
heard = {}
while True:
    ready = select.select([listener, *heard], [], [])[0]
    for connection in ready:
        if connection is listener:
            heard[listener.accept()[0]] = b""
            continue
        try:
            data = connection.recv(65536)
        except OSError:
            data = b""
        if data:
            if b"HELLO I AM" in data and b"HELLO I AM" not in heard[connection]:
                connection.sendall(frame("HELLO I AM SERVICE"))
            heard[connection] += data
            continue
        print(json.dumps({"bytes": len(heard[connection]), "text": heard[connection][:200].decode("latin-1")}),
              flush=True)
        connection.close()
        del heard[connection]
"""

# Run as the session user: greets, asks a request nobody serves (answered with an error naming
# it), shuts its sending side down and reads until that answer or the end; prints how many of
# the runs were answered.
HALF_CLOSER = """
import json, socket, sys
sys.path.insert(0, sys.argv[2])
from link_frames import frame, read_frame
port, runs = int(sys.argv[1]), int(sys.argv[3])
answered = 0
for run in range(runs):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(frame("HELLO I AM PLUGIN") + frame(json.dumps({"name": "probe%d" % run, "data": {}})))
        connection.shutdown(socket.SHUT_WR)
        while True:
            text = read_frame(connection, 30)
            if text is None:
                break
            if ("probe%d" % run) in text:
                answered += 1
                break
print(answered, flush=True)
"""


class LineReader:
    """The lines a process prints, read on a thread of their own."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.strip())

    def next(self, timeout=WAIT):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


@unittest.skipUnless(AS_ROOT, "needs root: another account and the session user")
class LinkPeers(unittest.TestCase):
    def setUp(self):
        self.folder = servicetest.private_folder("zelvo-service-peer-")
        if not os.environ.get("ZELVO_KEEP_TEST_FOLDER"):
            self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o755)
        self.account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
        self.service = servicetest.Service(self.folder, INSTALLED, REG, drives=(),
                                           ZELVO_SESSION_USER=self.account.pw_name)
        self.addCleanup(self.service.kill)
        self.service.write_games(servicetest.games_document(servicetest.plain_game(7)))
        self.service.start()
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()

    def as_session_user(self, argv, **popen):
        return lifetime.Popen(argv, user=self.account.pw_uid, group=self.account.pw_gid, extra_groups=[], **popen)

    # --- a killed service's port ---------------------------------------------------------------
    def start_impostor(self):
        impostor = lifetime.Popen([sys.executable, "-c", IMPOSTOR, str(self.port), FRAMES_FOLDER],
                                  user=OTHER_UID, group=OTHER_UID, extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (impostor.kill(), impostor.wait(), impostor.stdout.close()))
        heard = LineReader(impostor.stdout)
        self.assertEqual("listening", heard.next(), "the other account cannot listen on the dead service's port")
        return heard

    def assert_told_nothing(self, heard, client):
        """The impostor's next closed connection came from the client and brought no byte."""
        line = heard.next()
        self.assertIsNotNone(line, f"{client} did not connect to the port the registry names")
        connection = json.loads(line)
        self.assertEqual(0, connection["bytes"], f"{client} told another account: {connection['text']!r}")

    def start_desktop(self):
        screen = desktop.Desktop(self.folder, user=self.account.pw_name, root=self.service.root,
                                 name="service_peer")
        self.addCleanup(screen.stop)
        screen.start()
        home = os.path.join(self.folder, "user-home")
        temp = os.path.join(self.folder, "user-temp")
        for made in (home, temp):
            os.makedirs(made)
            os.chown(made, self.account.pw_uid, self.account.pw_gid)
        return screen, [f"ZELVO_ROOT={self.service.root}", f"ZELVO_TEMP={temp}", f"HOME={home}"]

    def user_log(self, program, folder_variables):
        """What the program logged below the session user's home and temporary folder."""
        texts = []
        for variable in folder_variables:
            name, folder = variable.split("=", 1)
            if name in ("HOME", "ZELVO_TEMP"):
                for parent, _, files in os.walk(folder):
                    for file in files:
                        if file.startswith(program) and file.endswith(".log"):
                            with open(os.path.join(parent, file), encoding="utf-8", errors="replace") as log:
                                texts.append(log.read())
        return "\n".join(texts)

    def test_the_session_users_clients_tell_nothing_to_another_account_on_a_killed_services_port(self):
        self.service.process.kill()
        self.service.process.wait()
        subprocess.run(["chmod", "-R", "a+rX", self.service.bin, self.service.root], check=True)
        self.assertEqual(self.port, self.service.registry_port(), "the registry still names the killed service's port")
        heard = self.start_impostor()
        refusal = f"the other end belongs to user {OTHER_UID}"

        with self.subTest(client="link-client.py"):
            play = json.dumps({"name": "play", "data": {"serviceId": 7, "login": "someone", "password": PASSWORD}})
            client = self.as_session_user(["/usr/bin/python3", LINK_CLIENT, "--reg", REG, "--quiet", "1", play],
                                          env=dict(self.service.env, HOME="/"), stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
            out, err = client.communicate(timeout=WAIT)
            self.assert_told_nothing(heard, "link-client.py")
            self.assertEqual(4, client.returncode, out + err)
            self.assertIn(refusal, err)

        screen, variables = self.start_desktop()
        programs = (("zelvo-tray", []),
                    ("zelvo-ui", [json.dumps({"name": "browseDir", "data": {"path": "C:/", "caption": "Where"}})]))
        for program, arguments in programs:
            with self.subTest(client=program):
                process = screen.spawn(["env", *variables, os.path.join(self.service.bin, program), *arguments],
                                       as_user=True, log=program)
                self.assert_told_nothing(heard, program)
                self.assertTrue(servicetest.wait_until(lambda: refusal in self.user_log(program, variables), WAIT),
                                f"{program} did not say why:\n" + self.user_log(program, variables)[-5000:])
                screen.end(process)
        # Every later attempt of theirs too.
        while (line := heard.next(timeout=0.5)) is not None:
            self.assertEqual(0, json.loads(line)["bytes"], line)

    # --- a half-closed client ------------------------------------------------------------------
    def test_a_client_that_half_closes_after_its_request_is_answered(self):
        client = self.as_session_user(["/usr/bin/python3", "-c", HALF_CLOSER, str(self.port), FRAMES_FOLDER,
                                       str(HALF_CLOSED_RUNS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
        out, err = client.communicate(timeout=WAIT * 2)
        self.assertEqual(0, client.returncode, err)
        self.assertEqual(HALF_CLOSED_RUNS, int(out.strip()), "answered of %d:\n" % HALF_CLOSED_RUNS
                         + self.service.logs()[-20000:])


if __name__ == "__main__":
    INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT = (os.path.abspath(argument) for argument in sys.argv[1:5])
    FRAMES_FOLDER = os.path.dirname(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
