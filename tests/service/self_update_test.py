#!/usr/bin/python3
"""The service's own update with real processes: zelvo-service and zelvo-launcher in a private
copy of the installed folder, nginx serving installers over https with the tests' CA (given to
the service through ZELVO_EXTRA_CA_FILE), a configuration that offers service version 999.0.0.1,
a trusted publisher (ZELVO_TRUSTED_PUBLISHERS) and short auto.update.* settings. The installer
is a small program that records how it was started; one service runs per case, each with its
own machine root.

Usage: self_update_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privatenginx  # noqa: E402
import servicetest  # noqa: E402
from servicetest import free_port  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as it can
OFFERED = "999.0.0.1"
SETUP = "zelvo-setup.exe"

INSTALLER_SOURCE = r"""
#include <stdio.h>
#include <unistd.h>
int main(int argc, char** argv)
{
    FILE* out = fopen(RECORD, "a");
    if (!out)
        return 1;
    fprintf(out, "%d", (int)getuid());
    for (int i = 1; i < argc; ++i)
        fprintf(out, " %s", argv[i]);
    fprintf(out, "\n");
    return fclose(out) == 0 ? 0 : 1;
}
"""


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout)


def run(*arguments, cwd=None):
    subprocess.run(arguments, check=True, capture_output=True, cwd=cwd)


def make_ca(folder):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zelvo test CA",
        "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, "ca.pem")


def make_server_certificate(folder, name, alt_name):
    """A server certificate of the test CA for alt_name ("IP:127.0.0.1" or another host)."""
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{name}.key",
        "-out", f"{name}.csr", cwd=folder)
    with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
        ext.write(f"subjectAltName={alt_name}\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=folder)
    return os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")


def make_publisher(folder, name):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
        "-keyout", f"{name}.key", "-out", f"{name}.pem", "-addext", "keyUsage=critical,digitalSignature",
        "-addext", "extendedKeyUsage=codeSigning", cwd=folder)
    return os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")


def sign(path, publisher):
    certificate, key = publisher
    run("openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", path, "-signer", certificate, "-inkey", key,
        "-out", path + ".sig")


def version_note(version):
    numbers = [int(part) for part in version.split(".")]
    return struct.pack("<III", 6, 16, 1) + b"Zelvo\0\0\0" + struct.pack("<IIII", *numbers)


def build_installer(folder, record):
    """The fake installer: an ELF program carrying the offered version in our note (added by
    objcopy) that appends "<uid> <arguments>" to record."""
    source = os.path.join(folder, "installer.c")
    with open(source, "w") as out:
        out.write(INSTALLER_SOURCE)
    plain = os.path.join(folder, "installer.plain")
    run("cc", "-O1", f'-DRECORD="{record}"', "-o", plain, source)
    note = os.path.join(folder, "note.bin")
    with open(note, "wb") as out:
        out.write(version_note(OFFERED))
    installer = os.path.join(folder, "installer")
    run("objcopy", "--add-section", f".note.zelvo.version={note}", "--set-section-flags",
        ".note.zelvo.version=alloc,readonly", "--set-section-alignment", ".note.zelvo.version=4", plain, installer)
    os.chmod(installer, 0o755)
    return installer


class SelfUpdate(servicetest.SharedFixture, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-selfupdate-test-"
    nginx = None

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.session_uid = pwd.getpwnam(cls.session_user).pw_uid
        cls.bin = os.path.join(cls.folder, "bin")
        shutil.copytree(INSTALLED, cls.bin)
        os.chmod(cls.bin, 0o755)
        certificates = os.path.join(cls.folder, "certificates")
        os.makedirs(certificates)
        cls.ca = make_ca(certificates)
        good = make_server_certificate(certificates, "loopback", "IP:127.0.0.1")
        elsewhere = make_server_certificate(certificates, "elsewhere", "DNS:elsewhere.invalid")
        cls.trusted = os.path.join(cls.folder, "trusted-publishers")
        os.makedirs(cls.trusted)
        publisher = make_publisher(certificates, "publisher")
        stranger = make_publisher(certificates, "stranger")
        shutil.copy(publisher[0], cls.trusted)
        records = os.path.join(cls.folder, "records")
        os.makedirs(records)
        os.chmod(records, 0o777)
        cls.record = os.path.join(records, "started.txt")
        cls.installer = build_installer(cls.folder, cls.record)

        cls.site = os.path.join(cls.folder, "site")
        kinds = {"good": publisher, "tampered": publisher, "unsigned": None, "untrusted": stranger,
                 "swapped": publisher, "name": publisher, "present": publisher}
        for kind, signer in kinds.items():
            os.makedirs(os.path.join(cls.site, kind))
            name = "..\\x" if kind == "name" else SETUP
            path = os.path.join(cls.site, kind, name)
            shutil.copy(cls.installer, path)
            if signer:
                sign(path, signer)
            if kind == "tampered":
                with open(path, "ab") as out:
                    out.write(b"\0")
        subprocess.run(["chmod", "-R", "a+rX", cls.folder], check=True)

        cls.https_port, cls.http_port, cls.wrong_port = free_port(), free_port(), free_port()
        servers = (f"server {{ listen 127.0.0.1:{cls.https_port} ssl; ssl_certificate {good[0]}; "
                   f"ssl_certificate_key {good[1]}; root {cls.site}; }}\n"
                   f"server {{ listen 127.0.0.1:{cls.http_port}; root {cls.site}; "
                   f"access_log {cls.folder}/nginx/plain-access.log; }}\n"
                   f"server {{ listen 127.0.0.1:{cls.wrong_port} ssl; ssl_certificate {elsewhere[0]}; "
                   f"ssl_certificate_key {elsewhere[1]}; root {cls.site}; "
                   f"access_log {cls.folder}/nginx/elsewhere-access.log; }}\n")
        cls.nginx = privatenginx.Nginx(os.path.join(cls.folder, "nginx"), servers,
                                       [cls.https_port, cls.http_port, cls.wrong_port])

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            cls.nginx.stop()
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        with open(self.record, "w"):
            pass
        os.chmod(self.record, 0o666)
        self.case = tempfile.mkdtemp(prefix="case-", dir=self.folder)
        os.chmod(self.case, 0o755)
        self.service = servicetest.Service(self.case, self.bin, REG, drives=(), ZELVO_SESSION_USER=self.session_user,
                                           ZELVO_EXTRA_CA_FILE=self.ca, ZELVO_TRUSTED_PUBLISHERS=self.trusted)
        self.root, self.env = self.service.root, self.service.env
        self.access_start = self.log_size(self.nginx.access_log)

    def tearDown(self):
        self.service.kill()
        shutil.rmtree(self.case, True)

    def fresh_case(self, index):
        """Every case after the first of a table gets a service and machine root of its own."""
        if index:
            self.tearDown()
            self.setUp()

    @staticmethod
    def log_size(path):
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    def requests(self, log=None):
        """The paths asked of the https server (or of the given log) since the case began."""
        path = log or self.nginx.access_log
        start = self.access_start if log is None else 0
        try:
            with open(path, errors="replace") as access:
                access.seek(start)
                return re.findall(r'"GET (\S+) HTTP', access.read())
        except OSError:
            return []

    def starts(self):
        with open(self.record) as record:
            return [line.split() for line in record.read().splitlines()]

    def update_folder(self):
        return os.path.join(self.root, "var", "lib", "zelvo", "drive_c", "ProgramData", "zelvo", "SelfUpdate")

    def reg(self, *arguments):
        self.service.reg(*arguments)

    def logs(self):
        return self.service.logs()

    def logged(self, text, timeout=WAIT):
        return self.service.wait_for_log(text, timeout)

    def start_service(self, url, idle=0, retry=0, shutdown=30, verification="false"):
        self.service.write_games(servicetest.games_document(
            versions=f'service_version_min="" service_version_available="{OFFERED}"', installer=url))
        self.service.start(f"auto.update.idlePeriod = {idle}\n"
                           f"auto.update.waitToRetry = {retry}\n"
                           f"auto.update.waitForShutdown = {shutdown}\n"
                           f"auto.update.sigVerification = {verification}\n")
        self.assertTrue(self.service.published(WAIT), self.logs())
        self.port = self.service.registry_port()

    def stop_service(self):
        self.assertTrue(self.service.stop(WAIT), "the service did not end:\n" + self.logs())

    def url(self, kind, name=SETUP, port=None, scheme="https"):
        return f"{scheme}://127.0.0.1:{port or self.https_port}/{kind}/{name}"

    def assert_started_by_session_user(self, start):
        self.assertEqual([str(self.session_uid), "/S"], start)

    def test_signed_installer_starts_once_idle_and_again_after_no_shutdown(self):
        self.start_service(self.url("good"), idle=2, retry=1, shutdown=5, verification="true")
        link = servicetest.Link(self.port, servicetest.load_link_client(LINK_CLIENT), WAIT)
        try:
            # The page keeps the service busy for a while: nothing starts meanwhile.
            busy_until = time.monotonic() + 4
            while time.monotonic() < busy_until:
                link.send("logError", {"message": "still here"})
                last_activity = time.monotonic()
                time.sleep(0.5)
            self.assertEqual([], self.starts())
            self.assertTrue(wait_until(lambda: len(self.starts()) >= 1), self.logs())
            self.assertGreaterEqual(time.monotonic() - last_activity, 2)
            self.assert_started_by_session_user(self.starts()[0])
            # Nobody stopped the service: the stage fails and the next pass starts it again.
            self.assertTrue(self.logged("No shutdown request received."), self.logs())
            self.assertTrue(wait_until(lambda: len(self.starts()) >= 2), self.logs())
            self.stop_service()
        finally:
            link.close()
        logs = self.logs()
        self.assertIn("Autoupdate initiated successfully.", logs)
        self.assertIn("Launch failed 1 times.", logs)
        self.assertEqual(2, len(self.starts()))
        self.assert_started_by_session_user(self.starts()[1])
        # The kept installer carries the offered version: fetched once for both passes.
        self.assertEqual(1, self.requests().count(f"/good/{SETUP}"), self.requests())
        self.assertEqual(0o755, os.stat(os.path.join(self.update_folder(), SETUP)).st_mode & 0o777)
        self.assertEqual(0o755, os.stat(self.update_folder()).st_mode & 0o777)

    def test_stop_while_the_service_is_in_use_starts_nothing(self):
        self.start_service(self.url("good"), idle=600, retry=600, verification="true")
        self.assertTrue(self.logged("isActive   : true"), self.logs())
        stopping = time.monotonic()
        self.stop_service()
        self.assertLess(time.monotonic() - stopping, 10)
        logs = self.logs()
        self.assertIn("Launch failed 1 times.", logs)
        self.assertIn("Auto update stopped internally", logs)
        self.assertNotIn("Autoupdate initiated successfully.", logs)
        self.assertEqual([], self.starts())

    def test_installer_without_a_trusted_signature_never_starts(self):
        for index, kind in enumerate(("tampered", "unsigned", "untrusted")):
            with self.subTest(kind):
                self.fresh_case(index)
                self.start_service(self.url(kind))
                self.assertTrue(self.logged("Verification failed 3 times."), self.logs())
                self.stop_service()
                logs = self.logs()
                self.assertIn("auto.update.sigVerification is false: ignored", logs)
                self.assertIn("Auto update stopped internally", logs)
                self.assertEqual([], self.starts())
                self.assertFalse(os.path.exists(os.path.join(self.update_folder(), SETUP)))


    def test_installer_swapped_after_the_check_is_not_started(self):
        # The service counts as busy for idle seconds after its start: time to swap the file.
        self.start_service(self.url("swapped"), idle=3, retry=60, verification="true")
        self.assertTrue(self.logged("Installer signature verified."), self.logs())
        with open(os.path.join(self.update_folder(), SETUP), "ab") as installer:
            installer.write(b"\0")
        self.assertTrue(self.logged("no longer holds"), self.logs())
        self.stop_service()
        self.assertEqual([], self.starts())
        self.assertIn("Verification failed 1 times.", self.logs())
        self.assertFalse(os.path.exists(os.path.join(self.update_folder(), SETUP)))

    def test_installer_is_fetched_only_over_verified_https(self):
        cases = (("plain http", self.url("good", port=self.http_port, scheme="http"), "plain-access.log",
                  "The installer is fetched over https only"),
                 ("certificate of another host", self.url("good", port=self.wrong_port), "elsewhere-access.log",
                  "Certificate validation error"))
        for index, (name, url, log, text) in enumerate(cases):
            with self.subTest(name):
                self.fresh_case(index)
                self.start_service(url, retry=60)
                self.assertTrue(self.logged(text), self.logs())
                self.stop_service()
                self.assertIn("Download failed 1 times.", self.logs())
                self.assertEqual([], self.requests(os.path.join(self.folder, "nginx", log)))
                self.assertEqual([], os.listdir(self.update_folder()))
                self.assertEqual([], self.starts())

    def test_a_malformed_retry_wait_is_logged_and_its_default_holds(self):
        self.start_service(self.url("good", port=self.http_port, scheme="http"), retry="soon")
        self.assertTrue(self.logged("auto.update.waitToRetry: "), self.logs())
        time.sleep(1)
        self.assertIsNone(self.service.process.poll(), "the service ended:\n" + self.logs())
        self.stop_service()
        self.assertIn("; 600 is used", self.logs())
        self.assertIn("Download failed 1 times.", self.logs())

    def test_name_that_is_not_plain_stays_in_the_folder(self):
        self.start_service(self.url("name", "..%5Cx"))
        self.assertTrue(wait_until(lambda: len(self.starts()) == 1), self.logs())
        self.stop_service()
        self.assertIn("Autoupdate initiated successfully.", self.logs())
        self.assertEqual(["zelvo-installer", "zelvo-installer.sig"], sorted(os.listdir(self.update_folder())))
        for parent, folders, files in os.walk(self.root):
            self.assertNotIn("x", folders + files, parent)
            self.assertFalse([name for name in files if "\\" in name], parent)

    def test_installer_present_with_the_offered_version_is_not_fetched_again(self):
        os.makedirs(self.update_folder(), mode=0o755)
        shutil.copy(self.installer, os.path.join(self.update_folder(), SETUP))
        self.start_service(self.url("present"))
        self.assertTrue(wait_until(lambda: len(self.starts()) == 1), self.logs())
        self.stop_service()
        logs = self.logs()
        self.assertIn("Autoupdate initiated successfully.", logs)
        self.assertNotIn("Installer downloaded.", logs)
        self.assertEqual([f"/present/{SETUP}.sig"], self.requests())


if __name__ == "__main__":
    INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
