#!/usr/bin/python3
"""A small client of the service's local link.

Connects to the running zelvo-service on 127.0.0.1, greets as a plug-in ("HELLO I AM PLUGIN"),
sends each request given on the command line (a JSON envelope, or just a name), and prints
every text the service sends back until it has been quiet for --quiet seconds.

The port is --port, or else the value "port" of HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config,
read with zelvo-reg (--reg; the machine root is $ZELVO_ROOT, as for the service).

Examples:
    scripts/link-client.py --port 44263 '{"name": "getVersions", "data": {}}'
    scripts/link-client.py --reg build/tools/reg/zelvo-reg getStatus

Before it sends a byte it asks who holds the other end (peer_user.py): unless that is root,
which the service runs as, or the client's own user, it closes the connection and says why.

Exit codes: 0 greeted and done; 2 no port; 3 the service did not answer the greeting; 4 the other
end is not the service's.
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from link_frames import read_frame, send_frame  # noqa: E402
from peer_user import service_end  # noqa: E402


def registry_port(reg):
    result = subprocess.run([reg, "query", "HKLM\\SOFTWARE\\zelvo\\Config", "/v", "port"],
                            capture_output=True, text=True)
    match = re.search(r"port\s+REG_(?:SZ|DWORD)\s+(0x[0-9a-fA-F]+|\d+)", result.stdout)
    return int(match.group(1), 0) if match else 0


def envelope(request):
    text = request.strip()
    if text.startswith("{"):
        return text
    return json.dumps({"name": text, "data": {}})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--reg", default="")
    parser.add_argument("--hello", default="HELLO I AM PLUGIN")
    parser.add_argument("--quiet", type=float, default=2.0, help="seconds of silence that end the run")
    parser.add_argument("requests", nargs="*")
    options = parser.parse_args()

    port = options.port or (registry_port(options.reg) if options.reg else 0)
    if not port:
        print("no port: give --port, or --reg with the service running", file=sys.stderr)
        return 2
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        refusal = service_end(connection)
        if refusal:
            print(f"not the service at port {port}, nothing is sent: {refusal}", file=sys.stderr)
            return 4
        send_frame(connection, options.hello)
        answer = read_frame(connection, 10)
        print("<<< " + str(answer), flush=True)
        if answer != "HELLO I AM SERVICE":
            return 3
        for request in options.requests:
            text = envelope(request)
            print(">>> " + text, flush=True)
            send_frame(connection, text)
        while True:
            text = read_frame(connection, options.quiet)
            if text is None:
                break
            print("<<< " + text, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
