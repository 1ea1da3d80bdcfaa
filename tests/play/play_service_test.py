#!/usr/bin/python3
"""The play road with real processes: zelvo-service and zelvo-launcher in a private copy of the
installed folder, games installed on the service's D: drive whose program records how it was
started, a python3 https peer (the tests' own CA, given to the service through
ZELVO_EXTRA_CA_FILE) that records the pre-launch requests and answers by path, another https
peer whose certificate no trusted CA signed, a plain listener that counts connections, and a
plug-in session on the local link that asks for "play" and watches "status" and "error".

Usage: play_service_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
                            <zelvo-demo-distribution>
"""
import base64
import hashlib
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of, free_port, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = GENERATOR = None
WAIT = 60  # seconds; every wait ends as soon as it can
FILTER_TIMEOUT = 3  # seconds: the service's pre-launch connect and receive waits
link = None

PLAIN, HOSTILE, MISSING, FILTERED, NOT_FOUND, FAILING, NO_MATCH, HTTP_URL, UNTRUSTED, SILENT, BIG, LONG_TOKEN, \
    NOT_INSTALLED, COMPONENT, SECURITY, PARTS, LC_UPDATING, LC_NOT_READY, BUSY, HIDDEN_LAUNCHER, QUOTED_LAUNCHER, \
    LC_COMPONENT, ENCRYPTED, SPACED = range(601, 625)
SECURITY_LAUNCHED = (HIDDEN_LAUNCHER, QUOTED_LAUNCHER)
LIGHT_CLIENT = (LC_UPDATING, LC_NOT_READY, LC_COMPONENT)
NEEDS_COMPONENT = (COMPONENT, LC_COMPONENT)
PASSWORD = 'x" -briskGame evil.exe "y\\'
LOGIN = "%PASS%"
SESSION_ID = "S3SS-10N-77"
PARAMS = "-account %ACCOUNT_ID% -login %LOGIN% -password %PASS%"
SIGNED_IN = ["-account", "77", "-login", "bob", "-password", "pw"]

# The game program: records its arguments, user and folder, then ends.
# The updater of this test's runs: registers, reports progress in its third stage (two stages
# ready), then ignores every command (the game stays updating until the service ends it).
STUBBORN_UPDATER = servicetest.stubborn_updater(3, first="""
if "game-id" not in options:  # the security component's run: the real updater does it
    real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zelvoupdater.real")
    os.execv(real, [real] + sys.argv[1:])""")

# The installer of a game's dependency component: makes the file the component's check looks for.
INSTALLER = """#!/usr/bin/python3
import os
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "runtime.dll"), "w") as out:
    out.write("runtime")
"""
REPORTER = """#!/usr/bin/python3
import json, os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "started.json"), "a") as out:
    out.write(json.dumps({"argv": sys.argv[1:], "uid": os.getuid(), "cwd": os.getcwd()}) + "\\n")
"""


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout)


