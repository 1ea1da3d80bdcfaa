#!/usr/bin/python3
"""zelvo-service as a process: console and service mode, the single-instance lock, refused
command lines, service control against a recording systemctl, readiness on NOTIFY_SOCKET, the
local link's greeting, the port published in the registry, and crash dumps.

Every test copies the installed folder into a private one (the program's properties file and
crash dumps lie beside it) and gives it a private machine root and temporary folder (its log).

Usage: service_test.py <installed folder> <zelvo-reg> <link-client.py> <zelvo-service-test-hooks>
"""
import glob
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import free_port_range, port_is_free  # noqa: E402

INSTALLED = REG = LINK_CLIENT = None
TEST_HOOKS = None  # the tests' build of the service: it faults on request
WAIT = 30  # seconds; generous, every wait ends as soon as its condition holds


def hold_port(port):
    listener = socket.socket()
    # As the service binds: a port another test left in TIME-WAIT is still held by this listener.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    return listener


def wait_until(condition, timeout=WAIT):
    return servicetest.wait_until(condition, timeout, 0.05)


class ServiceFolder(unittest.TestCase):
    """A private copy of the installed folder under a path with blanks, a machine root and a temp."""

    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-service-test-"), INSTALLED, REG,
                                           drives=(), ports=(24000, 32700, 37),
                                           program_folder=os.path.join("program files", "zelvo"))
        self.addCleanup(self.service.remove)
        self.folder, self.bin, self.program = self.service.folder, self.service.bin, self.service.program
        self.root, self.temp, self.env = self.service.root, self.service.temp, self.service.env
        self.base = free_port_range(*self.service.ports)
        self.write_properties()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def write_properties(self):
        # No game configuration: these runs are about the program, not its games.
        self.service.write_properties("notifications.password = hunter2\n"
                                      "notifications.accessToken = tok-secret-123\n", reader="", port=self.base)

    def start(self, *arguments, env=None):
        """The program in the background; its output goes to files (a console logs a lot)."""
        number = len(self.processes)
        with open(os.path.join(self.folder, f"out.{number}"), "w") as out, \
                open(os.path.join(self.folder, f"err.{number}"), "w") as err:
            process = lifetime.Popen([self.program, *arguments], env=env or self.env, stdout=out, stderr=err)
        self.processes.append(process)
        return process

    def errors_of(self, process):
        with open(os.path.join(self.folder, f"err.{self.processes.index(process)}"), errors="replace") as err:
            return err.read()

    def run_program(self, *arguments, env=None):
        return subprocess.run([self.program, *arguments], env=env or self.env, capture_output=True, text=True,
                              timeout=120)

    def published_port(self):
        result = self.service.reg("query", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port", check=False)
        match = re.search(r"port\s+REG_SZ\s+(\d+)", result.stdout)
        return int(match.group(1)) if match else None

    def wait_serving(self, port):
        self.assertTrue(wait_until(lambda: self.published_port() == port and not port_is_free(port)),
                        f"not serving on {port}; published {self.published_port()}; log:\n{self.log()}")

    def log(self):
        return self.service.log()

    def link(self, port, *requests):
        result = subprocess.run(["/usr/bin/python3", LINK_CLIENT, "--port", str(port), "--quiet", "1", *requests],
                                capture_output=True, text=True, timeout=60)
        return result

    def stop(self, process, signal_number=signal.SIGTERM):
        started = time.monotonic()
        process.send_signal(signal_number)
        code = process.wait(timeout=WAIT)
        return code, time.monotonic() - started


class ConsoleModeTest(ServiceFolder):
    def test_logs_banners_and_every_key_with_secrets_masked_serves_and_stops_on_sigterm(self):
        process = self.start("-c")
        self.wait_serving(self.base)

        replies = self.link(self.base, "{}", '{"name": "noSuchRequest", "data": {"password": "p4ss"}}')
        self.assertEqual(0, replies.returncode, replies.stderr)
        lines = [line[4:] for line in replies.stdout.splitlines() if line.startswith("<<< ")]
        self.assertEqual("HELLO I AM SERVICE", lines[0])
        self.assertEqual({"name": "error", "data": {"code": 715, "desc": "Message is not supported"}},
                         json.loads(lines[1]))
        self.assertEqual(715, json.loads(lines[2])["data"]["code"])

        code, elapsed = self.stop(process)
        print(f"console mode stopped {elapsed:.3f} s after SIGTERM", file=sys.stderr)
        self.assertEqual(0, code, self.errors_of(process))
        self.assertLess(elapsed, 5)
        self.assertEqual(0, self.published_port())

        log = self.log()
        self.assertIn("A P P L I C A T I O N    S T A  R T", log)
        self.assertIn("A P P L I C A T I O N         E N D", log)
        self.assertIn("Shutting down service...", log)
        for line in (f"Configuration: mainServer.port = {self.base}",
                     "Configuration: settings.type = registry",
                     "Configuration: settings.registry.root = HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo",
                     "Configuration: notifications.password = ********",
                     "Configuration: notifications.accessToken = ********",
                     "Configuration: environment = production"):
            self.assertIn(line, log)
        for secret in ("hunter2", "tok-secret-123", "p4ss"):
            self.assertNotIn(secret, log)
        # Every language file lies beside the program.
        self.assertEqual([], [line for line in log.splitlines() if "Failed to open language file" in line])

    def test_a_second_instance_exits_75_and_start_is_refused_while_one_runs(self):
        first = self.start("-c")
        self.wait_serving(self.base)
        second = self.run_program("-c")
        self.assertEqual(75, second.returncode)
        self.assertIn("Another instance of zelvo service is already running, aborting.", second.stderr)
        start = self.run_program("-s")
        self.assertEqual(75, start.returncode)
        self.assertIn("only one instance of the application is allowed to run.", self.log())
        self.assertEqual(0, self.stop(first)[0])

    def test_the_port_range_falls_back_and_a_restart_takes_the_base_port_again(self):
        held = [hold_port(self.base), hold_port(self.base + 1)]
        process = self.start("-c")
        self.wait_serving(self.base + 2)
        self.assertEqual(0, self.stop(process)[0])
        for listener in held:
            listener.close()
        again = self.start("-c")
        self.wait_serving(self.base)
        self.assertEqual(0, self.stop(again)[0])


class CrashDumpTest(ServiceFolder):
    """The tests' build of the service in the program's place: it faults on request."""

    def setUp(self):
        super().setUp()
        self.service.use_program(TEST_HOOKS)

    def test_a_crash_leaves_a_dump_beside_the_program(self):
        env = dict(self.env, ZELVO_TEST_FAULT="segv")
        result = self.run_program("-c", env=env)
        self.assertEqual(-signal.SIGSEGV, result.returncode, result.stderr)
        dumps = glob.glob(os.path.join(self.bin, "crashdump", "*"))
        self.assertEqual(1, len(dumps), dumps)
        self.assertRegex(os.path.basename(dumps[0]), r"^zelvo-service_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.dmp$")
        with open(dumps[0], errors="replace") as dump:
            self.assertIn("signal: 11 (SIGSEGV)", dump.read())
        self.assertIn("Saved dump file to " + dumps[0], result.stderr)

    def test_a_page_that_loses_its_link_tells_how_the_service_ended_its_dump_and_its_log(self):
        self.service.start()
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        page = servicetest.Link(self.service.registry_port(), servicetest.load_link_client(LINK_CLIENT), 5)
        self.addCleanup(page.close)
        os.kill(self.service.process.pid, signal.SIGSEGV)
        self.service.process.wait(WAIT)
        with self.assertRaises((AssertionError, OSError)) as lost:
            page.ask("getVersions")
        told = servicetest.failure_text(lost.exception)
        self.assertIn("ended by signal 11", told)
        self.assertRegex(told, re.escape(os.path.join(self.bin, "crashdump")) + r"/zelvo-service_[^/\n]*\.dmp:\n")
        self.assertIn("signal: 11 (SIGSEGV)", told)
        self.assertIn("Saved dump file to ", told)

    def test_a_dump_that_cannot_be_made_or_written_is_reported_and_never_called_saved(self):
        folder = os.path.join(self.bin, "crashdump")
        dump = re.escape(folder) + r"/zelvo-service_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.dmp"

        def file_in_the_folders_place():
            with open(folder, "w") as blocker:
                blocker.write("not a folder")

        def small_file_limit():
            # Writes beyond 1 KiB fail with EFBIG (27) instead of raising SIGXFSZ.
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        for name, prepare, limit, lines in (
                ("folder cannot be made", file_in_the_folders_place, None,
                 [re.escape(f"failed to create directory {folder}/"),
                  "Failed to create dump file '" + dump + r"' \(error 20\)"]),
                ("dump cannot be written", None, small_file_limit,
                 ["Failed to save dump file to '" + dump + r"' \(error 27\)"])):
            with self.subTest(name):
                if prepare:
                    prepare()
                result = subprocess.run([self.program, "-c"], env=dict(self.env, ZELVO_TEST_FAULT="segv"),
                                        capture_output=True, text=True, timeout=120, preexec_fn=limit)
                self.assertEqual(-signal.SIGSEGV, result.returncode, result.stderr)
                for line in lines:
                    self.assertRegex(result.stderr, line)
                self.assertNotIn("Saved dump file to ", result.stderr)
            if os.path.isdir(folder):
                shutil.rmtree(folder)
            elif os.path.exists(folder):
                os.remove(folder)


class CommandLineTest(ServiceFolder):
    def test_refused_command_lines_exit_78_with_the_usage_text(self):
        for arguments, message in ((["-x"], "Unknown option"),
                                   (["-i", "-u"], "Uninstall option cannot be combined with other ones."),
                                   (["-c", "-c"], "Console option cannot be combined with other ones."),
                                   (["-e"], "")):
            with self.subTest(arguments=arguments):
                result = self.run_program(*arguments)
                self.assertEqual(78, result.returncode, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("usage: zelvo-service zelvo-service [OPTIONS]", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.bin, "crashdump")))

    def test_help_lists_the_options(self):
        result = self.run_program("-h")
        self.assertEqual(0, result.returncode)
        for option in ("--install", "--uninstall", "--start", "--stop", "--console", "--env=<env-name>"):
            self.assertIn(option, result.stdout)


