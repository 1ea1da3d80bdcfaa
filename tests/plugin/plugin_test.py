#!/usr/bin/python3
"""The browser plug-in module as a browser loads it, against the real zelvo-service.

nphost (our own peer) plays the browser: it loads libnppluginzelvo.so, makes windowless
instances whose page location each case sets, calls the script object as a page does and
aborts when the module breaks a browser's rules (a call off the main thread, an event for a
destroyed instance, a leaked or over-released object, a call after NP_Shutdown). It runs as
the unprivileged session user; zelvo-service runs as root in console mode on a private
machine root, its programs and the module in a private copy of the installed folder.

Usage: plugin_test.py <installed folder> <nphost> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import pwd
import re
import secrets
import shutil
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import free_port_range  # noqa: E402

INSTALLED = NPHOST = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 30
MODULE = "libnppluginzelvo.so"
EXPORTS = {"NP_GetMIMEDescription", "NP_GetValue", "NP_Initialize", "NP_Shutdown",
           "DllRegisterServer", "DllUnregisterServer"}


def notice(code):
    return lambda event: event.get("event") == "message" and f'"code": {code},' in event["args"][1]


def named(name):
    def matches(event):
        if event.get("event") != "message":
            return False
        try:
            return json.loads(event["args"][1]).get("name") == name
        except ValueError:
            return False
    return matches


def service_error(code, game=None):
    def matches(event):
        if event.get("event") != "message":
            return False
        try:
            message = json.loads(event["args"][1])
        except ValueError:
            return False
        data = message.get("data")
        return (message.get("name") == "error" and isinstance(data, dict) and data.get("code") == code
                and (game is None or data.get("serviceId") == game))
    return matches


def codes(events):
    found = []
    for event in events:
        if event.get("event") == "message":
            match = re.search(r'"code": (\d+),', event["args"][1])
            if match:
                found.append(int(match.group(1)))
    return found


def raise_version_note(path):
    """Adds one to the revision of the module's version note (owner "Zelvo", type 1)."""
    with open(path, "rb") as module:
        data = bytearray(module.read())
    header = struct.pack("<III", 6, 16, 1) + b"Zelvo\0\0\0"
    at = data.find(header)
    assert at >= 0, "no version note"
    numbers = list(struct.unpack_from("<IIII", data, at + len(header)))
    numbers[3] += 1
    struct.pack_into("<IIII", data, at + len(header), *numbers)
    with open(path, "wb") as module:
        module.write(data)
    return ".".join(str(n) for n in numbers)


class Host:
    """One nphost process: commands in, events collected as they come."""

    def __init__(self, module, env, user, cwd=None, program=None):
        self.events = []
        self.condition = threading.Condition()
        switch = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []} if os.geteuid() == 0 else {}
        self.process = lifetime.Popen([program or NPHOST, module], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env, text=True, cwd=cwd, **switch)
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.condition:
                self.events.append(json.loads(line))
                self.condition.notify_all()

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line)

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def wait_for(self, predicate, timeout=WAIT, after=0):
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for event in self.events[after:]:
                    if predicate(event):
                        return event
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None:
                    return None
                self.condition.wait(remaining)

    def ask(self, timeout=WAIT, **command):
        """Sends a command and returns its answer (the next event of that name)."""
        with self.condition:
            after = len(self.events)
        self.command(**command)
        answer = self.wait_for(lambda e: e.get("event") == command["cmd"], timeout, after)
        if answer is None:
            raise AssertionError(f"no answer to {command}; nphost: {''.join(self.errors)}")
        return answer

    def messages(self, page):
        with self.condition:
            return [e for e in self.events if e.get("event") == "message" and e["id"] == page]

    def open_page(self, page, attach="property", **where):
        self.ask(cmd="new", id=page, **where)
        return self.ask(cmd="script", id=page, attach=attach)

    def finish(self):
        """Destroys what is left, shuts the module down, and checks nphost found no fault."""
        self.ask(cmd="shutdown")
        self.command(cmd="quit")
        code = self.process.wait(timeout=WAIT)
        return code, "".join(self.errors)


