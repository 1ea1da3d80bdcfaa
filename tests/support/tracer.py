"""A tracer for the session user to run on a process of its own: it seizes the process
(PTRACE_SEIZE), seizes it to stop it at its exit (PTRACE_SEIZE with PTRACE_O_TRACEEXIT: the
process, killed or exiting, stays there with every descriptor it holds) or attaches to it
(PTRACE_ATTACH, which also stops it), says "traced", and never collects what becomes of the
process, so that the process's parent cannot collect its end either while the tracer lives.

    tracer = lifetime.Popen(tracer.command(pid, "attach"), user=uid, group=gid, extra_groups=[],
                            stdout=subprocess.PIPE, text=True)
    assert tracer.stdout.readline().strip() == "traced"
"""
import sys

MODES = ("seize", "seize-exit", "attach")

SOURCE = """
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
request = {"seize": 0x4206, "seize-exit": 0x4206, "attach": 16}[sys.argv[2]]
options = 0x40 if sys.argv[2] == "seize-exit" else 0  # PTRACE_O_TRACEEXIT
if libc.ptrace(request, int(sys.argv[1]), None, ctypes.c_void_p(options)) != 0:
    sys.exit("not traced: %d" % ctypes.get_errno())
print("traced", flush=True)
while True:
    time.sleep(60)
"""


def command(pid, mode):
    """The argument vector of a tracer of pid in the given mode (one of MODES)."""
    assert mode in MODES
    return [sys.executable, "-c", SOURCE, str(pid), mode]
