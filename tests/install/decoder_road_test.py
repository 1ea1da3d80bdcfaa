#!/usr/bin/python3
"""The VCDIFF decoder of the update module, with real processes: zelvo-service with
libqivUpdater.so beside it and nginx serving update-server trees, as install_module_test.py sets
them up (its road is reused, with games of this test's own), and the module driven through its C
interface by a caller running as root without a session user, whose games are root's.

The decoder is a stand-in (ZELVO_QIV_DECODER_PROGRAM) that runs the real xdelta3; when the test
made its gate, the stand-in first says its pid through the gate and waits until told to go, so
the test knows the decoder runs. As root the test runs in a mount namespace of its own, where
the game folders' drive is a tmpfs of 256 MB: root's copies could not fill a real disc.

Usage: decoder_road_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                            <link-client.py> <session-user.sh> <update_server.py>
"""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_module_test as module  # noqa: E402
from install_module_test import md5_tree  # noqa: E402
import servicetest  # noqa: E402

road = module.road
errors, wait_until = road.errors, road.wait_until

TRACED, GROWN, UNSTARTED, ROOTS = 621, 622, 623, 624
SERVICE_GAMES = (TRACED, GROWN)  # the others are driven through the module's C interface
AS_ROOT = os.geteuid() == 0
NOBODY = 65534
STOP_SECONDS = 5  # well inside systemd's stop time of 30 s
HOLE_BYTES = 64 << 30
DRIVE_BYTES = 256 << 20
# What a run may take of the drive: the patch, root's copy of it and the decoded file, with room.
RUN_ROOM = 48 << 20

STAND_IN = """#!/usr/bin/python3
import os, sys
here = os.path.dirname(os.path.abspath(sys.argv[0]))
argv = ["/usr/bin/xdelta3"] + sys.argv[1:]
if os.path.exists(os.path.join(here, "gate")):
    with open(os.path.join(here, "gate"), "w") as gate:
        gate.write("%d\\n" % os.getpid())
    with open(os.path.join(here, "go")) as go:
        go.read()
os.execv(argv[0], argv)
"""

# Run as nobody: what it may do to the process, one word each.
INTRUDER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
pid = int(sys.argv[1])
def tried(action):
    try:
        action()
        return "done"
    except PermissionError:
        return "refused"
def trace():
    if libc.ptrace(0x4206, pid, None, None) != 0:
        raise PermissionError(ctypes.get_errno(), "ptrace")
def write():
    with open("/proc/%d/fd/1" % pid, "wb") as output:
        output.write(b"nobody's")
print(tried(lambda: os.kill(pid, 0)), tried(trace), tried(write))
"""

# Run as root without a session user: a full update of the game folder argv[3] from the server
# folder argv[2] through the module's C interface, as a caller of the library does; prints the
# updater's error code.
DRIVER = """
import ctypes, sys, time
library = ctypes.CDLL(sys.argv[1])
pointer = ctypes.c_void_p
library.updater_create.restype = pointer
library.updater_create.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p, ctypes.c_int, pointer, ctypes.c_wchar_p,
                                   ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
library.updater_start.argtypes = [pointer]
library.updater_get_status.argtypes = ([pointer, ctypes.POINTER(ctypes.c_ubyte), pointer, pointer, ctypes.c_uint]
                                       + [pointer] * 9)
library.updater_finish.argtypes = [pointer]
library.updater_destroy.argtypes = [pointer]
updater = library.updater_create(sys.argv[2], sys.argv[3], 0, None, sys.argv[4], b"", 0, None, None)
library.updater_start(updater)
running = ctypes.c_ubyte(1)
code = 0
deadline = time.monotonic() + 120
while running.value and time.monotonic() < deadline:
    time.sleep(0.02)
    code = library.updater_get_status(updater, ctypes.byref(running), None, None, 0, *([None] * 9))
if running.value:
    library.updater_finish(updater)
