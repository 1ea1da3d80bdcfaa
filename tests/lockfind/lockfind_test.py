#!/usr/bin/python3
"""lockfind against real processes, with lsof and fuser as the oracle: a library preloaded into
sleep, a data file held open, copied executables, a library deleted after loading, another
user's process, the quick mode, templates, the output file and the exit codes.

Usage: lockfind_test.py <lockfind> <probe library>
"""
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402

LOCKFIND = PROBE = None
SLEEP = os.path.realpath("/usr/bin/sleep")
POSITIONAL_MESSAGE = ("Program failed with the exception: "
                      "too many positional options have been specified on the command line\n")


def executable_of(pid):
    return os.readlink(f"/proc/{pid}/exe")


def read_text(path):
    with open(path) as file:
        return file.read()


def lsof_pids(*arguments):
    result = subprocess.run(["lsof", "-w", "-t", *arguments], capture_output=True, text=True, timeout=60)
    return {int(pid) for pid in result.stdout.split()}


def fuser_pids(path):
    # fuser writes the process ids to the standard output, everything else to the standard error.
    result = subprocess.run(["fuser", path], capture_output=True, text=True, timeout=60)
    return {int(pid) for pid in re.findall(r"\d+", result.stdout)}


class LockfindCase(unittest.TestCase):
    def setUp(self):
        self.folder = self.make_folder("zelvo-lockfind-test-")
        # lockfind runs here, where it finds no configuration file unless a test writes one.
        self.work = self.make_folder("zelvo-lockfind-work-")
        self.processes = []
        self.addCleanup(self.stop_processes)

    def make_folder(self, prefix):
        folder = tempfile.mkdtemp(prefix=prefix)
        os.chmod(folder, 0o755)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def stop_processes(self):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()

    def wait_for(self, condition, what):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if condition():
                    return
            except OSError:
                pass
            time.sleep(0.02)
        self.fail("timed out waiting for " + what)

    def start(self, argv, executable, mapped=None, **options):
        """Starts a process and waits until it runs executable (and has mapped the file mapped)."""
        options.setdefault("stdin", subprocess.DEVNULL)
        process = lifetime.Popen(argv, **options)
        self.processes.append(process)
        self.wait_for(lambda: executable_of(process.pid) == executable, f"{process.pid} to run {executable}")
        if mapped:
            self.wait_for(lambda: mapped in read_text(f"/proc/{process.pid}/maps"), f"{process.pid} to map {mapped}")
        return process

    def copy_program(self, folder, name):
        path = os.path.join(folder, name)
        shutil.copy(SLEEP, path)
        return path

    def lockfind(self, *arguments, program=None, prefix=()):
        return subprocess.run([*prefix, program or LOCKFIND, *arguments], cwd=self.work,
                              capture_output=True, encoding="utf-8", timeout=120)

    def assert_lines_are_what_the_oracle_sees(self, path, result):
        """lsof and fuser name the same processes holding path; lockfind lists their programs."""
        holders = lsof_pids("--", path)
        self.assertTrue(holders, path)
        self.assertEqual(holders, fuser_pids(path))
        programs = sorted({executable_of(pid) for pid in holders})
        self.assertEqual(programs, result.stdout.splitlines(), result.stderr)
        self.assertEqual(len(programs), result.returncode, result.stderr)


