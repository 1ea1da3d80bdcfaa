#!/usr/bin/python3
"""The demo page in a real browser: Debian's Chromium, headless, driven through chromedriver.

zelvo-service runs in console mode on a temporary machine root from a private copy of the
installed folder, with zelvoupdater and zelvo-launcher beside it. nginx serves the demo page over https for www.example.test (an
allowed origin domain) and www.refused.test (not allowed), both mapped to 127.0.0.1 by the
browser's host-resolver rules, and a generated game distribution over http. The browser
trusts, through an NSS database under a fresh HOME, the service's own local CA (made at its
first start) and the test CA of nginx's certificate; nothing else.

Usage: browser_test.py <installed folder> <source folder> [<zelvo-demo-distribution>]
Exit code 77 (a skip for CTest) when chromium or chromedriver is not installed.
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop  # noqa: E402
import lifetime  # noqa: E402
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from servicetest import free_port, listening, read_manifest, sha1_of  # noqa: E402

INSTALLED = SOURCE = GENERATOR = None
WAIT = 90      # seconds; every wait ends as soon as its condition holds
INSTALL_WAIT = 300
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ALLOWED_HOST = "www.example.test"
REFUSED_HOST = "www.refused.test"
INSTALLED_GAME, OTHER_GAME = 201, 202
GAME_VERSION = "1.0.7"


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout, 0.2)


def run(*command, **options):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=WAIT, **options)


def write(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)


def make_test_ca(folder):
    """A test CA and one server certificate for both page hosts, as nginx uses them."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Zelvo browser test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, request, certificate = (os.path.join(folder, name) for name in ("site.key", "site.csr", "site.pem"))
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", request, "-subj", "/CN=" + ALLOWED_HOST)
    extensions = os.path.join(folder, "site.ext")
    write(extensions, f"subjectAltName=DNS:{ALLOWED_HOST},DNS:{REFUSED_HOST}\n"
                      "extendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-set_serial", "0x5a17",
        "-days", "2", "-sha256", "-extfile", extensions, "-out", certificate)
    return ca, certificate, key


def trust(home, certificates):
    """A fresh NSS database under HOME that trusts the given CA certificates."""
    database = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"), mode=0o700)
    run("certutil", "-d", database, "-N", "--empty-password")
    for nickname, path in certificates.items():
        run("certutil", "-d", database, "-A", "-t", "C,,", "-n", nickname, "-i", path)


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(folder) for name in names)


