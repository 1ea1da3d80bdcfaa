#!/usr/bin/python3
"""The game folder as the updater and the service share it, with real processes: zelvoupdater
runs on distributions written by zelvo-demo-distribution and served by nginx; zelvo-service is
killed and started again between requests on the local link.

- the updater's own folders (".qiv.meta.dir", ".qiv.tmp.dir") are never followed through a
  symbolic link planted in their place or inside them;
- one updater per game folder: a second one exits at once (code 75) and touches nothing, and the
  lock goes with a killed updater;
- a restarted service answers 722 while an updater it did not start works in the game's folder,
  and starts runs again once that updater has ended;
- an install into a folder holding another game's installation, lying inside it or containing it
  is refused with 723 before anything is written, while a game's own folder stays open to it;
- an install of an installed game into a folder the session user cannot write is refused with
  723 before anything is stored: the game keeps its folder and stays installed;
- a service stopped or killed in the middle of a reinstall reports an update, never "installed";
- a service stopped while the session user holds the updater's delta decoder stopped ends
  promptly, and neither the updater nor its decoder outlives it.

Usage: updater_folder_test.py <zelvo-service> <zelvoupdater> <zelvo-launcher> <zelvo-reg>
                              <zelvo-demo-distribution> <link-client.py> <session-user.sh>
"""
import fcntl
import hashlib
import lzma
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_service_test as road  # noqa: E402
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from install_service_test import (WAIT, data_of, errors, game_records, generate, snapshot,  # noqa: E402
                                  tree, updater_processes, wait_until)

ASH, BIRCH, CEDAR, DOGWOOD, ELM, FIR = 601, 602, 603, 604, 605, 606
NAMES = {ASH: "ash", BIRCH: "birch", CEDAR: "cedar", DOGWOOD: "dogwood", ELM: "elm", FIR: "fir"}
BUSY_EXIT_CODE = 75
METADATA, TEMPORARY, LOCK = ".qiv.meta.dir", ".qiv.tmp.dir", ".qiv.lock"
DECODER = "/usr/bin/xdelta3"
SERVICE_STOP_BOUND = 5  # seconds the service may take to end on SIGTERM


def lock_is_held(folder):
    """Whether a process holds the updater lock of the game folder (probed as the service does)."""
    try:
        descriptor = os.open(os.path.join(folder, METADATA, LOCK), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)


def write_served(path, data):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, 0o644)


def publish(folder, name, text):
    """The control file as the distribution serves it (LZMA-alone); its SHA-1."""
    data = text.encode()
    write_served(os.path.join(folder, name + ".7z"), lzma.compress(data, format=lzma.FORMAT_ALONE))
    return hashlib.sha1(data).hexdigest()


def write_one_file_distribution(folder, version, path, content, base=None):
    """A distribution of one file stored as it is; with base (version, content), also a delta
    from that version made with the decoder's encoder."""
    write_served(os.path.join(folder, "items", "0"), content)
    control = "0|%s|%s||items/0|0|%d|%d|1\r\n" % (path, hashlib.sha1(content).hexdigest(), len(content), len(content))
    info = ("distribution {1}\r\nversion=%s\r\ntype=full\r\nenv=live\r\nfiles=.\r\ncontrol-hash=%s\r\n"
            "deleted-control-hash=%s\r\ncompressed-size=%d\r\nsize=%d\r\n\r\n") % (
        version, publish(folder, "control.txt", control), publish(folder, "delete.txt", ""), len(content), len(content))
    if base is None:
        info += "delta {0}\r\n"
    else:
        base_version, base_content = base
        deltas = os.path.join(folder, "delta-" + base_version)
        os.makedirs(deltas, mode=0o755)
        write_served(os.path.join(deltas, "0.base"), base_content)
        write_served(os.path.join(deltas, "0.target"), content)
        subprocess.run([DECODER, "-e", "-f", "-s", os.path.join(deltas, "0.base"), os.path.join(deltas, "0.target"),
                        os.path.join(deltas, "0.vcdiff")], check=True, timeout=WAIT)
        os.chmod(os.path.join(deltas, "0.vcdiff"), 0o644)
        with open(os.path.join(deltas, "0.vcdiff"), "rb") as made:
            delta = made.read()
        delta_control = "0|%s|%s|%s|0.vcdiff|0|%d|%d\r\n" % (
            path, hashlib.sha1(delta).hexdigest(), hashlib.sha1(base_content).hexdigest(), len(delta), len(delta))
        info += "delta {1}\r\nversion=%s\r\nfiles=delta-%s\r\ncontrol-hash=%s\r\ncompressed-size=0\r\n\r\n" % (
            base_version, base_version, publish(deltas, "control.txt", delta_control))
    write_served(os.path.join(folder, "version-info.txt"), info.encode())


