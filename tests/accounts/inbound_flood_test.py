#!/usr/bin/python3
"""zelvo-service's notifications connection against a server that floods it: notifications of
1 MiB - 1 bytes, or of 1 MiB (the most a message may be), as fast as the socket takes them, over
ws and wss, while the service handles each message slowly (a test build's setting) and pages
sign in. The service holds no more of what came than its bound, its subscribes reach the server
during the flood, and SIGTERM ends it within 2 s. A TLS 1.2 server that asks for a renegotiation
behind large messages keeps its one connection, and every subscribe arrives once, even when the
handshake's answers come behind more of the server's data than the slow handling takes in the
send time-out. The service is the tests' build (its handling can be slowed), in the installed
program's place.

Usage: inbound_flood_test.py <installed folder> <link-client.py> <tls-churn-peer> <zelvo-service-test-hooks>
"""
import collections
import json
import sys
import time
import unittest

import accounts_test
from accounts_test import AccountsTest, make_certificates, now_ms, wait_until
import link_frames  # noqa: E402  (on the path accounts_test gave)
import tls_churn_test
from tls_churn_test import ChurningPeer

MIB = 1 << 20
TEST_HOOKS = None  # the tests' build of the service
HANDLING_MS = 250  # each message from the server takes that long to handle
TOKEN = 8192  # bytes
# What the service may hold at its peak, in kB: what it holds without a flood (about 35 MB),
# the reader's bound and one frame, the message being handled and its log line's copies, with
# a margin. Without a bound on what is read it passes this within seconds over wss.
RSS_LIMIT = 128 * 1024


class InboundTest(AccountsTest):

    def setUp(self):
        super().setUp()
        self.service.use_program(TEST_HOOKS)
        self.service.env["ZELVO_TEST_MESSAGE_DELAY_MS"] = str(HANDLING_MS)

    def connect(self, protocol, *options):
        """The peer, and the service connected to it."""
        secure = protocol != "plain"
        ca, pairs = make_certificates(self.folder) if secure else ("", {"local": ("-", "-")})
        peer = ChurningPeer(*pairs["local"], protocol, 0, *options)
        self.addCleanup(peer.close)
        # One connection is counted: a loaded machine's handshake may outlast the usual 1 s.
        self.start(peer.port, (f"notifications.server.caFile = {ca}\n" if secure else "")
                   + "notifications.server.connectTimeout = 10000\n", secure=secure)
        self.assertTrue(wait_until(lambda: "NTF CONNECTED" in self.log()), peer.summary() + "\n" + self.log_tail())
        return peer

    def sign_in_for(self, pages, rate, seconds, name):
        """Each page signs in rate new tokens a second, for that long; the tokens."""
        tokens = []
        expires_at = now_ms() + 600000
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            for number, page in enumerate(pages):
                token = f"tok-flood-{name}-{len(tokens):06d}-"
                token += "z" * (TOKEN - len(token))
                page.connection.sendall(link_frames.frame(json.dumps({"name": "signIn", "data": {
                    "userId": f"{name}{number}", "accessToken": token, "expiresAt": expires_at,
                    "isPersistent": False}})))
                tokens.append(token)
            time.sleep(max(0.0, began + len(tokens) / len(pages) / rate - time.monotonic()))
        return tokens

    def first_errors(self):
        return "\n".join([line[:300] for line in self.log().splitlines() if "NTF ERROR" in line][:5])

    def check_subscribed_once(self, peer, tokens, during):
        self.assertTrue(wait_until(lambda: set(tokens) <= set(peer.subscribes()), 10),
                        f"{len(set(tokens) & set(peer.subscribes()))} of {len(tokens)} subscribes reached the "
                        f"server {during}; the service " + ("runs" if self.service.running() else "ended") + ":\n"
                        + peer.summary()[-2000:] + "\n" + self.log_tail())
        counts = collections.Counter(peer.subscribes())
        self.assertEqual([], [token[:24] for token, count in counts.items() if count != 1])


