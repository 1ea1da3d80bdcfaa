#!/usr/bin/python3
"""For tests only: a stand-in for the updater program zelvoupdater.

Takes the updater's options as the service passes them, registers on the events listener with
the game id and the token from ZELVO_UPDATER_TOKEN, and plays the scenario named by the last
path segment of --url:

  success    progress events (Prepare, CalculationFinished, Download, 100 %), exit 0
  fail       an InternalError event (code 3), exit 70
  nospace    a disk-full error event (code 112), exit 70
  huge       CalculationFinished with a size no disk has, then obeys commands
  wait       one progress event, then obeys commands
  stubborn   one progress event, then records commands and never ends by itself
  quiet      exits 5 without connecting
  gone       one progress event, then exits 5 without a word once a file "go" is in its working
             folder (as one whose link was cut)
  lingering  as success, but after its exit event it keeps its link open and never ends
  silent     as success, but after its exit event it closes its link and never ends

Obeying commands: "pause" and "resume" are recorded; "stop" is answered with an Interrupted
error and exit 70. Everything it sees (its arguments, its token, each command) is appended to
fake-updater-record.txt in its working folder (the test's private service folder), one line
each. Its test puts scripts/link_frames.py beside it.
"""
import argparse
import json
import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing of ours in the service's folder
from link_frames import read_frame, send_frame  # noqa: E402

RECORD = "fake-updater-record.txt"


def record(line):
    with open(os.path.join(os.getcwd(), RECORD), "a", encoding="utf-8") as out:
        out.write(line + "\n")


def send(connection, event):
    send_frame(connection, json.dumps(event))


def read_command(connection):
    try:
        text = read_frame(connection)
    except OSError:
        return None
    if text is None:
        return None
    try:
        return json.loads(text).get("name", "")
    except ValueError:
        return ""


def progress(**members):
    event = {"name": "progress", "percent": "0.00", "stage": 1}
    event.update(members)
    return event


def finish(connection, code):
    send(connection, {"name": "exit", "code": code})
    connection.close()
    return code


def obey(connection, stubborn=False):
    while True:
        name = read_command(connection)
        if name is None:
            if stubborn:
                time.sleep(3600)
            return 3
        record("command " + name)
        if name == "stop" and not stubborn:
            send(connection, {"name": "error", "type": "Interrupted", "code": 1,
                              "desc": "Patcher::DistrManager::update"})
            return finish(connection, 70)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--game-id", type=int, default=0)
    parser.add_argument("--server-port", type=int, default=0)
    parser.add_argument("--progress", default="")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--dest", default="")
    parser.add_argument("--url", default="")
    parser.add_argument("--log-file", default="")
    parser.add_argument("--name", default="")
    arguments = parser.parse_args()

    record("argv " + json.dumps(sys.argv[1:]))
    token = os.environ.get("ZELVO_UPDATER_TOKEN", "")
    record("token " + token)
    record("uid " + str(os.getuid()))
    scenario = arguments.url.rstrip("/").rsplit("/", 1)[-1]
    if scenario == "quiet":
        return 5

    connection = socket.create_connection(("127.0.0.1", arguments.server_port))
    send(connection, {"registration_id": arguments.game_id, "registration_token": token})

    if scenario in ("success", "lingering", "silent"):
        send(connection, progress(type="Prepare"))
        send(connection, progress(type="CalculationFinished", proc_vol=0, totl_vol=1000))
        send(connection, progress(type="Download", percent="50.00", proc_vol=500, totl_vol=1000,
                                  item="data/a.pak"))
        send(connection, progress(type="Download", percent="100.00", proc_vol=1000, totl_vol=1000))
        if scenario == "success":
            return finish(connection, 0)
        # Held at its exit by its user, as a tracer can.
        send(connection, {"name": "exit", "code": 0})
        if scenario == "silent":
            connection.close()
        time.sleep(3600)
    if scenario == "fail":
        send(connection, {"name": "error", "type": "InternalError", "code": 3, "desc": "broken pack"})
        return finish(connection, 70)
    if scenario == "nospace":
        send(connection, {"name": "error", "type": "UpdaterError", "code": 112, "desc": "disk full"})
        return finish(connection, 70)
    if scenario == "gone":
        send(connection, progress(type="Download", percent="10.00", proc_vol=10, totl_vol=100))
        while not os.path.exists(os.path.join(os.getcwd(), "go")):
            time.sleep(0.005)
        os._exit(5)
    if scenario == "huge":
        send(connection, progress(type="CalculationFinished", proc_vol=0, totl_vol=4000000000000000000))
        return obey(connection)
    send(connection, progress(type="Download", percent="10.00", proc_vol=10, totl_vol=100))
    return obey(connection, stubborn=(scenario == "stubborn"))


if __name__ == "__main__":
    sys.exit(main())
