#!/usr/bin/python3
"""zelvo-cert-tool as the installer runs it: as root, for an unprivileged session user with a
temporary home. The test runs in its own mount namespace where /usr/local/share/ca-certificates,
/etc/ssl/certs (a copy of the machine's), the store's update hooks and /home are private
tmpfs folders, so the machine's trust is never changed.

Usage: certtool_test.py <installed folder> <source folder> <zelvo-reg>
"""
import glob
import http.server
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
from servicetest import free_port, listening, wait_until  # noqa: E402

INSTALLED = SOURCE = ZELVO_REG = None
USER = None
WAIT = 30
NAME = "zelvoQivEU"
STORE = "/usr/local/share/ca-certificates"
CERTUTIL = "/usr/bin/certutil"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FIREFOX_KEY = "HKLM\\SOFTWARE\\Mozilla\\Mozilla Firefox"


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def private_copy(folder):
    """Replaces folder, in this mount namespace only, by a tmpfs holding a copy of it."""
    saved = tempfile.mkdtemp(prefix="zelvo-certtool-saved-")
    if os.path.isdir(folder):
        subprocess.run(["cp", "-a", folder + "/.", saved], check=True)
    else:
        os.makedirs(folder)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder], check=True)
    subprocess.run(["cp", "-a", saved + "/.", folder], check=True)
    shutil.rmtree(saved)


def private_empty(folder):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder], check=True)


def as_user(command):
    account = pwd.getpwnam(USER)
    return ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid, "--init-groups",
            "--pdeathsig", "keep"] + command


def listing(database):
    """certutil's line of our CA in an NSS database, "" when it is not there."""
    output = run([CERTUTIL, "-L", "-d", "sql:" + database]).stdout
    return next((line for line in output.splitlines() if line.startswith(NAME)), "")


def exported(database):
    """Every certificate of our name in the database, PEM bodies without line ends."""
    output = run([CERTUTIL, "-L", "-d", "sql:" + database, "-n", NAME, "-a"]).stdout
    return [block.split("-----END")[0].replace("\n", "").replace("\r", "")
            for block in output.split("-----BEGIN CERTIFICATE-----")[1:]]


def pem_body(path):
    with open(path) as pem:
        return pem.read().split("-----BEGIN CERTIFICATE-----")[1].split("-----END")[0].replace("\n", "")


def owners(folder):
    return {os.stat(os.path.join(top, name)).st_uid
            for top, folders, files in os.walk(folder) for name in folders + files} | {os.stat(folder).st_uid}


