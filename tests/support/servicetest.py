"""What the Python tests that drive zelvo-service as a process share: free loopback ports,
bounded waits, a greeted plug-in session on the local link, the session user, file digests,
a stand-in updater's script, a peer that holds every request, and the service itself on a private
machine (Service).

A test adds this folder to sys.path and imports the module, which adds scripts/ for the link's
frames (link_frames)."""
import glob
import hashlib
import importlib.util
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import lifetime
import tracer

SCRIPTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)


_given_ports = set()


def free_port():
    """A free port, never one this process was given before: the kernel may hand the port it
    just gave back to the next probe, and one service's two ports would then be one."""
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port


def port_is_free(port):
    """Free for a listener: ports left in TIME-WAIT by other tests count as free, as they do
    for the service, which binds with SO_REUSEADDR."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def listening(port):
    """Something accepts connections on the loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def free_port_range(low, high, step=37, count=11):
    """A base port in [low, high) whose count ports were all free a moment ago. Keep below the
    ephemeral range, where client sockets of other tests leave TIME-WAIT entries; the search
    starts at a random place so that tests starting together rarely pick the same range."""
    start = random.randrange(low, high - count)
    for base in list(range(start, high - count, step)) + list(range(low, start, step)):
        if all(port_is_free(base + i) for i in range(count)):
            return base
    raise RuntimeError("no free port range")


