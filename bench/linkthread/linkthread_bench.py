#!/usr/bin/python3
"""The link's thread under 20 pages and a misbehaving configuration server; see run.sh.

Usage: linkthread_bench.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh> <seconds>"""
import collections
import itertools
import os
import pwd
import re
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import servicetest  # noqa: E402

PAGES = 20
SAMPLE_EVERY = 0.004
# Where epoll waits: the thread's own poll.
POLL_CHANNELS = {"do_epoll_wait", "ep_poll", "ep_poll_callback"}
FUTEX = 202
GAMES = [(881 + index, f"game{index}") for index in range(6)]
SERVED_ON = re.compile(r"The link is served on thread (\d+)")


def document():
    return servicetest.games_document(*(
        f'<game id="{game_id}" name="{name}" display_name="{name}" key="{name}" install_key="{name}" type="live" '
        f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" ex_name="g\\game.exe"/>'
        for game_id, name in GAMES)).encode()


class MisbehavingServer:
    """A configuration server that answers each connection in the next of its ways."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.ways = itertools.cycle([self.whole, self.slowly, self.dribbled, self.silent, self.broken, self.closed])
        self.running = True
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.take, args=(connection, next(self.ways)), daemon=True).start()

    def take(self, connection, way):
        with connection:
            try:
                head = servicetest.read_request_head(connection, 30)
                if head is not None:
                    way(connection, head)
            except OSError:
                pass

    @staticmethod
    def head(length):
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                b"Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: %d\r\n\r\n" % length)

    def whole(self, connection, head):
        body = document()
        connection.sendall(self.head(len(body)) + (b"" if head.startswith(b"HEAD ") else body))

    def slowly(self, connection, head):
        time.sleep(2)
        self.whole(connection, head)

    def dribbled(self, connection, head):
        body = document()
        for byte in self.head(len(body)) + (b"" if head.startswith(b"HEAD ") else body):
            connection.sendall(bytes([byte]))
            time.sleep(0.002)

    def silent(self, connection, head):
        time.sleep(20)

    def broken(self, connection, head):
        connection.sendall(self.head(40) + b"<config><game id=")

    def closed(self, connection, head):
        pass


def read_text(path):
    try:
        with open(path) as text:
            return text.read().strip()
    except OSError:
        return None


def mapping_of(pid, address):
    """What holds the address: the mapped file, [heap], or the file an anonymous mapping follows
    (a program's or library's static data)."""
    named = "anonymous"
    for line in (read_text(f"/proc/{pid}/maps") or "").splitlines():
        fields = line.split()
        low, high = (int(part, 16) for part in fields[0].split("-"))
        if low <= address < high:
            return fields[5] if len(fields) > 5 else f"static data after {os.path.basename(named)}"
        named = fields[5] if len(fields) > 5 else named
    return "unmapped"


class Watcher(threading.Thread):
    """Samples the thread; keeps its sleeps off the poll: the longest, the channels, and the
    futex words slept on with the time each took."""

    def __init__(self, pid, task):
        super().__init__(daemon=True)
        self.pid = pid
        self.base = f"/proc/{pid}/task/{task}"
        self.stop = threading.Event()
        self.samples = 0
        self.longest = 0.0
        self.longest_where = set()
        self.over = collections.Counter()
        self.channels = collections.Counter()
        self.futexes = collections.Counter()

    def run(self):
        start = last = None
        where = set()
        while not self.stop.is_set():
            stat = read_text(self.base + "/stat")
            if stat is None:
                return
            now = time.monotonic()
            self.samples += 1
            state = stat.rsplit(")", 1)[1].split()[0]
            channel = read_text(self.base + "/wchan") if state in "SD" else None
            if state in "SD" and channel not in POLL_CHANNELS:
                call = (read_text(self.base + "/syscall") or "").split()
                spot = channel
                if call and call[0] == str(FUTEX):
                    spot = f"futex {call[1]}"
                    self.futexes[call[1]] += SAMPLE_EVERY
                self.channels[channel] += 1
                if start is None or now - last > 2 * SAMPLE_EVERY:
                    start, where = now, {spot}
                else:
                    where.add(spot)
                if now - start > self.longest:
                    self.longest, self.longest_where = now - start, set(where)
            else:
                if start is not None:
                    for bound in (0.02, 0.1):
                        self.over[bound] += last - start >= bound
                start = None
            last = now
            time.sleep(SAMPLE_EVERY)


def page_loop(port, frames, stop, index, heard):
    asks = [("getStatus", {"serviceId": [GAMES[index % len(GAMES)][0]]}), ("getVersions", {}),
            ("getAllStatuses", {}), ("getData", {"name": f"n{index}"}),
            ("setData", {"name": f"n{index}", "value": str(index)}), ("getTrackingData", {})]
    if index == 0:
        asks.append(("setEnvironment", {"name": "live"}))
    if index == 1:
        asks += [("install", {"serviceId": GAMES[0][0], "path": "D:\\Games\\game0"}),
                 ("cancel", {"serviceId": GAMES[0][0]})]
    try:
        page = servicetest.Link(port, frames, 60)
        while not stop.is_set():
            for name, data in asks:
                page.ask(name, data)
                heard[0] += 1
                page.messages.clear()
    except Exception as failure:  # noqa: BLE001 - a page that fails is reported
        print(f"page {index}: {failure!r}", file=sys.stderr)


def greeter(port, frames, stop, took):
    while not stop.is_set():
        started = time.monotonic()
        try:
            servicetest.Link(port, frames, 10).close()
            took.append(time.monotonic() - started)
        except Exception:  # noqa: BLE001 - counted as unanswered
            took.append(float("inf"))
        time.sleep(0.25)


def main():
    installed, reg, link_client, session_script, seconds = sys.argv[1:6]
    frames = servicetest.load_link_client(link_client)
    account = pwd.getpwnam(servicetest.session_user(session_script))
    folder = servicetest.private_folder("zelvo-bench-linkthread-")
    server = MisbehavingServer()
    service = servicetest.Service(folder, installed, reg, ZELVO_SESSION_USER=account.pw_name)
    try:
        servicetest.user_games_folder(service, account)
        service.start(reader="game-info-reader.type = remote\n"
                      f"game-info-reader.remote.location = http://127.0.0.1:{server.port}/{{envname}}.xml\n"
                      "check.config.freq = 1\n")
        if not service.published(60):
            print("the service did not start")
            return
        port = service.registry_port()
        pid = service.process.pid
        task = None
        deadline = time.monotonic() + 30
        while task is None and time.monotonic() < deadline:
            named = SERVED_ON.findall(service.logs())
            for entry in os.listdir(f"/proc/{pid}/task") if named else []:
                if read_text(f"/proc/{pid}/task/{entry}/comm") == "zelvo-link" and entry == named[-1]:
                    task = entry
            time.sleep(0.05)
        if task is None:
            print("the link's thread was not found")
            return
        watcher = Watcher(pid, task)
        stop = threading.Event()
        heard = [0]
        took = []
        watcher.start()
        threads = [threading.Thread(target=page_loop, args=(port, frames, stop, index, heard), daemon=True)
                   for index in range(PAGES)]
        threads.append(threading.Thread(target=greeter, args=(port, frames, stop, took), daemon=True))
        for thread in threads:
            thread.start()
        time.sleep(float(seconds))
        stop.set()
        for thread in threads:
            thread.join(60)
        watcher.stop.set()
        watcher.join(10)
        print(f"{PAGES} pages, {heard[0]} answers in {seconds} s; {watcher.samples} samples of the link's thread")
        print(f"longest sleep off its poll: {watcher.longest * 1000:.1f} ms in {sorted(watcher.longest_where)}")
        print(f"sleeps off its poll of 20 ms or more: {watcher.over[0.02]}, of 100 ms or more: {watcher.over[0.1]}")
        print("where it slept off its poll (samples): "
              + ", ".join(f"{channel} {count}" for channel, count in watcher.channels.most_common()))
        for word, slept in watcher.futexes.most_common():
            print(f"  lock {word} ({mapping_of(pid, int(word, 16))}): about {slept * 1000:.0f} ms")
        answered = sorted(t for t in took if t != float("inf"))
        if answered:
            print(f"greetings: {len(took)}, median {answered[len(answered) // 2] * 1000:.1f} ms, "
                  f"slowest {answered[-1] * 1000:.1f} ms, unanswered {len(took) - len(answered)}")
        aborted = "FATAL: " in service.output_text()
        print("the test build's wait checks: " + ("ABORTED" if aborted else "no abort"))
    finally:
        service.stop(60)
        server.running = False
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