class ServiceControlTest(ServiceFolder):
    """-i, -s, -k and -u against a systemctl that records its calls."""

    def setUp(self):
        super().setUp()
        self.units = os.path.join(self.folder, "units")
        self.calls = os.path.join(self.folder, "systemctl.calls")
        self.state = os.path.join(self.folder, "systemctl.state")
        fake = os.path.join(self.folder, "fake-systemctl")
        with open(fake, "w") as script:
            script.write("#!/bin/sh\n"
                         f"echo \"$*\" >> '{self.calls}'\n"
                         f"state=$(cat '{self.state}' 2>/dev/null)\n"
                         "if [ \"$1\" = is-active ]; then [ \"$state\" = active ]; exit $?; fi\n"
                         f"case \"$1\" in start) echo active > '{self.state}';; stop) : > '{self.state}';; esac\n"
                         "exit 0\n")
        os.chmod(fake, 0o755)
        self.env.update(ZELVO_SYSTEMD_UNIT_DIR=self.units, ZELVO_SYSTEMCTL=fake)

    def take_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as calls:
            lines = calls.read().splitlines()
        os.remove(self.calls)
        return lines

    def test_install_start_stop_uninstall_write_and_remove_a_quoting_unit(self):
        unit = os.path.join(self.units, "zelvo-service-test.service")

        self.assertEqual(0, self.run_program("-i", "-e=test").returncode, self.log())
        with open(unit) as text:
            content = text.read()
        self.assertIn(f'\nExecStart="{self.program}" -e=test\n', content)
        self.assertIn("\nType=notify\n", content)
        self.assertIn("Description=Responsible for installing, updating, repairing and uninstalling Zelvo software",
                      content)
        self.assertIn("\nRestart=on-failure\n", content)
        self.assertIn(f'Environment="ZELVO_ROOT={self.root}"', content)
        self.assertEqual(["daemon-reload", "daemon-reload", "enable zelvo-service-test.service", "daemon-reload"],
                         self.take_calls())
        # Local users (the browser plug-in) may start the unit, and nothing else.
        rule = os.path.join(self.root, "etc", "polkit-1", "rules.d", "50-zelvo-service-test.rules")
        with open(rule) as text:
            content = text.read()
        self.assertIn('action.lookup("unit") == "zelvo-service-test.service"', content)
        self.assertIn('action.lookup("verb") == "start"', content)

        self.assertEqual(0, self.run_program("-s", "-e=test").returncode)
        self.assertEqual(["is-active --quiet zelvo-service-test.service",
                          "start --no-ask-password zelvo-service-test.service"], self.take_calls())

        self.assertEqual(0, self.run_program("-k", "-e=test").returncode)
        self.assertEqual(["is-active --quiet zelvo-service-test.service", "stop zelvo-service-test.service"],
                         self.take_calls())
        self.assertEqual(0, self.run_program("-k", "-e=test").returncode)
        self.assertIn('Service "zelvo-service-test" is not running now.', self.log())
        self.take_calls()

        self.assertEqual(0, self.run_program("-u", "-e=test").returncode)
        self.assertFalse(os.path.exists(unit))
        self.assertFalse(os.path.exists(rule))
        self.assertEqual(["is-active --quiet zelvo-service-test.service", "disable zelvo-service-test.service",
                          "daemon-reload"], self.take_calls())
        log = self.log()
        for line in (f'Installing service "zelvo-service-test" @ "{self.program} -e=test".',
                     'Service "zelvo-service-test" has been successfully installed.',
                     'Service "zelvo-service-test" has been successfully started.',
                     'Service "zelvo-service-test" has been successfully stopped.',
                     'Service "zelvo-service-test" has been successfully uninstalled.'):
            self.assertIn(line, log)

    def test_production_adds_no_environment_option_and_reinstalling_replaces_the_unit(self):
        self.assertEqual(0, self.run_program("-i").returncode)
        self.assertEqual(0, self.run_program("-i").returncode)
        with open(os.path.join(self.units, "zelvo-service.service")) as text:
            self.assertIn(f'\nExecStart="{self.program}"\n', text.read())
        self.assertIn('Uninstalling service "zelvo-service"...', self.log())


