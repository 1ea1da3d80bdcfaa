#!/usr/bin/python3
"""The security component's version list held by its server, through zelvo-service as a process,
as root: "play" or "repair" of a game of launch type 1 or 2 has the service download the list
first. The server accepts the connection and never answers.

- SIGTERM half a second after the request, once the server holds the download, ends the service
  within 5 s: the stop cuts the download;
- a page's cancel ends it: the game is heard idle within 3 s, with no error, and the next request
  for the game asks for the list again.

Usage: held_component_list_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import pwd
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from play_service_test import escape  # noqa: E402
from servicetest import HoldingPeer, error_codes  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
REQUEST_TO_STOP = 0.5  # seconds from the request to SIGTERM
ANSWER_BOUND = 3  # seconds: a cancel is heard within it
AS_ROOT = os.geteuid() == 0
link = None

# (the road that downloads the list, game, launch type)
CASES = (("play", 661, 1), ("repair", 662, 2))


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


def component_game(game_id, launch_type):
    """The <game> "g<id>" whose launch, of the type, needs the security component first."""
    name = f"g{game_id}"
    return (f'<game id="{game_id}" name="{name}" key="sec" install_key="{name}" type="live" '
            f'version="1.0" new_updater="1" ex_name="bin\\game.exe" '
            f'ln_params="{escape("-login %LOGIN%")}" ln_type="{launch_type}" '
            'ln_chk_name="brisk\\launcher.exe" ln_name="gl.exe"/>')


# The programs of an installed game of the security component's.
COMPONENT_GAME_PROGRAMS = {"bin/game.exe": "#!/bin/sh\n", "brisk/launcher.exe": "#!/bin/sh\n"}


@unittest.skipUnless(AS_ROOT, "needs root: the games are the session user's")
class HeldComponentList(servicetest.UserGameCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-held-component-list-test-"
    LINK = Link

    @classmethod
    def prepare(cls):
        account = pwd.getpwnam(servicetest.session_user(SESSION_USER_SCRIPT))
        cls.peer = HoldingPeer()
        cls.peers = [cls.peer]
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=account.pw_name,
                                          ZELVO_BRISK_URL=f"http://127.0.0.1:{cls.peer.port}/brisk/")
        for _, game_id, _ in CASES:
            servicetest.user_game(cls.service, account, f"g{game_id}", COMPONENT_GAME_PROGRAMS)
        cls.service.write_games(servicetest.games_document(
            *(component_game(game_id, launch_type) for _, game_id, launch_type in CASES)))

    def held_request(self, page, road, game_id):
        """Sends the road's request and waits until the server holds the list's download."""
        before = self.peer.accepted
        request = {"serviceId": game_id}
        if road == "play":
            request.update(accountId=7, login="bob", password="pw")
        page.send(road, request)
        self.assertTrue(servicetest.wait_until(lambda: self.peer.accepted > before, WAIT, 0.02),
                        "the list's download never reached its server:\n" + self.service.logs()[-20000:])

    def test_sigterm_cuts_a_held_list_download(self):
        for road, game_id, launch_type in CASES:
            with self.subTest(road=road, launch_type=launch_type):
                page = self.start_page()
                sent = time.monotonic()
                self.held_request(page, road, game_id)
                time.sleep(max(0.0, sent + REQUEST_TO_STOP - time.monotonic()))
                self.assert_sigterm_ends_it()

    def test_a_cancel_ends_a_held_list_download(self):
        page = self.start_page()
        self.addCleanup(self.service.stop, WAIT)
        for road, game_id, launch_type in CASES:
            with self.subTest(road=road, launch_type=launch_type):
                self.held_request(page, road, game_id)
                heard = page.cancel_heard_idle(game_id, ANSWER_BOUND)
                self.assertIsNotNone(heard, "the cancel of the held download was not answered:\n"
                                     + self.service.logs()[-20000:])
                self.assertEqual([], error_codes(heard, game_id))
                # The game is free again: the next request downloads the list anew.
                self.held_request(page, road, game_id)
                page.send("cancel", {"serviceId": game_id})


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
