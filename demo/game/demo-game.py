#!/usr/bin/python3
"""The demo's game program, a test peer and not part of the system: appends the moment and the
arguments it was started with to played.log in the demo folder (the parent of its own)."""
import datetime
import os
import sys

log = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "played.log")
with open(log, "a", encoding="utf-8") as out:
    out.write(datetime.datetime.now().isoformat(timespec="seconds") + " " + repr(sys.argv[1:]) + "\n")