def game_words(message, game_id):
    return [entry["status"] for entry in game_records(message, game_id)]


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; another pair whose CA nobody
    trusts. Returns (trusted CA file, (cert, key), (untrusted cert, key))."""
    def run(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, cwd=folder)

    pairs = []
    for name in ("good", "bad"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name} test CA",
            "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f"{name}.key",
            "-out", f"{name}.csr")
        with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
            ext.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{name}-ca.pem", "-CAkey", f"{name}-ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        pairs.append((os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")))
    return os.path.join(folder, "good-ca.pem"), pairs[0], pairs[1]


class Peer:
    """An https server on loopback that records each request (method, path, headers, body)
    and answers by path: /ok 200, /notfound 404, /fail 500 with a body that holds the session
    id; /nomatch a body without it; /big 2 MiB; /long a 900 kB token; /silent never answers."""

    def __init__(self, certificate):
        self.requests = []
        self.connections = 0
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *arguments):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8", "replace")
                peer.requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                      "body": body})
                path = self.path.split("?")[0]
                if path == "/silent":
                    time.sleep(FILTER_TIMEOUT * 3)
                    return
                status, text = {
                    "/ok": (200, f"<html>\nsession: {SESSION_ID};\n</html>"),
                    "/notfound": (404, f"not here, but session: {SESSION_ID};"),
                    "/fail": (500, f"failed, session: {SESSION_ID};"),
                    "/nomatch": (200, "no session today"),
                    "/big": (200, "session: " + SESSION_ID + ";" + "x" * (2 * 1024 * 1024)),
                    "/long": (200, 'token="' + "a" * (900 * 1024) + '"'),
                }.get(path, (200, ""))
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                connection, address = super().get_request()
                peer.connections += 1
                return connection, address

        self.server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Nginx(privatenginx.Nginx):
    """nginx on a free loopback port serving folder/site."""

    def __init__(self, folder):
        self.site = os.path.join(folder, "site")
        os.makedirs(self.site, exist_ok=True)
        os.chmod(self.site, 0o755)
        self.port = free_port()
        super().__init__(folder, f"  server {{ listen 127.0.0.1:{self.port}; root {self.site}; }}", [self.port])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class Listener:
    """A plain TCP listener that counts connections."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.connections = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                connection, _ = self.socket.accept()
                self.connections += 1
                connection.close()
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.thread.join()
        self.socket.close()


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def play(self, game_id, password="pw", login="bob", account=77):
        self.send("play", {"serviceId": game_id, "accountId": account, "login": login, "password": password})

    def error_for(self, game_id, timeout=WAIT, code=None):
        message = self.wait_for(lambda m: m.get("name") == "error" and data_of(m).get("serviceId") == game_id
                                and code in (None, data_of(m).get("code")), timeout)
        return data_of(message) if message else None