def registry_port(reg, env):
    """The link port the service wrote to the registry stand-in; 0 while it has none."""
    result = subprocess.run([reg, "query", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port"],
                            capture_output=True, text=True, env=env)
    match = re.search(r"port\s+REG_\w+\s+(0x[0-9a-fA-F]+|\d+)", result.stdout)
    return int(match.group(1), 0) if match else 0


def session_user(script):
    """The name of the unprivileged session user the script makes (once) and prints."""
    return subprocess.run(["bash", script], capture_output=True, text=True, check=True).stdout.strip()


def wait_until(condition, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def load_link_client(path):
    """scripts/link-client.py as a module, for its frame functions."""
    spec = importlib.util.spec_from_file_location("link_client", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The services this process started, newest last: a case that loses a page's link tells why.
_started_services = []

# What of a service's console a lost link shows, and of each crash dump.
REPORTED_LOG = 20000
REPORTED_DUMP = 8000


def service_report(port=None):
    """What a case that lost a page's link shows of the service behind it: whether it still runs
    or how it ended, the end of its console (which holds what it wrote to standard error too) and
    every crash dump in its program's folder (crashdump/, beside the program). The service is the
    one this process started on the link port, or every one it started when none was."""
    services = [service for service in _started_services if _listens_on(service, port)] or _started_services
    if not services:
        return "no service was started by this test"
    reports = []
    for service in services:
        try:
            reports.append(service.report())
        except Exception as failure:  # the report never hides the failure it comes with
            reports.append(f"no report of the service of {service.folder}: {failure!r}")
    return "\n".join(reports)


def _listens_on(service, port):
    """Whether the service's link is at the port: the one it was given, or the one it published."""
    if port is None:
        return False
    if port == service.port:
        return True
    try:
        return service.reg_program is not None and service.registry_port() == port
    except (OSError, subprocess.SubprocessError):
        return False


def failure_text(error):
    """The exception's line with its notes (a lost link's report among them), for a case that
    keeps a failure of another thread to tell it later."""
    return "".join(traceback.format_exception_only(error))


def _link_lost(error, port):
    """The error as it was, with the report of the service behind the link port (a note)."""
    error.add_note(f"the link to port {port} was lost: " + service_report(port))
    return error


class Link:
    """A greeted session (a plug-in unless another greeting is given) that keeps every message
    the service sends. A link lost (refused, reset, broken, or closed where an answer was due)
    fails with the report of the service behind it (service_report)."""

    def __init__(self, port, frames, timeout, greeting="HELLO I AM PLUGIN"):
        self.frames = frames
        self.timeout = timeout
        self.port = port
        try:
            self.connection = socket.create_connection(("127.0.0.1", port), timeout=10)
            frames.send_frame(self.connection, greeting)
            greeted = frames.read_frame(self.connection, 10)
        except OSError as error:
            raise _link_lost(error, port)
        assert greeted == "HELLO I AM SERVICE", (f"greeted with {greeted!r} at port {port}:\n"
                                                 + service_report(port))
        self.messages = []

    def send(self, name, data=None):
        try:
            self.frames.send_frame(self.connection,
                                   json.dumps({"name": name, "data": data if data is not None else {}}))
        except OSError as error:
            raise _link_lost(error, self.port)

    def closed_by_the_service(self):
        """Whether the service closed or reset the link: nothing more can come."""
        timeout = self.connection.gettimeout()
        try:
            self.connection.setblocking(False)
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True
        finally:
            self.connection.settimeout(timeout)

    def wait_for(self, predicate, timeout=None, start=0):
        """The first kept message from index start on that satisfies the predicate, reading on
        until one comes."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        checked = start
        while True:
            for message in self.messages[checked:]:
                if predicate(message):
                    return message
            checked = len(self.messages)
            if time.monotonic() >= deadline:
                return None
            try:
                text = self.frames.read_frame(self.connection, 0.3)
            except OSError as error:
                raise _link_lost(error, self.port)
            if text is not None:
                self.messages.append(json.loads(text))

    def wait_settled(self, game_id, after):
        """The first status after the kept message `after` in which the game is idle again: a
        run's "finished" comes before the game settles, and until then a status asked for is
        still the run's."""
        start = next(index for index, message in enumerate(self.messages) if message is after) + 1
        return self.wait_for(lambda m: any(e["status"] in IDLE_WORDS for e in game_records(m, game_id)),
                             start=start)

    def ask(self, name, data=None, statuses=False):
        """Sends the request, then a request nobody serves, and returns what came before the
        latter's answer (requests are served one at a time, in order). Game "status"
        broadcasts, which earlier activity may still send, are left out unless asked for."""
        start = len(self.messages)
        self.send(name, data)
        self.send("probe")
        probe = self.wait_for(lambda m: m.get("name") == "error" and data_of(m).get("extra") == "probe")
        if probe is None:
            how = "the service closed the link" if self.closed_by_the_service() else "nothing came"
            raise AssertionError(f"the probe was not answered ({how}):\n" + service_report(self.port))
        index = self.messages.index(probe, start)
        heard = [m for m in self.messages[start:index] if statuses or m.get("name") != "status"]
        del self.messages[start:index + 1]
        return heard

    def collect(self, quiet=1.5):
        while True:
            text = self.frames.read_frame(self.connection, quiet)
            if text is None:
                return self.messages
            self.messages.append(json.loads(text))

    def cancel_heard_idle(self, game_id, timeout):
        """Cancels the game's road: the messages from the cancel until the game was heard idle,
        or None when it was not heard idle within the time-out."""
        seen = len(self.messages)
        self.send("cancel", {"serviceId": game_id})
        idle = self.wait_for(lambda m: any(e["status"] in IDLE_WORDS for e in game_records(m, game_id)),
                             timeout, seen)
        return None if idle is None else self.messages[seen:]

    def close(self):
        self.connection.close()


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def read_manifest(path):
    """{relative path: sha1} from a distribution generator's manifest.txt."""
    entries = {}
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            if line.strip():
                name, digest = line.rstrip("\n").rsplit(" ", 1)
                entries[name] = digest
    return entries


def tree(folder):
    """{relative path: sha1} of the files of a game folder, without the updater's metadata."""
    found = {}
    for parent, folders, files in os.walk(folder):
        folders[:] = [name for name in folders if not name.startswith(".qiv")]
        for name in files:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, folder)] = sha1_of(path)
    return found


def snapshot(folder):
    """Every entry below the folder, links not followed: path -> link target, "dir" or sha1."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = "dir"
            else:
                found[relative] = sha1_of(path)
    return found


def data_of(message):
    """The data of a link message; some messages carry it as JSON text."""
    data = message.get("data")
    return json.loads(data) if isinstance(data, str) else data


# What a game that runs nothing is: installed or not, or behind the offered version.
IDLE_WORDS = ("installed", "update_required", "full_update_required", "not_installed")


def game_records(message, game_id):
    """The status records of one game in a "status" message."""
    if message.get("name") != "status":
        return []
    return [entry for entry in data_of(message).get("services", []) if entry.get("serviceId") == game_id]


def error_codes(messages, game_id):
    """The codes of the "error" messages for one game, in order."""
    return [data_of(m)["code"] for m in messages
            if m.get("name") == "error" and data_of(m).get("serviceId") == game_id]


def until_stopped(code=0):
    """A stand-in updater's work that holds its run until the service tells it to stop (or its
    link ends), then reports its exit with the code."""
    return f"""connection.settimeout(None)
