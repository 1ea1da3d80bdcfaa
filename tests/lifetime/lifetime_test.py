#!/usr/bin/python3
"""A test process killed with SIGKILL, where no clean-up of its own runs, leaves none of the
servers and peers it started through tests/support: every process below it (found through
/proc, with this test as the subreaper of what loses its parent) has ended within a bounded
wait, and its ports are free.

Arguments: the C++ holder program (lifetime_holder), tests/support/session-user.sh.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import lifetime  # noqa: E402
from servicetest import port_is_free, session_user  # noqa: E402

WAIT = 60  # seconds: the bound of the holders' start and of the end of what they started
PR_SET_CHILD_SUBREAPER = 36
HOLDER = SESSION_SCRIPT = None


def stat_of(pid):
    """(parent pid, state, start time) of a process; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), fields[0], fields[19]


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def descendants(root):
    """{pid: (start time, name)} of every process below root."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = stat_of(int(entry))
            if stat:
                children.setdefault(stat[0], []).append(int(entry))
    found, todo = {}, list(children.get(root, []))
    while todo:
        pid = todo.pop()
        stat = stat_of(pid)
        if stat:
            found[pid] = (stat[2], name_of(pid))
            todo += children.get(pid, [])
    return found


def alive(processes):
    """Those of processes that still run (the same process, not a zombie)."""
    left = {}
    for pid, (start, name) in processes.items():
        stat = stat_of(pid)
        if stat and stat[2] == start and stat[1] not in "ZX":
            left[pid] = name
    return left


def reap():
    """Waits for the ended processes that became this test's (it is their subreaper)."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


class KilledTestProcessTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelvo-lifetime-test-")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.started = {}
        self.addCleanup(self.end_leftovers)

    def end_leftovers(self):
        """A failed case leaves nothing behind either."""
        for pid in alive(self.started):
            os.kill(pid, signal.SIGKILL)
        reap()

    def kill_holder(self, argv, programs):
        """Runs the holder until it is ready, kills it with SIGKILL and waits for everything it
        started to end; checks that programs (names) were among them. Its ready line's words."""
        # Its temporary folders are made below this test's, which goes at the end.
        holder = lifetime.Popen(argv, stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=self.folder))
        with holder.stdout:
            words = holder.stdout.readline().split()
        self.started = descendants(holder.pid)
        self.assertEqual("ready", words[0] if words else None, "the holder did not start its servers")
        self.assertLessEqual(set(programs), {name for _, name in self.started.values()}, self.started)

        holder.kill()
        holder.wait()
        deadline = time.monotonic() + WAIT
        while alive(self.started) and time.monotonic() < deadline:
            reap()
            time.sleep(0.1)
        self.assertEqual({}, alive(self.started), "left running after the test process was killed")
        return words[1:]

    def test_the_servers_and_peers_of_a_cpp_test(self):
        work, nginx_port, proxy_port = self.kill_holder([HOLDER], ["nginx", "tinyproxy", "python3", "sleep"])
        self.assertTrue(work.startswith(self.folder + "/"), work)
        self.assertTrue(port_is_free(int(nginx_port)) and port_is_free(int(proxy_port)))

    def test_the_servers_and_peers_of_a_python_test(self):
        nginx_port, = self.kill_holder(
            ["/usr/bin/python3", os.path.join(HERE, "holder.py"), self.folder, session_user(SESSION_SCRIPT)],
            ["nginx", "Xvfb", "dbus-daemon", "openbox", "tmux: server", "sleep", "sh", "zelvoupdater"])
        self.assertTrue(port_is_free(int(nginx_port)))
        self.assertTrue(os.path.exists(os.path.join(self.folder, "ended")), "the command for the end did not run")


def main():
    global HOLDER, SESSION_SCRIPT
    HOLDER, SESSION_SCRIPT = sys.argv[1:3]
    del sys.argv[1:3]
    # What loses its parent comes to this test, which can then see it and wait for it.
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")
    unittest.main()


if __name__ == "__main__":
    main()
