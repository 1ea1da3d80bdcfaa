#!/usr/bin/python3
"""UninstallGame of zelvoSkin.dll in real installers under wine64, with the real
zelvo-skin-uninstall beside the real zelvoupdater (or a recording fake updater) and the real
libqivUpdater.so. The game is installed by zelvoupdater from a demo distribution served by nginx
on loopback (or copied beside a file list published there for the update module), into D:,
which the Wine prefix and our drive table map to the same folder.

Usage: uninstall_test.py <plugins folder> <template folder> <installed folder>
                         <zelvo-demo-distribution> <TestClass>...
ZELVO_SKIN_KEEP=1 keeps each test's folder.
"""
import concurrent.futures
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import lifetime  # noqa: E402
import privatenginx  # noqa: E402
import skinwine  # noqa: E402
from servicetest import free_port, read_manifest, tree, wait_until  # noqa: E402
from skinwine import WAIT  # noqa: E402

PLUGINS = TEMPLATE = INSTALLED = GENERATOR = None
HELPER, UPDATER, MODULE = "zelvo-skin-uninstall", "zelvoupdater", "libqivUpdater.so"
UPDATE_SERVER = os.path.join(HERE, "..", "peers", "update_server.py")
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Wine starts Linux programs as orphans; they become our children, so that the test can
    tell whether any is left and reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def nsis_text(text):
    assert "`" not in text and "$" not in text
    return "`%s`" % text


def windows(path):
    return "Z:" + path.replace("/", "\\")