class Machine(unittest.TestCase):
    """A copy of the installed folder with its own machine root, and the user's fresh home."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelvo-certtool-test-")
        os.chmod(self.folder, 0o755)  # the user's certutil reads the certificate file below it
        if not os.environ.get("ZELVO_KEEP"):
            self.addCleanup(shutil.rmtree, self.folder, True)
        self.bin = os.path.join(self.folder, "bin")
        shutil.copytree(INSTALLED, self.bin)
        self.root = os.path.join(self.folder, "root")
        self.temp = os.path.join(self.folder, "temp")
        os.makedirs(self.root)
        os.makedirs(self.temp, mode=0o700)
        self.bridge_port = free_port()
        self.write(os.path.join(self.bin, "zelvo-service.properties"),
                   "settings.type = registry\n"
                   "settings.registry.root = HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\zelvo\n"
                   f"mainServer.port = {free_port()}\n"
                   f"gueServer.ports = {free_port()}\n"
                   f"tracking.events.file = {self.folder}/events.dat\n"
                   "game-info-reader.type = local\n"
                   f"game-info-reader.local.location = {self.folder}/games.xml\n"
                   f"WsHTTPSServer.ports = {self.bridge_port}\n"
                   "WsHTTPSServer.domains = example.test\n"
                   "WsHTTPSServer.allowLoopbackOrigins = true\n")
        self.write(os.path.join(self.folder, "games.xml"),
                   '<?xml version="1.0" encoding="UTF-8"?>\n<config>\n'
                   '  <versions service_version_min="" service_version_max="" service_version_available=""/>\n'
                   '  <installer url=""/>\n  <icons url=""/>\n</config>\n')
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("NOTIFY_SOCKET", "ZELVO_DRIVES", "ZELVO_TEST_FAULT")}
        self.env.update(ZELVO_ROOT=self.root, ZELVO_TEMP=self.temp, ZELVO_SESSION_USER=USER)
        account = pwd.getpwnam(USER)
        self.home = account.pw_dir
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(self.home, mode=0o700)
        os.chown(self.home, account.pw_uid, account.pw_gid)
        self.uid = account.pw_uid
        self.ca = os.path.join(self.root, "var", "lib", "zelvo", "drive_c", "ProgramData", "zelvo", "zelvo-ca.pem")
        self.bridge_folder = os.path.join(os.path.dirname(self.ca), "WebBridge")
        self.processes = []
        self.addCleanup(self.stop_processes)

    def write(self, path, text, mode=None):
        with open(path, "w") as out:
            out.write(text)
        if mode is not None:
            os.chmod(path, mode)

    def stop_processes(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def run_tool(self):
        """The tool's exit code and its log with what it wrote on the terminal (also kept apart
        in self.logged and self.terminal); the certificate file never stays behind."""
        result = run([os.path.join(self.bin, "zelvo-cert-tool")], env=self.env, timeout=120)
        self.assertFalse(os.path.exists(os.path.join(self.bin, "utilities", NAME + ".crt")),
                         "the certificate file is left behind")
        logs = glob.glob(os.path.join(self.temp, "**", "zelvo-cert-tool.log"), recursive=True)
        text = ""
        for path in logs:
            with open(path, encoding="utf-8", errors="replace") as log:
                text += log.read()
        self.logged, self.terminal = text, result.stdout
        return result.returncode, text + result.stdout

    def tool_setting(self, text):
        self.write(os.path.join(self.bin, "zelvo-cert-tool.properties"), text)

    # --- Firefox ----------------------------------------------------------------------------

    def install_firefox(self):
        firefox = os.path.join(self.folder, "firefox")
        os.makedirs(firefox, exist_ok=True)
        for command in (["add", FIREFOX_KEY, "/v", "CurrentVersion", "/d", "115.6.0esr (x64 en-US)"],
                        ["add", FIREFOX_KEY + "\\115.6.0esr (x64 en-US)\\Main", "/v", "Install Directory",
                         "/d", firefox]):
            self.assertEqual(0, run([ZELVO_REG] + command, env=self.env).returncode)

    def user_profile(self, folder):
        """A profile folder of the user's, its database made with certutil as the user."""
        subprocess.run(as_user(["mkdir", "-p", folder]), check=True)
        subprocess.run(as_user([CERTUTIL, "-N", "--empty-password", "-d", "sql:" + folder]), check=True)
        return folder

    def profiles_ini(self, text):
        data = os.path.join(self.home, ".mozilla", "firefox")
        subprocess.run(as_user(["mkdir", "-p", data]), check=True)
        subprocess.run(as_user(["tee", os.path.join(data, "profiles.ini")]), input=text.encode(),
                       stdout=subprocess.DEVNULL, check=True)
        return data

    # --- the bridge -------------------------------------------------------------------------

    def start_service(self):
        output = open(os.path.join(self.folder, "service.out"), "wb")
        self.addCleanup(output.close)
        self.processes.append(lifetime.Popen([os.path.join(self.bin, "zelvo-service"), "-c"], env=self.env,
                                             stdout=output, stderr=subprocess.STDOUT))
        self.assertTrue(wait_until(lambda: listening(self.bridge_port), WAIT), "the bridge does not listen")

    def curl(self):
        result = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                      "https://127.0.0.1:%d/" % self.bridge_port])
        return result.returncode, result.stdout

    def serve_page(self):
        page = os.path.join(self.folder, "page")
        os.makedirs(page)
        self.write(os.path.join(page, "index.html"), """<!DOCTYPE html><html><head><title>waiting</title></head>
<body><script>
const socket = new WebSocket("wss://127.0.0.1:%d/");
// The first message or the failure to connect, whichever comes first.
socket.onmessage = (event) => {
  if (document.title === "waiting") document.title = "message " + JSON.parse(event.data).data.code;
};
socket.onerror = () => { if (document.title === "waiting") document.title = "no connection"; };
</script></body></html>""" % self.bridge_port)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *arguments, **options):
                super().__init__(*arguments, directory=page, **options)

            def log_message(self, *arguments):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d/index.html" % server.server_address[1]

    def page_title(self, url, run_name):
        """The title the page ends with, in headless Chromium run as the user with the user's HOME."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        driver_wrapper = os.path.join(self.folder, "chromedriver-as-user")
        self.write(driver_wrapper, "#!/bin/sh\nexec %s env HOME=%s %s \"$@\"\n"
                   % (" ".join(as_user([])), self.home, CHROMEDRIVER), 0o755)
        user_data = os.path.join(self.folder, "chromium-" + run_name)
        os.makedirs(user_data)
        os.chown(user_data, self.uid, pwd.getpwnam(USER).pw_gid)
        options = webdriver.ChromeOptions()
        options.binary_location = lifetime.wrapper(os.path.join(self.folder, "chromium"), CHROMIUM)
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + user_data):
            options.add_argument(argument)
        environment = {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}
        driver_log = os.path.join(self.folder, "chromedriver-%s.log" % run_name)
        self.write(driver_log, "")
        os.chown(driver_log, self.uid, -1)  # chromedriver, run as the user, writes it
        service = Service(executable_path=driver_wrapper, env=environment, log_path=driver_log,
                          popen_kw={"preexec_fn": lifetime.preexec()})
        driver = webdriver.Chrome(service=service, options=options)
        try:
            driver.set_page_load_timeout(WAIT)
            driver.get(url)
            wait_until(lambda: driver.title != "waiting", WAIT, 0.2)
            return driver.title
        finally:
            driver.quit()


class SystemStoreAndChromium(Machine):
    def test_the_bridge_is_trusted_by_curl_openssl_and_chromium_after_the_tool(self):
        if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
            self.skipTest("Chromium is not installed")
        self.start_service()
        page = self.serve_page()
        code, _ = self.curl()
        self.assertEqual(60, code, "the bridge's CA is trusted before the tool")
        self.assertEqual("no connection", self.page_title(page, "before"))

        code, log = self.run_tool()
        self.assertEqual(0, code, log)
        self.assertIn("Certificate successfully added into IE and Chrome", log)

        # The handshake completes; the bridge answers a plain GET with an HTTP error status.
        code, status = self.curl()
        self.assertEqual(0, code)
        self.assertRegex(status, r"^[45]\d\d$")
        verified = run(["openssl", "verify", os.path.join(self.bridge_folder, "server.pem")])
        self.assertEqual(0, verified.returncode, verified.stdout)
        database = os.path.join(self.home, ".pki", "nssdb")
        self.assertIn("C,,", listing(database))
        self.assertEqual({self.uid}, owners(os.path.join(self.home, ".pki")))
        # The store holds this installation's CA: the bridge's own, limited to loopback names,
        # with no CA key left beside the bridge's server key.
        self.assertEqual(pem_body(self.ca), pem_body(os.path.join(STORE, NAME + ".crt")))
        text = run(["openssl", "x509", "-noout", "-text", "-in", self.ca]).stdout
        self.assertIn("Name Constraints", text)
        self.assertIn("IP:127.0.0.1", text)
        keys = [name for name in os.listdir(self.bridge_folder)
                if b"PRIVATE KEY" in pathlib.Path(self.bridge_folder, name).read_bytes()]
        self.assertEqual(["server.key"], keys)
        self.assertEqual("message 804", self.page_title(page, "after"))


class Terminal(Machine):
    def test_what_certutil_and_the_store_program_say_goes_to_the_log_not_the_terminal(self):
        """The user's new database holds no entry of our name: certutil refuses the removal of a
        former one, which is no failure."""
        code, log = self.run_tool()
        self.assertEqual(0, code, log)
        self.assertNotIn("SEC_ERROR", self.terminal)
        self.assertNotIn("Updating certificates", self.terminal)
        self.assertIn('certutil: could not find certificate named "%s"' % NAME, self.logged)
        self.assertIn("SEC_ERROR_INVALID_ARGS", self.logged)
        self.assertIn("update-ca-certificates: Updating certificates", self.logged)


class FirefoxProfiles(Machine):
    def check_profile_trusts_the_ca(self, profile):
        self.assertIn("C,,", listing(profile))
        self.assertEqual([pem_body(self.ca)], exported(profile))
        self.assertEqual({self.uid}, owners(profile))

    def test_the_first_profile_gets_the_ca_relative_or_absolute(self):
        for name, relative in (("relative", True), ("absolute", False)):
            with self.subTest(name):
                self.setUp()
                self.install_firefox()
                if relative:
                    profile = self.user_profile(os.path.join(self.home, ".mozilla", "firefox", "Profiles", "a.default"))
                    self.profiles_ini("[General]\nStartWithLastProfile=1\n\n"
                                      "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/a.default\n")
                else:
                    profile = self.user_profile(os.path.join(self.home, "elsewhere", "b.default"))
                    self.profiles_ini("[Profile0]\nName=default\nIsRelative=0\nPath=%s\n" % profile)
                code, log = self.run_tool()
                self.assertEqual(0, code, log)
                self.check_profile_trusts_the_ca(profile)

    def test_a_renewed_ca_is_trusted_on_the_next_run(self):
        self.install_firefox()
        profile = self.user_profile(os.path.join(self.home, ".mozilla", "firefox", "p"))
        self.profiles_ini("[Profile0]\nPath=p\n")
        self.assertEqual(0, self.run_tool()[0])
        former = pem_body(self.ca)
        shutil.rmtree(self.bridge_folder)  # the bridge renews its identity
        code, log = self.run_tool()
        self.assertEqual(0, code, log)
        self.assertNotEqual(former, pem_body(self.ca))
        self.check_profile_trusts_the_ca(profile)
        self.assertEqual([pem_body(self.ca)], exported(os.path.join(self.home, ".pki", "nssdb")))
        self.assertEqual(pem_body(self.ca), pem_body(os.path.join(STORE, NAME + ".crt")))

    def test_a_home_behind_a_link_of_roots_own_gets_the_ca(self):
        """As with /home -> /var/home: a link only root could have made leads to the user's home."""
        homes = os.path.join(os.path.dirname(self.home), "real-homes")
        real = os.path.join(homes, os.path.basename(self.home))
        os.makedirs(homes)
        os.chmod(homes, 0o755)
        os.rename(self.home, real)
        os.symlink(real, self.home)

        def restore():
            os.unlink(self.home)
            os.rename(real, self.home)
            os.rmdir(homes)
        self.addCleanup(restore)
        self.install_firefox()
        profile = self.user_profile(os.path.join(self.home, ".mozilla", "firefox", "p"))
        self.profiles_ini("[Profile0]\nPath=p\n")
        code, log = self.run_tool()
        self.assertEqual(0, code, log)
        self.check_profile_trusts_the_ca(profile)
        self.assertEqual([pem_body(self.ca)], exported(os.path.join(self.home, ".pki", "nssdb")))

    def test_without_firefox_the_run_succeeds(self):
        if os.path.exists("/usr/lib/firefox-esr/firefox-esr"):
            self.skipTest("Firefox is installed on this machine")
        code, log = self.run_tool()
        self.assertEqual(0, code, log)
        self.assertIn("Firefox browser is not installed", log)
        self.assertIn("--------------- CERT TOOL STARTED ----------------", log)
        self.assertIn("---------------- CERT TOOL ENDED -----------------", log)

    def test_failures_give_exit_code_1(self):
        def no_profile0():
            self.install_firefox()
            self.profiles_ini("[General]\nVersion=2\n\n[Profile1]\nPath=x\n")

        def script_ends_with_3():
            self.install_firefox()
            self.user_profile(os.path.join(self.home, ".mozilla", "firefox", "p"))
            self.profiles_ini("[Profile0]\nPath=p\n")
            self.write(os.path.join(self.bin, "utilities", "install_certificate.sh"), "#!/bin/sh\nexit 3\n", 0o755)

        def update_program_ends_with_1():
            program = os.path.join(self.folder, "update-store")
            self.write(program, "#!/bin/sh\nexit 1\n", 0o755)
            self.tool_setting("certtool.updateProgram = %s\n" % program)

        def profile_of_another_owner():
            self.install_firefox()
            profile = os.path.join(self.home, ".mozilla", "firefox", "p")
            self.profiles_ini("[Profile0]\nPath=p\n")
            os.makedirs(profile)  # root's, not the user's

        cases = (
            ("no [Profile0]", no_profile0, "Not found: Profile0.Path"),
            ("script ends with 3", script_ends_with_3, "exit code is: 3"),
            ("update program ends with 1", update_program_ends_with_1,
             "Unable to add certificate to certificate store."),
            ("profile of another owner", profile_of_another_owner, "not owned by the user"),
        )
        for name, arrange, line in cases:
            with self.subTest(name):
                self.setUp()
                arrange()
                code, log = self.run_tool()
                self.assertEqual(1, code, log)
                self.assertIn(line, log)


def enter_private_namespace():
    """Re-runs this script in a new mount namespace, where the store folders are private."""
    if os.environ.get("ZELVO_CERTTOOL_NAMESPACE") != "1":
        os.environ["ZELVO_CERTTOOL_NAMESPACE"] = "1"
        os.execv("/usr/bin/unshare", ["unshare", "--mount", "--propagation", "private",
                                      sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    private_copy("/etc/ssl/certs")
    private_copy(STORE)
    if os.path.isdir("/etc/ca-certificates/update.d"):
        private_empty("/etc/ca-certificates/update.d")  # no hook of the machine's runs
    private_empty("/home")


def main():
    global INSTALLED, SOURCE, ZELVO_REG, USER
    if os.geteuid() != 0:
        print("skipped: the installer and this test run as root")
        sys.exit(77)
    enter_private_namespace()
    INSTALLED, SOURCE, ZELVO_REG = (os.path.abspath(path) for path in sys.argv[1:4])
    del sys.argv[1:4]
    USER = run([os.path.join(SOURCE, "tests", "support", "session-user.sh")]).stdout.strip()
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
