"""Runs a program beside a peer that never answers, whose descriptor it inherits.

    silent_peer.py http|dns <program> <arguments>...

http: a listening socket on a free loopback port that never accepts (connections wait in its
backlog); dns: a UDP socket on 127.0.0.1:53 that reads nothing (run it in a network namespace of
its own, with a resolv.conf naming 127.0.0.1). In the arguments "{url}" becomes the root URL of
the game ("http://127.0.0.1:<port>/game", or a host name only that resolver knows of) and
"{fd}" the peer's descriptor.
"""
import os
import socket
import sys


def main():
    kind, program = sys.argv[1], sys.argv[2:]
    if kind == "dns":
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind(("127.0.0.1", 53))
        url = "http://updates.zelvo.test/game"
    else:
        peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        peer.bind(("127.0.0.1", 0))
        peer.listen(16)
        url = "http://127.0.0.1:%d/game" % peer.getsockname()[1]
    peer.set_inheritable(True)
    arguments = [a.replace("{url}", url).replace("{fd}", str(peer.fileno())) for a in program]
    os.execv(arguments[0], arguments)


if __name__ == "__main__":
    main()
