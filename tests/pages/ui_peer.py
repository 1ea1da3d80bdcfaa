#!/usr/bin/python3
"""A stand-in for zelvo-ui in the pages' process test: started by the service through
zelvo-launcher with the browseDir message as its one argument, it records that argument and
its user, greets the service as a ui program, answers "setUIDirSelected" with the folder
written in the file named by ZELVO_TEST_UI_ANSWER (the "user's choice"; the dialog's own
starting folder when there is none), waits until the service has served it, and ends.

Environment: ZELVO_TEST_UI_PORT (the service's port), ZELVO_TEST_UI_RECORD (a folder where
each start leaves "<n>.json": {"argv": [...], "uid": ...}), ZELVO_TEST_UI_ANSWER.
Its test puts scripts/link_frames.py beside it."""
import json
import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing of ours in the service's folder
from link_frames import read_frame, send_frame  # noqa: E402

WAIT = 30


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
    if read_frame(connection, WAIT) != "HELLO I AM SERVICE":
        return 3
    send_frame(connection, json.dumps({"name": "setUIDirSelected", "data": {
        "sessionId": request["sessionId"], "serviceId": request.get("serviceId", 0), "path": answer}}))
    # Served in order: the answer to a request nobody serves comes after the folder went on.
    send_frame(connection, json.dumps({"name": "uiDone", "data": {}}))
    while True:
        text = read_frame(connection, WAIT)
        if text is None:
            return 4
        message = json.loads(text)
        if message.get("name") == "error" and message["data"].get("extra") == "uiDone":
            return 0


if __name__ == "__main__":
    sys.exit(main())