def processes_of(folder):
    """Live helpers and updaters (programs or scripts) of the folder; ended orphans are reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z":
                if int(fields[1]) == os.getpid() and pid not in UninstallTest.own_children():
                    os.waitpid(pid, 0)
                continue
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                arguments = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            exe = os.readlink("/proc/%d/exe" % pid)
        except (OSError, IndexError, ChildProcessError):
            continue
        if any(p.startswith(folder + "/") and os.path.basename(p) in (HELPER, UPDATER) for p in [exe] + arguments):
            found.append((pid, arguments))
    return found


class UninstallTest(unittest.TestCase):
    """One Wine prefix, X server, drive D: and nginx per class."""
    sessions = []

    @staticmethod
    def own_children():
        return {p.pid for s in UninstallTest.sessions for p in s.processes}

    @classmethod
    def setUpClass(cls):
        cls.work = skinwine.temporary_folder("zelvo-skin-uninstall-")
        os.chmod(cls.work, 0o755)  # nginx's workers read the site
        cls.session = skinwine.WineSession(TEMPLATE, cls.work)
        UninstallTest.sessions.append(cls.session)
        cls.drive = os.path.join(cls.work, "d")
        os.makedirs(cls.drive)
        os.symlink(cls.drive, os.path.join(cls.session.prefix, "dosdevices", "d:"))
        runtime = os.path.join(cls.work, "run")
        os.makedirs(runtime, mode=0o700)
        cls.session.env.update(ZELVO_ROOT=os.path.join(cls.work, "root"), ZELVO_DRIVES="D=" + cls.drive,
                               XDG_RUNTIME_DIR=runtime, HOME=os.path.join(cls.work, "home"),
                               ZELVO_TEMP=os.path.join(cls.work, "temp"), LC_ALL="C.UTF-8")
        for name in ("root", "home", "temp"):
            os.makedirs(os.path.join(cls.work, name))
        cls.site = os.path.join(cls.work, "site")
        os.makedirs(cls.site)
        cls.port = free_port()
        cls.nginx = privatenginx.Nginx(os.path.join(cls.work, "nginx"),
                                       "server { listen 127.0.0.1:%d; root %s; }" % (cls.port, cls.site), [cls.port])
        cls.bin = cls.program_folder("bin", [UPDATER, UPDATER + ".properties", HELPER])

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.session.close()
        UninstallTest.sessions.remove(cls.session)
        if not os.environ.get("ZELVO_SKIN_KEEP"):
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def program_folder(cls, name, programs):
        """A folder on D: with copies of installed programs; its Windows path."""
        folder = os.path.join(cls.drive, name)
        os.makedirs(folder)
        for program in programs:
            shutil.copy2(os.path.join(INSTALLED, program), folder)
        return "D:\\" + name

    def serve_game(self, name, files=24, size=3000):
        """A demo distribution on nginx; its URL and {relative path: sha1}."""
        folder = os.path.join(self.site, name)
        subprocess.run([GENERATOR, "--out", folder, "--version", "1.0.0", "--files", str(files), "--size", str(size),
                        "--stages", "1", "--seed", "5"], check=True, timeout=WAIT, stdout=subprocess.DEVNULL)
        return "http://127.0.0.1:%d/%s/" % (self.port, name), read_manifest(os.path.join(folder, "manifest.txt"))

    def install_game(self, url, game):
        """zelvoupdater installs the game into D:\\Games\\<game>; its host folder."""
        result = subprocess.run([os.path.join(self.drive, "bin", UPDATER), "--url=" + url,
                                 "--dest=D:\\Games\\" + game], env=self.session.env, timeout=WAIT,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(0, result.returncode, result.stdout)
        return os.path.join(self.drive, "Games", game)

    def run_installer(self, script, name, defines):
        installer = os.path.join(self.work, name)
        skinwine.compile_installer(os.path.join(HERE, script), installer, PLUGINS, defines, workdir=HERE)
        results = os.path.join(self.work, "results.txt")
        if os.path.exists(results):
            os.remove(results)
        result = self.session.wine(installer, "/S", timeout=WAIT * 3)
        self.assertFalse(skinwine.crashed(result.stdout), result.stdout)
        self.assertEqual(0, result.returncode, result.stdout)
        return skinwine.read_results(results)

    def run_calls(self, calls):
        """Runs UninstallGame once per call (window, URL, game, driver, bin, flag) in one silent
        installer; what each left on the stack, as "top|next|rest"."""
        cases = os.path.join(self.work, "cases.nsh")
        with open(cases, "w", encoding="utf-8-sig") as f:
            for i, call in enumerate(calls):
                window, rest, flag = call[0], call[1:5], call[5]
                f.write("!insertmacro Uninstall %d %s %s %s\n" % (i, window, " ".join(nsis_text(v) for v in rest), flag))
        results = self.run_installer("uninstall.nsi", "uninstall-setup.exe", {"CASES": cases})
        self.assertEqual("reached", results.get("end"), results)
        return [results.get("uninstall%d" % i) for i in range(len(calls))]

    def run_shown(self, url, game, bin_folder, flag):
        """UninstallGame in a shown installer with its own window for the progress: what the
        script wrote, every title seen while it ran, and the title once the call returned."""
        release = os.path.join(self.work, "release")
        if os.path.exists(release):
            os.remove(release)
        results_path = os.path.join(self.work, "results.txt")
        if os.path.exists(results_path):
            os.remove(results_path)
        installer = os.path.join(self.work, "shown-uninstall.exe")
        skinwine.compile_installer(os.path.join(HERE, "uninstall-shown.nsi"), installer, PLUGINS,
                                   {"URL": url, "GAME": game, "BIN": bin_folder, "FLAG": str(flag),
                                    "RELEASE": windows(release)}, workdir=HERE)
        process = self.session.start(installer)
        titles = []

        def results():
            try:
                return skinwine.read_results(results_path)
            except (OSError, UnicodeDecodeError):
                return {}
        try:
            window = self.session.wait_for_window("Removing game")

            def returned():
                title = self.session.xdotool("getwindowname", window).strip()
                if not titles or titles[-1] != title:
                    titles.append(title)
                return "uninstall" in results()
            self.assertTrue(wait_until(returned, WAIT, interval=0.02), titles)
            final = self.session.xdotool("getwindowname", window).strip()
        finally:
            open(release, "w").close()
        process.wait(timeout=WAIT)
        self.assertEqual(0, process.returncode)
        return results(), titles, final

    def assert_nothing_left(self):
        self.assertTrue(wait_until(lambda: not processes_of(self.work), WAIT), processes_of(self.work))


class UpdaterRoadTest(UninstallTest):
    def test_the_updater_removes_the_installed_game(self):
        url, manifest = self.serve_game("alpha")
        folder = self.install_game(url, "Alpha")
        self.assertEqual(manifest, tree(folder))
        self.assertEqual(["0|empty|empty"], self.run_calls([(0, url, "D:\\Games\\Alpha", "", self.bin, 1)]))
        self.assertFalse(os.path.exists(folder) and tree(folder), tree(folder) if os.path.exists(folder) else None)
        self.assert_nothing_left()

    def test_the_title_of_a_shown_installer_follows_the_updater(self):
        url, manifest = self.serve_game("beta", files=200, size=2000)
        folder = self.install_game(url, "Beta")
        results, titles, final = self.run_shown(url, "D:\\Games\\Beta", self.bin, 1)
        self.assertEqual("0|empty", results["uninstall"])
        caption = results["caption"]
        self.assertTrue(caption.startswith("Removing game"), caption)
        self.assertTrue(final.startswith(caption) and final != caption, (caption, final, titles))
        item = final[len(caption):]
        self.assertTrue(any(item.replace("\\", "/").endswith(name) for name in manifest), (item, titles))
        self.assertFalse(os.path.exists(folder) and tree(folder))
        self.assert_nothing_left()


FAKE_UPDATER = """#!/usr/bin/python3
import json, os, signal, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.txt"), "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(),
                        "token": os.environ.get("ZELVO_SKIN_TOKEN")}) + "\\n")
