"""A test process with the servers and peers of tests/support running, for the test that kills
it with SIGKILL: nginx, an X server with the session user's bus and openbox, a tmux server, the
skin tests' X server, a child asked for on a thread that has ended since, a command to run at its
end (it makes the file "ended"), and a stand-in updater such as the service starts (as the session
user, no signal set), registered on a port of the holder's. Prints "ready <nginx port>" once all run, then waits.

Arguments: the work folder, the session user's name."""
import os
import pwd
import socket
import subprocess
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
from servicetest import free_port, stubborn_updater  # noqa: E402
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

    held.append(start_stand_in(folder, user))
    print("ready", port, flush=True)
    while True:
        time.sleep(600)


def start_stand_in(folder, user):
    """A stubborn stand-in updater as the session user, started as a service starts it: not
    through lifetime, so no parent-death signal reaches it. What it registered on is returned."""
    events = socket.create_server(("127.0.0.1", 0))
    script = os.path.join(folder, "zelvoupdater")
    with open(script, "w") as out:
        out.write(stubborn_updater(1))
    os.chmod(script, 0o755)
    account = pwd.getpwnam(user)
    as_user = dict(user=account.pw_uid, group=account.pw_gid, extra_groups=[]) if os.geteuid() == 0 else {}
    subprocess.Popen([script, f"--server-port={events.getsockname()[1]}", "--game-id=1"], stdin=subprocess.DEVNULL,
                     start_new_session=True, **as_user)
    connection, _ = events.accept()
    # Its registration is read, so that the end of this process reaches it as an orderly close
    # (a reset would end it by an error), as when the service ends.
    connection.recv(4096)
    return connection


if __name__ == "__main__":
    main(*sys.argv[1:])
