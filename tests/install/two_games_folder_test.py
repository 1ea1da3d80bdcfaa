#!/usr/bin/python3
"""Two games and one folder, with real processes: zelvoupdater runs on distributions written by
zelvo-demo-distribution and served by nginx, zelvo-service is asked on the local link.

A game G whose folder was only stored ("changeDefaultInstallDir") and never installed keeps no
one out of it: game B installs there, or in a folder above or below it, and completes. G's
"update" and "repair" must then be refused with 723 before anything is written, in each of the
three layouts (one folder, G's inside B's, B's inside G's; a G for each): no updater starts for
G, G's folder and status stay as stored, B's files are untouched and B is still installed.
Moved to a folder of its own, G updates.

Usage: two_games_folder_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                                <link-client.py> <session-user.sh>
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_service_test as road  # noqa: E402
from install_service_test import generate, snapshot, tree, updater_processes  # noqa: E402

# B is installed in one folder; each G had its folder stored before, in one layout to B's.
B, B_FOLDER = 620, "D:\\Seq\\B"
LAYOUTS = {621: ("one folder", "D:\\Seq\\B"), 622: ("G inside B", "D:\\Seq\\B\\G"), 623: ("B inside G", "D:\\Seq")}
NAMES = {game_id: f"g{game_id}" for game_id in (B, *LAYOUTS)}
REFUSED_REQUESTS = (("update", {}), ("update", {"isFullUpdate": True}), ("repair", {}))
FULL_UPDATE_PENDING = "5"


class TwoGamesFolder(road.InstallRoad):
    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        # Every game its own files: a run of G in B's folder would change what is there.
        cls.manifests = {game_id: generate(os.path.join(cls.nginx.site, name, "1.0.0"), "1.0.0", 3, 2000, 1, game_id)
                         for game_id, name in NAMES.items()}
        cls.service.write_games(road.servicetest.games_document(*(
            f'<game id="{game_id}" name="{name}" display_name="{name}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="10000" new_updater="1" url="{cls.nginx.url("fast", name + "/1.0.0")}" '
            f'stage_sizes="6000"/>' for game_id, name in NAMES.items())))
        cls.start_service()

    @classmethod
    def tearDownClass(cls):
        for game_id in NAMES if hasattr(cls, "bin") else ():
            for pid in updater_processes(cls.bin, game_id):
                os.kill(pid, signal.SIGKILL)
        super().tearDownClass()

    def host(self, windows):
        return os.path.join(self.drive, *windows[3:].split("\\"))

    def store_folder(self, game_id, folder):
        heard = self.link.ask("changeDefaultInstallDir", {"serviceId": game_id, "value": folder})
        self.assertEqual([{"path": folder.replace("\\", "/"), "serviceId": game_id}],
                         [road.data_of(m) for m in heard if m.get("name") == "changeDefaultInstallDir"], self.log())
        self.assertEqual((folder, FULL_UPDATE_PENDING), self.stored(game_id))

    def stored(self, game_id):
        return self.setting(NAMES[game_id], "path"), self.setting(NAMES[game_id], "status")

    def update_starts(self, game_id):
        return self.tracking_events().count(["update-started", NAMES[game_id], str(game_id)])

    def test_an_update_or_repair_into_another_games_installation_is_refused_in_every_layout(self):
        for game, (_, folder) in LAYOUTS.items():
            self.store_folder(game, folder)
        # Nothing of the G games is there yet, so B's install is taken and completes.
        self.finish(B, "install", {"serviceId": B, "path": B_FOLDER})
        self.assertEqual(self.manifests[B], tree(self.host(B_FOLDER)))
        before = snapshot(self.host("D:\\Seq"))

        for game, (layout, folder) in LAYOUTS.items():
            starts = self.update_starts(game)
            for request, data in REFUSED_REQUESTS:
                with self.subTest(layout=layout, request=request, data=data):
                    self.assertEqual(723, self.refused(request, dict(data, serviceId=game), game), self.log())
                    self.assertEqual([], updater_processes(self.bin, game), "an updater was started for G")
                    self.assertEqual((folder, FULL_UPDATE_PENDING), self.stored(game), "G's refusal wrote")
            with self.subTest(layout=layout):
                self.assertEqual("full_update_required", self.status_word(game))
                self.assertIsNone(self.setting(NAMES[game], "last_version"), "G counts as installed")
                # The request is still counted as asked for, as every refused update is.
                self.assertEqual(starts + len(REFUSED_REQUESTS), self.update_starts(game))
        self.assertEqual(before, snapshot(self.host("D:\\Seq")), "B's folder was touched")
        self.assertEqual(self.manifests[B], tree(self.host(B_FOLDER)))
        self.assertEqual("installed", self.status_word(B))
        self.assertEqual("0", self.setting(NAMES[B], "status"))
        self.assertTrue(self.logged(f"holds, lies in or contains the installation of game {B}"), self.log())

        # In a folder of its own, a G updates and B stays as it is.
        game = next(iter(LAYOUTS))
        own = f"D:\\Own\\{NAMES[game]}"
        self.store_folder(game, own)
        self.link.messages.clear()
        self.finish(game, "update", {"serviceId": game})
        self.assertEqual(self.manifests[game], tree(self.host(own)))
        self.assertEqual("installed", self.status_word(game))
        self.assertEqual(before, snapshot(self.host("D:\\Seq")), "B's folder was touched")
        self.assertEqual("installed", self.status_word(B))


if __name__ == "__main__":
    road.configure(sys.argv[1:6])
    sys.exit(0 if road.run_own_cases(TwoGamesFolder) else 1)
