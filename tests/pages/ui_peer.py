#!/usr/bin/python3
"""A stand-in for zelvo-ui in the pages' process test: started by the service through
zelvo-launcher with the browseDir message as its one argument, it records that argument and
its user, greets the service as a ui program, answers "setUIDirSelected" with the folder
written in the file named by ZELVO_TEST_UI_ANSWER (the "user's choice"; the dialog's own
starting folder when there is none), waits until the service has served it, and ends.

Environment: ZELVO_TEST_UI_PORT (the service's port), ZELVO_TEST_UI_RECORD (a folder where
each start leaves "<n>.json": {"argv": [...], "uid": ...}), ZELVO_TEST_UI_ANSWER."""
import json
import os
import socket
import struct
import sys
import time


def send_frame(connection, text):
    data = text.encode("utf-8")
    connection.sendall(struct.pack("<H", len(data)) + data)


def read_frame(connection):
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = connection.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    (length,) = struct.unpack("<H", exactly(2))
    return exactly(length).decode("utf-8")


def record(arguments):
    folder = os.environ["ZELVO_TEST_UI_RECORD"]
    text = json.dumps({"argv": arguments, "uid": os.getuid(), "cwd": os.getcwd()})
    name = os.path.join(folder, f"{time.monotonic_ns()}-{os.getpid()}")
    with open(name + ".partial", "w") as out:
        out.write(text)
    os.rename(name + ".partial", name + ".json")


def main():
    arguments = sys.argv[1:]
    record(arguments)
    request = json.loads(arguments[0])["data"]
    answer = request.get("path", "")
    try:
        with open(os.environ["ZELVO_TEST_UI_ANSWER"], encoding="utf-8") as chosen:
            answer = chosen.read()
    except OSError:
        pass
    connection = socket.create_connection(("127.0.0.1", int(os.environ["ZELVO_TEST_UI_PORT"])), timeout=30)
    send_frame(connection, "HELLO I AM UI")
    if read_frame(connection) != "HELLO I AM SERVICE":
        return 3
    send_frame(connection, json.dumps({"name": "setUIDirSelected", "data": {
        "sessionId": request["sessionId"], "serviceId": request.get("serviceId", 0), "path": answer}}))
    # Served in order: the answer to a request nobody serves comes after the folder went on.
    send_frame(connection, json.dumps({"name": "uiDone", "data": {}}))
    while True:
        message = json.loads(read_frame(connection))
        if message.get("name") == "error" and message["data"].get("extra") == "uiDone":
            return 0


if __name__ == "__main__":
    sys.exit(main())
