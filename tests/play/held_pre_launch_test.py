#!/usr/bin/python3
"""A game's pre-launch request held by its peer, through zelvo-service as a process, as root. The
peer accepts the connection and never answers: at the TLS handshake (a plain listener), or once
it read the request (a TLS peer the service trusts). The filter's time-out is the default, 30 s.

- SIGTERM half a second after "play", once the peer holds the request, ends the service within
  5 s: the stop cuts the request;
- a page's cancel of the launch ends it: the game is heard idle within 3 s, nothing started, and
  the next "play" sends the request again.

Usage: held_pre_launch_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from play_service_test import escape, make_certificates  # noqa: E402
from servicetest import HoldingPeer, error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
PLAY_TO_STOP = 0.5  # seconds from "play" to SIGTERM
ANSWER_BOUND = 3  # seconds: a cancel is heard within it
AS_ROOT = os.geteuid() == 0
link = None

AT_HANDSHAKE, AT_ANSWER = 651, 652
# (game, where its peer holds the request)
CASES = ((AT_HANDSHAKE, "handshake"), (AT_ANSWER, "answer"))

# The game program: records that it started.
REPORTER = """#!/bin/sh
echo started >> "$(dirname "$0")/started.txt"
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)

    def play(self, game_id):
        self.send("play", {"serviceId": game_id, "accountId": 7, "login": "bob", "password": "pw"})


@unittest.skipUnless(AS_ROOT, "needs root: the games are the session user's")
class HeldPreLaunchRequest(servicetest.UserGameCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-held-pre-launch-test-"
    LINK = Link

    @classmethod
    def prepare(cls):
        account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
        certificates = os.path.join(cls.folder, "certificates")
        os.makedirs(certificates)
        ca, (certificate, key), _ = make_certificates(certificates)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        cls.peer_of = {AT_HANDSHAKE: HoldingPeer(), AT_ANSWER: HoldingPeer(context)}
        cls.peers = list(cls.peer_of.values())
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=account.pw_name,
                                          ZELVO_EXTRA_CA_FILE=ca)
        entries = []
        for game_id, _ in CASES:
            name = f"g{game_id}"
            servicetest.user_game(cls.service, account, name, {"bin/game.exe": REPORTER})
            entries.append(f'<game id="{game_id}" name="{name}" key="{name}" install_key="{name}" type="live" '
                           'version="1.0" new_updater="1" ex_name="bin\\game.exe" '
                           f'ln_params="{escape("-session %SESSION_ID%")}">'
                           f'<launcherFilter><request url="{escape(cls.peer_of[game_id].url())}" method="POST">'
                           '<param name="user" value="%LOGIN%"/><param name="pass" value="%PASS%"/></request>'
                           f'<response type="regexp" text="{escape("session: (.+);")}" matchIndex="1"/>'
                           '</launcherFilter></game>')
        cls.service.write_games(servicetest.games_document(*entries))

    def started(self, game_id):
        return os.path.exists(os.path.join(self.game_folder(game_id), "bin", "started.txt"))

    def held_play(self, page, game_id):
        """Plays the game once more and waits until its peer holds the new request."""
        peer = self.peer_of[game_id]
        before = peer.requests if peer.context else peer.accepted
        page.play(game_id)
        self.assertTrue(servicetest.wait_until(
            lambda: (peer.requests if peer.context else peer.accepted) > before, WAIT, 0.02),
            "the pre-launch request never reached its peer:\n" + self.service.logs()[-20000:])

    def test_sigterm_cuts_a_held_pre_launch_request(self):
        for game_id, held in CASES:
            with self.subTest(held=held):
                page = self.start_page()
                played = time.monotonic()
                self.held_play(page, game_id)
                time.sleep(max(0.0, played + PLAY_TO_STOP - time.monotonic()))
                self.assert_sigterm_ends_it()
                self.assertFalse(self.started(game_id))

    def test_a_cancel_ends_a_launch_held_at_its_pre_launch_request(self):
        page = self.start_page()
        self.addCleanup(self.service.stop, WAIT)
        for game_id, held in CASES:
            with self.subTest(held=held):
                self.held_play(page, game_id)
                self.assertIsNotNone(page.wait_for(lambda m: any(e["status"] == "playing"
                                                                 for e in game_records(m, game_id))))
                heard = page.cancel_heard_idle(game_id, ANSWER_BOUND)
                self.assertIsNotNone(heard, "the cancel of the launch was not answered:\n"
                                     + self.service.logs()[-20000:])
                self.assertEqual([], error_codes(heard, game_id))
                self.assertFalse(self.started(game_id))
                # The game is free again: the next play sends its request anew.
                self.held_play(page, game_id)
                page.send("cancel", {"serviceId": game_id})


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
