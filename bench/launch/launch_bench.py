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


def main():
    work, reg, link_client, session_script, plays = sys.argv[1:6]
    plays = int(plays)
    frames = servicetest.load_link_client(link_client)
    user = subprocess.run(["bash", session_script], capture_output=True, text=True, check=True).stdout.strip()
    uid = pwd.getpwnam(user).pw_uid
    root, temp, drive = (os.path.join(work, name) for name in ("root", "temp", "drive_d"))
    folder = os.path.join(drive, "Games", "bench", "bin")
    os.makedirs(root)
    os.makedirs(temp, mode=0o700)
    os.makedirs(folder)
    os.chmod(drive, 0o755)
    program = os.path.join(folder, "game.exe")
    with open(program, "w") as out:
        out.write(PROGRAM)
    os.chmod(program, 0o755)
    for path in (os.path.dirname(folder), folder, program):
        os.chown(path, uid, -1)
    report = os.path.join(folder, "started.txt")
    env = dict(os.environ, ZELVO_ROOT=root, ZELVO_TEMP=temp, ZELVO_DRIVES=f"D={drive}", ZELVO_SESSION_USER=user,
               HOME=work)
    env.pop("NOTIFY_SOCKET", None)
    key = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games\\bench"
    for value in (("path", "REG_SZ", "D:\\Games\\bench"), ("last_version", "REG_SZ", "1.0"), ("status", "REG_DWORD", "0")):
        subprocess.run([reg, "add", key, *value], check=True, capture_output=True, env=env)
    games = os.path.join(work, "games.xml")
    with open(games, "w") as out:
        out.write('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/><icons url=""/>'
                  '<game id="900" name="bench" key="bench" install_key="bench" type="live" version="1.0" '
                  'new_updater="1" ex_name="bin\\game.exe" ln_params="-p %PASS%"/></config>')
    base = servicetest.free_port_range(30000, 39000)
    with open(os.path.join(work, "bin", "zelvo-service.properties"), "w") as properties:
        properties.write("settings.type = registry\nsettings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo\n"
                         f"mainServer.port = {base}\ngueServer.ports = {servicetest.free_port()}\n"
                         f"tracking.events.file = {work}/events.dat\ngame-info-reader.type = local\n"
                         f"game-info-reader.local.location = {games}\ncheck.config.freq = 600\n")
    service = subprocess.Popen([os.path.join(work, "bin", "zelvo-service"), "-c"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def port():
            out = subprocess.run([reg, "query", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port"], capture_output=True,
                                 text=True, env=env).stdout
            match = re.search(r"port\s+REG_\w+\s+(0x[0-9a-fA-F]+|\d+)", out)
            return int(match.group(1), 0) if match else 0
        if not servicetest.wait_until(lambda: port() != 0, 60):
            print("the service did not serve")
            return
        link = servicetest.Link(port(), frames, 30)

        def starts():
            if not os.path.exists(report):
                return []
            with open(report) as text:
                return [float(line) for line in text if line.strip()]

        service_times = []
        for _ in range(plays):
            before = len(starts())
            asked = time.time()
            link.send("play", {"serviceId": 900, "accountId": 1, "login": "b", "password": "pw"})
            if not servicetest.wait_until(lambda: len(starts()) > before, 30, interval=0.002):
                print("a play started nothing")
                return
            service_times.append(starts()[-1] - asked)
            # The next play waits until the game is idle again.
            link.wait_for(lambda m: m.get("name") == "status" and '"installed"' in json.dumps(m), timeout=10)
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
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            service.kill()

    def describe(times):
        ordered = sorted(times)
        return statistics.median(ordered), ordered[max(0, int(len(ordered) * 0.95) - 1)]

    median, p95 = describe(service_times)
    ref_median, ref_p95 = describe(reference_times)
    print(f"play -> start      median {median * 1000:8.1f} ms   p95 {p95 * 1000:8.1f} ms   ({plays} plays)")
    print(f"runuser + launcher median {ref_median * 1000:8.1f} ms   p95 {ref_p95 * 1000:8.1f} ms")
    ratio = median / ref_median if ref_median > 0 else float("inf")
    print(f"median ratio {ratio:.2f} (goal: within 3x) {'met' if ratio <= 3 else 'NOT met'}")


if __name__ == "__main__":
    main()
