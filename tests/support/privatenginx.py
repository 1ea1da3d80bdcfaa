"""nginx on loopback with a private configuration: its pid file, logs and temporary folders
all inside the test's own folder, nothing read from or written to the system's nginx setup.

A test adds this folder to sys.path and imports the module:

    server = privatenginx.Nginx(folder, "server { listen 127.0.0.1:%d; root %s; }" % (port, site), [port])
    ...
    server.stop()

Running as root, nginx's workers run as nobody: served folders and their parents must be
world-readable. nginx stays in the foreground ("daemon off;") so that it ends with the test
(lifetime.py); its master process stops the workers.
"""
import os
import subprocess
import time

import lifetime
from servicetest import free_port, listening

TEMPORARY_KINDS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


def config_path(folder):
    return os.path.join(folder, "nginx.conf")


def write_config(folder, http):
    """Writes folder/nginx.conf around the given text of the http block; returns its path."""
    temp_paths = " ".join(f"{kind}_temp_path {folder}/{kind};" for kind in TEMPORARY_KINDS)
    path = config_path(folder)
    with open(path, "w") as out:
        out.write(f"""daemon off; pid {folder}/nginx.pid; error_log {folder}/nginx-error.log;
events {{}}
http {{
  access_log {folder}/nginx-access.log;
  {temp_paths}
{http}
}}
""")
    return path


class Nginx:
    """nginx started on write_config(folder, http); ready once every port of ports listens.
    Its standard output and error go to the file output, or nowhere."""

    def __init__(self, folder, http, ports, output=None, timeout=30):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        write_config(folder, http)
        sink = open(output, "w") if output else subprocess.DEVNULL
        try:
            self.process = lifetime.Popen(["nginx", "-p", folder, "-c", config_path(folder)],
                                          stdout=sink, stderr=subprocess.STDOUT)
        finally:
            if output:
                sink.close()
        deadline = time.monotonic() + timeout
        while not all(listening(port) for port in ports):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("nginx did not start:\n" + self.errors())
            time.sleep(0.05)

    @property
    def access_log(self):
        return os.path.join(self.folder, "nginx-access.log")

    def errors(self):
        try:
            with open(os.path.join(self.folder, "nginx-error.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


class SpeedSite(Nginx):
    """nginx on a free loopback port serving folder/site twice: /fast/ at full speed, /slow/ at
    slow_rate (an nginx rate such as "96k") per connection."""

    def __init__(self, folder, slow_rate):
        self.site = os.path.join(folder, "site")
        os.makedirs(self.site, exist_ok=True)
        os.chmod(self.site, 0o755)
        self.port = free_port()
        super().__init__(folder, f"""  server {{
    listen 127.0.0.1:{self.port};
    location /fast/ {{ alias {self.site}/; }}
    location /slow/ {{ alias {self.site}/; limit_rate {slow_rate}; }}
  }}""", [self.port])

    def url(self, speed, name):
        return f"http://127.0.0.1:{self.port}/{speed}/{name}/"
