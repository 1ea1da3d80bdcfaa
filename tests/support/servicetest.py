"""What the Python tests that drive zelvo-service as a process share: free loopback ports,
bounded waits, a greeted plug-in session on the local link, the session user, and file digests.

A test adds this folder to sys.path and imports the module."""
import hashlib
import importlib.util
import json
import random
import re
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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


class Link:
    """A greeted session (a plug-in unless another greeting is given) that keeps every message
    the service sends."""

    def __init__(self, port, frames, timeout, greeting="HELLO I AM PLUGIN"):
        self.frames = frames
        self.timeout = timeout
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        frames.send_frame(self.connection, greeting)
        assert frames.read_frame(self.connection, 10) == "HELLO I AM SERVICE"
        self.messages = []

    def send(self, name, data=None):
        self.frames.send_frame(self.connection,
                               json.dumps({"name": name, "data": data if data is not None else {}}))

    def wait_for(self, predicate, timeout=None):
        """The first kept message that satisfies the predicate, reading on until one comes."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        checked = 0
        while True:
            for message in self.messages[checked:]:
                if predicate(message):
                    return message
            checked = len(self.messages)
            if time.monotonic() >= deadline:
                return None
            text = self.frames.read_frame(self.connection, 0.3)
            if text is not None:
                self.messages.append(json.loads(text))

    def collect(self, quiet=1.5):
        while True:
            text = self.frames.read_frame(self.connection, quiet)
            if text is None:
                return self.messages
            self.messages.append(json.loads(text))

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
