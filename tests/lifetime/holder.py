"""A test process with the servers and peers of tests/support running, for the test that kills
it with SIGKILL: nginx, an X server with the session user's bus and openbox, a tmux server, the
skin tests' X server, a child asked for on a thread that has ended since, and a command to run
at its end (it makes the file "ended"). Prints "ready <nginx port>" once all run, then waits.

Arguments: the work folder, the session user's name."""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "skin"))
import lifetime  # noqa: E402
import privatenginx  # noqa: E402
import skinwine  # noqa: E402
from desktop import Desktop  # noqa: E402
from servicetest import free_port  # noqa: E402
from tmuxpane import TmuxPane  # noqa: E402


def main(folder, user):
    site = os.path.join(folder, "site")
    os.makedirs(site)
    port = free_port()
    held = [privatenginx.Nginx(os.path.join(folder, "nginx"), f"  server {{ listen 127.0.0.1:{port}; root {site}; }}",
                               [port])]
    desktop_folder = os.path.join(folder, "desktop")
    os.makedirs(desktop_folder)
    desktop = Desktop(desktop_folder, user=user)
    desktop.start(window_manager=True)
    held += [desktop, TmuxPane(folder, ["sleep", "600"]), skinwine.XServer(),
             lifetime.OnEnd(["touch", os.path.join(folder, "ended")])]

    started = []
    thread = threading.Thread(target=lambda: started.append(lifetime.Popen(["sleep", "600"])))
    thread.start()
    thread.join()
    time.sleep(0.5)
    if started[0].poll() is not None:
        raise AssertionError("a child asked for on a thread ended with the thread")

    print("ready", port, flush=True)
    while True:
        time.sleep(600)


if __name__ == "__main__":
    main(*sys.argv[1:])
