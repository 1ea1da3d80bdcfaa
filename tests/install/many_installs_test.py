#!/usr/bin/python3
"""Twenty installs at once with real processes: zelvoupdater for each game on one small demo
distribution served slowly by nginx, zelvo-service asked on the local link by one page. Every
updater registers on the events link while all of them run, before any run has ended, and the
page sees each game's progress; then every run is cancelled and settles.

Usage: many_installs_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                             <link-client.py> <session-user.sh>
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_service_test as road  # noqa: E402
from install_service_test import game_records, generate, updater_processes  # noqa: E402

GAMES = tuple(range(560, 580))
# One file that takes the slow road for minutes: every run lasts until all have registered.
FILE_SIZE = 2000000


def downloading(message, game_id):
    return any(e["status"] == "progress" and int(e["info"]["downloaded"]) > 0 for e in game_records(message, game_id))


class ManyInstalls(road.InstallRoad):
    FOLDER_PREFIX = "zelvo-many-installs-test-"
    SLOW_RATE = "16k"

    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        generate(os.path.join(cls.nginx.site, "many", "1.0.0"), "1.0.0", 1, FILE_SIZE, 1, 21)
        cls.service.write_games(road.servicetest.games_document(*(
            f'<game id="{game_id}" name="m{game_id}" display_name="M{game_id}" key="m{game_id}" '
            f'install_key="m{game_id}" type="live" version="1.0.0" size="{FILE_SIZE * 2}" new_updater="1" '
            f'url="{cls.nginx.url("slow", "many/1.0.0")}" stage_sizes="{FILE_SIZE * 2}"/>' for game_id in GAMES)))
        cls.start_service()

    @classmethod
    def tearDownClass(cls):
        for game_id in GAMES if hasattr(cls, "bin") else ():
            for pid in updater_processes(cls.bin, game_id):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        super().tearDownClass()

    def test_every_updater_of_twenty_installs_at_once_registers_and_its_progress_reaches_the_page(self):
        for game_id in GAMES:
            self.link.send("install", {"serviceId": game_id, "path": f"D:\\Games\\M{game_id}", "createShortcut": False})
        reported = set()

        def all_report(message):
            reported.update(game_id for game_id in GAMES if downloading(message, game_id))
            return reported == set(GAMES)
        last = self.link.wait_for(all_report)
        self.assertEqual([], sorted(set(GAMES) - reported), "no progress of these games:\n" + self.log())
        ended = {game_id for message in self.link.messages[:self.link.messages.index(last)] for game_id in GAMES
                 if any(e["status"] in ("finished", "canceled") for e in game_records(message, game_id))}
        self.assertEqual(set(), ended, "these runs ended before every updater reported:\n" + self.log())
        self.assertEqual([], [road.data_of(m) for m in self.link.messages if m.get("name") == "error"], self.log())

        cancelled = len(self.link.messages)
        for game_id in GAMES:
            self.link.send("cancel", {"serviceId": game_id})
        for game_id in GAMES:
            settled = self.link.wait_for(
                lambda m, game_id=game_id: any(e["status"] == "full_update_required" for e in game_records(m, game_id)),
                start=cancelled)
            self.assertIsNotNone(settled, f"game {game_id} did not settle after its cancel:\n" + self.log())


if __name__ == "__main__":
    road.configure(sys.argv[1:6])
    sys.exit(0 if road.run_own_cases(ManyInstalls) else 1)
