"""Running installers with zelvoSkin.dll under wine64 on a private Xvfb.

The template prefix is made once per test run (make_template); every test copies it, starts
its own X server and ends its own wineserver and X server. The X server and the installers a
test starts end with the test process however it ends, and then "wineserver -k" ends Wine's
own processes and its server, which put themselves in the background. Installers are compiled with makensis from scripts in this folder; they write
what they popped into a results file.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import lifetime  # noqa: E402
import screens  # noqa: E402

WAIT = 60  # seconds: the bound of every wait on Wine
CONVERT = screens.CONVERT
BASE_ENV = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko prompts
    "WINEARCH": "win64",
}
FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/liberation</dir>
  <cachedir>{cache}</cachedir>
</fontconfig>
"""


def run(command, env=None, timeout=WAIT, check=True, **kwargs):
    result = subprocess.run(command, env=env, timeout=timeout, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (command, result.returncode, result.stdout))
    return result


def fonts_env(folder):
    """A fontconfig file that knows the Liberation fonts only: no PT Sans on the machine side."""
    path = os.path.join(folder, "fonts.conf")
    if not os.path.exists(path):
        os.makedirs(os.path.join(folder, "fontcache"), exist_ok=True)
        with open(path, "w") as f:
            f.write(FONTS_CONF.format(cache=os.path.join(folder, "fontcache")))
    return {"FONTCONFIG_FILE": path}


class XServer:
    def __init__(self):
        read, write = os.pipe()
        # -noreset: without it the server resets whenever its last client leaves, and a client
        # that connects during the reset is refused.
        self.process = lifetime.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.stop()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def reg_add(env, key, *value):
    """wine reg add, tried once more when Wine could not start reg.exe at all."""
    command = ["wine", "reg", "add", key, *value, "/f"]
    result = run(command, env=env, check=False)
    if result.returncode != 0 and "ShellExecuteEx failed" in result.stdout:
        run(["wineserver", "-w"], env=env, timeout=120)
        result = run(command, env=env, check=False)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (command, result.returncode, result.stdout))


def make_template(folder):
    """wineboot into folder/prefix; Z: (the whole Unix tree) becomes a network drive."""
    prefix = os.path.join(folder, "prefix")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    x = XServer()
    env = dict(os.environ, **BASE_ENV, **fonts_env(folder), WINEPREFIX=prefix, DISPLAY=x.display)
    ending = lifetime.OnEnd(["wineserver", "-k"], env=env)
    try:
        run(["wineboot", "--init"], env=env, timeout=180)
        # The new prefix's own programs settle first: on a loaded machine a program started
        # while they still run was seen not to start ("ShellExecuteEx failed").
        run(["wineserver", "-w"], env=env, timeout=120)
        reg_add(env, r"HKLM\Software\Wine\Drives", "/v", "z:", "/d", "network")
        # A crash prints its report and ends the program instead of waiting on a dialog.
        reg_add(env, r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0")
        run(["wineserver", "-w"], env=env, timeout=120)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=WAIT)
        x.stop()
        ending.call_off()


def compile_installer(script, output, plugins, defines=None, workdir=None):
    command = ["makensis", "-V2", "-DPLUGINS=" + plugins, "-DOUTFILE=" + output]
    for name, value in (defines or {}).items():
        command.append("-D%s=%s" % (name, value))
    command.append(script)
    run(command, cwd=workdir)


class WineSession:
    """A private copy of the template prefix with its own X server."""

    def __init__(self, template, workdir):
        self.workdir = workdir
        self.prefix = os.path.join(workdir, "prefix")
        run(["cp", "-a", os.path.join(template, "prefix"), self.prefix])
        self.x = XServer()
        self.env = dict(os.environ, **BASE_ENV, **fonts_env(template),
                        WINEPREFIX=self.prefix, DISPLAY=self.x.display)
        self.ending = lifetime.OnEnd(["wineserver", "-k"], env=self.env)
        self.processes = []

    def wine(self, *args, timeout=WAIT):
        return run(["wine"] + list(args), env=self.env, timeout=timeout, check=False)

    def start(self, *args):
        # SIGKILL: the wineserver sees the process go and ends Wine's own processes after it.
        process = lifetime.Popen(["wine"] + list(args), death_signal=signal.SIGKILL, env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.processes.append(process)
        return process

    def reg_add(self, key, name, data, kind="REG_SZ"):
        run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"], env=self.env)

    def set_drive_types(self, types):
        """Rewrites the prefix's drive types (HKLM\\Software\\Wine\\Drives) while no wineserver
        runs: Wine reads them when it starts. types: {"d:": "hd", ...}."""
        self.kill_server()
        path = os.path.join(self.prefix, "system.reg")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        header = "[Software\\\\Wine\\\\Drives]"
        start = text.index(header)
        end = text.index("\n\n", start)
        lines = text[start:end].split("\n")[:2]  # the header and its time stamp
        lines += ['"%s"="%s"' % item for item in sorted(types.items())]
        with open(path, "w", encoding="utf-8") as f:
            f.write(text[:start] + "\n".join(lines) + text[end:])

    def kill_server(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=WAIT)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=WAIT)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.kill_server()
        self.x.stop()
        self.ending.call_off()

    # X side: windows, input and pixels.
    def xdotool(self, *args, timeout=WAIT):
        return run(["xdotool"] + list(args), env=self.env, timeout=timeout).stdout

    def wait_for_window(self, name):
        return self.xdotool("search", "--sync", "--name", name).split()[0]

    def screenshot(self, path):
        run(["import", "-display", self.x.display, "-window", "root", path], env=self.env)
        return screens.Screen(path)


def near(colour, expected, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def read_results(path):
    """The installer's results: UTF-16LE lines "key=value"."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-16")
    results = {}
    for line in text.split("\r\n")[:-1]:  # a line still being written is left for later
        if "=" in line:
            key, value = line.split("=", 1)
            results[key] = value
    return results


def crashed(output):
    return "Unhandled exception" in output or "Unhandled page fault" in output


def temporary_folder(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("ZELVO_SKIN_WORK"))