class ProcessesFound(LockfindCase):
    def test_a_library_preloaded_into_sleep(self):
        library = os.path.join(self.folder, "libprobe.so")
        shutil.copy(PROBE, library)
        self.start([SLEEP, "300"], SLEEP, mapped=library, env=dict(os.environ, LD_PRELOAD=library))

        result = self.lockfind("--input", library, "--template.line", "{file}")
        self.assert_lines_are_what_the_oracle_sees(library, result)
        self.assertEqual(f"{SLEEP}\n", result.stdout)

    def test_a_data_file_held_open(self):
        data = os.path.join(self.folder, "save.dat")
        with open(data, "w") as file:
            file.write("progress")
        with open(data) as held:
            self.start([SLEEP, "300"], SLEEP, stdin=held)

        result = self.lockfind("--input", data, "--template.line", "{file}")
        self.assert_lines_are_what_the_oracle_sees(data, result)
        self.assertEqual(1, result.returncode)

    def test_a_copied_executable_counts_once_for_two_instances(self):
        program = self.copy_program(self.folder, "Napper")
        first = self.start([program, "300"], program)
        second = self.start([program, "300"], program)
        self.assertEqual({first.pid, second.pid}, lsof_pids("--", program))

        result = self.lockfind("--input", program)
        self.assertEqual(1, result.returncode, result.stderr)
        self.assertEqual(f"napper - {program}\n", result.stdout)
        self.assert_lines_are_what_the_oracle_sees(program, self.lockfind("--input", program, "--template.line", "{file}"))

    def test_a_library_and_a_program_deleted_after_loading_still_count_under_their_names(self):
        library = os.path.join(self.folder, "libgone.so")
        shutil.copy(PROBE, library)
        name = "gone-" + secrets.token_hex(4)
        program = self.copy_program(self.folder, name)
        process = self.start([program, "300"], program, mapped=library, env=dict(os.environ, LD_PRELOAD=library))
        os.unlink(library)
        os.unlink(program)
        names = subprocess.run(["lsof", "-w", "-p", str(process.pid), "-Fn"],
                               capture_output=True, text=True, timeout=60).stdout.splitlines()
        self.assertIn("n" + library, names, "lsof no longer shows the deleted library")

        result = self.lockfind("--input", library, "--template.line", "{file}")
        self.assertEqual((1, f"{program}\n"), (result.returncode, result.stdout), result.stderr)

        config = os.path.join(self.work, "names.cfg")
        with open(config, "w") as file:
            file.write(f"[named]\n{name} = Gone\n")
        quick = self.lockfind("--quick=true", "--config", config)
        self.assertEqual((1, f"Gone - {name}\n"), (quick.returncode, quick.stdout), quick.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run processes as other users")
    def test_another_users_process_is_found_by_root_and_skipped_for_others(self):
        program = self.copy_program(self.folder, "others-napper")
        other = self.start([program, "300"], program, user=40001, group=40001, extra_groups=[])

        as_root = self.lockfind("--input", program, "--template.line", "{file}")
        self.assert_lines_are_what_the_oracle_sees(program, as_root)
        self.assertEqual(f"{program}\n", as_root.stdout)

        tool = os.path.join(self.make_folder("zelvo-lockfind-tool-"), "lockfind")
        shutil.copy(LOCKFIND, tool)
        unprivileged = ["setpriv", "--reuid=40002", "--regid=40002", "--clear-groups"]
        quiet = self.lockfind("--input", program, program=tool, prefix=unprivileged)
        self.assertEqual((0, "", ""), (quiet.returncode, quiet.stdout, quiet.stderr))

        verbose = self.lockfind("--input", program, "--verbose", "1", program=tool, prefix=unprivileged)
        self.assertEqual((0, ""), (verbose.returncode, verbose.stdout))
        self.assertIn(f"Couldn't open process with PID: {other.pid}, error code: 5\n", verbose.stderr)


class QuickModeAndTemplates(LockfindCase):
    def setUp(self):
        super().setUp()
        # A name no other process of the machine has: the quick mode looks at every process.
        self.name = "napper-" + secrets.token_hex(4)
        self.program = self.copy_program(self.folder, self.name)
        self.start([self.program, "300"], self.program)

    def write(self, path, text):
        with open(path, "w") as file:
            file.write(text)
        return path

    def test_quick_true_shows_the_display_name_and_any_other_spelling_does_the_normal_mode(self):
        config = self.write(os.path.join(self.folder, "names.cfg"),
                            f"# programs to close\n[named]\n{self.name} = Napper Deluxe\n"
                            f"{self.name.upper()} = Never Shown\n")

        quick = self.lockfind("--quick=true", "--config", config)
        self.assertEqual((1, "Napper Deluxe - " + self.name + "\n"), (quick.returncode, quick.stdout), quick.stderr)

        self.assertEqual((0, ""), self.outcome(self.lockfind("--quick=TRUE", "--config", config)))
        normal = self.lockfind("--quick=TRUE", "--config", config, "--input", self.program)
        self.assertEqual((1, f"Napper Deluxe - {self.program}\n"), self.outcome(normal))
        self.assertIn(self.processes[0].pid, fuser_pids(self.program))

    def test_templates_come_from_the_configuration_file_and_the_command_line_wins(self):
        self.write(os.path.join(self.work, "lockfindFiles.cfg"),
                   "[template]\nheader = Programs holding the files:\nline = from the file: {file}\n"
                   "footer = Close them and retry.\n")
        result = self.lockfind("--input", self.program, "--template.line", "{Name} at {FILE}")
        self.assertEqual((1, f"Programs holding the files:\n{self.name} at {self.program}\nClose them and retry.\n"),
                         self.outcome(result))

    def test_a_path_holding_a_variable_or_any_character_is_printed_as_it_is(self):
        # Lines after a path that a narrow console encoding could not write still come out.
        folder = os.path.join(self.folder, "a{name}b{FILE}-\u00c4pfel-\u65e5\u672c")
        os.mkdir(folder)
        programs = [self.copy_program(folder, name) for name in ("Held", "\u00d6l", "Zeta")]
        for program in programs:
            self.start([program, "300"], program)
        result = self.lockfind("--input", folder)
        lines = [f"held - {programs[0]}", f"zeta - {programs[2]}", f"\u00d6l - {programs[1]}"]
        self.assertEqual((3, "".join(line + "\n" for line in lines)), self.outcome(result))

    def test_output_goes_to_the_file_named_by_o(self):
        output = os.path.join(self.folder, "found.txt")
        result = self.lockfind("--input", self.program, "-o", output)
        self.assertEqual((1, ""), self.outcome(result))
        with open(output) as written:
            self.assertEqual(f"{self.name} - {self.program}\n", written.read())

    def outcome(self, result):
        return result.returncode, result.stdout


class CommandLine(LockfindCase):
    CASES = [
        # arguments, exit code, standard output, standard error
        ((), 0, "", ""),
        (("word",), 252, "", POSITIONAL_MESSAGE),
        (("--input", "x", "word"), 252, "", POSITIONAL_MESSAGE),
        (("--version",), 254, "1.0.0\n", ""),
        (("-v",), 254, "1.0.0\n", ""),
    ]

    def test_exit_codes_and_texts(self):
        for arguments, code, out, err in self.CASES:
            with self.subTest(arguments=arguments):
                result = self.lockfind(*arguments)
                self.assertEqual((code, out, err), (result.returncode, result.stdout, result.stderr))

    def test_help_describes_both_groups(self):
        result = self.lockfind("--help")
        self.assertEqual(255, result.returncode)
        for text in ("Generic options:", "Configuration:", "-o [ --output ] arg",
                     "line template (available variables: {file} and {name})"):
            self.assertIn(text, result.stdout)


class ManyPrograms(LockfindCase):
    def test_260_distinct_programs_give_250_and_260_lines(self):
        folder = os.path.join(self.folder, "many")
        os.mkdir(folder)
        programs = [self.copy_program(folder, f"program-{index:03}") for index in range(260)]
        for program in programs:
            self.processes.append(lifetime.Popen([program, "300"], stdin=subprocess.DEVNULL))
        for process, program in zip(self.processes, programs):
            self.wait_for(lambda: executable_of(process.pid) == program, program)

        result = self.lockfind("--input", folder + "/", "--template.line", "{file}")
        self.assertEqual(250, result.returncode, result.stderr)
        self.assertEqual(programs, result.stdout.splitlines())
        self.assertEqual(set(programs), {executable_of(pid) for pid in lsof_pids("+D", folder)})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    LOCKFIND, PROBE = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