class Flood(InboundTest):
    FLOOD_SECONDS = 6

    def flood(self, protocol, sizes, pages, rate):
        peer = self.connect(protocol, "flood=" + ",".join(str(size) for size in sizes))
        sessions = [self.session() for _ in range(pages)]
        tokens = self.sign_in_for(sessions, rate, self.FLOOD_SECONDS, "inbound")
        self.check_subscribed_once(peer, tokens, "during the flood")
        self.assertEqual(["1"], peer.reports("OPEN"), peer.summary())
        self.assertLess(self.peak_rss_kb(), RSS_LIMIT, self.log_tail())
        # The flood goes on until the service's close frame.
        self.assertEqual([], peer.reports("END"), peer.summary())
        self.assertLess(self.stop(), 2, self.log_tail())
        self.assertTrue(wait_until(lambda: peer.reports("FLOODED")), peer.summary())
        flooded = int(peer.reports("FLOODED")[0].split()[1])
        handled = self.FLOOD_SECONDS * 1000 // HANDLING_MS
        self.assertGreater(flooded, handled // 2, "hardly a flood")
        log = self.log()
        self.assertNotIn("NTF ERROR", log)
        self.assertEqual(1, log.count("NTF CONNECTED"))


# Each case: the peer's protocol, the flood's frame sizes in turn, the pages and the sign-ins
# a second of each.
CASES = {
    "ws_one_page": ("plain", [MIB - 1], 1, 5),
    "wss_one_page": ("1.3", [MIB - 1, MIB], 1, 5),
    "ws_eight_pages_signing_in_fast": ("plain", [MIB, MIB - 1], 8, 25),
    "wss_eight_pages_signing_in_fast": ("1.3", [MIB - 1], 8, 25),
}
for case_name, case in CASES.items():
    setattr(Flood, f"test_a_flood_{case_name}_is_held_to_the_bound_subscribes_go_out_and_a_stop_is_quick",
            lambda self, case=case: self.flood(*case))


class RenegotiationBehindAFullQueue(InboundTest):
    def renegotiate(self, frames, *options):
        peer = self.connect("1.2", f"flood={MIB - 1}", f"frames={frames}", "hello-after=6", *options)
        page = self.session()
        tokens = self.sign_in_for([page], 20, frames * HANDLING_MS / 1000 + 2, "renegotiation")
        self.assertTrue(wait_until(lambda: peer.reports("RENEGOTIATED")), peer.summary() + "\n" + self.log_tail())
        self.assertEqual(["1"], peer.reports("OPEN"), peer.summary() + "\n" + self.first_errors())
        self.assertEqual(["1"], peer.reports("HELLO"))
        self.check_subscribed_once(peer, tokens, "")
        self.assertEqual([], peer.reports("ALERT"), peer.summary())
        self.assertLess(self.peak_rss_kb(), RSS_LIMIT, self.log_tail())
        log = self.log()
        self.assertNotIn("NTF ERROR", log)
        self.assertEqual(1, log.count("NTF CONNECTED"))
        self.assertLess(self.stop(), 2, self.log_tail())
        self.assertTrue(wait_until(lambda: peer.reports("END")), peer.summary())
        self.assertEqual(["1 close_notify"], peer.reports("END"), peer.summary())

    def test_a_renegotiation_asked_behind_large_messages_keeps_the_connection(self):
        # Six frames that take long to handle, the request, then six more: the queue is full
        # when the request is read, and more of the server's data comes before its answer.
        self.renegotiate(12)

    def test_a_renegotiation_whose_answers_wait_behind_data_the_reader_has_no_room_for_keeps_the_connection(self):
        # The server reads the client's answer to its request only after 16 MiB more: the
        # handshake, and the subscribes behind it, wait about (4 + 16) * HANDLING_MS for the
        # reader to take what comes first, longer than the send time-out (3 s). That wait is
        # the client's own.
        self.renegotiate(24, f"behind={16 * MIB}")


if __name__ == "__main__":
    accounts_test.INSTALLED, accounts_test.LINK_CLIENT, tls_churn_test.PEER = sys.argv[1], sys.argv[2], sys.argv[3]
    TEST_HOOKS = sys.argv[4]
    accounts_test.link = accounts_test.servicetest.load_link_client(accounts_test.LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