action = %r
if action == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(int(action))
"""


# A stand-in for the helper: talks to the plug-in as the script says, then ends. Steps:
# ("talk", first line, lines, pause): one connection; the first line ("TOKEN" for the call's
# token) is sent in two halves with the pause between them, the plug-in's answer to the token
# is recorded, then the lines follow. ("hold", name, text, seconds): a connection that sends at
# most part of a line and records, on a thread of its own, whether the plug-in closed it within
# the seconds. ("sleep", seconds).
FAKE_HELPER = """#!/usr/bin/python3
import json, os, socket, sys, threading, time
here = os.path.dirname(os.path.abspath(__file__))
token = os.environ.get("ZELVO_SKIN_TOKEN", "")
port = int(sys.argv[1])

def note(entry):
    with open(os.path.join(here, "helper-calls.txt"), "a") as f:
        f.write(json.dumps(entry) + "\\n")

def read_line(peer):
    line = b""
    while not line.endswith(b"\\n"):
        chunk = peer.recv(1)
        if not chunk:
            break
        line += chunk
    return line.decode().strip()

def talk(first, lines, pause):
    with socket.create_connection(("127.0.0.1", port)) as peer:
        peer.settimeout(30)
        text = token if first == "TOKEN" else first
        try:
            peer.sendall(text[:len(text) // 2].encode())
            time.sleep(pause)
            peer.sendall((text[len(text) // 2:] + "\\n").encode())
            if first == "TOKEN":
                note({"answer": read_line(peer)})
            peer.sendall("".join(l + "\\n" for l in lines).encode())
            peer.shutdown(socket.SHUT_WR)
            while peer.recv(4096):
                pass
        except OSError:
            pass  # a connection the plug-in closed

def hold(name, text, seconds):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as peer:
        peer.sendall(text.encode())
        peer.settimeout(seconds)
        try:
            closed = peer.recv(1) == b""
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
    note({"held": name, "closed": closed, "seconds": time.monotonic() - start})

note({"argv": sys.argv[1:], "token_in_argv": token in " ".join(sys.argv)})
holders = []
for step in %r:
    if step[0] == "talk":
        talk(*step[1:])
    elif step[0] == "hold":
        holders.append(threading.Thread(target=hold, args=step[1:]))
        holders[-1].start()
    else:
        time.sleep(step[1])
for holder in holders:
    holder.join()
"""


# The real helper behind a connection that comes first and says nothing; the squatter records
# whether the plug-in closed it.
SQUATTED_HELPER = """#!/usr/bin/python3
import json, os, socket, sys, time
here = os.path.dirname(os.path.abspath(__file__))
squatter = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
if os.fork() == 0:
    start = time.monotonic()
    squatter.settimeout(40)
    try:
        closed = squatter.recv(1) == b""
    except socket.timeout:
        closed = False
    except OSError:
        closed = True
    with open(os.path.join(here, "squatter.txt"), "w") as f:
        json.dump({"closed": closed, "seconds": time.monotonic() - start}, f)
    os._exit(0)
squatter.close()
time.sleep(0.5)
real = os.path.join(here, "zelvo-skin-uninstall-real")
os.execv(real, [real] + sys.argv[1:])
"""


class FakeUpdaterTest(UninstallTest):
    """A recording fake zelvoupdater beside a copy of the helper."""

    @classmethod
    def fake_folder(cls, name, action, helper=True, updater=True):
        windows_folder = cls.program_folder(name, [HELPER] if helper else [])
        if updater:
            path = os.path.join(cls.drive, name, UPDATER)
            with open(path, "w") as f:
                f.write(FAKE_UPDATER % action)
            os.chmod(path, 0o755)
        return windows_folder

    @classmethod
    def fake_helper(cls, name, script):
        folder = os.path.join(cls.drive, name)
        os.makedirs(folder)
        path = os.path.join(folder, HELPER)
        with open(path, "w") as f:
            f.write(FAKE_HELPER % (script,))
        os.chmod(path, 0o755)
        return "D:\\" + name

    def calls_of(self, windows_folder, name="calls.txt"):
        path = os.path.join(self.drive, windows_folder[3:], name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def test_arguments_exit_codes_and_failures(self):
        ok, three, killed = self.fake_folder("ok", "0"), self.fake_folder("three", "3"), self.fake_folder("killed", "kill")
        no_updater = self.fake_folder("no-updater", "0", updater=False)
        no_helper = self.fake_folder("no-helper", "0", helper=False)
        url = "http://127.0.0.1:1/my game/?a=\"b c\"&d=1"
        folder = "D:\\My Games\\Gämma ✓\\"
        launch_error = "-1|std::exception: Failed to launch: %s, CreateProcess failed : %d|empty"
        cases = [
            ((0x2A0C4, url, folder, "", ok, 1), "0|empty|empty"),
            ((0, "", "D:\\Games\\Delta", "D:\\Drivers", ok + "\\", 5), "0|empty|empty"),
            ((0, url, folder, "", three, 1), "3|empty|empty"),
            ((0, url, folder, "", killed, 1), None),
            ((0, url, folder, "", no_updater, 1), launch_error % (no_updater + "\\zelvoupdater.exe", 2)),
            ((0, url, folder, "", no_helper, 1), launch_error % (no_helper + "\\zelvo-skin-uninstall", 2)),
            ((0, url, folder, "", "", 1), launch_error % ("zelvoupdater.exe", 267)),
        ]
        answers = self.run_calls([call for call, _ in cases])
        for (call, expected), answer in zip(cases, answers):
            with self.subTest(call=call):
                if expected is None:
                    top, error, rest = answer.split("|")
                    self.assertEqual(("-1", "empty"), (top, rest))
                    self.assertTrue(error.startswith("std::exception: ") and "signal 9" in error, error)
                else:
                    self.assertEqual(expected, answer)

        self.assertEqual([
            {"argv": ["--progress=dummy", "--dest=" + folder, "--url=" + url, "--log-file=zelvoupdater_uninstall",
                      "--uninstall", "--handle=0002A0C4", "--progress-update-freq=10"],
             "cwd": os.path.join(self.drive, "ok"), "token": None},
            {"argv": ["--progress=dummy", "--dest=D:\\Games\\Delta", "--url=", "--log-file=zelvoupdater_uninstall",
                      "--uninstall"],
             "cwd": os.path.join(self.drive, "ok"), "token": None},
        ], self.calls_of(ok))
        self.assertEqual(1, len(self.calls_of(three)))
        self.assertEqual(1, len(self.calls_of(killed)))
        self.assertEqual([], self.calls_of(no_helper))
        self.assert_nothing_left()

    def test_only_the_token_holder_reports_and_a_helper_that_dies_gives_minus_one(self):
        impostor = self.fake_helper("impostor", [("talk", "not the token", ["text Hijacked", "result 5"], 0),
                                                 ("talk", "", ["result 6"], 0),
                                                 ("talk", "TOKEN", ["error one", "result 7"], 0)])
        dying = self.fake_helper("dying", [("talk", "TOKEN", ["text Halfway"], 0)])
        cases = [
            ((0, "u", "D:\\Game", "", impostor, 1), "7|one|empty"),
            ((0, "u", "D:\\Game", "", dying, 1), "-1|std::exception: zelvo-skin-uninstall ended without a result|empty"),
            ((0, "u", "D:\\Game", "", dying, 0), "-1|empty|empty"),
        ]
        self.assertEqual([expected for _, expected in cases], self.run_calls([call for call, _ in cases]))
        records = self.calls_of(impostor, "helper-calls.txt")
        calls = [record for record in records if "argv" in record]
        self.assertEqual(1, len(calls))
        self.assertEqual(["0", "u", "D:\\Game", "", impostor, "1", ""], calls[0]["argv"][1:])
        self.assertFalse(calls[0]["token_in_argv"])
        self.assertEqual([{"answer": "ok"}], [record for record in records if "answer" in record])

    def test_silent_and_slow_connections_do_not_hold_up_the_token_holder(self):
        # A connection that says nothing and one that stalls in its first line come before the
        # helper, whose token comes slowly; alone, a silent connection ends in the start time-out.
        crowded = self.fake_helper("crowded", [("hold", "silent", "", 60), ("sleep", 0.5),
                                               ("hold", "stalled", "0123", 60), ("sleep", 0.5),
                                               ("talk", "TOKEN", ["text Going", "result 7"], 1.5)])
        lonely = self.fake_helper("lonely", [("hold", "silent", "", 60)])
        cases = [
            ((0, "u", "D:\\Game", "", crowded, 1), "7|empty|empty"),
            ((0, "u", "D:\\Game", "", lonely, 1),
             "-1|std::exception: zelvo-skin-uninstall did not report within 20 seconds|empty"),
        ]
        self.assertEqual([expected for _, expected in cases], self.run_calls([call for call, _ in cases]))
        records = self.calls_of(crowded, "helper-calls.txt")
        self.assertEqual([{"answer": "ok"}], [record for record in records if "answer" in record])
        held = {record["held"]: record for record in records if "held" in record}
        self.assertEqual({"silent", "stalled"}, set(held))
        self.assertTrue(all(record["closed"] for record in held.values()), held)
        # Alone, the silent connection is closed after its few seconds, long before the time-out.
        [alone] = [record for record in self.calls_of(lonely, "helper-calls.txt") if "held" in record]
        self.assertTrue(alone["closed"] and alone["seconds"] < 15, alone)
        self.assert_nothing_left()

    def test_the_real_helper_behind_a_squatter_uninstalls_and_reports(self):
        folder = self.fake_folder("squatted", "0")
        host = os.path.join(self.drive, "squatted")
        os.rename(os.path.join(host, HELPER), os.path.join(host, HELPER + "-real"))
        with open(os.path.join(host, HELPER), "w") as f:
            f.write(SQUATTED_HELPER)
        os.chmod(os.path.join(host, HELPER), 0o755)
        self.assertEqual(["0|empty|empty"], self.run_calls([(0, "u", "D:\\Games\\Eta", "", folder, 1)]))
        self.assertEqual(1, len(self.calls_of(folder)))
        self.assert_nothing_left()
        with open(os.path.join(host, "squatter.txt")) as f:
            self.assertTrue(json.load(f)["closed"])

    def test_without_the_plugins_acknowledgement_the_helper_uninstalls_nothing(self):
        # The helper run by hand against stand-ins for the plug-in's listener, all at once.
        cases = {"ok": (0, ["result 0"], 1), "close": (3, [], 0), "no": (3, [], 0), "give up": (3, [], 0),
                 "silent": (3, [], 0)}
        folders = {answer: self.fake_folder("ack-" + answer.replace(" ", "-"), "0") for answer in cases}
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            outcomes = dict(zip(cases, pool.map(lambda answer: self.run_helper_against(folders[answer], answer),
                                                cases)))
        for answer, (code, lines, calls) in cases.items():
            with self.subTest(answer=answer):
                exit_code, sent, output = outcomes[answer]
                self.assertEqual(code, exit_code, output)
                self.assertEqual(lines, sent)
                self.assertEqual(calls, len(self.calls_of(folders[answer])))

    def run_helper_against(self, folder, answer):
        """The helper of folder, given the token by a listener that answers it as told: "ok" or
        another line, "close" without a word, "silent" for longer than the helper waits, or
        "give up" (the listener closes before it takes the connection). The helper's exit code,
        the lines it sent after the token and its output."""
        token = "0123456789abcdef"
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            helper = lifetime.Popen(
                [os.path.join(self.drive, folder[3:], HELPER), str(listener.getsockname()[1]), "0", "u",
                 "D:\\Games\\Theta", "", folder, "1", ""],
                env=dict(self.session.env, ZELVO_SKIN_TOKEN=token), stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True)
            if answer == "give up":
                time.sleep(1)
                listener.close()
                lines = []
            else:
                peer, _ = listener.accept()
                with peer:
                    peer.settimeout(WAIT)
                    reader = peer.makefile("r", encoding="utf-8", newline="\n")
                    self.assertEqual(token + "\n", reader.readline())
                    if answer == "silent":
                        helper.wait(timeout=WAIT)
                    elif answer != "close":
                        peer.sendall((answer + "\n").encode())
                    lines = [] if answer == "close" else [line.rstrip("\n") for line in reader]
        output = helper.communicate(timeout=WAIT)[0]
        return helper.returncode, lines, output


class ModuleRoadTest(UninstallTest):
    """The update-module road: libqivUpdater.so beside the helper, a file list served by nginx."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.module_bin = cls.program_folder("modbin", [HELPER, MODULE])
        cls.bare_bin = cls.program_folder("barebin", [HELPER])

    def publish_game(self, name):
        """A small game tree, its list published on nginx and a copy installed in D:\\Games\\<name>;
        the URL, the host folder and the relative paths."""
        tree_folder = os.path.join(self.work, "trees", name)
        files = {"game.exe": b"MZ" + b"x" * 5000, "data/level1.pak": b"1" * 20000, "data/level2.pak": b"2" * 30000,
                 "readme.txt": b"hello\r\n"}
        for relative, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree_folder, relative)), exist_ok=True)
            with open(os.path.join(tree_folder, relative), "wb") as f:
                f.write(content)
        subprocess.run([sys.executable, UPDATE_SERVER, "publish", "--tree", tree_folder,
                        "--server", os.path.join(self.site, name)], check=True, timeout=WAIT)
        installed = os.path.join(self.drive, "Games", name)
        shutil.copytree(tree_folder, installed)
        return "http://127.0.0.1:%d/%s/" % (self.port, name), installed, set(files)

    def test_the_module_removes_the_game_and_the_title_shows_the_file_being_removed(self):
        url, folder, names = self.publish_game("Epsilon")
        results, titles, final = self.run_shown(url, "D:\\Games\\Epsilon", self.module_bin, 0)
        self.assertEqual("0|empty", results["uninstall"])
        caption = results["caption"]
        self.assertTrue(final.startswith(caption) and final != caption, (caption, final, titles))
        item = final[len(caption):].strip().replace("\\", "/")
        self.assertIn(item, names, titles)
        self.assertFalse(os.path.exists(folder) and tree(folder), tree(folder) if os.path.exists(folder) else None)
        self.assert_nothing_left()

    def test_failures_give_the_modules_code(self):
        url, folder, _ = self.publish_game("Zeta")
        no_list = "http://127.0.0.1:%d/nothing-here/" % self.port
        answers = self.run_calls([(0, no_list, "D:\\Games\\Zeta", "", self.module_bin, 0),
                                  (0, url, "D:\\Games\\Zeta", "", self.bare_bin, 0)])
        top, rest, more = answers[0].split("|")
        self.assertNotIn(top, ("0", "-1"), answers[0])
        self.assertEqual(("empty", "empty"), (rest, more))
        self.assertEqual("1002|empty|empty", answers[1], "no module: the installer goes on")
        self.assertTrue(tree(folder), "nothing was removed")
        self.assert_nothing_left()


def main():
    global PLUGINS, TEMPLATE, INSTALLED, GENERATOR
    PLUGINS, TEMPLATE, INSTALLED, GENERATOR = sys.argv[1:5]
    become_subreaper()
    names = sys.argv[5:]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(n, sys.modules[__name__]) for n in names)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
