#!/usr/bin/python3
"""Games' work held, through zelvo-service as a process, as root: the settings store's write lock
taken by another writer while a page changes the default install folder of four games, each an
awaited commit on its game's sequence:

- another page's "getPCSpecStat", the service's own work, is answered while the games' work is
  still held;
- each folder change is answered soon after the lock is let go.

Usage: held_games_work_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import shutil
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servicetest  # noqa: E402
from servicetest import data_of, error_codes  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
link = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
# Seconds the store's lock is held: the service's own work must be answered within it.
HOLD = 8
# Seconds from the lock's release to the last folder change's answer: the rule's second, and a
# margin for a loaded machine's commits.
AFTER_HOLD = 2
GAMES = (691, 692, 693, 694)
AS_ROOT = os.geteuid() == 0


def game(game_id):
    name = f"g{game_id}"
    return (f'<game id="{game_id}" name="{name}" display_name="G{game_id}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
            f'stage_sizes="100000"/>')


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


@unittest.skipUnless(AS_ROOT, "needs root: the service's store")
class HeldGamesWork(unittest.TestCase):
    def setUp(self):
        self.held = []
        self.folder = servicetest.private_folder("zelvo-held-games-work-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        self.service = servicetest.Service(self.folder, INSTALLED, REG, ZELVO_SESSION_USER=session_user)
        self.addCleanup(self.service.kill)
        self.service.write_games(servicetest.games_document(*(game(game_id) for game_id in GAMES)))
        self.service.start(reader=self.service.local_reader())
        self.assertTrue(self.service.published(WAIT), self.log())

    def log(self):
        return self.service.logs()[-20000:]

    def page(self):
        page = Link(self.service.registry_port())
        self.addCleanup(page.close)
        return page

    def hold_store(self):
        """The store's write lock, taken as another writer would: (the connection, its release)."""
        store = os.path.join(self.service.root, "var", "lib", "zelvo", "registry", "HKLM.db")
        holder = sqlite3.connect(store, isolation_level=None, timeout=WAIT)
        holder.execute("BEGIN IMMEDIATE")

        def release():
            if holder in self.held:
                self.held.remove(holder)
                holder.execute("ROLLBACK")
                holder.close()
        self.held.append(holder)
        self.addCleanup(release)
        return release

    def test_the_service_s_own_work_is_answered_while_games_work_is_held(self):
        changer, asker = self.page(), self.page()
        # Every game known before the hold.
        for game_id in GAMES:
            self.assertTrue(any(servicetest.game_records(message, game_id)
                                for message in changer.ask("getStatus", {"serviceId": game_id}, statuses=True)),
                            self.log())
        release = self.hold_store()
        held_at = time.monotonic()
        for game_id in GAMES:
            changer.send("changeDefaultInstallDir", {"serviceId": game_id, "value": f"D:\\Games\\g{game_id} moved"})
        asker.send("getPCSpecStat", {})
        pcspec = asker.wait_for(lambda m: m.get("name") == "sendStat" and data_of(m).get("type") == "pcspec", HOLD)
        answered = time.monotonic() - held_at
        early = [m for m in changer.messages if m.get("name") == "changeDefaultInstallDir"]
        released_at = time.monotonic()
        release()
        self.assertIsNotNone(pcspec, "getPCSpecStat was not answered while the games' work was held:\n" + self.log())
        self.assertEqual([], early, "a folder change was answered before its commit")
        answers = {}
        while len(answers) < len(GAMES):
            found = changer.wait_for(lambda m: (m.get("name") == "changeDefaultInstallDir"
                                                and data_of(m)["serviceId"] not in answers)
                                     or any(error_codes([m], game_id) for game_id in GAMES), WAIT)
            self.assertIsNotNone(found, f"answers: {sorted(answers)}\n" + self.log())
            self.assertEqual([], [game_id for game_id in GAMES if error_codes([found], game_id)], found)
            answers[data_of(found)["serviceId"]] = time.monotonic() - released_at
        print(f"getPCSpecStat after {answered:.3f} s of the hold; the folders {max(answers.values()):.3f} s "
              "after its end", file=sys.stderr)
        self.assertEqual(set(GAMES), set(answers))
        self.assertLess(max(answers.values()), AFTER_HOLD, answers)
        for game_id in GAMES:
            self.assertEqual(f"D:/Games/g{game_id} moved",
                             data_of(next(m for m in changer.messages if m.get("name") == "changeDefaultInstallDir"
                                          and data_of(m)["serviceId"] == game_id))["path"])


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
