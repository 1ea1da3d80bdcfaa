#!/usr/bin/python3
"""The demo's game program, a test peer and not part of the system: appends the moment and the
arguments it was started with to played.log in the demo folder (the parent of its own). Every
account may read that log, so the password is masked wherever it occurs in the arguments."""
import datetime
import os
import sys

MASK = "***"


def masked(arguments):
    """The arguments with the value after "-password", and every other occurrence of it, masked."""
    secrets = {value for name, value in zip(arguments, arguments[1:]) if name.lower() == "-password" and value}
    shown = []
    for argument in arguments:
        for secret in secrets:
            argument = argument.replace(secret, MASK)
        shown.append(argument)
    return shown


log = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "played.log")
with open(log, "a", encoding="utf-8") as out:
    out.write(datetime.datetime.now().isoformat(timespec="seconds") + " " + repr(masked(sys.argv[1:])) + "\n")