while True:
    heard = connection.recv(4096)
    if not heard or b'"stop"' in heard:
        break
send(connection, {{"name": "exit", "code": {code}}})
os._exit({code})
"""


UNTIL_STOPPED = until_stopped()


def updater_script(work, first=""):
    """A stand-in for zelvoupdater: a Python script that ends with the test process that made it,
    reads its --name=value options, runs first, connects to the service's updater port and
    registers with the run's token, then runs work (which has options, connection and
    send(connection, event))."""
    return f"""#!/usr/bin/python3
import json, os, socket, sys, time
{lifetime.watch_test_source()}

sys.dont_write_bytecode = True
sys.path.insert(0, {SCRIPTS!r})
from link_frames import send_frame

options = dict(argument[2:].split("=", 1) for argument in sys.argv[1:]
               if argument.startswith("--") and "=" in argument)
{first}

def send(connection, event):
    send_frame(connection, json.dumps(event))


connection = socket.create_connection(("127.0.0.1", int(options["server-port"])))
send(connection, {{"registration_id": int(options["game-id"]),
                  "registration_token": os.environ.get("ZELVO_UPDATER_TOKEN", "")}})
{work}"""


def stubborn_updater(stage, first=""):
    """updater_script of a run that reports progress in the given stage and then ignores every
    command ("stop" too) until the service ends it."""
    return updater_script(f"""send(connection, {{"name": "progress", "type": "Download", "percent": "10.00",
                  "stage": {stage}, "proc_vol": 10, "totl_vol": 100, "item": "data/a.pak"}})
while connection.recv(4096):
    pass
time.sleep(3600)
""", first)


def seize_as(account, pid, mode="seize"):
    """The account's tracer of the process (a mode of tracer.MODES), once it holds it;
    killing the tracer lets the process go."""
    held = lifetime.Popen(tracer.command(pid, mode), user=account.pw_uid, group=account.pw_gid,
                          extra_groups=[], stdout=subprocess.PIPE, text=True)
    said = held.stdout.readline().strip()
    if said != "traced":
        held.kill()
        held.wait()
        raise RuntimeError(f"process {pid} not traced ({mode}) as {account.pw_name}: {said!r}")
    return held


def end_tracer(held):
    """Ends a tracer of seize_as, which lets its process go."""
    held.kill()
    held.wait()
    held.stdout.close()


def children(pid):
    """The pids of the children of every thread of the process."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(child) for child in listed.read().split()]
    except OSError:
        pass
    return found


class PidNamespace:
    """A pid namespace of the test's own, with /proc of its own: its session user signals by
    uid there and reaches nothing of the machine's. Everything in it ends with close()."""

    def __init__(self, wait=60):
        # The namespace's first process; unshare ignores SIGTERM while it waits, so it ends by
        # SIGKILL.
        self.parent = lifetime.Popen(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                      "sleep", "3600"], death_signal=9)
        if not wait_until(lambda: children(self.parent.pid), wait, 0.02):
            self.close()
            raise RuntimeError("no pid namespace")
        self.holder = children(self.parent.pid)[0]

    def command(self, *command):
        """The argument vector that runs command in the namespace."""
        return ["nsenter", "-t", str(self.holder), "-p", "-m", "--", *command]

    def as_user(self, uid, gid, *command):
        """The argument vector that runs command in the namespace as the user, without groups."""
        return self.command("setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", *command)

    def start_service(self, service, wait):
        """Starts the service in the namespace on a port of its own: (its pid, its port), or
        None when it did not publish its port within wait."""
        service.forget_port()
        service.start(command_prefix=self.command())
        if not service.published(wait):
            return None
        entered = service.process.pid
        if not wait_until(lambda: children(entered), wait, 0.02):
            return None
        return children(entered)[0], service.registry_port()

    def close(self):
        self.parent.kill()
        self.parent.wait()


def private_folder(prefix):
    """A new temporary folder that the session user's programs can enter."""
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o755)
    return folder


def program_processes(program, *marks, live_only=False):
    """Pids of the processes running the program (itself, or as the script of an interpreter)
    whose arguments hold every mark; with live_only, none that ended (a zombie)."""
    program = program.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as stat:
                ended = stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if live_only and ended:
            continue
        if program in arguments[:2] and all(any(mark.encode() in argument for argument in arguments)
                                            for mark in marks):
            found.append(int(entry))
    return found