library.updater_destroy(updater)
print(code)
"""


class DecoderRoad(module.ModuleInstallRoad):
    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        if AS_ROOT:
            # Where the game folders are: a drive root's copies could fill, and nothing else.
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DRIVE_BYTES},mode=0755", "tmpfs", cls.drive],
                           check=True)
        cls.decoder_folder = tempfile.mkdtemp(prefix="zelvo-decoder-")
        os.chmod(cls.decoder_folder, 0o755)
        cls.decoder = os.path.join(cls.decoder_folder, "xdelta3")
        with open(cls.decoder, "w") as stand_in:
            stand_in.write(STAND_IN)
        os.chmod(cls.decoder, 0o755)
        cls.env["ZELVO_QIV_DECODER_PROGRAM"] = cls.decoder
        cls.trees = os.path.join(cls.folder, "trees")
        cls.versions = {game_id: "1.0" for game_id in SERVICE_GAMES + (UNSTARTED, ROOTS)}
        sizes = {TRACED: (1, 200000), GROWN: (1, module.PATCHED_BYTES), UNSTARTED: (2, 3000), ROOTS: (1, 30000)}
        cls.manifests = {game_id: cls.publish(cls.name_of(game_id), "1.0", files, size, game_id)
                         for game_id, (files, size) in sizes.items()}
        cls.write_games()
        cls.start_service()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(getattr(cls, "decoder_folder", ""), True)

    @staticmethod
    def name_of(game_id):
        return {TRACED: "traced", GROWN: "grown", UNSTARTED: "unstarted", ROOTS: "roots"}[game_id]

    @classmethod
    def write_games(cls):
        def game(game_id):
            name = cls.name_of(game_id)
            version = cls.versions[game_id]
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" '
                    f'install_key="{name}" type="live" version="{version}" size="2000000" '
                    f'url="{cls.nginx.url("fast", name + "/" + version)}" stage_sizes="1000" />')
        text = ('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/>'
                '<icons url=""/>' + "".join(game(game_id) for game_id in SERVICE_GAMES) + "</config>")
        with open(cls.games + ".new", "w") as out:
            out.write(text)
        os.replace(cls.games + ".new", cls.games)

    # helpers

    def install_then_publish_1_1(self, game_id, files, size):
        name = self.name_of(game_id)
        self.finish(game_id, "install", {"serviceId": game_id, "path": f"D:\\Games\\{name.title()}"})
        newer = self.update_to_1_1(game_id, files, size, 1620 + game_id)
        self.link.messages.clear()
        return newer

    @contextlib.contextmanager
    def gated_decoder(self):
        """The next decoder says its pid (which this yields a reader of) and waits; go() lets it
        run on."""
        gate = os.path.join(self.decoder_folder, "gate")
        go = os.path.join(self.decoder_folder, "go")
        for fifo in (gate, go):
            os.mkfifo(fifo)
            os.chmod(fifo, 0o666)
        reader = os.open(gate, os.O_RDONLY | os.O_NONBLOCK)
        started = []

        def decoder_pid():
            said = b""
            deadline = time.monotonic() + road.WAIT
            while not said.endswith(b"\n") and time.monotonic() < deadline:
                select.select([reader], [], [], 0.5)
                with contextlib.suppress(BlockingIOError):
                    said += os.read(reader, 64)
            self.assertTrue(said.endswith(b"\n"), "the decoder never started:\n" + self.log())
            os.remove(gate)
            started.append(int(said))
            return started[-1]

        def let_go():
            with open(go, "w") as told:
                told.write("go")
        try:
            yield decoder_pid, let_go
        finally:
            os.close(reader)
            # A decoder still waiting to be let go would wait for ever once the names are gone.
            for pid in started:
                with contextlib.suppress(OSError):
                    with open(f"/proc/{pid}/cmdline", "rb") as command:
                        if os.fsencode(self.decoder) in command.read():
                            os.kill(pid, signal.SIGKILL)
            for fifo in (gate, go):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(fifo)

    def as_nobody(self, argv):
        return subprocess.run(argv, user=NOBODY, group=NOBODY, extra_groups=[], capture_output=True, text=True,
                              timeout=road.WAIT)

    def drive_module(self, game_id, version, folder):
        """A full update of folder to the game's version through the module's C interface, by a
        caller running as root without a session user; its process, which prints the error
        code, and the module's log."""
        environment = {name: value for name, value in self.env.items() if name != "ZELVO_SESSION_USER"}
        name = self.name_of(game_id)
        log = os.path.join(self.folder, f"{name}-{version}.log")
        driver = subprocess.Popen(["/usr/bin/python3", "-c", DRIVER, os.path.join(self.bin, "libqivUpdater.so"),
                                   self.nginx.url("fast", f"{name}/{version}"), folder, log],
                                  env=environment, stdout=subprocess.PIPE, text=True)
        return driver, log

    def driven(self, game_id, version, folder):
        """The error code of a full update as drive_module runs it, and the module's log."""
        driver, log = self.drive_module(game_id, version, folder)
        code = driver.communicate(timeout=road.WAIT)[0].strip()
        with open(log, encoding="utf-8", errors="replace") as opened:
            return code, opened.read()

    # the cases

    def test_a_decoder_the_session_user_traces_holds_neither_cancel_nor_the_services_stop(self):
        """The session user seizes its game's decoder with ptrace and never collects it: cancel
        settles, and SIGTERM ends the service within 5 s."""
        if not AS_ROOT:
            self.skipTest("needs root: the decoder runs as the session user, who traces it")
        self.install_then_publish_1_1(TRACED, 1, 200000)
        with self.gated_decoder() as (decoder_pid, _):
            self.link.send("update", {"serviceId": TRACED})
            pid = decoder_pid()
            tracer = self.as_user(servicetest.tracer.command(pid, "seize"), stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual("traced", tracer.stdout.readline().strip())
                self.link.send("cancel", {"serviceId": TRACED})
                self.assertIsNotNone(self.link.wait_for_word(TRACED, "canceled"), "not canceled:\n" + self.log())
                self.assertTrue(wait_until(lambda: self.status_word(TRACED) != "progress", 30),
                                "not idle:\n" + self.log())
                self.link.close()
                started = time.monotonic()
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=road.WAIT)
                finally:
                    self.serve_again()
                self.assertLess(time.monotonic() - started, STOP_SECONDS, "SIGTERM waited for the traced decoder")
            finally:
                tracer.kill()
                tracer.wait()

    def test_a_patch_grown_to_a_hole_is_copied_no_further_than_listed(self):
        """Once the patch is whole and root opens it to copy it, the session user makes it a hole
        of 64 GiB: root's copy never takes more of the drive than the list's size, and the run
        goes on or ends with an error."""
        if not AS_ROOT:
            self.skipTest("needs root: root copies the session user's patch")
        self.install_then_publish_1_1(GROWN, 1, module.PATCHED_BYTES)
        served = os.path.join(self.nginx.site, "grown", "1.1", "bin", "file00.dat.pqiv")
        patch = os.path.join(self.module_folder(GROWN), "bin", "file00.dat.pqiv")
        grower = self.as_user(["/usr/bin/python3", "-c", module.ON_REOPEN, patch, str(os.path.getsize(served)),
                               "grow", str(HOLE_BYTES)], stdout=subprocess.PIPE, text=True)
        free = []
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                info = os.statvfs(self.drive)
                free.append(info.f_bavail * info.f_frsize)
                time.sleep(0.002)
        try:
            self.assertEqual("watching", grower.stdout.readline().strip())
            before = os.statvfs(self.drive)
            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                self.link.send("update", {"serviceId": GROWN})
                ended = self.end_of_run(GROWN)
            finally:
                sampling.set()
                sampler.join()
            self.assertIsNotNone(ended, "the update never ended:\n" + self.log())
            grown = grower.stdout.readline().strip()
        finally:
            grower.kill()
            grower.wait()
        self.assertEqual("grown", grown, "the patch was never opened again once whole")
        self.assertGreater(min(free), before.f_bavail * before.f_frsize - RUN_ROOM,
                           "root's copy of the patch took the drive")

    def test_a_decoder_that_cannot_start_is_reported_as_not_started(self):
        """The decoder program is missing: the module logs the patch's apply as not started (3),
        not as a decoder that ended with 127, and the update finishes from the whole files."""
        folder = os.path.join(self.drive, "Unstarted")
        self.assertEqual("0", self.driven(UNSTARTED, "1.0", folder)[0], self.log())
        newer = self.update_to_1_1(UNSTARTED, 2, 3000, 1623)
        aside = self.decoder + ".aside"
        os.rename(self.decoder, aside)
        try:
            code, log = self.driven(UNSTARTED, "1.1", folder)
        finally:
            os.rename(aside, self.decoder)
        self.assertEqual("0", code, log)
        codes = re.findall(r"failed to apply zip/pathc on file: [^,]*, err = (\d+)", log)
        self.assertTrue(codes, "no patch was applied:\n" + log)
        self.assertEqual({"3"}, set(codes), log)
        self.assertEqual(newer, md5_tree(folder))

    def test_the_decoder_of_roots_game_is_no_one_elses_and_its_spoilt_output_takes_no_name(self):
        """A caller without a session user updates root's game: nobody may neither signal, nor
        trace, nor write into the decoder; root writing into its output spoils the result, the
        update ends with an error and the game file stays as it was."""
        if not AS_ROOT:
            self.skipTest("needs root: root's game, nobody's processes")
        folder = os.path.join(self.drive, "Roots")
        self.assertEqual("0", self.driven(ROOTS, "1.0", folder)[0], self.log())
        self.assertEqual(self.manifests[ROOTS], md5_tree(folder))
        self.assertEqual(0, os.stat(os.path.join(folder, "bin", "file00.dat")).st_uid)
        newer = self.update_to_1_1(ROOTS, 1, 30000, 1624)
        self.assertNotEqual(self.manifests[ROOTS], newer)

        with self.gated_decoder() as (decoder_pid, let_go):
            updating, log = self.drive_module(ROOTS, "1.1", folder)
            try:
                pid = decoder_pid()
                with open(f"/proc/{pid}/status") as status:
                    ids = {line.split(":")[0]: line.split()[1:] for line in status if line[:4] in ("Uid:", "Gid:")}
                self.assertNotIn(str(NOBODY), ids["Uid"] + ids["Gid"], "the decoder runs as nobody")
                self.assertNotIn("0", ids["Uid"] + ids["Gid"], "the decoder runs as root")
                tried = self.as_nobody(["/usr/bin/python3", "-c", INTRUDER, str(pid)])
                self.assertEqual("refused refused refused", tried.stdout.strip(), tried.stderr)
                # Root itself spoils what the decoder writes, before the decoder writes.
                with open(f"/proc/{pid}/fd/1", "wb") as output:
                    output.write(b"spoilt")
                let_go()
                code = updating.communicate(timeout=road.WAIT)[0].strip()
            finally:
                updating.kill()
                updating.wait()
        self.assertNotEqual("0", code, "the spoilt update passed")
        self.assertEqual(self.manifests[ROOTS], md5_tree(folder), "the spoilt file took the game file's name")
        leftovers = [name for name in os.listdir(os.path.join(folder, "bin")) if name != "file00.dat"]
        self.assertEqual([], leftovers)


def enter_own_mount_namespace():
    """As root, this script goes on in a mount namespace of its own, whose mounts end with it."""
    if not AS_ROOT or os.environ.get("ZELVO_DECODER_TEST_NAMESPACE"):
        return
    environment = dict(os.environ, ZELVO_DECODER_TEST_NAMESPACE="1")
    os.execve("/usr/bin/unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), *sys.argv[1:]], environment)


if __name__ == "__main__":
    enter_own_mount_namespace()
    road.configure(sys.argv[1:6])
    module.PUBLISHER = os.path.abspath(sys.argv[6])
    sys.exit(0 if road.run_own_cases(DecoderRoad) else 1)
