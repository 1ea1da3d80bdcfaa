#!/usr/bin/python3
"""Times "play" to the game program's start against runuser + zelvo-launcher; see run.sh.

Usage: launch_bench.py <work folder with bin/> <zelvo-reg> <link-client.py> <session-user.sh> <plays>"""
import json
import os
import pwd
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import servicetest  # noqa: E402

# Appends the moment it started (CLOCK_REALTIME, as time.time() of the driver) to started.txt.
PROGRAM = """#!/usr/bin/python3
import os, time
stamp = time.time()
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "started.txt"), "a") as out:
    out.write(repr(stamp) + "\\n")
"""


class BenchService:
    """zelvo-service from <work>/bin on a private machine below work, with one installed game
    (900, bin\\game.exe in the session user's folder) whose program notes each start, and a page
    of it (link). starts() lists the moments the game started."""

    def __init__(self, work, reg, link_client, session_script):
        self.work, self.reg = work, reg
        self.frames = servicetest.load_link_client(link_client)
        self.user = subprocess.run(["bash", session_script], capture_output=True, text=True,
                                   check=True).stdout.strip()
        uid = pwd.getpwnam(self.user).pw_uid
        root, temp, drive = (os.path.join(work, name) for name in ("root", "temp", "drive_d"))
        self.folder = os.path.join(drive, "Games", "bench", "bin")
        os.makedirs(root)
        os.makedirs(temp, mode=0o700)
        os.makedirs(self.folder)
        os.chmod(drive, 0o755)
        self.program = os.path.join(self.folder, "game.exe")
        with open(self.program, "w") as out:
            out.write(PROGRAM)
        os.chmod(self.program, 0o755)
        for path in (os.path.dirname(self.folder), self.folder, self.program):
            os.chown(path, uid, -1)
        self.report = os.path.join(self.folder, "started.txt")
        self.env = dict(os.environ, ZELVO_ROOT=root, ZELVO_TEMP=temp, ZELVO_DRIVES=f"D={drive}",
                        ZELVO_SESSION_USER=self.user, HOME=work)
        self.env.pop("NOTIFY_SOCKET", None)
        key = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\bench"
        for value in (("path", "REG_SZ", "D:\\Games\\bench"), ("last_version", "REG_SZ", "1.0"),
                      ("status", "REG_DWORD", "0")):
            subprocess.run([reg, "add", key, *value], check=True, capture_output=True, env=self.env)
        games = os.path.join(work, "games.xml")
        with open(games, "w") as out:
            out.write('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/><icons url=""/>'
                      '<game id="900" name="bench" key="bench" install_key="bench" type="live" version="1.0" '
                      'new_updater="1" ex_name="bin\\game.exe" ln_params="-p %PASS%"/></config>')
        self.games = games
        self.process = None
        self.link = None

    def start(self):
        """Starts the service and greets a page; whether it serves."""
        base = servicetest.free_port_range(30000, 39000)
        with open(os.path.join(self.work, "bin", "zelvo-service.properties"), "w") as properties:
            properties.write("settings.type = registry\nsettings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo\n"
                             f"mainServer.port = {base}\ngueServer.ports = {servicetest.free_port()}\n"
                             f"tracking.events.file = {self.work}/events.dat\ngame-info-reader.type = local\n"
                             f"game-info-reader.local.location = {self.games}\ncheck.config.freq = 600\n")
        subprocess.run([self.reg, "add", "HKLM\\SOFTWARE\\zelvo\\Config", "port", "REG_DWORD", "0"],
                       capture_output=True, env=self.env)
        self.process = subprocess.Popen([os.path.join(self.work, "bin", "zelvo-service"), "-c"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not servicetest.wait_until(lambda: self.port() != 0, 60):
            return False
        self.link = servicetest.Link(self.port(), self.frames, 30)
        return True

    def port(self):
        out = subprocess.run([self.reg, "query", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port"], capture_output=True,
                             text=True, env=self.env).stdout
        match = re.search(r"port\s+REG_\w+\s+(0x[0-9a-fA-F]+|\d+)", out)
        return int(match.group(1), 0) if match else 0

    def stop(self):
        """SIGTERM; the seconds until the service ended (killed after 30 s)."""
        if self.link:
            self.link.close()
            self.link = None
        asked = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return time.monotonic() - asked

    def starts(self):
        if not os.path.exists(self.report):
            return []
        with open(self.report) as text:
            return [float(line) for line in text if line.strip()]

    def play(self, before_play=None):
        """A play (after before_play(), if given, sent right before it): the seconds from the
        ask to the game's start, None when nothing started; then until the game is idle again."""
        before = len(self.starts())
        if before_play:
            before_play()
        asked = time.time()
        self.link.send("play", {"serviceId": 900, "accountId": 1, "login": "b", "password": "pw"})
        if not servicetest.wait_until(lambda: len(self.starts()) > before, 30, interval=0.002):
            return None
        took = self.starts()[-1] - asked
        self.link.wait_for(lambda m: m.get("name") == "status" and '"installed"' in json.dumps(m), timeout=10)
        return took


def describe(times):
    """Median and p95."""
    ordered = sorted(times)
    return statistics.median(ordered), ordered[max(0, int(len(ordered) * 0.95) - 1)]


def main():
    work, reg, link_client, session_script, plays = sys.argv[1:6]
    plays = int(plays)
    bench = BenchService(work, reg, link_client, session_script)
    user, folder, program, env = bench.user, bench.folder, bench.program, bench.env
    starts = bench.starts
    try:
        if not bench.start():
            print("the service did not serve")
            return
        service_times = []
        for _ in range(plays):
            took = bench.play()
            if took is None:
                print("a play started nothing")
                return
            service_times.append(took)
        launcher = os.path.join(work, "bin", "zelvo-launcher")
        prefix = ["runuser", "-u", user, "--"] if os.geteuid() == 0 else []
        reference_times = []
        for _ in range(plays):
            before = len(starts())
            asked = time.time()
            subprocess.run(prefix + [launcher, program], cwd=folder, env=env, check=False)
            servicetest.wait_until(lambda: len(starts()) > before, 30, interval=0.002)
            reference_times.append(starts()[-1] - asked)
    finally:
        if bench.process:
            bench.stop()

    median, p95 = describe(service_times)
    ref_median, ref_p95 = describe(reference_times)
    print(f"play -> start      median {median * 1000:8.1f} ms   p95 {p95 * 1000:8.1f} ms   ({plays} plays)")
    print(f"runuser + launcher median {ref_median * 1000:8.1f} ms   p95 {ref_p95 * 1000:8.1f} ms")
    ratio = median / ref_median if ref_median > 0 else float("inf")
    print(f"median ratio {ratio:.2f} (goal: within 3x) {'met' if ratio <= 3 else 'NOT met'}")


if __name__ == "__main__":
    main()