class SharedFixture:
    """For case classes whose cases share one fixture, made by the class's prepare() in the
    private folder cls.folder. unittest skips tearDownClass when setUpClass fails, so a
    preparation that fails half-way is torn down here before the failure goes on."""

    FOLDER_PREFIX = "zelvo-test-"

    @classmethod
    def setUpClass(cls):
        cls.folder = private_folder(cls.FOLDER_PREFIX)
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise


class ServiceInPidNamespace(SharedFixture):
    """For case classes whose cases share one Service, cls.service, and one PidNamespace,
    cls.namespace, both made by prepare(); the service runs in the namespace."""

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(60)
        if getattr(cls, "namespace", None):
            cls.namespace.close()
        shutil.rmtree(cls.folder, True)

    def start_in_namespace(self, wait=60):
        """Starts the service in the namespace: (its pid, its port)."""
        started = self.namespace.start_service(self.service, wait)
        self.assertIsNotNone(started, self.service.logs()[-20000:])
        return started


def read_request_head(connection, timeout=60):
    """An HTTP request's head as it came (bytes up to its blank line and maybe more); None when
    the connection ended first."""
    connection.settimeout(timeout)
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        received += chunk
    return received


class HoldingPeer:
    """A loopback listener that accepts every connection and never answers; with a TLS context it
    completes the handshake and reads the request first. Every connection is held until stop()."""

    def __init__(self, context=None):
        self.context = context
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.requests = 0
        self.held = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def url(self):
        return f"https://127.0.0.1:{self.port}/session"

    def holding(self):
        """Whether it holds a request: accepted, or read when it speaks TLS."""
        return (self.requests if self.context else self.accepted) > 0

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            self.take(connection)

    def take(self, connection):
        """Holds an accepted connection; a TLS peer reads its request first, on a thread."""
        self.accepted += 1
        self.held.append(connection)
        if self.context:
            threading.Thread(target=self.read_request, args=(connection,), daemon=True).start()

    def read_request(self, connection):
        try:
            connection.settimeout(60)
            secure = self.context.wrap_socket(connection, server_side=True)
            self.held.append(secure)
            if read_request_head(secure) is not None:
                self.requests += 1
        except (OSError, ssl.SSLError):
            pass

    def stop(self):
        self.running = False
        self.thread.join()
        for connection in self.held:
            connection.close()
        self.listener.close()


class SigtermCase:
    """For cases whose service, self.service, must end within STOP_BOUND seconds of SIGTERM
    whatever its children's users hold."""

    STOP_BOUND = 5

    def assert_sigterm_ends_it(self):
        """SIGTERM; the seconds the service took to end (killed when it did not in time)."""
        started = time.monotonic()
        ended = stop_process(self.service.process, self.STOP_BOUND)
        took = time.monotonic() - started
        self.assertTrue(ended, f"SIGTERM did not end the service within {self.STOP_BOUND} s:\n"
                        + self.service.output_text()[-20000:])
        return took


class UserGameCases(SharedFixture, SigtermCase):
    """For case classes whose cases share one Service, cls.service, made by prepare() with games
    of the session user (user_game); each case starts it anew with start_page(). What prepare()
    puts in cls.peers (each with stop()) is stopped with the class."""

    LINK = None
    peers = ()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(60)
        for peer in cls.peers:
            peer.stop()
        shutil.rmtree(cls.folder, True)

    @classmethod
    def game_folder(cls, game_id):
        return os.path.join(cls.service.drive, "Games", f"g{game_id}")

    def start_page(self):
        """Starts the service and greets a page of its, closed with the case."""
        self.service.forget_port()
        self.service.start()
        self.assertTrue(self.service.published(60), self.service.logs()[-20000:])
        page = self.LINK(self.service.registry_port())
        self.addCleanup(page.close)
        return page


