"""One test's own desktop: an X server on a free display, the session user's D-Bus session bus in
its runtime folder below the test's machine root, an optional window manager, and the X-side
helpers a test needs (windows, keys, properties, screenshots).

Every process belongs to the Desktop that started it and is stopped by its pid in stop(); nothing
is looked up by name; each also ends with the test process, however that ends (lifetime.py).
Programs on the user's bus must run as that user (root cannot talk on another user's session
bus): start them with spawn(..., as_user=True) or run(..., as_user=True).
X clients need no authority file (the server runs without access control and without TCP).

    desktop = Desktop(folder, user="zelvo-test", root=folder + "/root", name="ui_dialog")
    try:
        desktop.start(window_manager=True)
        program = desktop.spawn(["/path/zelvo-ui", text], as_user=True, log="ui")
        window = desktop.wait_window("^Choose a folder$")
        desktop.screenshot("dialog")            # kept under the artefacts folder
        desktop.key("Escape")
    finally:
        desktop.stop()

Attributes once started: display (":N"), uid, gid, user, runtime (the user's runtime folder,
<root>/run/user/<uid>, mode 0700, owned by the user), bus (the session bus address),
artefacts (the folder screenshots go to).

A test adds this folder to sys.path and imports the module; use /usr/bin/python3 (python3-dbus,
python3-gi).
"""
import os
import pwd
import re
import signal
import subprocess
import time

import lifetime
import screens

WAIT = 30  # seconds: the bound of every wait here
USER_PATH = "/usr/local/bin:/usr/bin:/bin"


