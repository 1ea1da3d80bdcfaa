#!/usr/bin/python3
"""scripts/peer_user.py, the clients' look at who holds the other end of a connection: rows of
/proc/net/tcp judged as the kernel writes them, and on real loopback connections each road (the
socket diagnostics and /proc/net) saying "not yet" of an end waiting in its listener's queue,
whoever made the listener (root too, as older kernels read such an end), and the client taking
it for no service when no accept comes within its patience.

Usage: peer_user_test.py <scripts folder>
"""
import ctypes
import os
import socket
import sys
import threading
import time
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "scripts")
sys.path.insert(0, os.path.abspath(SCRIPTS))
import peer_user  # noqa: E402

OTHER_UID = 4242
AS_ROOT = os.geteuid() == 0

# Rows as the kernel writes them: an established pair (client 1000, server root, both held), a
# listener, TIME_WAIT, a half-closed end still held and one its owner closed, a handshake under
# way, and established ends waiting in their listener's queue (no inode) read as root and as the
# listener's user.
TABLE = (
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:ACE7 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:ACE7 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:ACE7 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:ACE7 06 00000000:00000000 03:00000F8A 00000000     0        0 0 3 0\n"
    "   4: 0100007F:D434 0100007F:ACE7 05 00000000:00000000 00:00000000 00000000  1000        0 4 1 0 20 4 30 10 -1\n"
    "   5: 0100007F:D435 0100007F:ACE7 04 00000001:00000000 01:00000014 00000000  1000        0 0 1 0 20 4 30 10 -1\n"
    "   6: 0100007F:ACE7 0100007F:D436 03 00000000:00000000 02:00000064 00000000     0        0 0\n"
    "   7: 0100007F:ACE7 0100007F:D438 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n"
    "   8: 0100007F:ACE7 0100007F:D439 01 00000000:00000000 00:00000000 00000000  4242        0 0 1 0 20 4 30 10 -1\n")

ROWS = (
    # local, remote, (uid, not yet)
    ("0100007F:D431", "0100007F:ACE7", (1000, False)),  # the client's own row
    ("0100007F:ACE7", "0100007F:D431", (0, False)),  # the server's row of it: root, held
    ("0100007F:D434", "0100007F:ACE7", (1000, False)),  # half-closed, still held
    ("0100007F:D432", "0100007F:ACE7", (None, False)),  # TIME_WAIT
    ("0100007F:D435", "0100007F:ACE7", (None, False)),  # closed by its owner
    ("0100007F:ACE7", "0100007F:D436", (None, True)),  # handshake under way
    ("0100007F:ACE7", "0100007F:D438", (None, True)),  # not accepted, read as root
    ("0100007F:ACE7", "0100007F:D439", (None, True)),  # not accepted, the listener's
    ("0100007F:D433", "0100007F:ACE7", (None, False)),  # no such connection
    ("0100007F:ACE7", "00000000:0000", (None, False)),  # a listener is not a peer
)

_libc = ctypes.CDLL(None, use_errno=True)


def listener_of(uid):
    """A loopback listener the kernel records as made by uid (the file-system user for the call)."""
    own = _libc.setfsuid(-1)
    _libc.setfsuid(uid)
    try:
        listener = socket.socket()
    finally:
        _libc.setfsuid(own)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    return listener


def listener_users():
    return (0, OTHER_UID) if AS_ROOT else (os.geteuid(),)


class Rows(unittest.TestCase):
    def test_each_row_is_judged_as_its_holder_tells(self):
        for local, remote, answer in ROWS:
            with self.subTest(local=local, remote=remote):
                self.assertEqual(answer, peer_user.find_row(TABLE, local, remote))


class Loopback(unittest.TestCase):
    def roads(self, connection):
        family, ours, theirs = peer_user._ends(connection)
        return {"netlink": lambda: peer_user._by_netlink(family, ours, theirs),
                "proc": lambda: peer_user._by_proc(family, ours, theirs),
                "combined": lambda: peer_user.peer(connection)}

    def test_an_end_waiting_to_be_accepted_is_not_yet_by_every_road(self):
        for uid in listener_users():
            with listener_of(uid) as listener, socket.create_connection(listener.getsockname()) as client:
                for road, look in self.roads(client).items():
                    with self.subTest(listener=uid, road=road):
                        self.assertEqual((None, True), look())
                accepted, _ = listener.accept()
                with accepted:
                    for road, look in self.roads(client).items():
                        with self.subTest(listener=uid, road=road, accepted=True):
                            self.assertEqual((os.geteuid(), False), look())

    def test_the_client_waits_for_the_accept_within_its_patience(self):
        service_user = 0 if AS_ROOT else os.geteuid()
        with listener_of(service_user) as listener, socket.create_connection(listener.getsockname()) as client:
            asked = time.monotonic()
            why = peer_user.service_end(client, patience=0.3)
            self.assertIsNotNone(why, "an end nobody accepted was taken for the service")
            self.assertIn("within 0.3 s", why)
            self.assertGreaterEqual(time.monotonic() - asked, 0.3)
        with listener_of(service_user) as listener:
            with socket.create_connection(listener.getsockname()) as client:
                accepted = []
                accepting = threading.Timer(0.05, lambda: accepted.append(listener.accept()[0]))
                accepting.start()
                why = peer_user.service_end(client, patience=10)
                accepting.join()
                for connection in accepted:
                    connection.close()
                self.assertIsNone(why)


if __name__ == "__main__":
    unittest.main(verbosity=2)