def process_state(pid):
    """The state letter of a process ('T' stopped, 'Z' a zombie); None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class UpdaterFolder(road.InstallRoad):
    @classmethod
    def prepare(cls):
        cls.speeds = {ASH: "fast", BIRCH: "fast", CEDAR: "fast", DOGWOOD: "fast", ELM: "fast", FIR: "fast"}
        cls.versions = {game_id: "1.0.0" for game_id in NAMES}
        cls.hand_updaters = []
        cls.prepare_machine()
        cls.manifests = {
            ASH: generate(os.path.join(cls.nginx.site, "ash", "1.0.0"), "1.0.0", 3, 2000, 1, 21),
            BIRCH: generate(os.path.join(cls.nginx.site, "birch", "1.0.0"), "1.0.0", 3, 2000, 1, 22),
            CEDAR: generate(os.path.join(cls.nginx.site, "cedar", "1.0.0"), "1.0.0", 6, 150000, 1, 23),
            DOGWOOD: generate(os.path.join(cls.nginx.site, "dogwood", "1.0.0"), "1.0.0", 6, 150000, 1, 24),
            ELM: generate(os.path.join(cls.nginx.site, "elm", "1.0.0"), "1.0.0", 3, 2000, 1, 25),
        }
        cls.fir_first = os.urandom(300000)
        write_one_file_distribution(os.path.join(cls.nginx.site, "fir", "1.0.0"), "1.0.0", "data\\fir.bin",
                                    cls.fir_first)
        cls.write_games()
        cls.start_service()

    @classmethod
    def write_games(cls):
        def game(game_id):
            name = NAMES[game_id]
            version = cls.versions[game_id]
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" '
                    f'install_key="{name}" type="live" version="{version}" size="1000000" new_updater="1" '
                    f'url="{cls.nginx.url(cls.speeds[game_id], name + "/" + version)}" stage_sizes="900000"/>')
        text = ('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/>'
                '<icons url=""/>' + "".join(game(game_id) for game_id in NAMES) + "</config>")
        with open(cls.games + ".new", "w") as out:
            out.write(text)
        os.replace(cls.games + ".new", cls.games)

    @classmethod
    def tearDownClass(cls):
        for process in getattr(cls, "hand_updaters", []):
            if process.poll() is None:
                process.kill()
                process.wait()
        if hasattr(cls, "bin"):
            for game_id in NAMES:
                for pid in updater_processes(cls.bin, game_id):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        super().tearDownClass()

    # helpers

    def set_speed(self, game_id, speed):
        self.__class__.speeds[game_id] = speed
        self.write_games()

    def restart_service(self, signal_number):
        """Ends the service with the signal, waits for its updaters to end and starts it again."""
        self.link.close()
        self.process.send_signal(signal_number)
        self.process.wait(timeout=WAIT)
        self.assertTrue(wait_until(lambda: not any(updater_processes(self.bin, game_id) for game_id in NAMES)),
                        "an updater outlives its service:\n" + self.log())
        self.serve_again()

    def run_updater(self, game_id, speed, destination, wait=True):
        """The updater started by hand on a folder (as the session user, as the service starts
        it); the finished process, or the running one when wait is false. Its console output is
        in its "output" once it has ended (see ended)."""
        arguments = [road.UPDATER, "--url=" + self.nginx.url(speed, NAMES[game_id] + "/1.0.0"),
                     "--dest=" + destination]
        console = os.path.join(self.folder, f"hand-updater-{len(self.hand_updaters)}.out")
        options = {"env": self.env, "stdout": open(console, "w"), "stderr": subprocess.STDOUT}
        if os.geteuid() == 0:
            account = pwd.getpwnam(self.session_user)
            options["user"] = account.pw_uid
            options["group"] = account.pw_gid
            # A temporary folder of its own in the test's folder, where its log is found.
            options["env"] = dict({name: value for name, value in self.env.items() if name.startswith("ZELVO_")},
                                  PATH=os.environ.get("PATH", "/usr/bin:/bin"), HOME=account.pw_dir,
                                  ZELVO_TEMP=self.session_folder(os.path.join(self.folder, "hand-temp")))
        try:
            process = lifetime.Popen(arguments, **options)
        finally:
            options["stdout"].close()
        process.console = console
        self.__class__.hand_updaters.append(process)
        return self.ended(process) if wait else process

    def ended(self, process):
        process.wait(timeout=WAIT)
        with open(process.console, encoding="utf-8", errors="replace") as console:
            process.output = console.read()
        return process

    def remove_game_files(self, folder):
        """Everything in the game folder goes, the updater's metadata too, so that the next run
        fetches the whole game again."""
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def session_folder(self, path):
        os.makedirs(path, exist_ok=True)
        if os.geteuid() == 0:
            account = pwd.getpwnam(self.session_user)
            os.chown(path, account.pw_uid, account.pw_gid)
        return path

    # the updater on its own

    def test_links_planted_in_place_of_or_inside_the_updater_folders_are_never_followed(self):
        def link_folder(name):
            def plant(destination, outside):
                os.symlink(outside, os.path.join(destination, name))
            return plant

        def link_inside(folder, name):
            def plant(destination, outside):
                os.makedirs(os.path.join(destination, folder))
                with open(os.path.join(outside, name), "w") as victim:
                    victim.write("not the updater's\n")
                os.symlink(os.path.join(outside, name), os.path.join(destination, folder, name))
            return plant

        cases = {"temporary folder": link_folder(TEMPORARY), "metadata folder": link_folder(METADATA),
                 "both folders": lambda d, o: (link_folder(TEMPORARY)(d, o), link_folder(METADATA)(d, o)),
                 "a download inside": link_inside(TEMPORARY, "version-info.txt"),
                 "the cache inside": link_inside(METADATA, ".qiv.cache.txt")}
        for case, plant in cases.items():
            with self.subTest(case=case):
                destination = os.path.join(self.folder, "planted", case.replace(" ", "-"))
                outside = os.path.join(self.folder, "outside", case.replace(" ", "-"))
                os.makedirs(destination)
                os.makedirs(outside)
                with open(os.path.join(outside, "keep.txt"), "w") as keep:
                    keep.write("keep\n")
                plant(destination, outside)
                before = snapshot(outside)

                result = subprocess.run([road.UPDATER, "--url=" + self.nginx.url("fast", "ash/1.0.0"),
                                         "--dest=Z:" + destination.replace("/", "\\")],
                                        capture_output=True, text=True, env=self.env, timeout=WAIT)
                self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                self.assertEqual(before, snapshot(outside), "the updater wrote through a planted link")
                self.assertEqual(self.manifests[ASH], tree(destination))
                metadata = os.path.join(destination, METADATA)
                self.assertTrue(os.path.isdir(metadata) and not os.path.islink(metadata))
                self.assertFalse(os.path.lexists(os.path.join(destination, TEMPORARY)))
                links = [path for path, kind in snapshot(destination).items() if kind.startswith("->")]
                self.assertEqual([], links)

    def test_one_updater_per_game_folder(self):
        destination = os.path.join(self.drive, "Twice")
        self.session_folder(destination)
        windows = "D:\\Twice"
        first = self.run_updater(DOGWOOD, "slow", windows, wait=False)
        self.assertTrue(wait_until(lambda: lock_is_held(destination) or first.poll() is not None),
                        "the first updater never locks the folder")
        self.assertIsNone(first.poll(), self.ended(first).output if first.poll() is not None else "")

        second = self.run_updater(DOGWOOD, "fast", windows)
        self.assertEqual(BUSY_EXIT_CODE, second.returncode, second.output + self.log())
        self.assertIsNone(first.poll(), "the second updater ended the first one")
        self.assertTrue(self.logged("Another updater works in the folder") or
                        "Another updater works in the folder" in second.output, second.output + self.log())

        # The first goes on undisturbed to a whole install.
        self.ended(first)
        self.assertEqual(0, first.returncode, first.output + self.log())
        self.assertEqual(self.manifests[DOGWOOD], tree(destination))

        # A killed updater leaves no lock behind: the next one runs.
        self.remove_game_files(destination)
        killed = self.run_updater(DOGWOOD, "slow", windows, wait=False)
        self.assertTrue(wait_until(lambda: lock_is_held(destination) or killed.poll() is not None))
        killed.kill()
        killed.wait()
        self.assertFalse(lock_is_held(destination))
        after = self.run_updater(DOGWOOD, "fast", windows)
        self.assertEqual(0, after.returncode, after.output + self.log())
        self.assertEqual(self.manifests[DOGWOOD], tree(destination))

    # the service

    def test_a_restarted_service_answers_722_while_a_foreign_updater_works_in_the_folder(self):
        self.finish(CEDAR, "install", {"serviceId": CEDAR, "path": "D:\\Games\\Cedar"})
        self.restart_service(signal.SIGKILL)

        folder = self.game_folder("cedar")
        self.remove_game_files(folder)
        foreign = self.run_updater(CEDAR, "slow", "D:\\Games\\Cedar", wait=False)
        self.assertTrue(wait_until(lambda: lock_is_held(folder) or foreign.poll() is not None))
        self.assertIsNone(foreign.poll(), "the foreign updater ended early")
        for request, data in (("update", {"serviceId": CEDAR}),
                              ("install", {"serviceId": CEDAR, "path": "D:\\Games\\Cedar"})):
            with self.subTest(request=request):
                self.assertEqual(722, self.refused(request, data, CEDAR))
                self.assertEqual([], updater_processes(self.bin, CEDAR), "a second updater was started")
        self.assertIsNone(foreign.poll(), "the refused requests disturbed the foreign updater")
        self.assertTrue(self.logged("Another updater works in the folder 'D:\\Games\\Cedar'"), self.log())

        # Once it is gone (killed: the kernel drops its lock), requests work again.
        foreign.kill()
        foreign.wait()
        self.link.messages.clear()
        self.finish(CEDAR, "repair", {"serviceId": CEDAR})
        self.assert_installed("cedar", self.manifests[CEDAR])
        self.assertEqual("installed", self.status_word(CEDAR))

    def test_a_folder_holding_another_games_installation_is_refused_with_723(self):
        self.finish(ASH, "install", {"serviceId": ASH, "path": "D:\\Games\\Ash"})
        folder = self.game_folder("ash")
        before = snapshot(folder)
        for path in ("D:\\Games\\Ash", "d:\\games\\ASH\\", "D:\\Games\\Ash\\data\\sub", "D:\\Games"):
            with self.subTest(path=path):
                self.assertEqual(723, self.refused("install", {"serviceId": BIRCH, "path": path}, BIRCH))
                self.assertEqual([], updater_processes(self.bin, BIRCH))
        self.assertEqual(before, snapshot(folder), "a refused install touched the other game's folder")
        self.assertIsNone(self.setting("birch", "path"), "a refused install stored its folder")
        self.assertIsNone(self.setting("birch", "status"), "a refused install stored a status")
        self.assertTrue(self.logged("holds, lies in or contains the installation of game 601"), self.log())

        # Each game's own folder stays open to it: a reinstall, and an install elsewhere.
        self.link.messages.clear()
        self.finish(ASH, "install", {"serviceId": ASH, "path": "D:\\Games\\Ash"})
        self.assert_installed("ash", self.manifests[ASH])
        self.link.messages.clear()
        self.finish(BIRCH, "install", {"serviceId": BIRCH, "path": "D:\\Games\\Birch"})
        self.assert_installed("birch", self.manifests[BIRCH])

    def test_an_install_into_a_folder_the_session_user_cannot_write_keeps_the_game_where_it_is(self):
        self.finish(ELM, "install", {"serviceId": ELM, "path": "D:\\Games\\Elm"})
        self.assert_installed("elm", self.manifests[ELM])
        # Root's folder as the session user sees it (as a plain user: the user's own, read-only),
        # and a folder to be made in it.
        locked = os.path.join(self.drive, "Locked")
        os.makedirs(locked)
        os.chmod(locked, 0o755 if os.geteuid() == 0 else 0o555)
        self.addCleanup(os.chmod, locked, 0o755)
        for path in ("D:\\Locked", "D:\\Locked\\Elm"):
            with self.subTest(path=path):
                self.assertEqual(723, self.refused("install", {"serviceId": ELM, "path": path}, ELM))
                self.assertEqual([], updater_processes(self.bin, ELM))
                self.assertEqual("D:\\Games\\Elm", self.setting("elm", "path"))
                self.assertEqual("0", self.setting("elm", "status"))
                self.assertEqual("installed", self.status_word(ELM))
        self.assertEqual([], os.listdir(locked))
        self.assertTrue(self.logged("The folder 'D:\\Locked' is not writable for"), self.log())
        self.assert_installed("elm", self.manifests[ELM])

        # It still plays from where it is: no 708 (not installed); its program is simply missing.
        self.link.messages.clear()
        self.link.send("play", {"serviceId": ELM, "accountId": 1, "login": "a", "password": "b"})
        found = self.link.wait_for(lambda m: any(e.get("serviceId") == ELM for e in errors([m])), 30)
        self.assertIsNotNone(found, self.log())
        self.assertEqual(706, data_of(found)["code"], self.log())

    def test_a_service_ended_during_a_reinstall_reports_an_update_after_restart(self):
        self.set_speed(DOGWOOD, "fast")
        self.finish(DOGWOOD, "install", {"serviceId": DOGWOOD, "path": "D:\\Games\\Dogwood"})
        # Stopped, the service leaves the run pending; killed, the status of the run in progress stays.
        for signal_number, persisted in ((signal.SIGTERM, "2"), (signal.SIGKILL, "1")):
            with self.subTest(signal=signal_number.name):
                # A reinstall that fetches the game again, as after its files were lost.
                self.set_speed(DOGWOOD, "slow")
                self.remove_game_files(self.game_folder("dogwood"))
                self.link.messages.clear()
                self.link.send("install", {"serviceId": DOGWOOD, "path": "D:\\Games\\Dogwood"})
                self.assertIsNotNone(self.link.wait_for(
                    lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0
                                  for e in game_records(m, DOGWOOD))), "no download progress:\n" + self.log())
                self.restart_service(signal_number)
                self.assertEqual("update_required", self.status_word(DOGWOOD))
                self.assertEqual(persisted, self.setting("dogwood", "status"))
                self.assertEqual("1.0.0", self.setting("dogwood", "last_version"))

                # The game is brought back by a repair.
                self.set_speed(DOGWOOD, "fast")
                self.link.messages.clear()
                self.finish(DOGWOOD, "repair", {"serviceId": DOGWOOD})
                self.assert_installed("dogwood", self.manifests[DOGWOOD])
                self.assertEqual("installed", self.status_word(DOGWOOD))

    def test_a_service_stopped_while_the_updaters_decoder_is_held_stopped_ends_and_leaves_nothing(self):
        self.finish(FIR, "install", {"serviceId": FIR, "path": "D:\\Games\\Fir"})
        second = bytearray(self.fir_first)
        second[1000:1010] = b"0123456789"
        write_one_file_distribution(os.path.join(self.nginx.site, "fir", "2.0.0"), "2.0.0", "data\\fir.bin",
                                    bytes(second), base=("1.0.0", self.fir_first))
        self.__class__.versions[FIR] = "2.0.0"
        self.write_games()

        # The session user holds the decoder: the installed base becomes a pipe nobody writes
        # (same time, so the updater's cache still takes it for the delta's base), and the
        # decoder waiting on it is stopped.
        base = os.path.join(self.game_folder("fir"), "data", "fir.bin")
        times = os.stat(base)
        os.remove(base)
        os.mkfifo(base, 0o644)
        os.utime(base, ns=(times.st_atime_ns, times.st_mtime_ns))
        if os.geteuid() == 0:
            account = pwd.getpwnam(self.session_user)
            os.chown(base, account.pw_uid, account.pw_gid)

        def decoders():
            updaters = updater_processes(self.bin, FIR)
            return [pid for pid in servicetest.program_processes(DECODER, "-d", base) if parent_of(pid) in updaters]

        def cleanup():
            for pid in servicetest.program_processes(DECODER, "-d", base):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.addCleanup(cleanup)
        self.link.send("update", {"serviceId": FIR})
        self.assertTrue(wait_until(lambda: decoders()), "the updater never started its decoder:\n" + self.log())
        decoder = decoders()[0]
        as_user = {}
        if os.geteuid() == 0:
            as_user = {"user": account.pw_uid, "group": account.pw_gid}
        subprocess.run(["kill", "-STOP", str(decoder)], check=True, timeout=WAIT, **as_user)
        self.assertTrue(wait_until(lambda: process_state(decoder) == "T"), "the decoder is not stopped")
        updaters = updater_processes(self.bin, FIR)

        self.link.close()
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=WAIT)
        took = time.monotonic() - started
        # The service reaps its updater before it ends, the updater its decoder; a moment for a
        # decoder whose updater was killed.
        decoder_ended = wait_until(lambda: process_state(decoder) in (None, "Z"), 10)
        updaters_left = [pid for pid in updaters if process_state(pid) not in (None, "Z")]
        self.serve_again()
        self.assertLess(took, SERVICE_STOP_BOUND, "the service waited on its updater's stopped decoder")
        self.assertTrue(decoder_ended, "the stopped decoder outlives its updater")
        self.assertEqual([], updaters_left, "the updater outlives its service")


if __name__ == "__main__":
    road.configure(sys.argv[1:6])
    sys.exit(0 if road.run_own_cases(UpdaterFolder) else 1)