class ServiceCases(SharedFixture):
    """For case classes whose cases share one Service, cls.service, made by prepare(): started by
    start_service() with the class's SERVICE_SETTINGS, stopped with the class. Each case talks
    to it through a new LINK (a Link class taking the port) in self.link."""

    SERVICE_SETTINGS = ""
    LINK = None
    STOP_WAIT = 120

    @classmethod
    def start_service(cls):
        cls.service.forget_port()
        cls.service.start(cls.SERVICE_SETTINGS)
        if not cls.service.published(60):
            raise RuntimeError("the service does not serve:\n" + cls.service.logs()[-20000:])
        cls.port = cls.service.registry_port()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None):
            cls.service.stop(cls.STOP_WAIT)
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        self.link = self.LINK(self.port)
        self.addCleanup(lambda: self.link.close())

    def log(self):
        return self.service.logs()[-30000:]


def stop_process(process, timeout):
    """SIGTERM and wait; True when it ended within the time-out (else it is killed)."""
    if not process or process.poll() is not None:
        return True
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return False


def games_document(*games, versions='service_version_min=""', installer=""):
    """A game configuration file's text with the given <game> elements."""
    return (f'<?xml version="1.0"?><config><versions {versions}/><installer url="{installer}"/><icons url=""/>'
            + "".join(games) + "</config>")


def plain_game(game_id, extra=""):
    """A <game> "g<id>" with nothing to install."""
    return (f'<game id="{game_id}" name="g{game_id}" display_name="G{game_id}" key="g{game_id}" type="t" '
            f'version="1.0.0" size="1000" {extra}/>')


def user_game(service, account, name, programs=None, version="1.0"):
    """Game name installed at the version in D:\\Games\\<name>: a folder of the account's holding
    the programs ({path below it: script}). Its folder."""
    key = f"HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\{name}"
    service.reg("add", key, "path", "REG_SZ", f"D:\\Games\\{name}")
    service.reg("add", key, "last_version", "REG_SZ", version)
    service.reg("add", key, "status", "REG_DWORD", "0")
    folder = os.path.join(service.drive, "Games", name)
    os.makedirs(folder, 0o755, exist_ok=True)
    for path, script in (programs or {}).items():
        program = os.path.join(folder, path)
        os.makedirs(os.path.dirname(program), 0o755, exist_ok=True)
        with open(program, "w") as out:
            out.write(script)
        os.chmod(program, 0o755)
    for parent, _, files in os.walk(folder):
        os.chown(parent, account.pw_uid, account.pw_gid)
        for file in files:
            os.chown(os.path.join(parent, file), account.pw_uid, account.pw_gid)
    return folder


def user_games_folder(service, account):
    """D:\\Games, a folder of the account's, where it installs its games."""
    games = os.path.join(service.drive, "Games")
    os.mkdir(games, 0o755)
    os.chown(games, account.pw_uid, account.pw_gid)


def session_user_service(case, prefix, installed, reg, session_user_script, updater):
    """Gives the case a service of its own run for the session user: case.folder, case.account,
    case.service and case.notes (the runs its updaters note), all ended by the case's cleanups.
    updater(source) makes the updater's script from the notes' source."""
    case.folder = private_folder(prefix)
    case.addCleanup(shutil.rmtree, case.folder, True)
    case.account = pwd.getpwnam(session_user(session_user_script))
    case.service = Service(case.folder, installed, reg, ZELVO_SESSION_USER=case.account.pw_name)
    case.addCleanup(case.service.kill)
    case.notes = NotedRuns(os.path.join(case.folder, "notes"))
    case.addCleanup(case.notes.end_all)
    case.service.use_updater(updater(case.notes.source()))


class NotedRuns:
    """The runs of a stand-in updater (updater_script), each noting its pid in folder/<game id>,
    one line each: SOURCE, formatted by source(), notes the run's own pid and defines note(pid)
    for others, and names the folder `notes`."""

    SOURCE = """
notes = {notes!r}


def note(pid):
    with open(os.path.join(notes, options["game-id"]), "a") as noted:
        noted.write("%d\\n" % pid)


note(os.getpid())
"""

    def __init__(self, folder):
        self.folder = folder
        os.mkdir(folder)
        os.chmod(folder, 0o777)

    def source(self):
        return self.SOURCE.format(notes=self.folder)

    def of(self, game_id):
        try:
            with open(os.path.join(self.folder, str(game_id))) as notes:
                return [int(line) for line in notes if line.strip()]
        except OSError:
            return []

    def end_all(self):
        for name in os.listdir(self.folder):
            if name.isdigit():
                for pid in self.of(int(name)):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


