#!/usr/bin/python3
"""The install road of games without new_updater, with real processes: zelvo-service with
libqivUpdater.so beside it in a private copy of the installed folder, update-server trees
written by tests/peers/update_server.py and served by nginx on loopback, and a plug-in session
on the local link. The machine, nginx and the service are set up as in install_service_test.py,
whose helpers this reuses; only its own cases run here.

Usage: install_module_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                              <link-client.py> <session-user.sh> <update_server.py>
"""
import contextlib
import ctypes
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_service_test as road  # noqa: E402
from install_service_test import errors, game_records, wait_until, words  # noqa: E402

PUBLISHER = None

MONO, SLOW, SMALL, PLANTED, HALTED, UNBOUND, SECURED, RACED = 601, 602, 603, 604, 605, 606, 607, 608
BLOATED, LINKED, PATCHED, ADOPTED, UNRESOLVED, SHIELDED = 609, 610, 611, 612, 613, 614
MODULE_GAMES = (MONO, SLOW, SMALL, PLANTED, HALTED, UNBOUND, SECURED, RACED, BLOATED, LINKED, PATCHED, ADOPTED,
                UNRESOLVED, SHIELDED)
# Host names only the test's resolver is asked for: of UNRESOLVED's server, of the component's.
GAME_HOST, COMPONENT_HOST = "gameupdates.zelvo.test", "componentupdates.zelvo.test"
SECURITY_KEY = "sec_live"
SWAP_TRIALS = 16
REMOVAL_TRIALS = 8
SPARSE_BYTES = 2 << 30  # a file the session user makes in no time, on no disc space
MEMORY_ROOM = 64 << 20  # what a run may add to the service's peak resident size
STOP_SECONDS = 5  # well inside systemd's stop time of 30 s, and far above a normal stop
PATCHED_BYTES = 3 << 20  # hashing it takes long enough for the session user to swap the patch

# Run as the session user: exchanges the two names (renameat2 RENAME_EXCHANGE) until killed.
EXCHANGER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
first, second = (os.fsencode(path) for path in sys.argv[1:3])
while True:
    libc.renameat2(-100, first, -100, second, 2)
"""

# Run as root with the service's environment: removes a game folder through the module's C
# interface, as a caller of the library does.
REMOVER = """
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
updater = library.updater_create("", sys.argv[2], 2, None, sys.argv[3], b"", 0, None, None)
library.updater_start(updater)
running = ctypes.c_ubyte(1)
deadline = time.monotonic() + 60
while running.value and time.monotonic() < deadline:
    time.sleep(0.02)
    library.updater_get_status(updater, ctypes.byref(running), None, None, 0, *([None] * 9))
if running.value:
    library.updater_finish(updater)
library.updater_destroy(updater)
with open("/proc/self/status") as status:
    print(next(line for line in status if line.startswith("VmHWM:")).split()[1])