class PluginTest(unittest.TestCase):
    def setUp(self):
        self.user = pwd.getpwnam(subprocess.run([SESSION_USER_SCRIPT], capture_output=True, text=True,
                                                check=True).stdout.strip())
        self.service = servicetest.Service(servicetest.private_folder("zelvo-plugin-test-"), INSTALLED, REG,
                                           drives=(), home="roothome", ports=(22000, 32000, 43),
                                           ZELVO_SESSION_USER=self.user.pw_name)
        self.addCleanup(self.service.remove)
        self.folder, self.bin, self.root = self.service.folder, self.service.bin, self.service.root
        self.service_env = self.service.env
        self.user_temp = self.private_folder("usertemp")
        self.user_home = self.private_folder("home")
        self.service.write_games('<config><versions/><installer url=""/><icons url=""/>'
                                 '<game id="5" name="alpha" install_key="Alpha-Key" size="1000" new_updater="1"/>'
                                 '</config>')
        # Every run serves on the same port, the one the module finds in the registry.
        self.base = free_port_range(*self.service.ports)
        self.host_env = {"PATH": "/usr/bin:/bin", "ZELVO_ROOT": self.root, "ZELVO_TEMP": self.user_temp,
                         "HOME": self.user_home, "ZELVO_PLUGIN_RESTART_WAIT_MS": "0"}
        self.write_properties()
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            if host.process.poll() is None:
                host.process.kill()
                host.process.wait()
        self.stop_service()

    def private_folder(self, name, user=None):
        user = user or self.user
        path = os.path.join(self.folder, name)
        os.makedirs(path, mode=0o700)
        if os.geteuid() == 0:
            os.chown(path, user.pw_uid, user.pw_gid)
        return path

    def write_properties(self, extra=""):
        """Read by the service when it starts and by the module beside it."""
        self.service.write_properties(extra, port=self.base)

    def start_service(self):
        self.service.launch()
        self.assertTrue(servicetest.wait_until(lambda: self.service.registry_port() == self.base, WAIT, 0.05),
                        "the service does not serve:\n" + self.service_log())

    def stop_service(self):
        self.service.stop(WAIT)

    def reg(self, *arguments):
        return self.service.reg(*arguments, check=False)

    def set_value(self, name, value):
        self.reg("add", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")

    def service_log(self):
        return self.service.log()

    def plugin_logs(self):
        folder = os.path.join(self.user_temp, "brvk", "logs", "plugin")
        texts = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as log:
                texts.append(log.read())
        return "\n".join(texts)

    def host(self, module=None, user=None, env=None, cwd=None):
        host = Host(module or os.path.join(self.bin, MODULE), env or self.host_env, user or self.user, cwd)
        self.hosts.append(host)
        self.assertEqual(0, host.ask(cmd="init")["error"], "".join(host.errors))
        return host

    def assertCleanFinish(self, host):
        code, errors = host.finish()
        self.assertEqual(0, code, errors)
        self.assertNotIn("VIOLATION", errors)


class ModuleTest(PluginTest):
    def test_exports_identity_and_refused_browser_tables(self):
        symbols = subprocess.run(["nm", "-D", "--defined-only", os.path.join(self.bin, MODULE)],
                                 capture_output=True, text=True, check=True).stdout
        self.assertEqual(EXPORTS, {line.split()[-1] for line in symbols.splitlines() if line.strip()})

        host = Host(os.path.join(self.bin, MODULE), self.host_env, self.user)
        self.hosts.append(host)
        describe = host.ask(cmd="describe")
        self.assertEqual("application/x-zelvo-plugin::zelvo browser plugin;", describe["mime"])
        self.assertEqual("zelvo browser plugin", describe["name"])
        self.assertEqual("zelvo browser plugin", describe["description"])
        self.assertEqual(3, host.ask(cmd="init", table="null")["error"])   # NPERR_INVALID_FUNCTABLE_ERROR
        self.assertEqual(3, host.ask(cmd="init", table="short")["error"])
        self.assertEqual(0, host.ask(cmd="init")["error"])
        self.assertEqual(0, host.ask(cmd="new", id=1, location="https://zelvo.com/")["error"])
        self.assertTrue(host.events[-1]["windowless"])
        self.assertTrue(host.ask(cmd="script", id=1)["ok"])
        version = host.ask(cmd="call", id=1, method="getPluginVersion", args=[])
        self.assertEqual("3.6.2.271", version["result"])  # the plug-in's own release, not the build's
        for bad in ([], ["install"], [1, "{}"], ["install", 2]):
            answer = host.ask(cmd="call", id=1, method="send", args=bad)
            self.assertFalse(answer["ok"], bad)
            self.assertIn("exception", answer, bad)
        # Answered locally, whatever the data.
        self.assertTrue(host.ask(cmd="call", id=1, method="send", args=["getPluginVersion", "not json"])["ok"])
        reply = host.wait_for(named("setPluginVersion"))
        self.assertEqual({"name": "setPluginVersion", "data": {"version": version["result"]}},
                         json.loads(reply["args"][1]))
        self.assertEqual(0, host.ask(cmd="destroy", id=1)["error"])
        self.assertCleanFinish(host)

    def test_the_live_log_of_a_browser_replaced_on_disk_is_kept(self):
        browsers = os.path.join(self.folder, "browsers")
        os.makedirs(browsers)
        os.chmod(browsers, 0o755)
        program = os.path.join(browsers, "webbrowser")
        shutil.copy(NPHOST, program)
        replaced = Host(os.path.join(self.bin, MODULE), self.host_env, self.user, program=program)
        self.hosts.append(replaced)
        # An update puts a new file in its place before the browser loads the module.
        os.remove(program)
        shutil.copy(NPHOST, program)
        self.assertEqual(0, replaced.ask(cmd="init")["error"], "".join(replaced.errors))
        folder = os.path.join(self.user_temp, "brvk", "logs", "plugin")
        live = os.path.join(folder, f"webbrowser_{replaced.process.pid}.log")
        self.assertTrue(os.path.exists(live), os.listdir(folder))

        # Younger than the live log (by its time, should both be made within one second), and
        # alone enough to take the folder over its limit.
        later = os.path.join(folder, "later.log")
        with open(later, "wb") as big:
            big.truncate(250 * 1024 * 1024)
        os.utime(later, (time.time() + 3600, time.time() + 3600))
        other = self.host()  # its module start-up checks the folder at once, oldest first
        self.assertTrue(servicetest.wait_until(lambda: not os.path.exists(later), WAIT, 0.05), os.listdir(folder))
        self.assertTrue(os.path.exists(live), "the live log went first:\n" + self.plugin_logs()[-3000:])
        self.assertCleanFinish(other)
        self.assertCleanFinish(replaced)

    def test_registration_names_the_real_file_to_browsers_and_unregistration_removes_it(self):
        module = os.path.join(self.bin, MODULE)
        link = os.path.join(self.root, "usr", "lib", "mozilla", "plugins", MODULE)
        key = "HKLM\\Software\\MozillaPlugins\\@zelvo.com/plugin"
        call = ("import ctypes, sys\n"
                "module = ctypes.CDLL(sys.argv[1])\n"
                "print(getattr(module, sys.argv[2])())\n")
        for function in ("DllRegisterServer", "DllUnregisterServer"):
            result = subprocess.run(["/usr/bin/python3", "-c", call, module, function], env=self.service_env,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual("0", result.stdout.strip(), result.stderr)
            if function == "DllRegisterServer":
                self.assertEqual(os.path.realpath(module), os.path.realpath(link))
                self.assertIn(os.path.realpath(module), self.reg("query", key, "/v", "Path").stdout)
        self.assertFalse(os.path.lexists(link))
        self.assertNotIn(MODULE, self.reg("query", key, "/v", "Path").stdout)

    def test_pages_are_judged_by_their_own_origin(self):
        self.start_service()
        host = self.host()
        pages = [  # (where, allowed)
            ({"location": "https://zelvo.com/games"}, True),
            ({"origin": "https://shop.zelvo.com"}, True),
            ({"location": "https://shop.zelvo.com:8443/x"}, True),
            ({"location": "https://evilzelvo.com/"}, False),
            ({"origin": "https://evilzelvo.com"}, False),
            ({"location": "https://zelvo.com@evil.example/"}, False),
            ({"location": "http://zelvo.com/"}, False),
            ({"origin": "https://ZELVO.COM"}, False),
            ({"location": "file:///srv/zelvo.com/index.html"}, False),
            ({"location": "https://games.dev/"}, False),
            ({"location": "about:blank"}, False),
            ({"window": False}, False),
        ]
        for number, (where, _) in enumerate(pages, 1):
            # Between them, a page without a location must not inherit the last one's.
            self.assertTrue(host.open_page(number, attach="listener" if number % 2 else "property", **where)["ok"])
        allowed = [number for number, (_, ok) in enumerate(pages, 1) if ok]
        for number, (where, ok) in enumerate(pages, 1):
            self.assertIsNotNone(host.wait_for(lambda e, n=number: notice(804)(e) and e["id"] == n), where)
            for method in ("send", "getPluginVersion"):
                self.assertEqual(ok, host.ask(cmd="has", id=number, method=method)["answer"], (where, method))
        for number in allowed:
            self.assertIsNotNone(host.wait_for(lambda e, n=number: notice(802)(e) and e["id"] == n))
        time.sleep(0.5)  # a refused page that had connected would have its 802 by now
        for number, (where, ok) in enumerate(pages, 1):
            self.assertEqual(ok, 802 in codes(host.messages(number)), where)
        for number in range(1, len(pages) + 1):
            host.ask(cmd="destroy", id=number)
        self.assertCleanFinish(host)
        # Logs are read once their writers have ended (they are written in blocks).
        self.stop_service()
        self.assertEqual(len(allowed), self.service_log().count("msg RCVD: HELLO I AM PLUGIN"))
        logs = self.plugin_logs()
        self.assertIn("LauncherZelvoAPI::LauncherZelvoAPI, https://zelvo.com, true", logs)
        self.assertNotIn("zelvo.com/games", logs)  # origins only, never the page's address

    def test_the_development_suffix_and_the_registry_switch(self):
        self.write_properties("WsHTTPSServer.developmentSuffixes = .dev\n")
        host = self.host()
        host.open_page(1, location="https://games.dev/")
        self.assertTrue(host.ask(cmd="has", id=1, method="send")["answer"])
        self.set_value("ignore_domain", 0)
        host.open_page(2, location="https://evil.example/")
        self.assertFalse(host.ask(cmd="has", id=2, method="send")["answer"])
        self.set_value("ignore_domain", 1)
        host.open_page(3, location="http://evil.example/")
        self.assertTrue(host.ask(cmd="has", id=3, method="send")["answer"])
        host.open_page(4, window=False)
        self.assertFalse(host.ask(cmd="has", id=4, method="send")["answer"])
        for number in range(1, 5):
            host.ask(cmd="destroy", id=number)
        self.assertCleanFinish(host)


class ServiceLinkTest(PluginTest):
    def test_requests_before_the_link_is_up_follow_the_version_in_order_and_replies_match_the_link_client(self):
        self.start_service()
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        requests = [("getAllStatuses", "{}"), ("getStatus", '{\n  "serviceId": 5\n}'), ("noSuchRequest", "{}")]
        for name, data in requests:
            self.assertTrue(host.ask(cmd="call", id=1, method="send", args=[name, data])["ok"])
        host.ask(cmd="call", id=1, method="send", args=["install", "{broken"])
        self.assertIsNotNone(host.wait_for(notice(804)))
        self.assertIsNotNone(host.wait_for(notice(802)))
        self.assertIsNotNone(host.wait_for(service_error(715)))
        messages = host.messages(1)
        self.assertEqual([804, 802], codes(messages)[:2])

        # The same requests through the link client get the same replies.
        result = subprocess.run(["/usr/bin/python3", LINK_CLIENT, "--port", str(self.base), "--quiet", "1",
                                 *[json.dumps({"name": n, "data": json.loads(d)}) for n, d in requests]],
                                capture_output=True, text=True, timeout=60)
        expected = [json.loads(line[4:]) for line in result.stdout.splitlines()[1:] if line.startswith("<<< ")]
        self.assertTrue(expected)
        page = [json.loads(m["args"][1]) for m in host.messages(1)]
        for reply in expected:
            self.assertIn(reply, page)

        # "getPluginVersion" is answered by the module; the service never hears it.
        host.ask(cmd="call", id=1, method="send", args=["getPluginVersion", "{}"])
        self.assertIsNotNone(host.wait_for(named("setPluginVersion")))
        # The largest envelope the link carries arrives whole (a cut one would not parse).
        head = '{"name":"install","data":{"serviceId":999,"pad":"'
        data = '{"serviceId":999,"pad":"' + "x" * (65535 - len(head) - 3) + '"}'
        self.assertEqual(65535, len(('{"name":"install","data":' + data + "}").encode()))
        host.ask(cmd="call", id=1, method="send", args=["install", data])
        unknown = host.wait_for(service_error(701, 999))
        self.assertIsNotNone(unknown)
        self.assertNotIn("reloadPlugin", [json.loads(m["args"][1]).get("name") for m in host.messages(1)])
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)

        self.stop_service()
        page_requests = [name for name in re.findall(r'S\[1, Plugin\]\. msg RCVD: \{"name":"(\w+)"', self.service_log())]
        self.assertEqual(["pluginVersion", "getAllStatuses", "getStatus", "noSuchRequest", "install"], page_requests)
        self.assertNotIn("getPluginVersion", self.service_log())
        # Line breaks went out as blanks.
        self.assertIn('msg SENT: {"name":"getStatus","data":{   "serviceId": 5 }}', self.plugin_logs())

    def test_two_elements_share_one_module_start_and_one_guard(self):
        self.start_service()
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        host.open_page(2, location="https://zelvo.com/", attach="listener")
        for page in (1, 2):
            self.assertIsNotNone(host.wait_for(lambda e, p=page: notice(802)(e) and e["id"] == p))
        # A log that grew over the limit after the start goes at NP_Shutdown.
        big = os.path.join(self.user_temp, "brvk", "logs", "plugin", "old-browser.log")
        with open(big, "wb") as log:
            log.truncate(250 * 1024 * 1024)
        os.utime(big, (1000000000, 1000000000))
        host.ask(cmd="destroy", id=1)
        host.ask(cmd="destroy", id=2)
        self.assertCleanFinish(host)
        self.assertFalse(os.path.exists(big))
        self.stop_service()
        self.assertEqual(2, self.service_log().count('msg RCVD: {"name":"pluginVersion"'))
        logs = self.plugin_logs()
        self.assertEqual(1, logs.count("--- plugin module loaded"))
        self.assertEqual(1, logs.count("LogMonitor CREATED"))
        self.assertIn("removed file : " + big, logs)

    def test_an_older_module_is_asked_to_reload(self):
        older = os.path.join(self.folder, "older")
        os.makedirs(older)
        shutil.copy(os.path.join(self.bin, MODULE), older)
        shutil.copy(os.path.join(self.bin, "zelvo-service.properties"), older)
        os.chmod(older, 0o755)
        raise_version_note(os.path.join(self.bin, MODULE))
        self.start_service()
        host = self.host(module=os.path.join(older, MODULE))
        host.open_page(1, location="https://zelvo.com/")
        reload = host.wait_for(named("reloadPlugin"))
        self.assertIsNotNone(reload, self.service_log()[-2000:])
        self.assertEqual({"name": "reloadPlugin", "data": {}}, json.loads(reload["args"][1]))
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)

    def test_a_wrong_greeting_answer_never_gives_802(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        greetings = []
        frames = servicetest.load_link_client(LINK_CLIENT)

        def greeter():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                with connection:
                    connection.settimeout(5)
                    try:
                        greetings.append(frames.read_frame(connection, 5))
                        frames.send_frame(connection, "HELLO I AM SOMEONE")
                        connection.recv(1)
                    except OSError:
                        pass

        threading.Thread(target=greeter, daemon=True).start()
        self.reg("add", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port", "/t", "REG_DWORD", "/d", str(port), "/f")
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        self.assertTrue(servicetest.wait_until(lambda: len(greetings) >= 2, WAIT, 0.1))
        self.assertEqual("HELLO I AM PLUGIN", greetings[0])
        self.assertNotIn(802, codes(host.messages(1)))
        host.ask(cmd="destroy", id=1)
        listener.close()
        self.assertCleanFinish(host)
        self.assertIn("HANDSHAKE ERROR", self.plugin_logs())

    def test_secrets_the_page_and_the_service_send_pass_whole_but_never_reach_the_log(self):
        secret = "Zs" + secrets.token_hex(8)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        self.addCleanup(listener.close)
        frames = servicetest.load_link_client(LINK_CLIENT)
        heard = []

        def service():
            connection, _ = listener.accept()
            with connection:
                heard.append(frames.read_frame(connection, WAIT))
                frames.send_frame(connection, "HELLO I AM SERVICE")
                frames.send_frame(connection, json.dumps({"name": "accountInfo",
                                                          "data": {"login": "joe", "accessToken": secret}}))
                while True:
                    text = frames.read_frame(connection, WAIT)
                    if text is None:
                        return
                    heard.append(text)

        threading.Thread(target=service, daemon=True).start()
        self.reg("add", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port", "/t", "REG_DWORD",
                 "/d", str(listener.getsockname()[1]), "/f")
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        answered = host.wait_for(named("accountInfo"))
        self.assertIsNotNone(answered)
        self.assertIn(secret, answered["args"][1])
        host.ask(cmd="call", id=1, method="send", args=["getPluginVersion", json.dumps({"password": secret})])
        host.ask(cmd="call", id=1, method="send", args=["login", json.dumps({"login": "joe", "password": secret})])
        self.assertTrue(servicetest.wait_until(lambda: any(secret in text for text in heard), WAIT, 0.05), heard)
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)

        logs = self.plugin_logs()
        self.assertNotIn(secret, logs)
        # Not vacuous: each of those texts was logged, its secret member masked.
        lines = logs.splitlines()
        for line, key in (("getPluginVersion CMD received from WEB: ", '"password":"*'),
                          ("msg RCVD: ", '"accessToken":"*'),
                          ("command from [PLUGIN -> WEB] ", '"accessToken":"*'),
                          ("msg SENT: ", '"password":"*')):
            self.assertTrue(any(line in text and key in text for text in lines), (line, key, logs))

    def test_a_stopped_service_gives_711_but_not_while_it_updates_itself(self):
        self.start_service()
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        self.assertIsNotNone(host.wait_for(notice(802)))
        self.stop_service()
        self.assertIsNotNone(host.wait_for(notice(711)))

        self.start_service()
        self.assertTrue(servicetest.wait_until(lambda: codes(host.messages(1)).count(802) == 2, WAIT, 0.1))
        self.set_value("auto_updating", 1)
        self.stop_service()
        # The link noticed (its respawner says the service updates itself), without a 711.
        self.assertIsNotNone(host.wait_for(notice(801)))
        self.assertEqual(1, codes(host.messages(1)).count(711))
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)