def _wait_until(condition, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    return condition()


def artefacts_folder(name):
    """Where a test keeps what a person may want to look at afterwards: $ZELVO_ARTEFACTS_DIR/<name>,
    else <build folder>/artefacts/<name> ($ZELVO_BINARY_DIR, which CTest sets), else None."""
    base = os.environ.get("ZELVO_ARTEFACTS_DIR")
    if not base and os.environ.get("ZELVO_BINARY_DIR"):
        base = os.path.join(os.environ["ZELVO_BINARY_DIR"], "artefacts")
    return os.path.join(base, name) if base else None


class Desktop:
    """folder: the test's own folder (made 0755 so the session user can reach what is below it).
    user: the session user's name; None for the calling user. root: the machine root whose
    run/user/<uid> holds the user's runtime folder (default <folder>/root). name: the artefacts
    subfolder (default the folder's base name); without an artefacts location screenshots stay
    in <folder>/artefacts."""

    def __init__(self, folder, user=None, root=None, name=None):
        self.folder = folder
        os.chmod(folder, 0o755)
        entry = pwd.getpwnam(user) if user else pwd.getpwuid(os.geteuid())
        self.user, self.uid, self.gid = entry.pw_name, entry.pw_uid, entry.pw_gid
        self.root = root or os.path.join(folder, "root")
        self.runtime = os.path.join(self.root, "run", "user", str(self.uid))
        self.bus = "unix:path=" + os.path.join(self.runtime, "bus")
        self.artefacts = artefacts_folder(name or os.path.basename(folder.rstrip("/"))) or \
            os.path.join(folder, "artefacts")
        self.display = None
        self._processes = []  # (label, Popen), in start order
        self._shots = 0

    # --- life cycle -------------------------------------------------------------------------
    def start(self, window_manager=False, bus=True):
        """The X server, then (bus) the user's session bus, then (window_manager) openbox."""
        self._start_x()
        if bus:
            self._start_bus()
        if window_manager:
            self.start_window_manager()
        return self

    def stop(self):
        """Ends every process this desktop started, newest first: SIGTERM, then SIGKILL after a
        few seconds. Safe to call more than once."""
        for label, process in reversed(self._processes):
            self._end(process)
        self._processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()

    # --- environments -----------------------------------------------------------------------
    def env(self):
        """The environment of an X client run as the caller (root): the caller's, with DISPLAY."""
        return dict(os.environ, DISPLAY=self.display)

    def user_env(self, **extra):
        """The session user's environment: what a program on the user's desktop sees."""
        env = {"HOME": "/nonexistent", "USER": self.user, "LOGNAME": self.user, "PATH": USER_PATH,
               "DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
               "DBUS_SESSION_BUS_ADDRESS": self.bus, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
               "GSETTINGS_BACKEND": "memory"}  # no dconf writes into a home that is not there
        for name in ("LANG", "LC_ALL", "TZ"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra)
        return env

    def as_user(self, argv):
        """argv run as the session user with a clean environment (setpriv when that user is not
        the caller)."""
        prefix = []
        if self.uid != os.geteuid():
            prefix = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups"]
        return prefix + self._in_user_env(argv)

    def _in_user_env(self, argv):
        variables = [f"{name}={value}" for name, value in sorted(self.user_env().items())]
        return ["env", "-i"] + variables + list(argv)

    # --- processes ----------------------------------------------------------------------------
    def spawn(self, argv, as_user=False, log=None, env=None, **popen):
        """Starts argv in the background, stopped by stop(). Its output goes to <folder>/<log>.log
        (or nowhere). as_user: on the user's bus and display; otherwise env (default env())."""
        command = list(argv)
        if as_user:
            # The user is switched before the parent-death signal is set: a switch drops it.
            command = self._in_user_env(argv)
            if self.uid != os.geteuid():
                popen.update(user=self.uid, group=self.gid, extra_groups=os.getgrouplist(self.user, self.gid))
        output = open(os.path.join(self.folder, log + ".log"), "ab") if log else subprocess.DEVNULL
        try:
            process = lifetime.Popen(command, env=None if as_user else (env or self.env()),
                                     stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, **popen)
        finally:
            if log:
                output.close()
        self._processes.append((log or os.path.basename(argv[0]), process))
        return process

    def run(self, argv, as_user=False, timeout=WAIT, check=True, env=None):
        """Runs argv to its end (bounded); returns its standard output as text."""
        command = self.as_user(argv) if as_user else list(argv)
        result = subprocess.run(command, env=None if as_user else (env or self.env()), timeout=timeout,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def end(self, process, timeout=5):
        """Ends one process that spawn() started; returns its exit status."""
        self._end(process, timeout)
        self._processes = [(label, p) for label, p in self._processes if p is not process]
        return process.returncode

    @staticmethod
    def _end(process, timeout=5):
        if process.poll() is None:
            try:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            except OSError:
                pass

    # --- the pieces ---------------------------------------------------------------------------
    def log_text(self, log):
        """What a process spawned with log=<log> wrote so far."""
        try:
            with open(os.path.join(self.folder, log + ".log"), errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def _start_x(self):
        # The display number is the first free one, chosen by the server itself (-displayfd): no
        # other server can take it in between. Without -noreset the server resets whenever its
        # last client leaves (every xprop or xdotool call here), and a client that connects during
        # the reset is refused: openbox then ends at once with "Failed to open the display".
        read, write = os.pipe()
        try:
            with open(os.path.join(self.folder, "Xvfb.log"), "ab") as output:
                process = lifetime.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                          "-nolisten", "tcp", "-ac", "-noreset"], pass_fds=(write,),
                                         stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        finally:
            os.close(write)
        self._processes.append(("Xvfb", process))
        number = b""
        deadline = time.monotonic() + WAIT
        try:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = os.read(read, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read)
        if not number.strip():
            raise AssertionError("Xvfb did not start:\n" + self.log_text("Xvfb"))
        self.display = ":" + number.decode().strip()
        if not _wait_until(lambda: subprocess.run(["xdpyinfo"], env=self.env(), capture_output=True,
                                                  timeout=WAIT).returncode == 0, WAIT):
            raise AssertionError("Xvfb does not answer on " + self.display)

    def _start_bus(self):
        os.makedirs(os.path.dirname(self.runtime), mode=0o755, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chown(self.runtime, self.uid, self.gid)
        os.chmod(self.runtime, 0o700)
        socket_path = os.path.join(self.runtime, "bus")
        self.spawn(["dbus-daemon", "--session", "--address=" + self.bus, "--nofork", "--nopidfile"],
                   as_user=True, log="dbus-daemon")
        if not _wait_until(lambda: os.path.exists(socket_path), WAIT):
            raise AssertionError("the session bus did not start")

    def start_window_manager(self):
        """openbox, as the session user; returns once it manages the screen."""
        process = self.spawn(["openbox", "--sm-disable"], as_user=True, log="openbox")
        if not _wait_until(lambda: process.poll() is not None or "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
                           self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False), WAIT) \
                or process.poll() is not None:
            raise AssertionError(f"openbox did not start (exit status {process.poll()}):\n"
                                 + self.log_text("openbox"))
        return process

    # --- X side -------------------------------------------------------------------------------
    def xdotool(self, *args, timeout=WAIT, check=True):
        return self.run(["xdotool", *map(str, args)], timeout=timeout, check=check)

    def find_windows(self, name_pattern, visible=True):
        """Ids of the windows whose name matches the regular expression (xdotool's search)."""
        args = ["search"] + (["--onlyvisible"] if visible else []) + ["--name", name_pattern]
        return self.xdotool(*args, check=False).split()

    def wait_window(self, name_pattern, timeout=WAIT, visible=True):
        """The first window whose name matches, waiting until one shows; AssertionError at the
        time-out."""
        found = _wait_until(lambda: self.find_windows(name_pattern, visible), timeout, 0.1)
        if not found:
            raise AssertionError(f"no window named {name_pattern!r} within {timeout} s")
        return found[0]

    def active_window(self):
        """The focused window's id, None when none."""
        text = self.xdotool("getactivewindow", check=False).strip()
        return text or None

    def window_name(self, window):
        return self.xdotool("getwindowname", window, check=False).rstrip("\n")

    def geometry(self, window):
        """{"X", "Y", "WIDTH", "HEIGHT", ...} of a window, as integers."""
        text = self.xdotool("getwindowgeometry", "--shell", window)
        return {key: int(value) for key, value in re.findall(r"^(\w+)=(-?\d+)$", text, re.M)}

    def click(self, window, button=1):
        """Clicks the middle of a window."""
        where = self.geometry(window)
        self.xdotool("mousemove", where["X"] + where["WIDTH"] // 2, where["Y"] + where["HEIGHT"] // 2,
                     "click", button)

    def key(self, *keys):
        self.xdotool("key", "--delay", "40", *keys)

    def type(self, text):
        self.xdotool("type", "--delay", "15", text)

    def xprop(self, window, *properties):
        """xprop's text for a window's properties (the root window for window None)."""
        target = ["-root"] if window is None else ["-id", str(window)]
        return self.run(["xprop", *target, *properties], check=False)

    def screenshot(self, name=None, settle=10):
        """The whole screen as <artefacts>/<n>-<name>.png once it has finished drawing (two
        screenshots in a row agree; after settle seconds the last one stays); returns the path."""
        os.makedirs(self.artefacts, exist_ok=True)
        self._shots += 1
        path = os.path.join(self.artefacts, f"{self._shots:02d}-{name or 'screen'}.png")

        def take():
            self.run(["import", "-window", "root", path])
            return screens.Screen(path)
        screens.settle(take, timeout=settle)
        return path
