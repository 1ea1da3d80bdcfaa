#!/usr/bin/python3
"""zelvo-service's notices in the language the registry names: with "Language" 1049 a tray
session on the local link gets the Russian texts of the installed russian.lang when an install
starts and when it is cancelled, and the service's log names the language and holds no
language-file error. The service runs from a private copy of the installed folder with a
stand-in updater that stays under way.

Usage: service_language_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import data_of  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
GAME = 721
PRODUCT_KEY = "HKLM\\SOFTWARE\\Tarsel Systems\\zelvo"


class RussianNotices(unittest.TestCase):
    def setUp(self):
        self.service = servicetest.Service(servicetest.private_folder("zelvo-language-test-"), INSTALLED, REG,
                                           ZELVO_SESSION_USER=servicetest.session_user(SESSION_USER_SCRIPT))
        self.addCleanup(self.service.remove)
        updater = os.path.join(self.service.bin, "zelvoupdater")
        with open(updater, "w") as stand_in:
            stand_in.write(servicetest.stubborn_updater(1))
        os.chmod(updater, 0o755)
        self.service.write_games(servicetest.games_document(
            f'<game id="{GAME}" name="g7" display_name="Galaxy Seven" key="g7" install_key="g7" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/g7" stage_sizes="100000"/>'))
        self.service.reg("add", PRODUCT_KEY, "/v", "Language", "/t", "REG_DWORD", "/d", "1049", "/f")
        self.service.start("games.updater.stop-timeout = 1000\n")
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-8000:])
        link = servicetest.load_link_client(LINK_CLIENT)
        self.tray = servicetest.Link(self.service.registry_port(), link, WAIT, "HELLO I AM TRAY")
        self.page = servicetest.Link(self.service.registry_port(), link, WAIT)
        for session in (self.tray, self.page):
            self.addCleanup(session.close)

    def next_notice(self):
        notice = self.tray.wait_for(lambda m: m.get("name") == "trayNotification")
        self.assertIsNotNone(notice, self.service.logs()[-8000:])
        self.tray.messages.remove(notice)
        return data_of(notice)

    def test_the_notices_of_an_install_are_russian(self):
        self.page.send("install", {"serviceId": GAME, "path": "D:\\Games\\Galaxy"})
        self.assertEqual({"title": "Zelvo", "body": "Идёт установка Galaxy Seven."}, self.next_notice())
        self.page.send("cancel", {"serviceId": GAME})
        self.assertEqual({"title": "Zelvo", "body": "Установка Galaxy Seven отменена."}, self.next_notice())

        # The console: the service runs, and its log file gets its last lines later.
        log = self.service.output_text()
        self.assertIn('Selected language "Russian"', log)
        self.assertEqual([], [line for line in log.splitlines() if "Failed to open language file" in line])


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1], verbosity=2)