class ServiceModeTest(ServiceFolder):
    def notify_socket(self):
        path = os.path.join(self.folder, "notify.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.settimeout(WAIT)
        self.addCleanup(listener.close)
        return path, listener

    def test_reports_ready_and_stopping_and_ends_after_sigterm(self):
        path, listener = self.notify_socket()
        process = self.start(env=dict(self.env, NOTIFY_SOCKET=path))
        self.assertEqual(b"READY=1", listener.recv(64))
        self.wait_serving(self.base)
        code, elapsed = self.stop(process)
        print(f"service mode stopped {elapsed:.3f} s after SIGTERM", file=sys.stderr)
        self.assertEqual(b"STOPPING=1", listener.recv(64))
        self.assertEqual(0, code)
        self.assertLess(elapsed, 5)
        self.assertEqual(0, self.published_port())
        self.assertIn("A P P L I C A T I O N         E N D", self.log())

    def test_a_run_that_ends_on_its_own_ends_the_process_with_a_failure(self):
        # A message logic that cannot be made ends the run without a stop.
        self.service.write_properties("gueServer.ports = not a port\n", reader="", port=self.base)
        result = self.run_program()
        self.assertEqual(69, result.returncode, result.stderr)
        self.assertIn(self.published_port(), (None, 0))
        self.assertIn("The service ended without a stop request.", self.log())


if __name__ == "__main__":
    INSTALLED, REG, LINK_CLIENT, TEST_HOOKS = (os.path.abspath(path) for path in sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