class Machine:
    """The service on a temporary root, nginx with the page and the distribution, a browser."""

    def __init__(self):
        # nginx's workers and the session user read below it
        self.folder = servicetest.private_folder("zelvo-browser-test-")
        self.processes = []
        self.driver = None
        self.distribution = None
        try:
            self.prepare()
        except BaseException:
            try:
                self.close()
            except AssertionError:
                pass  # the set-up's own failure says more
            raise

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    # --- set-up ---------------------------------------------------------------------------

    def prepare(self):
        self.session_user = subprocess.run(
            ["bash", os.path.join(SOURCE, "tests", "support", "session-user.sh")],
            check=True, capture_output=True, text=True).stdout.strip()
        self.bridge_port, self.page_port, self.distribution_port = free_port(), free_port(), free_port()
        self.make_distribution()
        # The session user's desktop, where the service shows the folder dialog.
        self.desktop = desktop.Desktop(self.folder, user=self.session_user, root=self.path("root"),
                                       name="browser_demo_page")
        self.desktop.start(window_manager=True)
        self.start_service()
        self.start_nginx()
        self.start_browser()

    def make_distribution(self):
        """The game to install, when the generator is there; the page still runs without it."""
        site = self.path("distribution")
        os.makedirs(site, mode=0o755)
        if GENERATOR:
            game = os.path.join(site, "sunny-vale")
            run(GENERATOR, "--out", game, "--version", GAME_VERSION, "--files", "24", "--size", "200000",
                "--seed", "7")
            self.distribution = game

    def game_configuration(self):
        url = f"http://127.0.0.1:{self.distribution_port}"
        size = folder_size(self.distribution) if self.distribution else 1048576
        return f"""<?xml version="1.0" encoding="UTF-8"?>
<config>
  <versions service_version_min="" service_version_max="" service_version_available=""/>
  <installer url=""/>
  <icons url=""/>
  <game id="{INSTALLED_GAME}" name="sunny-vale" display_name="Sunny Vale" key="sunnyvale" type="mmo"
        install_key="SunnyVale" url="{url}/sunny-vale/" version="{GAME_VERSION}" size="{size}"
        new_updater="1" ex_name="game.exe" game_url="{url}/games/sunnyvale"/>
  <game id="{OTHER_GAME}" name="deep-mines" display_name="Deep Mines" key="deepmines" type="rpg"
        install_key="DeepMines" url="{url}/deep-mines/" version="2.0.0" size="2097152"
        new_updater="1" ex_name="mines.exe" game_url="{url}/games/deepmines"/>
</config>
"""

    def start_service(self):
        # The browser's own HOME is "home".
        self.service = servicetest.Service(self.folder, INSTALLED, drives=(), home="servicehome",
                                           ZELVO_SESSION_USER=self.session_user, DISPLAY=self.desktop.display)
        self.root = self.service.root
        self.service.write_games(self.game_configuration())
        self.link_port = free_port()
        self.service.start(f"WsHTTPSServer.ports = {self.bridge_port}\n"
                           "WsHTTPSServer.domains = example.test\n", port=self.link_port)
        self.processes.append(self.service.process)
        # The service makes its local CA at its first start; the certificate installer would
        # take it from here.
        self.service_ca = os.path.join(self.root, "var", "lib", "zelvo", "drive_c", "ProgramData", "zelvo",
                                       "zelvo-ca.pem")
        if not wait_until(lambda: listening(self.bridge_port) and os.path.exists(self.service_ca)):
            raise RuntimeError("the service's bridge does not listen:\n" + self.service_log())

    def start_nginx(self):
        site = self.path("site")
        shutil.copytree(os.path.join(SOURCE, "demo", "web"), site)
        for top, folders, files in os.walk(site):
            os.chmod(top, 0o755)
            for name in files:
                os.chmod(os.path.join(top, name), 0o644)
        write(os.path.join(site, "settings.json"), json.dumps(
            {"port": self.bridge_port, "games": {str(INSTALLED_GAME): "Sunny Vale", str(OTHER_GAME): "Deep Mines"}}))
        certificates = self.path("certificates")
        os.makedirs(certificates, mode=0o755)
        self.test_ca, certificate, key = make_test_ca(certificates)
        nginx = privatenginx.Nginx(self.path("nginx"), f"""\
  types {{ text/html html; application/javascript js; application/json json; text/plain txt; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.page_port} ssl;
    ssl_certificate {certificate}; ssl_certificate_key {key};
    root {site};
  }}
  # Slowed down so that the install lasts several progress periods.
  server {{ listen 127.0.0.1:{self.distribution_port}; root {self.path("distribution")}; limit_rate 512k; }}""",
                                   [self.page_port, self.distribution_port], output=self.path("nginx.out"), timeout=WAIT)
        self.processes.append(nginx.process)

    def start_browser(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.remote.remote_connection import RemoteConnection

        # Every command to the driver is bounded (by default it waits forever on a browser that
        # stopped answering); a page load may take its whole time-out within one command.
        RemoteConnection.set_timeout(2 * WAIT)

        home = self.path("home")
        os.makedirs(home, mode=0o700)
        trust(home, {"zelvo-local-ca": self.service_ca, "zelvo-browser-test-ca": self.test_ca})
        options = webdriver.ChromeOptions()
        options.binary_location = lifetime.wrapper(self.path("chromium"), CHROMIUM)
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + self.path("profile"),
                         f"--host-resolver-rules=MAP {ALLOWED_HOST} 127.0.0.1, MAP {REFUSED_HOST} 127.0.0.1"):
            options.add_argument(argument)
        environment = {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}
        environment["HOME"] = home
        service = Service(executable_path=CHROMEDRIVER, env=environment,
                          log_path=self.path("chromedriver.log"), popen_kw={"preexec_fn": lifetime.preexec()})
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(WAIT)
        self.driver.set_script_timeout(WAIT)

    # --- use ------------------------------------------------------------------------------

    def open_page(self, host):
        self.driver.get(f"https://{host}:{self.page_port}/index.html")

    def page(self, expression):
        return self.driver.execute_script("return " + expression)

    def wait_page(self, expression, timeout=WAIT):
        """Waits until the expression is truthy in the page; returns its last value."""
        found = []

        def holds():
            found[:] = [self.page(expression)]
            return bool(found[0])
        wait_until(holds, timeout)
        return found[0]

    def service_log(self):
        # The console, written message by message; the log file's last lines come later.
        return self.service.output_text()

    def game_folder(self, name):
        return os.path.join(self.root, "var", "lib", "zelvo", "drive_c", "Games", name)

    # --- tear-down ------------------------------------------------------------------------

    def kill_leftovers(self):
        """An updater the service started (as the session user) and left behind after a failure."""
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.readlink(f"/proc/{entry}/exe").startswith(self.folder + "/"):
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

    def keep_logs(self):
        """The peers' logs (browser driver, X server, window manager, nginx, service) outlive the
        folder, beside the screenshots."""
        kept = getattr(self, "desktop", None) and self.desktop.artefacts
        if not kept:
            return
        os.makedirs(kept, exist_ok=True)
        for top in (self.folder, self.path("nginx")):
            for name in os.listdir(top) if os.path.isdir(top) else ():
                if name.endswith((".log", ".out")):
                    shutil.copy(os.path.join(top, name), os.path.join(kept, name))
        if getattr(self, "service", None):
            with open(os.path.join(kept, "zelvo-service.log"), "w") as log:
                log.write(self.service.log())

    def close(self):
        """Stops everything; raises when the service did not end cleanly (a sanitizer report
        at its exit, for instance)."""
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.kill_leftovers()
        if getattr(self, "desktop", None):
            self.desktop.stop()
        service = getattr(self, "service", None)
        process = service.process if service else None
        failure = None
        if process and process.returncode != 0:
            failure = f"zelvo-service ended with {process.returncode}:\n" + service.output_text()[-6000:]
        self.keep_logs()
        shutil.rmtree(self.folder, ignore_errors=True)
        if failure:
            raise AssertionError(failure)


class DemoPageInABrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = Machine()

    @classmethod
    def tearDownClass(cls):
        cls.machine.close()

    def diagnostics(self):
        machine = self.machine
        return ("\npage messages: " + json.dumps(machine.page("window.demo && window.demo.messages"))[:4000]
                + "\npage text:\n" + machine.page("document.body.innerText")[:4000]
                + "\nservice log (tail):\n" + machine.service_log()[-6000:])

    def test_a_page_of_an_allowed_origin_sees_804_then_802_and_every_game_not_installed(self):
        machine = self.machine
        machine.open_page(ALLOWED_HOST)
        self.assertTrue(machine.wait_page("window.demo.notices.includes(802)"), self.diagnostics())
        self.assertEqual([804, 802], machine.page("window.demo.notices.slice(0, 2)"))
        self.assertEqual({"name": "notification", "data": {"code": 804, "desc": "plugin is up"}},
                         machine.page("window.demo.messages[0]"))

        rows = machine.wait_page(f"document.querySelectorAll('#games tr').length >= 2 && "
                                 f"document.getElementById('game-{OTHER_GAME}').dataset.status")
        self.assertEqual("not_installed", rows, self.diagnostics())
        self.assertEqual("connected to the service", machine.page("document.getElementById('connection').textContent"))
        self.assertIn("2.0.0", machine.page(f"document.querySelector('#game-{OTHER_GAME} .version').textContent"))
        self.assertEqual([], machine.page("window.demo.closes"))

    def test_a_page_of_a_refused_origin_cannot_connect(self):
        machine = self.machine
        machine.open_page(REFUSED_HOST)
        # The page itself loads (its certificate is trusted); only the bridge refuses it.
        self.assertEqual("Zelvo demo", machine.driver.title)
        self.assertTrue(machine.wait_page("window.demo.closes.length > 0"), self.diagnostics())
        self.assertEqual(1006, machine.page("window.demo.closes[0]"))
        self.assertEqual([], machine.page("window.demo.messages"), "a refused page receives nothing")
        refusal = f'Connections are not allowed from "https://{REFUSED_HOST}:{machine.page_port}" domain'
        self.assertTrue(wait_until(lambda: refusal in machine.service_log()), self.diagnostics())

    def game_status(self, game_id):
        return self.machine.page(f"document.getElementById('game-{game_id}').dataset.status")

    def click(self, game_id, button):
        self.machine.driver.find_element("css selector", f"#game-{game_id} button.{button}").click()

    def wait_status(self, game_id, statuses, timeout=WAIT):
        """Waits for one of the statuses, or at once for an error the service sent the page."""
        return self.machine.wait_page(f"window.demo.errors.length > 0 ? 'error' : "
                                      f"{json.dumps(statuses)}.includes(document.getElementById('game-{game_id}')"
                                      f".dataset.status) && document.getElementById('game-{game_id}').dataset.status",
                                      timeout)

    def progress_records(self, game_id):
        return self.machine.page("window.demo.messages.filter(m => m.name === 'status')"
                                 ".map(m => typeof m.data === 'string' ? JSON.parse(m.data) : m.data)"
                                 f".flatMap(d => d.services).filter(s => s.serviceId === {game_id}"
                                 " && s.status === 'progress').map(s => parseFloat(s.info.progress))")

    def test_installing_a_game_from_the_page_with_a_pause_shows_progress_and_ends_installed(self):
        machine = self.machine
        if not machine.distribution:
            self.skipTest("zelvo-demo-distribution was not given: no game to install")
        machine.open_page(ALLOWED_HOST)
        self.assertTrue(machine.wait_page(f"document.getElementById('game-{INSTALLED_GAME}')"), self.diagnostics())
        self.assertEqual("not_installed", self.game_status(INSTALLED_GAME))

        path_field = machine.driver.find_element("css selector", f"#game-{INSTALLED_GAME} .path")
        path_field.clear()
        path_field.send_keys("C:\\Games\\SunnyVale")
        self.click(INSTALLED_GAME, "install")
        moving = machine.wait_page(f"(() => {{ const game = window.demo.games.get({INSTALLED_GAME}); "
                                   "if (window.demo.errors.length > 0 || game.status !== 'progress') "
                                   "return game.status === 'not_installed' ? '' : 'ended as ' + game.status; "
                                   "return parseFloat(game.info.progress) > 0 ? 'moving' : ''; })()")
        self.assertEqual("moving", moving, self.diagnostics())

        # The distribution is served slowly enough for a pause to land before the end.
        self.click(INSTALLED_GAME, "pause")
        self.assertEqual("paused", self.wait_status(INSTALLED_GAME, ["paused", "installed"]), self.diagnostics())
        self.click(INSTALLED_GAME, "resume")
        final = ["installed", "update_required", "full_update_required", "canceled", "not_installed"]
        self.assertEqual("installed", self.wait_status(INSTALLED_GAME, final, INSTALL_WAIT), self.diagnostics())
        self.assertEqual([], machine.page("window.demo.errors"))

        progress = self.progress_records(INSTALLED_GAME)
        self.assertTrue(any(0 < value < 100 for value in progress), f"no progress on the way: {progress}")
        self.assertEqual(sorted(progress), progress, "progress never goes back")
        self.assertEqual(100, machine.page(f"document.querySelector('#game-{INSTALLED_GAME} progress').value"))

        folder = machine.game_folder("SunnyVale")
        expected = read_manifest(os.path.join(machine.distribution, "manifest.txt"))
        self.assertTrue(expected)
        for name, digest in expected.items():
            installed = os.path.join(folder, *name.split("/"))
            self.assertTrue(os.path.isfile(installed), f"{name} missing in {folder}" + self.diagnostics())
            self.assertEqual(digest, sha1_of(installed), name)
        self.assertEqual([], machine.page("window.demo.closes"))

    def test_choose_folder_opens_the_dialog_on_the_desktop_and_the_page_shows_the_answer(self):
        machine = self.machine
        machine.open_page(ALLOWED_HOST)
        self.assertTrue(machine.wait_page(f"document.getElementById('game-{OTHER_GAME}')"), self.diagnostics())
        chosen = os.path.join(machine.root, "var", "lib", "zelvo", "drive_c", "Games", "Picked (2)")
        os.makedirs(chosen)
        subprocess.run(["chmod", "-R", "a+rX", os.path.join(machine.root, "var")], check=True)
        # As the user would have made them: the install test after this one creates its folder there.
        uid = pwd.getpwnam(machine.session_user).pw_uid
        for folder in (os.path.dirname(chosen), chosen):
            os.chown(folder, uid, -1)
        self.click(OTHER_GAME, "choose-folder")
        window = machine.desktop.wait_window("^Choose a folder for Deep Mines", WAIT)
        self.assertTrue(wait_until(lambda: machine.desktop.active_window() == window))
        machine.desktop.key("ctrl+l")
        machine.desktop.type(chosen + "/")
        machine.desktop.screenshot("choose-folder")
        machine.desktop.key("Return")
        self.assertEqual("chosen: C:/Games/Picked (2)",
                         machine.wait_page(f"document.querySelector('#game-{OTHER_GAME} .chosen').textContent"
                                           ".startsWith('chosen') && "
                                           f"document.querySelector('#game-{OTHER_GAME} .chosen').textContent"),
                         self.diagnostics())
        self.assertEqual("C:\\Games\\Picked (2)",
                         machine.page(f"document.querySelector('#game-{OTHER_GAME} .path').value"))

    def test_the_page_reads_the_extra_of_a_failed_install_as_an_object(self):
        # Deep Mines has no distribution on the server: its install fails with 704.
        machine = self.machine
        machine.open_page(ALLOWED_HOST)
        self.assertTrue(machine.wait_page(f"document.getElementById('game-{OTHER_GAME}')"), self.diagnostics())
        path_field = machine.driver.find_element("css selector", f"#game-{OTHER_GAME} .path")
        path_field.clear()
        path_field.send_keys("C:\\Games\\DeepMines")
        self.click(OTHER_GAME, "install")
        self.assertTrue(machine.wait_page("window.demo.errors.length > 0", INSTALL_WAIT), self.diagnostics())
        error = machine.page("window.demo.errors[0]")
        self.assertEqual(704, error["code"], error)
        extra = error["extra"]
        self.assertIsInstance(extra, dict, error)
        self.assertTrue(extra.get("Description"), error)
        shown = f"error 704: {extra['Description']} (code {extra['Internal code']})"
        self.assertEqual(shown, machine.page(f"document.querySelector('#game-{OTHER_GAME} .error').textContent"))

        # The failed run sends no status: the page asks for it and leaves "updating (install)",
        # still showing the error.
        status = machine.wait_page(f"document.getElementById('game-{OTHER_GAME}').dataset.status !== 'progress' && "
                                   f"document.getElementById('game-{OTHER_GAME}').dataset.status", WAIT)
        self.assertTrue(status, self.diagnostics())
        self.assertNotEqual("updating (install)",
                            machine.page(f"document.querySelector('#game-{OTHER_GAME} .status').textContent"))
        self.assertTrue(machine.page("window.demo.messages.some(m => m.name === 'status' && "
                                     "(typeof m.data === 'string' ? JSON.parse(m.data) : m.data).services.some("
                                     f"s => s.serviceId === {OTHER_GAME} && s.status !== 'progress'))"))
        self.assertEqual(shown, machine.page(f"document.querySelector('#game-{OTHER_GAME} .error').textContent"))


def main():
    global INSTALLED, SOURCE, GENERATOR
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    INSTALLED, SOURCE = (os.path.abspath(argument) for argument in sys.argv[1:3])
    GENERATOR = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    missing = [program for program in (CHROMIUM, CHROMEDRIVER, "/usr/bin/certutil") if not os.access(program, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: the browser test needs " + ", ".join(missing) + " (scripts/setup.sh installs them)")
        sys.exit(77)
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