# What the tests' own environment may hold that would change a service's machine or behaviour.
ENVIRONMENT_LEFT_OUT = ("NOTIFY_SOCKET", "ZELVO_TEST_FAULT", "ZELVO_DRIVES", "ZELVO_DRIVE_SIZES",
                        "ZELVO_TRUSTED_PUBLISHERS", "ZELVO_BRISK_URL", "ZELVO_EXTRA_CA_FILE", "ZELVO_SESSION_USER",
                        "ZELVO_UI_REPLY_WAIT_MS", "ZELVO_TEST_REPORT_MODE", "ZELVO_SYSTEMCTL", "ZELVO_SYSTEMD_UNIT_DIR")


class Service:
    """One zelvo-service in console mode (-c) on a private machine below folder: bin (a copy of
    the installed folder, or the given folder below folder), root, temp, home, a folder per install
    drive (drive_d for "D"), the game configuration games.xml and the tracking events events.dat.
    env is the service's environment: the caller's variables join it, and may be changed until
    start(). Each start takes a free link port of range(*ports) unless given one; tests that run
    at the same time look in ranges of their own."""

    def __init__(self, folder, installed, reg=None, drives=("D",), home="home", ports=(23000, 32700, 37),
                 program_folder="bin", **variables):
        self.folder = folder
        self.reg_program = reg
        self.ports = ports
        self.bin = os.path.join(folder, program_folder)
        shutil.copytree(installed, self.bin)
        os.chmod(self.bin, 0o755)
        self.program = os.path.join(self.bin, "zelvo-service")
        self.root = os.path.join(folder, "root")
        self.temp = os.path.join(folder, "temp")
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(self.temp, mode=0o700)
        self.drives = {letter: os.path.join(folder, f"drive_{letter.lower()}") for letter in drives}
        for drive in self.drives.values():
            os.makedirs(drive)
            os.chmod(drive, 0o755)
        self.games = os.path.join(folder, "games.xml")
        self.events = os.path.join(folder, "events.dat")
        self.output = os.path.join(folder, "service.out")
        self.env = {name: value for name, value in os.environ.items() if name not in ENVIRONMENT_LEFT_OUT}
        self.env.update(ZELVO_ROOT=self.root, ZELVO_TEMP=self.temp, HOME=os.path.join(folder, home))
        if self.drives:
            self.env["ZELVO_DRIVES"] = ";".join(f"{letter}={path}" for letter, path in self.drives.items())
        self.env.update(variables)
        os.makedirs(self.env["HOME"])
        self.process = None
        self.port = None

    @property
    def drive(self):
        return self.drives["D"]

    def write_games(self, text, path=None):
        # Written aside and renamed, so a configuration check never reads half a file.
        path = path or self.games
        with open(path + ".new", "w") as out:
            out.write(text)
        os.replace(path + ".new", path)

    def local_reader(self, freq=600, games=None):
        return ("game-info-reader.type = local\n"
                f"game-info-reader.local.location = {games or self.games}\n"
                f"check.config.freq = {freq}\n")

    def start(self, extra="", reader=None, port=None, command_prefix=()):
        """Writes the settings and starts the service, through the command prefix if one is given."""
        self.write_properties(extra, reader, port)
        self.launch(command_prefix)

    def write_properties(self, extra="", reader=None, port=None):
        """The settings beside the program: the link port, a free events port, the given game
        configuration reader, or the local games file, then extra."""
        self.port = port or free_port_range(*self.ports)
        with open(os.path.join(self.bin, "zelvo-service.properties"), "w") as properties:
            properties.write(
                "settings.type = registry\n"
                "settings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo\n"
                f"mainServer.port = {self.port}\n"
                f"gueServer.ports = {free_port()}\n"
                f"tracking.events.file = {self.events}\n"
                + (self.local_reader() if reader is None else reader) + extra)

    def launch(self, command_prefix=()):
        """The service on the settings written last; it stops (SIGTERM) when the test process
        ends."""
        with open(self.output, "a") as out:
            self.process = lifetime.Popen(list(command_prefix) + [self.program, "-c"], env=self.env, stdout=out,
                                          stderr=subprocess.STDOUT)
        if self not in _started_services:
            _started_services.append(self)

    def crash_dumps(self):
        """{path: text} of the crash dumps in the program's folder."""
        dumps = {}
        for path in sorted(glob.glob(os.path.join(self.bin, "crashdump", "*"))):
            with open(path, encoding="utf-8", errors="replace") as dump:
                dumps[path] = dump.read()
        return dumps

    def report(self):
        """How the service stands or ended, its crash dumps and the end of its console."""
        if self.process is None:
            state = "never started"
        elif self.process.poll() is None:
            state = "running"
        elif self.process.returncode < 0:
            number = -self.process.returncode
            try:
                state = f"ended by signal {number} ({signal.strsignal(number)})"
            except ValueError:
                state = f"ended by signal {number}"
        else:
            state = f"ended with exit code {self.process.returncode}"
        parts = [f"the service of {self.folder} (link port {self.port}): {state}"]
        dumps = self.crash_dumps()
        # A dump's head tells the signal, the registers and the backtrace; its maps follow.
        parts += [f"crash dump {path}:\n{text[:REPORTED_DUMP]}" for path, text in dumps.items()]
        if not dumps:
            parts.append(f"no crash dump in {os.path.join(self.bin, 'crashdump')}")
        parts.append(f"the end of its console:\n{self.output_text()[-REPORTED_LOG:]}")
        return "\n".join(parts)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def memory(self):
        """(resident, peak resident) of the running service, in bytes."""
        values = {}
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) * 1024
        return values["VmRSS"], values["VmHWM"]

    def use_updater(self, script):
        """The updater replaced by the script."""
        updater = os.path.join(self.bin, "zelvoupdater")
        with open(updater, "w") as stand_in:
            stand_in.write(script)
        os.chmod(updater, 0o755)

    def use_program(self, path):
        """Puts the given build of the service (the tests' one, with its hooks) in the program's place."""
        shutil.copy2(path, self.program)

    def serving(self, timeout):
        """Waits until something listens on the link port; whether it does."""
        return wait_until(lambda: not port_is_free(self.port), timeout, 0.05)

    def published(self, timeout, port=None):
        """Waits until the service wrote its link port (or the given one) to the registry
        stand-in, or ended; whether it runs and did."""
        def done():
            written = self.registry_port()
            return (written == port if port else written != 0) or not self.running()
        return wait_until(done, timeout) and self.running()

    def forget_port(self):
        """Clears the link port published in the registry: a stopped or killed service leaves its
        own there, and the next one's is the one to wait for."""
        self.reg("add", "HKLM\\SOFTWARE\\zelvo\\Config", "port", "REG_DWORD", "0", check=False)

    def registry_port(self):
        return registry_port(self.reg_program, self.env)

    def reg(self, *arguments, check=True):
        return subprocess.run([self.reg_program, *arguments], capture_output=True, text=True, env=self.env,
                              check=check)

    def log(self):
        """The service's own log, its rotated parts first (zelvo-service.log.N, the highest the
        oldest): complete once the service stopped; while it runs, its last lines may not be
        there yet (see wait_for_log)."""
        path = os.path.join(self.temp, "brvk", "logs", "service", "zelvo-service.log")
        parts = []
        number = 0
        while os.path.exists(f"{path}.{number}"):
            parts.insert(0, f"{path}.{number}")
            number += 1
        texts = []
        for part in parts + [path]:
            if os.path.exists(part):
                with open(part, encoding="utf-8", errors="replace") as log:
                    texts.append(log.read())
        return "".join(texts)

    def wait_for_log(self, text, timeout):
        """Waits until the service logged the text; whether it did. Read from its console, which
        is written message by message: the log file is written without a flush, and its last
        lines reach the disk when the buffer fills or the service stops."""
        return wait_until(lambda: text in self.output_text(), timeout, 0.05)

    def log_files(self):
        """(path, text) of every log below the folder and of the service's output."""
        for parent, _, files in os.walk(self.folder):
            for name in sorted(files):
                path = os.path.join(parent, name)
                if name.endswith(".log") or path == self.output:
                    with open(path, encoding="utf-8", errors="replace") as log:
                        yield path, log.read()

    def logs(self):
        """Every log below the folder and the service's output."""
        return "\n".join(text for _, text in self.log_files())

    def output_text(self):
        """What the service wrote to its standard output and error, over all its runs."""
        if not os.path.exists(self.output):
            return ""
        with open(self.output, encoding="utf-8", errors="replace") as out:
            return out.read()

    def stop(self, timeout=60):
        """SIGTERM and wait; True when it ended within the time-out (else it is killed)."""
        return stop_process(self.process, timeout)

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, True)
