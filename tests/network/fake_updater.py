#!/usr/bin/python3
"""A stand-in for the updater program on the events link.

Connects to the listener, registers with the game id (and the token from ZELVO_UPDATER_TOKEN
when the environment has one), reports one progress event, then obeys the commands it gets:
each command's name is printed on stdout; "pause" is answered with a progress event saying
so; "stop" is answered with an exit event and ends the run.

Exit codes: 0 stopped by a command, 3 the listener closed the connection.
"""
import argparse
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from link_frames import read_frame, send_frame  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--game-id", type=int, required=True)
    arguments = parser.parse_args()

    connection = socket.create_connection(("127.0.0.1", arguments.port))
    registration = {"registration_id": arguments.game_id, "updater": "fake", "version": 1}
    token = os.environ.get("ZELVO_UPDATER_TOKEN")
    if token:
        registration["registration_token"] = token
    send_frame(connection, json.dumps(registration))
    send_frame(connection, json.dumps({"name": "progress", "percent": "0.00", "stage": 1}))

    while True:
        try:
            text = read_frame(connection)
        except ConnectionResetError:
            text = None
        if text is None:
            print("closed", flush=True)
            return 3
        name = json.loads(text).get("name", "")
        print(name, flush=True)
        if name == "pause":
            send_frame(connection, json.dumps({"name": "progress", "percent": "0.00", "paused": True}))
        elif name == "stop":
            send_frame(connection, json.dumps({"name": "exit", "code": 0}))
            connection.close()
            return 0


if __name__ == "__main__":
    sys.exit(main())
