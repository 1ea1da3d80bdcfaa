"""Programs a test starts end with the test, however it ends: failed, timed out, or killed with
SIGKILL (a server left running holds its ports and files and disturbs the next tests).

Each child gets a parent-death signal (PR_SET_PDEATHSIG, by default SIGTERM, so that servers
with processes of their own, such as nginx, stop them) and ends at once when its parent is
already gone. The kernel sends that signal when the *thread* that started the child ends, so a
child asked for on any thread but the main one is started by one thread that lasts as long as
the test process.

    process = lifetime.Popen(argv, stdout=...)       # subprocess.Popen's arguments
    Service(..., popen_kw={"preexec_fn": lifetime.preexec()})   # a library's own Popen, main thread
    options.binary_location = lifetime.wrapper(path, "/usr/bin/chromium")  # ends with its driver

What no signal reaches, such as a server a program put in the background itself (Wine's), is
ended by a command that OnEnd runs once the test has gone. A stand-in script that a program under
test starts (a grandchild, maybe as another user) begins with watch_test_source(), which ends it
when the test process has ended.

A program that changes its user itself drops the signal: start it with Popen(user=..., group=...)
instead (the signal is set after the change), or give setpriv "--pdeathsig keep". Programs that
put themselves in the background leave the parent: run them in the foreground (nginx "daemon
off;", tmux -D).

A test adds this folder to sys.path and imports the module.
"""
import ctypes
import os
import queue
import shlex
import signal
import subprocess
import sys
import threading

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _end_with(parent, death_signal):
    """In the child: death_signal when the parent's thread ends; False when parent is already
    gone (then the child must end)."""
    if _libc.prctl(PR_SET_PDEATHSIG, int(death_signal), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [death_signal])
    return os.getppid() == parent


def preexec(death_signal=signal.SIGTERM, then=None):
    """A preexec_fn for subprocess.Popen called on this thread: the child gets death_signal when
    this thread ends, and ends at once when the caller is already gone; then runs after that."""
    parent = os.getpid()

    def set_up():
        if not _end_with(parent, death_signal):
            os._exit(1)
        if then:
            then()
    return set_up


class _Starter:
    """The thread that starts children asked for on other threads than the main one."""

    def __init__(self):
        self.requests = queue.Queue()
        self.lock = threading.Lock()
        self.thread = None

    def run(self, start):
        with self.lock:
            if self.thread is None:
                self.thread = threading.Thread(target=self.serve, name="lifetime-starter", daemon=True)
                self.thread.start()
        done = threading.Event()
        outcome = {}
        self.requests.put((start, outcome, done))
        done.wait()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["process"]

    def serve(self):
        while True:
            start, outcome, done = self.requests.get()
            try:
                outcome["process"] = start()
            except BaseException as error:  # handed to the caller
                outcome["error"] = error
            done.set()


_starter = _Starter()


def Popen(args, death_signal=signal.SIGTERM, **kwargs):
    """subprocess.Popen(args, **kwargs) for a child that ends with the test (death_signal when
    the test process ends); a preexec_fn given still runs, after the signal is set."""
    then = kwargs.pop("preexec_fn", None)

    def start():
        return subprocess.Popen(args, preexec_fn=preexec(death_signal, then), **kwargs)
    if threading.current_thread() is threading.main_thread():
        return start()
    return _starter.run(start)


def watch_test_source():
    """Python source that ends the script running it once this test process has ended, however
    it ended; a script that starts after the test's end ends at once. A pidfd cannot name a
    reused pid, and opening one needs no rights over the process."""
    return f"""
def _end_with_the_test(pid):
    import os, select, threading
    try:
        test = os.pidfd_open(pid)
    except OSError:
        os._exit(0)

    def wait():
        select.select([test], [], [])
        os._exit(0)
    threading.Thread(target=wait, daemon=True).start()


_end_with_the_test({os.getpid()})
"""


class OnEnd:
    """Runs argv (subprocess.Popen's other arguments) once the test process has ended, however
    it ended: a watcher waits for the end of a pipe only the test holds."""

    def __init__(self, argv, **kwargs):
        self.watcher = subprocess.Popen(["sh", "-c", 'read -r _; exec "$@"', "on-end"] + list(argv),
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, **kwargs)

    def call_off(self):
        """The test has done it itself."""
        self.watcher.kill()
        self.watcher.wait()
        self.watcher.stdin.close()


def wrapper(path, program):
    """Writes an executable script at path that runs program (with its arguments) so that it
    ends with whatever starts it; returns path. For a program another one starts, such as the
    browser its driver starts."""
    with open(path, "w") as script:
        script.write('#!/bin/sh\nexec /usr/bin/python3 %s %s "$@"\n'
                     % (shlex.quote(os.path.abspath(__file__)), shlex.quote(program)))
    os.chmod(path, 0o755)
    return path


def main(argv):
    """Runs argv[1:] with SIGTERM as its parent-death signal: for a program that another one,
    not the test, starts (a browser under its driver)."""
    parent = os.getppid()
    if parent == 1 or not _end_with(parent, signal.SIGTERM):  # init took it: its parent has gone
        return 1
    os.execvp(argv[1], argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