"""

# Run as the session user: once the download of the patch (argv[1], of argv[2] bytes) is whole
# and root opens it again, to hash or copy it, changes it by argv[3]: "swap <file>" puts the file
# in its place and prints "swapped"; "grow <bytes>" makes it a hole of that size and prints
# "grown".
ON_REOPEN = """
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
patch, size, action, what = os.fsencode(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
IN_OPEN = 0x20
watcher = libc.inotify_init1(0)
if libc.inotify_add_watch(watcher, os.path.dirname(patch), IN_OPEN) < 0:
    sys.exit("no watch")
print("watching", flush=True)
name = os.path.basename(patch)
while True:
    events = os.read(watcher, 65536)
    at = 0
    while at < len(events):
        _, mask, _, length = struct.unpack_from("iIII", events, at)
        entry = events[at + 16:at + 16 + length].rstrip(b"\\0")
        at += 16 + length
        if entry == name and os.path.exists(patch) and os.path.getsize(patch) == size:
            if action == "swap":
                os.rename(os.fsencode(what), patch)
                print("swapped", flush=True)
            else:
                os.truncate(patch, int(what))
                print("grown", flush=True)
            sys.exit(0)
"""


def exchange(first, second):
    """Exchanges two names at once, as the session user's exchanger does."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(first), -100, os.fsencode(second), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2", first)


def listing(folder):
    """Every entry below the folder, with what a change to it would change."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            found[os.path.relpath(path, folder)] = (info.st_uid, info.st_gid, info.st_mode, info.st_size,
                                                    info.st_mtime_ns, info.st_ino)
    return found


def md5_tree(folder):
    """"<relative path> -> md5" of the files of a folder, without the module's own files."""
    found = {}
    for parent, folders, files in os.walk(folder):
        folders[:] = [name for name in folders if not name.startswith(".qiv")]
        for name in files:
            if name in ("files.cqiv", "updater.cache.data"):  # the module's list and checksum cache
                continue
            path = os.path.join(parent, name)
            with open(path, "rb") as opened:
                found[os.path.relpath(path, folder)] = hashlib.md5(opened.read()).hexdigest()
    return found


def write_tree(folder, files, size, seed):
    """A game tree of files of random bytes (lower-case names, as the server names them)."""
    generator = random.Random(seed)
    shutil.rmtree(folder, True)
    for number in range(files):
        path = os.path.join(folder, "data" if number % 2 else "bin", f"file{number:02d}.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(generator.randbytes(size + number * 97))
    return md5_tree(folder)


class ModuleInstallRoad(road.InstallRoad):
    command_prefix = ()  # what the service is started through

    @classmethod
    def start_service(cls):
        cls.service.start(f"games.updater.stop-timeout = {road.STOP_TIMEOUT_MS}\n", command_prefix=cls.command_prefix)
        if not cls.service.published(60):
            raise RuntimeError("the service does not serve:\n" + cls.log())
        cls.base, cls.process, cls.port = cls.service.port, cls.service.process, cls.service.registry_port()

    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        cls.trees = os.path.join(cls.folder, "trees")
        cls.versions = {game_id: "1.0" for game_id in MODULE_GAMES}
        cls.manifests = {}
        sizes = {MONO: (6, 20000), SLOW: (6, 300000), SMALL: (3, 500000), PLANTED: (3, 5000),
                 HALTED: (6, 120000), UNBOUND: (2, 1000), SECURED: (3, 3000), RACED: (4, 2000),
                 BLOATED: (3, 4000), LINKED: (4, 3000), PATCHED: (1, PATCHED_BYTES), ADOPTED: (4, 3000),
                 UNRESOLVED: (2, 1000), SHIELDED: (2, 1000)}
        for game_id, (files, size) in sizes.items():
            cls.manifests[game_id] = cls.publish(cls.name_of(game_id), "1.0", files, size, game_id)
        # The security component: its version list and the tree of the version it names.
        cls.security_manifest = cls.publish("brisk", "2.5", 3, 1500, 99)
        with open(os.path.join(cls.nginx.site, "brisk", "version.txt"), "w") as versions:
            versions.write(f"other_live 9.9\n{SECURITY_KEY} 2.5\n")
        cls.write_games()
        cls.start_service()

    @staticmethod
    def name_of(game_id):
        return {MONO: "mono", SLOW: "slow", SMALL: "small", PLANTED: "planted", HALTED: "halted",
                UNBOUND: "unbound", SECURED: "secured", RACED: "raced", BLOATED: "bloated", LINKED: "linked",
                PATCHED: "patched", ADOPTED: "adopted", UNRESOLVED: "unresolved", SHIELDED: "shielded"}[game_id]

    @classmethod
    def publish(cls, name, version, files, size, seed, old=None):
        tree = os.path.join(cls.trees, name, version)
        manifest = write_tree(tree, files, size, seed)
        server = os.path.join(cls.nginx.site, name, version)
        shutil.rmtree(server, True)
        argv = ["/usr/bin/python3", PUBLISHER, "publish", "--tree", tree, "--server", server]
        if old:
            # An update (type 1) takes only the files of flag 1 that are there already.
            argv += ["--old", os.path.join(cls.trees, name, old)]
            for relative in manifest:
                argv += ["--flag", relative.replace("/", "\\") + "=1"]
        subprocess.run(argv, check=True, timeout=road.WAIT)
        for parent, folders, names in os.walk(os.path.join(cls.nginx.site, name)):
            for entry in folders + names:
                os.chmod(os.path.join(parent, entry), 0o755 if entry in folders else 0o644)
        return manifest

    @classmethod
    def write_games(cls):
        def game(game_id, speed, extra="", key=None, host="127.0.0.1"):
            name = cls.name_of(game_id)
            version = cls.versions[game_id]
            url = cls.nginx.url(speed, name + "/" + version).replace("127.0.0.1", host)
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{key or name}" '
                    f'install_key="{name}" type="live" version="{version}" size="2000000" '
                    f'url="{url}" stage_sizes="1000" {extra}/>')
        text = ('<?xml version="1.0"?><config><versions service_version_min=""/><installer url=""/>'
                '<icons url=""/>'
                + game(MONO, "fast") + game(SLOW, "slow") + game(SMALL, "slow") + game(PLANTED, "fast")
                + game(HALTED, "slow") + game(UNBOUND, "fast") + game(RACED, "fast")
                + "".join(game(game_id, "fast") for game_id in (BLOATED, LINKED, PATCHED, ADOPTED))
                + game(SECURED, "fast", 'ln_type="1" ln_chk_name="brisk\\launcher.exe"', key="sec")
                + game(UNRESOLVED, "fast", host=GAME_HOST)
                + game(SHIELDED, "fast", 'ln_type="1" ln_chk_name="brisk\\launcher.exe"', key="sec")
                + "</config>")
        with open(cls.games + ".new", "w") as out:
            out.write(text)
        os.replace(cls.games + ".new", cls.games)

    def module_folder(self, game_id):
        return self.game_folder(self.name_of(game_id))

    def assert_module_installed(self, game_id, manifest=None):
        folder = self.module_folder(game_id)
        self.assertEqual(manifest or self.manifests[game_id], md5_tree(folder), "the game folder differs")
        if os.geteuid() == 0:
            owner = road.pwd.getpwnam(self.session_user).pw_uid
            for parent, _, files in os.walk(folder):
                for entry in [parent] + [os.path.join(parent, f) for f in files]:
                    self.assertEqual(owner, os.stat(entry).st_uid, f"{entry} is not the session user's")

    def downloading(self, game_id):
        return self.link.wait_for(lambda m: any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0
                                                for e in game_records(m, game_id)))

    def end_of_run(self, game_id):
        return self.link.wait_for(lambda m: "finished" in words([m], game_id)
                                  or any(e.get("serviceId") == game_id for e in errors([m])))

    # the cases

    def test_install_update_and_repair(self):
        self.finish(MONO, "install", {"serviceId": MONO, "path": "D:\\Games\\Mono"})
        progress = [int(e["info"]["downloaded"]) for m in self.link.messages for e in game_records(m, MONO)
                    if e["status"] == "progress"]
        self.assertTrue(progress, "no progress before 'finished'")
        self.assertEqual(sorted(progress), progress, "progress never goes back")
        self.assert_module_installed(MONO)
        self.assertIsNotNone(self.link.wait_for_word(MONO, "installed"), "no 'installed' after 'finished'")
        self.assertEqual("0", self.setting("mono", "status"))
        self.assertEqual("1.0", self.setting("mono", "last_version"))
        self.assertIn(["installation-finished", "mono", str(MONO)], self.tracking_events())

        self.__class__.versions[MONO] = "1.1"
        newer = self.publish("mono", "1.1", 6, 20000, 1601, old="1.0")
        self.assertNotEqual(self.manifests[MONO], newer)
        self.write_games()
        self.link.messages.clear()
        self.finish(MONO, "update", {"serviceId": MONO})
        self.assert_module_installed(MONO, newer)
        self.assertEqual("1.1", self.setting("mono", "last_version"))

        os.remove(os.path.join(self.module_folder(MONO), "data", "file03.dat"))
        self.link.messages.clear()
        self.finish(MONO, "repair", {"serviceId": MONO})
        self.assert_module_installed(MONO, newer)
        self.assertIn(["repair-finished", "mono", str(MONO)], self.tracking_events())

    def test_cancel_then_pause_and_resume(self):
        self.link.send("install", {"serviceId": SLOW, "path": "D:\\Games\\Slow"})
        self.assertIsNotNone(self.downloading(SLOW), "no download progress:\n" + self.log())
        self.link.send("cancel", {"serviceId": SLOW})
        self.assertIsNotNone(self.link.wait_for_word(SLOW, "canceled"), "not canceled:\n" + self.log())
        self.assertIsNotNone(self.link.wait_for_word(SLOW, "full_update_required"), "not idle:\n" + self.log())
        self.link.collect()
        self.assertNotIn("finished", words(self.link.messages, SLOW))
        self.assertEqual("2", self.setting("slow", "status"))
        self.assertEqual([], [e for e in errors(self.link.messages) if e.get("serviceId") == SLOW])

        self.link.messages.clear()
        self.link.send("install", {"serviceId": SLOW, "path": "D:\\Games\\Slow"})
        self.assertIsNotNone(self.downloading(SLOW), "no download progress:\n" + self.log())
        self.link.send("pause", {"serviceId": SLOW})
        self.assertIsNotNone(self.link.wait_for_word(SLOW, "paused"), "not paused:\n" + self.log())
        self.link.send("resume", {"serviceId": SLOW})
        finished = self.end_of_run(SLOW)
        self.assertIsNotNone(finished, "not finished after resume:\n" + self.log())
        self.assertEqual([], errors([finished]), self.log())
        seen = words(self.link.messages, SLOW)
        self.assertLess(seen.index("paused"), seen.index("finished"))
        self.assert_module_installed(SLOW)
        self.assertEqual("1.0", self.setting("slow", "last_version"))

    def test_full_install_on_a_drive_too_small_gives_703(self):
        self.link.send("install", {"serviceId": SMALL, "path": "E:\\Games\\Small", "isFullUpdate": True})
        failed = self.end_of_run(SMALL)
        self.assertIsNotNone(failed, "the run never ended:\n" + self.log())
        self.assertEqual([703], [e["code"] for e in errors([failed])], self.log())
        self.assertEqual("E:", errors([failed])[0]["extra"].get("Disk"))
        self.assertNotIn(self.setting("small", "status"), (None, "0"))
        self.assertIsNone(self.setting("small", "last_version"))

    def test_leaves_the_target_of_a_planted_link_untouched(self):
        folder = self.module_folder(PLANTED)
        os.makedirs(os.path.join(folder, "bin"))
        outside = os.path.join(self.folder, "outside.dat")
        with open(outside, "wb") as out:
            out.write(b"not the game's")
        os.symlink(outside, os.path.join(folder, "bin", "file00.dat"))
        if os.geteuid() == 0:
            uid = road.pwd.getpwnam(self.session_user).pw_uid
            for path in (folder, os.path.join(folder, "bin")):
                os.chown(path, uid, uid)
            os.lchown(os.path.join(folder, "bin", "file00.dat"), uid, uid)
        self.link.send("install", {"serviceId": PLANTED, "path": "D:\\Games\\Planted"})
        self.assertIsNotNone(self.end_of_run(PLANTED), "the run never ended:\n" + self.log())
        with open(outside, "rb") as target:
            self.assertEqual(b"not the game's", target.read())

    def test_a_game_folder_exchanged_for_a_link_during_runs_leads_root_nowhere_else(self):
        """The session user exchanges its game folder and its link to root's folder in a loop
        while "update" and "repair" run, and while a caller of the module removes the game:
        root makes, changes and removes nothing there."""
        if os.geteuid() != 0:
            self.skipTest("needs root: a session user who may not write in root's folder")
        self.finish(RACED, "install", {"serviceId": RACED, "path": "D:\\Games\\Raced"})
        folder = self.module_folder(RACED)
        # Root's own folder, holding names the module would write or remove.
        target = os.path.join(self.folder, "roots")
        for relative in ("bin/file00.dat", "files.cqiv", "updater.cache.data"):
            os.makedirs(os.path.dirname(os.path.join(target, relative)), exist_ok=True)
            with open(os.path.join(target, relative), "w") as out:
                out.write("root's")
        os.chmod(target, 0o755)
        before = listing(target)
        user = road.pwd.getpwnam(self.session_user)

        @contextlib.contextmanager
        def exchanging(link):
            exchanger = subprocess.Popen(["/usr/bin/python3", "-c", EXCHANGER, folder, link], user=user.pw_uid,
                                         group=user.pw_gid, extra_groups=[])
            try:
                yield
            finally:
                exchanger.kill()
                exchanger.wait()
                if os.path.islink(folder):
                    exchange(folder, link)

        def linked(to):
            link = folder + "." + os.path.basename(to)
            os.symlink(to, link)
            os.lchown(link, user.pw_uid, user.pw_gid)
            return link

        with exchanging(linked(target)):
            for trial in range(SWAP_TRIALS):
                self.link.messages.clear()
                request = ("update", "repair")[trial % 2]
                self.link.send(request, {"serviceId": RACED})
                self.assertIsNotNone(self.end_of_run(RACED), f"{request} never ended:\n" + self.log())
        self.assertEqual(before, listing(target), "root changed its own folder through the user's link")

        # Root's own copy of the game, with the list a removal would follow.
        roots_game = os.path.join(self.folder, "roots-game")
        shutil.copytree(folder, roots_game)
        for parent, folders, files in os.walk(roots_game):
            for entry in [parent] + [os.path.join(parent, name) for name in files]:
                os.chown(entry, 0, 0)
                os.chmod(entry, 0o755 if os.path.isdir(entry) else 0o644)
        before = listing(roots_game)
        link = linked(roots_game)
        for trial in range(REMOVAL_TRIALS):
            # Each removal starts from the installed game, which a repair puts back.
            self.link.messages.clear()
            self.finish(RACED, "repair", {"serviceId": RACED})
            with exchanging(link):
                remover = subprocess.run(["/usr/bin/python3", "-c", REMOVER, os.path.join(self.bin, "libqivUpdater.so"),
                                          folder, os.path.join(self.folder, "removal.log")],
                                         env=self.env, capture_output=True, text=True, timeout=road.WAIT)
            self.assertEqual(0, remover.returncode, remover.stderr)
            self.assertEqual(before, listing(roots_game), f"removal {trial}: root removed its own game through the "
                             "user's link")

    def test_run_stopped_by_the_services_end_stays_pending(self):
        self.link.send("install", {"serviceId": HALTED, "path": "D:\\Games\\Halted"})
        self.assertIsNotNone(self.downloading(HALTED), "no download progress:\n" + self.log())
        self.restart_service()
        self.assertEqual("2", self.setting("halted", "status"))
        self.assertIsNone(self.setting("halted", "last_version"))
        self.assertNotIn(["installation-finished", "halted", str(HALTED)], self.tracking_events())
        self.assertNotEqual("installed", self.status_word(HALTED))

    def restart_service(self):
        """Ends the service with SIGTERM and starts it again on the same machine."""
        self.link.close()
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.process.wait(timeout=road.WAIT), self.log())
        self.serve_again()

    def test_a_name_lookup_that_never_answers_holds_no_stop(self):
        """A resolver that never answers (on a loopback address of the case's own, named by the
        service's resolv.conf): the module's run of a game whose server is a host name, and the
        security component's fetch through the module from a host name: SIGTERM a second into
        the install ends the service within STOP_SECONDS."""
        if os.geteuid() != 0:
            self.skipTest("needs root: the service's resolv.conf is bound in a mount namespace")
        resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(resolver.close)
        address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
        resolver.bind((address, 53))
        resolv = os.path.join(self.folder, "resolv.conf")
        with open(resolv, "w") as out:
            out.write(f"nameserver {address}\noptions timeout:30 attempts:1\n")
        cls = self.__class__
        brisk = cls.env["ZELVO_BRISK_URL"]
        cls.env["ZELVO_BRISK_URL"] = brisk.replace("127.0.0.1", COMPONENT_HOST)
        cls.command_prefix = ("unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv)
        try:
            self.restart_service()
            for game_id, host in ((UNRESOLVED, GAME_HOST), (SHIELDED, COMPONENT_HOST)):
                with self.subTest(host=host):
                    self.link.send("install", {"serviceId": game_id, "path": f"D:\\Games\\{game_id}"})
                    self.assertTrue(self.asked(resolver, host), f"{host} was not looked up:\n" + self.log())
                    time.sleep(1)
                    self.link.close()
                    stopped = time.monotonic()
                    self.process.send_signal(signal.SIGTERM)
                    self.assertEqual(0, self.process.wait(timeout=road.WAIT), self.log())
                    self.assertLess(time.monotonic() - stopped, STOP_SECONDS, self.log())
                    self.serve_again()
        finally:
            cls.env["ZELVO_BRISK_URL"] = brisk
            cls.command_prefix = ()
            self.restart_service()

    @staticmethod
    def asked(resolver, host):
        """Whether a query for the host reaches the resolver within the wait (others are read)."""
        label = host.split(".")[0].encode()
        deadline = time.monotonic() + road.WAIT
        while time.monotonic() < deadline:
            if select.select([resolver], [], [], deadline - time.monotonic())[0]:
                if label in resolver.recv(4096):
                    return True
        return False

    def test_missing_gives_704_with_1002_and_the_service_goes_on(self):
        library = os.path.join(self.bin, "libqivUpdater.so")
        aside = library + ".aside"
        os.rename(library, aside)
        try:
            # A service that has bound the library keeps it: this one starts without it.
            self.restart_service()
            self.link.send("install", {"serviceId": UNBOUND, "path": "D:\\Games\\Unbound"})
            failed = self.end_of_run(UNBOUND)
            self.assertIsNotNone(failed, "the run never ended:\n" + self.log())
            self.assertEqual([704], [e["code"] for e in errors([failed])], self.log())
            self.assertEqual("1002", str(errors([failed])[0]["extra"].get("Internal code")))
            self.assertIsNone(self.process.poll(), "the service ended")
        finally:
            os.rename(aside, library)
        # The service still answers, and the next run binds the library put back.
        self.assertTrue(wait_until(lambda: self.status_word(UNBOUND) != "progress", 30), "not idle:\n" + self.log())
        self.link.messages.clear()
        self.finish(UNBOUND, "install", {"serviceId": UNBOUND, "path": "D:\\Games\\Unbound"})
        self.assert_module_installed(UNBOUND)

    # what the session user does in its game folder

    def user(self):
        return road.pwd.getpwnam(self.session_user)

    def as_user(self, argv, **options):
        """The program started as the session user, with no other groups."""
        user = self.user()
        return subprocess.Popen(argv, user=user.pw_uid, group=user.pw_gid, extra_groups=[], **options)

    def users_sparse_file(self, path):
        """A file of SPARSE_BYTES, all a hole, that the session user made."""
        with open(path, "wb") as out:
            out.truncate(SPARSE_BYTES)
        os.chown(path, self.user().pw_uid, self.user().pw_gid)

    def service_memory(self, field):
        """VmHWM or VmRSS of the service, in bytes."""
        with open(f"/proc/{self.process.pid}/status") as status:
            return 1024 * int(next(line for line in status if line.startswith(field + ":")).split()[1])

    def downloads(self, name, relative):
        """How many times nginx served the file of the game's server folder."""
        with open(self.nginx.access_log) as access:
            return sum(f"/{name}/{self.versions[self.game_of(name)]}/{relative}" in line for line in access)

    def game_of(self, name):
        return next(game_id for game_id in MODULE_GAMES if self.name_of(game_id) == name)

    def update_to_1_1(self, game_id, files, size, seed):
        self.__class__.versions[game_id] = "1.1"
        newer = self.publish(self.name_of(game_id), "1.1", files, size, seed, old="1.0")
        self.write_games()
        return newer

    def test_a_sparse_cache_and_list_of_2_gb_neither_grow_nor_hold_the_service(self):
        """The session user makes its checksum cache a 2 GB hole: a repair reads no more of it
        than a line, goes on and finishes; SIGTERM ends the service at once. The file list of
        2 GB, which a removal reads, is refused as read, in tens of MB."""
        if os.geteuid() != 0:
            self.skipTest("needs root: the service's run is judged against the session user's files")
        self.finish(BLOATED, "install", {"serviceId": BLOATED, "path": "D:\\Games\\Bloated"})
        folder = self.module_folder(BLOATED)
        cache = os.path.join(folder, "updater.cache.data")
        self.users_sparse_file(cache)
        # The peak is measured from here: earlier runs' peaks say nothing of this one.
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as clear:
            clear.write("5")
        before = self.service_memory("VmRSS")
        self.link.messages.clear()
        self.finish(BLOATED, "repair", {"serviceId": BLOATED})
        self.assertLess(self.service_memory("VmHWM"), before + MEMORY_ROOM, "the service read the cache whole")
        self.assert_module_installed(BLOATED)
        self.assertLess(os.path.getsize(cache), 1 << 20, "the cache was not written anew")

        # A removal through the module's C interface reads the game's own list.
        listed = os.path.join(folder, "files.cqiv")
        self.users_sparse_file(listed)
        remover = subprocess.run(["/usr/bin/python3", "-c", REMOVER, os.path.join(self.bin, "libqivUpdater.so"),
                                  folder, os.path.join(self.folder, "bloated-removal.log")],
                                 env=self.env, capture_output=True, text=True, timeout=road.WAIT)
        self.assertEqual(0, remover.returncode, remover.stderr)
        self.assertLess(int(remover.stdout.split()[-1]) * 1024, 200 << 20, "the removal read the list whole")

        self.users_sparse_file(cache)
        self.link.messages.clear()
        self.link.send("repair", {"serviceId": BLOATED})
        self.assertIsNotNone(self.link.wait_for(lambda m: bool(game_records(m, BLOATED))), "no status:\n" + self.log())
        self.link.close()
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=road.WAIT)
        finally:
            self.serve_again()
        self.assertLess(time.monotonic() - started, STOP_SECONDS, "SIGTERM waited for the cache")

    def test_an_update_whose_writes_are_refused_ends_with_an_error(self):
        """The session user makes its bin folder a link: the update ends with an error after a
        bounded number of downloads, and nothing is written through the link."""
        if os.geteuid() != 0:
            self.skipTest("needs root: the session user's link must stand in root's way")
        self.finish(LINKED, "install", {"serviceId": LINKED, "path": "D:\\Games\\Linked"})
        folder = self.module_folder(LINKED)
        elsewhere = os.path.join(self.folder, "linked-elsewhere")
        os.makedirs(elsewhere)
        os.chown(elsewhere, self.user().pw_uid, self.user().pw_gid)
        shutil.rmtree(os.path.join(folder, "bin"))
        os.symlink(elsewhere, os.path.join(folder, "bin"))
        os.lchown(os.path.join(folder, "bin"), self.user().pw_uid, self.user().pw_gid)
        self.update_to_1_1(LINKED, 4, 3000, 1610)
        self.link.messages.clear()
        self.link.send("update", {"serviceId": LINKED})
        ended = self.end_of_run(LINKED)
        self.assertIsNotNone(ended, "the update never ended:\n" + self.log())
        self.assertTrue([e for e in errors([ended]) if e.get("serviceId") == LINKED], "no error:\n" + self.log())
        self.assertLessEqual(self.downloads("linked", "bin/"), 2, "bin's files were downloaded again and again")
        self.assertEqual([], os.listdir(elsewhere))

    def test_a_patch_swapped_after_its_check_is_not_what_is_decoded(self):
        """Once the patch is whole and root opens it to hash it, the session user puts another
        valid patch at its name: what is decoded is the patch that was hashed, and the update
        finishes with the game's new files."""
        if os.geteuid() != 0:
            self.skipTest("needs root: the session user swaps the patch in root's run")
        self.finish(PATCHED, "install", {"serviceId": PATCHED, "path": "D:\\Games\\Patched"})
        folder = self.module_folder(PATCHED)
        newer = self.update_to_1_1(PATCHED, 1, PATCHED_BYTES, 1611)
        served = os.path.join(self.nginx.site, "patched", "1.1", "bin", "file00.dat.pqiv")
        self.assertTrue(os.path.exists(served), "no patch published")
        # The evil patch turns the same source into other bytes.
        old = os.path.join(self.trees, "patched", "1.0", "bin", "file00.dat")
        other = os.path.join(self.folder, "patched-other.dat")
        with open(os.path.join(self.trees, "patched", "1.1", "bin", "file00.dat"), "rb") as new:
            content = bytearray(new.read())
        content[:16] = b"not the new file"
        with open(other, "wb") as out:
            out.write(content)
        evil = os.path.join(folder, "bin", "evil.pqiv")
        subprocess.run(["/usr/bin/python3", PUBLISHER, "patch", old, other, evil], check=True, timeout=road.WAIT)
        os.chown(evil, self.user().pw_uid, self.user().pw_gid)
        patch = os.path.join(folder, "bin", "file00.dat.pqiv")
        swapper = self.as_user(["/usr/bin/python3", "-c", ON_REOPEN, patch, str(os.path.getsize(served)),
                                "swap", evil], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("watching", swapper.stdout.readline().strip())
            self.link.messages.clear()
            self.link.send("update", {"serviceId": PATCHED})
            ended = self.end_of_run(PATCHED)
            self.assertIsNotNone(ended, "the update never ended:\n" + self.log())
            swapped = swapper.stdout.readline().strip()
        finally:
            swapper.kill()
            swapper.wait()
        self.assertEqual("swapped", swapped, "the patch was never opened again once whole")
        self.assertEqual([], errors([ended]), self.log())
        self.assert_module_installed(PATCHED, newer)
        self.assertEqual(0, self.downloads("patched", "bin/file00.dat.zqiv"), "the patch was not applied")

    def test_roots_folder_renamed_into_the_game_folder_is_left_as_it_is(self):
        """Root's 0700 folder, renamed by the session user to the game's "data": a repair ends
        with an error and a removal leaves it, nothing in it changed."""
        if os.geteuid() != 0:
            self.skipTest("needs root: a folder of root's in the session user's game folder")
        self.finish(ADOPTED, "install", {"serviceId": ADOPTED, "path": "D:\\Games\\Adopted"})
        folder = self.module_folder(ADOPTED)
        roots = os.path.join(folder, "roots")
        os.mkdir(roots, 0o700)
        with open(os.path.join(roots, "file01.dat"), "w") as out:
            out.write("root's")
        shutil.rmtree(os.path.join(folder, "data"))
        renamer = self.as_user(["/usr/bin/python3", "-c", "import os, sys; os.rename(*sys.argv[1:3])", roots,
                                os.path.join(folder, "data")])
        self.assertEqual(0, renamer.wait(timeout=road.WAIT))
        roots = os.path.join(folder, "data")
        before = listing(roots)
        self.link.messages.clear()
        self.link.send("repair", {"serviceId": ADOPTED})
        ended = self.end_of_run(ADOPTED)
        self.assertIsNotNone(ended, "the repair never ended:\n" + self.log())
        self.assertTrue([e for e in errors([ended]) if e.get("serviceId") == ADOPTED], "no error:\n" + self.log())
        self.assertEqual(before, listing(roots), "the repair changed root's folder")
        self.assertEqual((0, 0o700), (os.stat(roots).st_uid, os.stat(roots).st_mode & 0o777))
        self.assertTrue(wait_until(lambda: self.status_word(ADOPTED) != "progress", 30), "not idle:\n" + self.log())

        remover = subprocess.run(["/usr/bin/python3", "-c", REMOVER, os.path.join(self.bin, "libqivUpdater.so"),
                                  folder, os.path.join(self.folder, "adopted-removal.log")],
                                 env=self.env, capture_output=True, text=True, timeout=road.WAIT)
        self.assertEqual(0, remover.returncode, remover.stderr)
        self.assertEqual(before, listing(roots), "the removal changed root's folder")

    def test_launcher_type_game_gets_the_listed_component(self):
        self.finish(SECURED, "install", {"serviceId": SECURED, "path": "D:\\Games\\Secured"})
        component = os.path.join(self.module_folder(SECURED), "brisk")
        self.assertEqual(self.security_manifest, md5_tree(component), "the component folder differs")
        game = {path: digest for path, digest in md5_tree(self.module_folder(SECURED)).items()
                if not path.startswith("brisk/")}
        self.assertEqual(self.manifests[SECURED], game)
        with open(os.path.join(self.nginx.folder, "nginx-access.log")) as access:
            asked = access.read()
        self.assertIn("/fast/brisk/version.txt", asked)
        self.assertIn("/fast/brisk/2.5/files.cqiv", asked)


if __name__ == "__main__":
    road.configure(sys.argv[1:6])
    PUBLISHER = os.path.abspath(sys.argv[6])
    sys.exit(0 if road.run_own_cases(ModuleInstallRoad) else 1)