class PlayRoad(servicetest.SharedFixture, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-play-test-"

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.session_uid = pwd.getpwnam(cls.session_user).pw_uid
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user)
        cls.bin, cls.root, cls.temp, cls.drive = cls.service.bin, cls.service.root, cls.service.temp, cls.service.drive
        cls.events, cls.env = cls.service.events, cls.service.env
        os.rename(os.path.join(cls.bin, "zelvoupdater"), os.path.join(cls.bin, "zelvoupdater.real"))
        with open(os.path.join(cls.bin, "zelvoupdater"), "w") as updater:
            updater.write(STUBBORN_UPDATER)
        os.chmod(os.path.join(cls.bin, "zelvoupdater"), 0o755)
        certificates = os.path.join(cls.folder, "certificates")
        os.makedirs(certificates)
        ca, good, bad = make_certificates(certificates)
        cls.peer = Peer(good)
        cls.stranger = Peer(bad)
        cls.listener = Listener()
        # The security component: its list names the version of "sec_live" games only.
        cls.nginx = Nginx(os.path.join(cls.folder, "nginx"))
        brisk = os.path.join(cls.nginx.site, "brisk")
        subprocess.run([GENERATOR, "--out", os.path.join(brisk, "1.0"), "--version", "1.0", "--files", "3",
                        "--size", "2000", "--seed", "17"], check=True, capture_output=True, timeout=WAIT)
        with open(os.path.join(brisk, "version.txt"), "w") as versions:
            versions.write("sec_live 1.0\n")
        cls.brisk_manifest = servicetest.read_manifest(os.path.join(brisk, "1.0", "manifest.txt"))
        subprocess.run(["chmod", "-R", "a+rX", cls.nginx.site], check=True)
        cls.env.update(ZELVO_EXTRA_CA_FILE=ca, ZELVO_BRISK_URL=cls.nginx.url("/brisk/"))
        cls.write_games()
        cls.start_service()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(WAIT)
        for pid in updater_processes(getattr(cls, "bin", None)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for name in ("peer", "stranger", "listener", "nginx"):
            if getattr(cls, name, None):
                getattr(cls, name).stop()
        shutil.rmtree(cls.folder, True)

    @classmethod
    def game_folder(cls, game_id):
        return os.path.join(cls.drive, "Games", f"g{game_id}")

    @classmethod
    def write_games(cls):
        filters = {
            FILTERED: (cls.peer.url("/ok?user=q#f"), "POST"),
            NOT_FOUND: (cls.peer.url("/notfound"), "post"),
            FAILING: (cls.peer.url("/fail"), "POST"),
            NO_MATCH: (cls.peer.url("/nomatch"), "POST"),
            HTTP_URL: (f"http://127.0.0.1:{cls.listener.port}/ok", "POST"),
            UNTRUSTED: (cls.stranger.url("/ok"), "POST"),
            SILENT: (cls.peer.url("/silent"), "POST"),
            BIG: (cls.peer.url("/big"), "POST"),
            LONG_TOKEN: (cls.peer.url("/long"), "POST"),
        }
        entries = []
        for game_id in range(PLAIN, SPACED + 1):
            name = f"g{game_id}"
            folder = cls.game_folder(game_id)
            os.makedirs(os.path.join(folder, "bin"))
            program = os.path.join(folder, "bin", "game.exe")
            with open(program, "w") as out:
                out.write(REPORTER)
            os.chmod(program, 0o755)
            if game_id in SECURITY_LAUNCHED:
                os.makedirs(os.path.join(folder, "brisk"))
                shutil.copy2(program, os.path.join(folder, "brisk", "launcher.exe"))
            if game_id == COMPONENT:
                os.makedirs(os.path.join(folder, "deps"))
                with open(os.path.join(folder, "deps", "install.exe"), "w") as out:
                    out.write(INSTALLER)
                os.chmod(os.path.join(folder, "deps", "install.exe"), 0o755)
            for parent, _, files in os.walk(folder):
                os.chown(parent, cls.session_uid, -1)
                for file in files:
                    os.chown(os.path.join(parent, file), cls.session_uid, -1)
            params = "-session %SESSION_ID% -login %LOGIN%" if game_id in filters else PARAMS
            if game_id == PARTS:
                params = "-p1 %PASS1% -p2 %PASS2% -p3 %PASS3%"
            if game_id == SPACED:
                params = '-login %LOGIN% -password \\"%PASS%\\"'
            launcher = ' ln_type="1" ln_chk_name="brisk\\launcher.exe"' if game_id == SECURITY else ""
            if game_id in LIGHT_CLIENT:
                launcher = ' has_light_client="1" stage_sizes="100,100,100"'
            if game_id in SECURITY_LAUNCHED:
                launcher = (f' ln_type="{1 if game_id == HIDDEN_LAUNCHER else 2}" ln_chk_name="brisk\\launcher.exe" '
                            'ln_name="gl.exe"')

            key_name = "sec" if game_id in SECURITY_LAUNCHED else name
            text = (f'<game id="{game_id}" name="{name}" key="{key_name}" install_key="{name}" type="live" '
                    f'version="{"" if game_id == BUSY else "1.0"}" new_updater="1" ex_name="bin\\game.exe" ln_params="{escape(params)}"{launcher}>')
            if game_id in NEEDS_COMPONENT:
                text += ('<check name="runtime" source="file" path="deps\\runtime.dll" compare_type="presence" '
                         'exe="deps\\install.exe" args="%GAME_DIR%" install="manual"/>')
            if game_id in filters:
                url, method = filters[game_id]
                pattern = 'token="(\\w|\\d)+"' if game_id == LONG_TOKEN else "session: (.+);"
                text += (f'<launcherFilter><request url="{escape(url)}" method="{method}">'
                         '<param name="user" value="%LOGIN%"/><param name="pass" value="%PASS%"/></request>'
                         f'<response type="regexp" text="{escape(pattern)}" matchIndex="1"/></launcherFilter>')
            entries.append(text + "</game>")
            key = f"HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\{name}"
            if game_id in (NOT_INSTALLED, LC_UPDATING, LC_NOT_READY, LC_COMPONENT):
                continue
            cls.reg("add", key, "path", "REG_SZ", f"D:\\Games\\{name}")
            cls.reg("add", key, "last_version", "REG_SZ", "1.0")
            cls.reg("add", key, "status", "REG_DWORD", "0")
        cls.service.write_games(servicetest.games_document(*entries))

    @classmethod
    def reg(cls, *arguments):
        cls.service.reg(*arguments)

    @classmethod
    def start_service(cls):
        cls.service.start(f"games.launcher-filter.timeout = {FILTER_TIMEOUT}\n"
                          "games.updater.stop-timeout = 1000\n")
        if not cls.service.published(60):
            raise RuntimeError("the service does not serve:\n" + cls.logs())
        cls.port = cls.service.registry_port()

    @classmethod
    def logs(cls):
        return cls.service.logs()

    def setUp(self):
        self.link = Link(self.port)

    def tearDown(self):
        self.link.close()

    def starts(self, game_id, program_folder="bin"):
        path = os.path.join(self.game_folder(game_id), program_folder, "started.json")
        if not os.path.exists(path):
            return []
        with open(path) as report:
            return [json.loads(line) for line in report if line.strip()]

    def played(self, game_id, **sign_in):
        """Plays the game and waits until its program started once more; that start."""
        before = len(self.starts(game_id))
        self.link.play(game_id, **sign_in)
        self.assertTrue(wait_until(lambda: len(self.starts(game_id)) > before), self.logs())
        return self.starts(game_id)[-1]

    def test_an_installed_game_starts_as_the_session_user_in_its_folder(self):
        start = self.played(PLAIN, password="pw", login="bob", account=77)
        self.assertEqual(SIGNED_IN, start["argv"])
        self.assertEqual(self.session_uid, start["uid"])
        self.assertEqual(os.path.join(self.game_folder(PLAIN), "bin"), start["cwd"])
        self.assertIsNotNone(self.link.wait_for(lambda m: "playing" in game_words(m, PLAIN)))
        self.assertIsNotNone(self.link.wait_for(lambda m: "installed" in game_words(m, PLAIN)))
        self.assertTrue(wait_until(lambda: "application-launched" in read_text(self.events)))

    def test_the_parameters_arrive_as_arguments_and_a_quoted_value_as_one(self):
        # The launcher gets the parameters quoted as one and hands them on as a shell's "open"
        # does: the game's runtime splits them.
        self.assertEqual(["-login", "bob", "-password", "Pw 47 11"],
                         self.played(SPACED, password="Pw 47 11", login="bob")["argv"])

    def test_sign_in_values_arrive_literally_and_stay_out_of_the_logs(self):
        start = self.played(PARTS, password="a|b|c")
        self.assertEqual(["-p1", "a", "-p2", "b", "-p3", "c"], start["argv"])
        start = self.played(HOSTILE, password=PASSWORD, login=LOGIN, account=5)
        # Each value is escaped for the launcher's split and the game's own: it arrives as sent.
        self.assertEqual(["-account", "5", "-login", LOGIN, "-password", PASSWORD], start["argv"])
        self.played(FILTERED, password="pa|ss|word", login="eve")
        logs = self.logs()
        for secret in ('x" -briskGame evil.exe', "pa|ss|word", SESSION_ID, "-briskGame evil.exe \\\"y"):
            self.assertNotIn(secret, logs)

    def encrypted_payload(self, plain):
        """The payload as a page makes it: the text encrypted in PKCS #1 v1.5 blocks with the
        public key of the service's "appIdentity", then Base64."""
        modulus, exponent = (base64.b64decode("".join(part.split())) for part in self.identity()["publicKey"].split(";"))
        key = rsa.RSAPublicNumbers(int.from_bytes(exponent, "big"), int.from_bytes(modulus, "big")).public_key()
        data = json.dumps(plain).encode()
        block = key.key_size // 8 - 11
        return base64.b64encode(b"".join(key.encrypt(data[start:start + block], padding.PKCS1v15())
                                         for start in range(0, len(data), block))).decode()

    def identity(self):
        self.link.send("getAppIdentity")
        return data_of(self.link.wait_for(lambda m: m.get("name") == "appIdentity"))

    def test_an_encrypted_play_takes_the_password_from_its_payload_alone(self):
        hardware = self.identity()["hwId"]
        self.assertRegex(hardware, "^[0-9a-f]{40}$")
        request = {"serviceId": ENCRYPTED, "accountId": 31, "login": "carol", "password": "from-the-request"}

        other = hashlib.sha1(b"another PC").hexdigest()
        self.link.send("playEncrypted", dict(request, payloadEncrypted=self.encrypted_payload(
            {"hwId": other, "password": "pay-secret-5"})))
        self.assertEqual(727, self.link.error_for(ENCRYPTED)["code"])
        self.assertEqual([], self.starts(ENCRYPTED))

        self.link.send("playEncrypted", dict(request, payloadEncrypted=self.encrypted_payload(
            {"hwId": hardware, "password": "pay-secret-5"})))
        self.assertTrue(wait_until(lambda: self.starts(ENCRYPTED)), self.logs())
        self.assertEqual(["-account", "31", "-login", "carol", "-password", "pay-secret-5"],
                         self.starts(ENCRYPTED)[0]["argv"])
        self.assertEqual(self.session_uid, self.starts(ENCRYPTED)[0]["uid"])
        self.assertNotIn("pay-secret-5", self.logs())

    def test_refusals_and_a_deleted_program(self):
        self.link.play(999)
        self.assertEqual(701, self.link.error_for(999)["code"])
        os.remove(os.path.join(self.game_folder(MISSING), "bin", "game.exe"))
        self.link.play(MISSING)
        error = self.link.error_for(MISSING)
        self.assertEqual((706, {"Code": 2}), (error["code"], error.get("extra")))

    def test_a_game_not_installed_and_a_missing_security_component(self):
        self.link.play(NOT_INSTALLED)
        self.assertEqual(708, self.link.error_for(NOT_INSTALLED)["code"])
        self.link.play(SECURITY)
        self.assertEqual(705, self.link.error_for(SECURITY)["code"])
        self.assertEqual([], self.starts(SECURITY))

    def test_a_component_installed_on_request_lets_the_game_start(self):
        self.link.play(COMPONENT)
        self.assertEqual(724, self.link.error_for(COMPONENT)["code"])
        self.assertIsNotNone(self.link.wait_for(lambda m: "installed" in game_words(m, COMPONENT)))
        self.assertEqual([], self.starts(COMPONENT))
        self.link.send("installComponent", {"serviceId": COMPONENT, "componentId": "nothing"})
        self.assertEqual(725, self.link.error_for(COMPONENT, code=725)["code"])
        self.link.send("installComponent", {"serviceId": COMPONENT, "componentId": "runtime"})

        def component_installed(message):
            for entry in data_of(message).get("services", []) if message.get("name") == "status" else []:
                for component in entry.get("info", {}).get("dependencies", []) if entry.get("serviceId") == COMPONENT else []:
                    if component.get("componentId") == "runtime" and component.get("status") == "installed":
                        return True
            return entry_without_dependencies(message, COMPONENT)
        self.assertIsNotNone(self.link.wait_for(component_installed), self.logs())
        start = self.played(COMPONENT)
        self.assertEqual(SIGNED_IN, start["argv"])

    def test_a_light_client_game_launches_early_while_it_updates(self):
        self.link.play(LC_NOT_READY)
        self.assertEqual(708, self.link.error_for(LC_NOT_READY)["code"])
        # BUSY has no version: installed, it counts as up to date while it is repaired.
        for game_id, request in ((LC_UPDATING, "install"), (BUSY, "repair")):
            self.link.send(request, {"serviceId": game_id, "path": f"D:\\Games\\g{game_id}"})
            self.assertIsNotNone(self.link.wait_for(lambda m, g=game_id: "progress" in game_words(m, g)),
                                 self.logs())
        self.assertIsNotNone(self.link.wait_for(
            lambda m: any(e.get("readyStage") == 2 for e in game_records(m, LC_UPDATING))), self.logs())
        self.link.play(BUSY)
        self.assertEqual(722, self.link.error_for(BUSY)["code"])
        seen = len(self.link.messages)
        start = self.played(LC_UPDATING)
        self.assertEqual(SIGNED_IN, start["argv"])
        self.assertIsNotNone(self.link.wait_for(
            lambda m: any(e.get("earlyLaunch") == "launched" for e in game_records(m, LC_UPDATING))))
        entries = [e for m in self.link.messages[seen:] for e in game_records(m, LC_UPDATING)]
        marks = [e["earlyLaunch"] for e in entries if "earlyLaunch" in e]
        self.assertEqual(["launching", "launched"], marks[:1] + marks[-1:])
        self.assertNotIn("playing", [e["status"] for e in entries])
        self.assertTrue(wait_until(lambda: self.no_early_launch_mark(LC_UPDATING)))

    def test_an_early_launch_whose_components_are_missing_is_never_reported_launched(self):
        self.link.send("install", {"serviceId": LC_COMPONENT, "path": f"D:\\Games\\g{LC_COMPONENT}"})
        self.assertIsNotNone(self.link.wait_for(
            lambda m: any(e.get("readyStage") == 2 for e in game_records(m, LC_COMPONENT))), self.logs())
        seen = len(self.link.messages)
        self.link.play(LC_COMPONENT)
        self.assertEqual(724, self.link.error_for(LC_COMPONENT)["code"], self.logs())
        error_at = next(index for index, m in enumerate(self.link.messages) if index >= seen
                        and m.get("name") == "error" and data_of(m).get("serviceId") == LC_COMPONENT)
        # The status sent after the refusal shows the game as it is: still updating, unmarked.
        after = self.link.wait_for(lambda m: any(m is later for later in self.link.messages[error_at + 1:])
                                   and game_records(m, LC_COMPONENT))
        self.assertIsNotNone(after, self.logs())
        self.assertEqual([None], [e.get("earlyLaunch") for e in game_records(after, LC_COMPONENT)])
        entries = [e for m in self.link.messages[seen:] for e in game_records(m, LC_COMPONENT)]
        self.assertNotIn("launched", [e.get("earlyLaunch") for e in entries])
        self.assertNotIn("playing", [e["status"] for e in entries])
        self.assertEqual([], self.starts(LC_COMPONENT))

    def no_early_launch_mark(self, game_id):
        seen = len(self.link.messages)
        self.link.send("getStatus", {"serviceId": game_id})
        answer = self.link.wait_for(lambda m: any(m is new for new in self.link.messages[seen:])
                                    and game_records(m, game_id), timeout=5)
        return answer is not None and all("earlyLaunch" not in e for e in game_records(answer, game_id))

    def test_launcher_type_games_update_the_security_component_and_start_its_launcher(self):
        expected = {
            HIDDEN_LAUNCHER: ["-briskHideWnd", "true", "-briskGameNameType", "sec_live", "-briskLauncher", "gl.exe",
                              "-briskGame", "bin\\game.exe"] + SIGNED_IN,
            QUOTED_LAUNCHER: ["-briskGameNameType", "sec_live", "-briskLauncher", "gl.exe", "-briskGame",
                              "bin\\game.exe"] + SIGNED_IN,
        }
        for game_id in SECURITY_LAUNCHED:
            self.link.play(game_id)
            self.assertTrue(wait_until(lambda g=game_id: self.starts(g, "brisk")), self.logs())
            start = self.starts(game_id, "brisk")[0]
            self.assertEqual(expected[game_id], start["argv"])
            self.assertEqual(self.session_uid, start["uid"])
            for name in self.brisk_manifest:
                self.assertTrue(os.path.isfile(os.path.join(self.game_folder(game_id), "brisk", name)), name)
            self.assertEqual([], self.starts(game_id))

    def test_the_pre_launch_request_carries_the_credentials_and_fills_the_session(self):
        self.peer.requests.clear()
        start = self.played(FILTERED, password="secret", login="eve")
        self.assertEqual(["-session", SESSION_ID, "-login", "%LOGIN%"], start["argv"])
        request = self.peer.requests[-1]
        self.assertEqual(("POST", "/ok", "user=eve&pass=secret"), (request["method"], request["path"], request["body"]))
        self.assertEqual("text/plain", request["headers"]["Content-Type"])
        self.assertEqual("Poco", request["headers"]["User-Agent"])
        self.assertEqual(str(len("user=eve&pass=secret")), request["headers"]["Content-Length"])
        for game_id in (NOT_FOUND, FAILING):
            start = self.played(game_id, password="secret", login="eve")
            self.assertEqual(["-session", SESSION_ID, "-login", "%LOGIN%"], start["argv"])
        lower = [r for r in self.peer.requests if r["path"] == "/notfound"][-1]
        self.assertEqual(("GET", "user=eve&pass=secret"), (lower["method"], lower["body"]))

    def test_failed_pre_launch_requests_start_nothing(self):
        connections = self.listener.connections
        stranger_requests = len(self.stranger.requests)
        for game_id in (NO_MATCH, HTTP_URL, UNTRUSTED, BIG, LONG_TOKEN):
            self.link.play(game_id, password="secret", login="eve")
            error = self.link.error_for(game_id)
            self.assertEqual((706, {"Code": 1}), (error["code"], error.get("extra")), game_id)
            self.assertEqual([], self.starts(game_id))
        self.assertEqual(connections, self.listener.connections)
        self.assertEqual(stranger_requests, len(self.stranger.requests))

    def test_a_silent_peer_holds_one_launch_and_nothing_else(self):
        self.link.play(SILENT)
        self.assertIsNotNone(self.link.wait_for(lambda m: "playing" in game_words(m, SILENT)))
        self.link.play(SILENT)
        self.assertEqual(722, self.link.error_for(SILENT, timeout=FILTER_TIMEOUT)["code"])
        seen = len(self.link.messages)
        asked = time.monotonic()
        self.link.send("getAllStatuses", "")
        answer = self.link.wait_for(lambda m: any(m is new for new in self.link.messages[seen:])
                                    and game_words(m, PLAIN), timeout=5)
        self.assertIsNotNone(answer)
        self.assertLess(time.monotonic() - asked, 0.2)
        error = self.link.error_for(SILENT, timeout=FILTER_TIMEOUT * 4, code=706)
        self.assertEqual((706, {"Code": 1}), (error["code"], error.get("extra")))
        self.assertEqual([], self.starts(SILENT))


def updater_processes(bin_folder):
    """Pids of the processes running the bin folder's updater."""
    if not bin_folder:
        return []
    program = os.path.join(bin_folder, "zelvoupdater").encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if program in cmdline.read().split(b"\0")[:2]:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def entry_without_dependencies(message, game_id):
    """A status of the game that lists no dependencies: every component is satisfied."""
    if message.get("name") != "status":
        return False
    return any(entry.get("serviceId") == game_id and "dependencies" not in entry.get("info", {})
               and entry.get("status") == "installed" for entry in data_of(message).get("services", []))


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def escape(text):
    return (text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;"))


if __name__ == "__main__":
    INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT, GENERATOR = (os.path.abspath(argument)
                                                                   for argument in sys.argv[1:6])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
