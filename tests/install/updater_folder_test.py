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
- a service stopped or killed in the middle of a reinstall reports an update, never "installed".

Usage: updater_folder_test.py <zelvo-service> <zelvoupdater> <zelvo-launcher> <zelvo-reg>
                              <zelvo-demo-distribution> <link-client.py> <session-user.sh>
"""
import fcntl
import os
import pwd
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_service_test as road  # noqa: E402
import lifetime  # noqa: E402
from install_service_test import (WAIT, data_of, errors, game_records, generate, snapshot,  # noqa: E402
                                  tree, updater_processes, wait_until)

ASH, BIRCH, CEDAR, DOGWOOD, ELM = 601, 602, 603, 604, 605
NAMES = {ASH: "ash", BIRCH: "birch", CEDAR: "cedar", DOGWOOD: "dogwood", ELM: "elm"}
BUSY_EXIT_CODE = 75
METADATA, TEMPORARY, LOCK = ".qiv.meta.dir", ".qiv.tmp.dir", ".qiv.lock"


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


class UpdaterFolder(road.InstallRoad):
    @classmethod
    def prepare(cls):
        cls.speeds = {ASH: "fast", BIRCH: "fast", CEDAR: "fast", DOGWOOD: "fast", ELM: "fast"}
        cls.hand_updaters = []
        cls.prepare_machine()
        cls.manifests = {
            ASH: generate(os.path.join(cls.nginx.site, "ash", "1.0.0"), "1.0.0", 3, 2000, 1, 21),
            BIRCH: generate(os.path.join(cls.nginx.site, "birch", "1.0.0"), "1.0.0", 3, 2000, 1, 22),
            CEDAR: generate(os.path.join(cls.nginx.site, "cedar", "1.0.0"), "1.0.0", 6, 150000, 1, 23),
            DOGWOOD: generate(os.path.join(cls.nginx.site, "dogwood", "1.0.0"), "1.0.0", 6, 150000, 1, 24),
            ELM: generate(os.path.join(cls.nginx.site, "elm", "1.0.0"), "1.0.0", 3, 2000, 1, 25),
        }
        cls.write_games()
        cls.start_service()

    @classmethod
    def write_games(cls):
        def game(game_id):
            name = NAMES[game_id]
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" '
                    f'install_key="{name}" type="live" version="1.0.0" size="1000000" new_updater="1" '
                    f'url="{cls.nginx.url(cls.speeds[game_id], name + "/1.0.0")}" stage_sizes="900000"/>')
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


if __name__ == "__main__":
    road.configure(sys.argv[1:6])
    sys.exit(0 if road.run_own_cases(UpdaterFolder) else 1)