class RespawnerTest(PluginTest):
    """zelvo-service -s goes to a recording systemctl, which asks the test to start the service
    as systemd would."""

    def setUp(self):
        super().setUp()
        self.shared = os.path.join(self.folder, "systemctl")
        os.makedirs(self.shared)
        os.chmod(self.shared, 0o777)
        self.calls = os.path.join(self.shared, "calls")
        self.ready = os.path.join(self.shared, "ready")
        self.systemctl = os.path.join(self.folder, "fake-systemctl")
        with open(self.systemctl, "w") as fake:
            # "start" returns once the service is ready, as systemctl does for a notify service.
            fake.write("#!/bin/sh\n"
                       f'echo "$(id -u) $*" >> "{self.calls}"\n'
                       'case "$1" in\n'
                       "  is-active) exit 3 ;;\n"
                       f'  start) i=0; while [ ! -e "{self.ready}" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done ;;\n'
                       "esac\n"
                       "exit 0\n")
        os.chmod(self.systemctl, 0o755)
        units = os.path.join(self.folder, "units")
        for env in (self.service_env, self.host_env):
            env.update(ZELVO_SYSTEMCTL=self.systemctl, ZELVO_SYSTEMD_UNIT_DIR=units)
        installed = subprocess.run([os.path.join(self.bin, "zelvo-service"), "-i"], env=self.service_env,
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(0, installed.returncode, installed.stderr)
        rule = os.path.join(self.root, "etc", "polkit-1", "rules.d", "50-zelvo-service.rules")
        with open(rule) as text:
            self.assertIn('action.lookup("verb") == "start"', text.read())
        open(self.calls, "w").close()
        os.chmod(self.calls, 0o666)
        self.starter = threading.Thread(target=self.start_when_asked, daemon=True)
        self.starting = True
        self.starter.start()

    def tearDown(self):
        self.starting = False
        super().tearDown()

    def start_calls(self):
        with open(self.calls) as calls:
            return [line.split(" ", 1)[1].strip() for line in calls if " start " in line + " "]

    def start_when_asked(self):
        while self.starting:
            if self.start_calls() and self.service.process is None:
                self.start_service()
                open(self.ready, "w").close()
                return
            time.sleep(0.05)

    def test_port_zero_gives_710_once_713_one_start_and_802(self):
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        self.assertIsNotNone(host.wait_for(notice(802)))
        self.assertEqual(["start --no-ask-password zelvo-service.service"], self.start_calls())
        found = codes(host.messages(1))
        self.assertEqual([804, 710, 713, 802], found)
        # The starter may still be ending when the page already has its 802.
        ended = "zelvo-service -s ended with exit code 0"
        self.assertTrue(servicetest.wait_until(lambda: ended in self.plugin_logs(), WAIT, 0.1), self.plugin_logs())
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)

    def test_a_service_that_was_connected_gets_time_to_come_back_by_itself(self):
        self.start_service()
        host = self.host(env=dict(self.host_env, ZELVO_PLUGIN_RESTART_WAIT_MS="20000"))
        host.open_page(1, location="https://zelvo.com/")
        self.assertIsNotNone(host.wait_for(notice(802)))
        self.stop_service()
        self.assertIsNotNone(host.wait_for(notice(713)))
        self.start_service()
        self.assertTrue(servicetest.wait_until(lambda: codes(host.messages(1)).count(802) == 2, WAIT, 0.1))
        found = codes(host.messages(1))
        self.assertEqual([804, 802, 711], found[:3])
        self.assertEqual([713, 802], [code for code in found[3:] if code != 710])
        self.assertEqual([], self.start_calls())
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)

    @unittest.skipUnless(os.geteuid() == 0, "a second user needs root")
    def test_two_pages_of_two_users_see_one_713(self):
        other_user = pwd.getpwuid(0)
        other_env = dict(self.host_env, ZELVO_TEMP=self.private_folder("roottemp", other_user),
                         HOME=self.private_folder("roothome2", other_user))
        first = self.host()
        second = self.host(user=other_user, env=other_env)
        first.open_page(1, location="https://zelvo.com/")
        second.open_page(1, location="https://zelvo.com/")
        for host in (first, second):
            self.assertIsNotNone(host.wait_for(notice(802)))
        self.assertEqual(1, codes(first.messages(1)).count(713) + codes(second.messages(1)).count(713))
        self.assertEqual(1, len(self.start_calls()))
        for host in (first, second):
            host.ask(cmd="destroy", id=1)
            self.assertCleanFinish(host)

    def test_an_update_that_does_not_end_gives_801_then_714_without_a_start(self):
        self.set_value("auto_updating", 1)
        env = dict(self.host_env, ZELVO_PLUGIN_UPDATE_WAIT_MS="1500")
        host = self.host(env=env)
        host.open_page(1, location="https://zelvo.com/")
        self.assertIsNotNone(host.wait_for(notice(714)))
        self.assertEqual([804, 801, 714], codes(host.messages(1)))
        self.assertEqual([], self.start_calls())
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)

    def test_without_the_service_program_two_tries_then_712(self):
        lonely = os.path.join(self.folder, "lonely")
        os.makedirs(lonely)
        os.chmod(lonely, 0o755)
        shutil.copy(os.path.join(self.bin, MODULE), lonely)
        host = self.host(module=os.path.join(lonely, MODULE))
        host.open_page(1, location="https://zelvo.com/")
        host.open_page(2, location="https://zelvo.com/")
        # Whichever element first finds the service missing takes the respawner; the other
        # one only hears that the service is not running.
        first = host.wait_for(notice(712))
        self.assertIsNotNone(first)
        other = 2 if first["id"] == 1 else 1
        self.assertEqual([804, 710, 713, 712], codes(host.messages(first["id"])))
        self.assertIsNotNone(host.wait_for(lambda e: notice(710)(e) and e["id"] == other))
        self.assertEqual([804, 710], codes(host.messages(other))[:2])
        host.ask(cmd="destroy", id=1)
        host.ask(cmd="destroy", id=2)
        self.assertCleanFinish(host)
        failed = self.plugin_logs().count("Helper::StartZelvoService() failed to launch: "
                                          + os.path.join(lonely, "zelvo-service"))
        self.assertEqual(0, failed % 2)  # two tries by each respawner that won the election
        self.assertGreaterEqual(failed, 2)

    def test_a_module_whose_own_file_is_gone_starts_nothing_from_the_current_folder(self):
        vanishing = os.path.join(self.folder, "vanishing")
        os.makedirs(vanishing)
        os.chmod(vanishing, 0o755)
        shutil.copy(os.path.join(self.bin, MODULE), vanishing)
        # The browser's current folder holds a program of the service's name.
        current = os.path.join(self.folder, "current")
        os.makedirs(current)
        os.chmod(current, 0o777)
        marker = os.path.join(current, "ran")
        impostor = os.path.join(current, "zelvo-service")
        with open(impostor, "w") as program:
            program.write(f'#!/bin/sh\ntouch "{marker}"\n')
        os.chmod(impostor, 0o755)
        host = self.host(module=os.path.join(vanishing, MODULE), cwd=current)
        os.remove(os.path.join(vanishing, MODULE))  # loaded, but its own path can no longer be found
        host.open_page(1, location="https://zelvo.com/")
        self.assertIsNotNone(host.wait_for(notice(712)), self.plugin_logs()[-3000:])
        self.assertEqual([804, 710, 713, 712], codes(host.messages(1)))
        host.ask(cmd="destroy", id=1)
        self.assertCleanFinish(host)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual([], self.start_calls())
        self.assertEqual(2, self.plugin_logs().count("Helper::StartZelvoService() failed to launch: "
                                                     "the plug-in's own folder is unknown"))

    def test_destroying_the_page_while_the_respawner_waits_returns_within_a_second(self):
        self.set_value("auto_updating", 1)
        host = self.host()
        host.open_page(1, location="https://zelvo.com/")
        self.assertIsNotNone(host.wait_for(notice(801)))
        started = time.monotonic()
        host.ask(cmd="destroy", id=1)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertCleanFinish(host)
        self.assertEqual([], self.start_calls())


def main():
    global INSTALLED, NPHOST, REG, LINK_CLIENT, SESSION_USER_SCRIPT
    INSTALLED, NPHOST, REG, LINK_CLIENT, SESSION_USER_SCRIPT = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)


if __name__ == "__main__":
    main()
