"""One zelvo-service (console mode) for a test: a private bin folder, machine root, temporary
folder and D: drive, games from a local file, and its log. Optionally run through a prefix
command (ip netns exec ...)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402

WAIT = 60  # seconds; every wait ends as soon as its condition holds


class Service:
    def __init__(self, installed, prefix):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.folder, 0o755)
        self.bin = os.path.join(self.folder, "bin")
        shutil.copytree(installed, self.bin)
        self.program = os.path.join(self.bin, "zelvo-service")
        self.root = os.path.join(self.folder, "root")
        self.temp = os.path.join(self.folder, "temp")
        self.drive = os.path.join(self.folder, "drive_d")
        os.makedirs(self.root)
        os.makedirs(self.temp, mode=0o700)
        os.makedirs(self.drive)
        self.games = os.path.join(self.folder, "games.xml")
        with open(self.games, "w") as out:
            out.write('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/>'
                      '<icons url=""/><game id="11" name="g11" display_name="G11" key="g11" type="t" '
                      'version="1.0.0" size="1000"/></config>')
        self.env = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "ZELVO_TEST_FAULT", "ZELVO_DRIVE_SIZES"):
            self.env.pop(name, None)
        self.env.update(ZELVO_ROOT=self.root, ZELVO_TEMP=self.temp, HOME=os.path.join(self.folder, "home"),
                        ZELVO_DRIVES=f"D={self.drive}")
        os.makedirs(self.env["HOME"])
        self.process = None
        self.port = None

    def start(self, extra="", command_prefix=()):
        self.port = servicetest.free_port_range(10000, 20000, 41)
        with open(os.path.join(self.bin, "zelvo-service.properties"), "w") as properties:
            properties.write(
                "settings.type = registry\n"
                "settings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo\n"
                f"mainServer.port = {self.port}\n"
                f"gueServer.ports = {servicetest.free_port()}\n"
                f"tracking.events.file = {self.folder}/events.dat\n"
                "game-info-reader.type = local\n"
                f"game-info-reader.local.location = {self.games}\n"
                "check.config.freq = 600\n" + extra)
        with open(os.path.join(self.folder, "out"), "a") as out:
            self.process = subprocess.Popen(list(command_prefix) + [self.program, "-c"], env=self.env, stdout=out,
                                            stderr=subprocess.STDOUT)

    def log(self):
        path = os.path.join(self.temp, "brvk", "logs", "service", "zelvo-service.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def wait_for_log(self, text, timeout=WAIT):
        return servicetest.wait_until(lambda: text in self.log(), timeout, 0.05)

    def stop(self, timeout=WAIT):
        """SIGTERM and wait; True when it ended within the time-out (else it is killed)."""
        if not self.process or self.process.poll() is not None:
            return True
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return False

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, True)
