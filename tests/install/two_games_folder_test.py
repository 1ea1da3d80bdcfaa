#!/usr/bin/python3
"""Two games and one folder, with real processes: zelvoupdater runs on distributions written by
zelvo-demo-distribution and served by nginx, zelvo-service is asked on the local link.

A game G whose folder was only stored ("changeDefaultInstallDir") and never installed keeps no
one out of it: game B installs there, or in a folder above or below it, and completes. G's
"update" and "repair" must then be refused with 723 before anything is written, in each of the
three layouts (one folder, G's inside B's, B's inside G's; a G for each): no updater starts for
G, G's folder and status stay as stored, B's files are untouched and B is still installed.
Moved to a folder of its own, G updates.

An installation stays where it is when the configuration stops listing its game: after a
restart without alpha, beta is refused in, below and above alpha's folder, and alpha is
installed as it was once listed again.

A light client whose first install ended after its first stage is played from its folder, also
after it was moved to an empty one: no other game is installed there, and its play brings the
security component into its own folder alone.

Usage: two_games_folder_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                                <link-client.py> <session-user.sh>
"""
import os
import pwd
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
# Games of one case each: alpha leaves the configuration and comes back; GEE is a light client
# started through the security component.
ALPHA, BETA, GEE, BEE = 630, 631, 640, 641
ALPHA_FOLDER = "C:\\Games\\Alpha"
OTHER_NAMES = {ALPHA: "alpha", BETA: "beta", GEE: "gee", BEE: "bee"}
SECURITY_COMPONENT = "brisk"  # ln_chk_name "brisk\launcher.exe": the component's folder in the game's

# An updater run that reports the game's second stage and fails there; the security component's
# run before it (no game id) succeeds without doing anything.
STOPPED_AFTER_STAGE_ONE = road.servicetest.updater_script(
    """send(connection, {"name": "progress", "type": "Download", "percent": "60.00", "stage": 2,
                  "proc_vol": 60, "totl_vol": 100, "item": "data/b.pak"})
connection.close()
sys.exit(1)
""", first="""if "game-id" not in options:
    sys.exit(0)""")


class TwoGamesFolder(road.InstallRoad):
    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        # Every game its own files: a run of G in B's folder would change what is there.
        cls.manifests = {game_id: generate(os.path.join(cls.nginx.site, name, "1.0.0"), "1.0.0", 3, 2000, 1, game_id)
                         for game_id, name in {**NAMES, **OTHER_NAMES}.items()}
        cls.security_manifest = generate(os.path.join(cls.nginx.site, SECURITY_COMPONENT, "1.0"), "1.0", 3, 2000, 1, 17)
        with open(os.path.join(cls.nginx.site, SECURITY_COMPONENT, "version.txt"), "w") as versions:
            versions.write("gee_live 1.0\n")
        cls.write_games()
        cls.start_service()

    @classmethod
    def write_games(cls, left_out=()):
        def game(game_id, name, stages="6000", extra=""):
            return (f'<game id="{game_id}" name="{name}" display_name="{name}" key="{name}" install_key="{name}" '
                    f'type="live" version="1.0.0" size="10000" new_updater="1" '
                    f'url="{cls.nginx.url("fast", name + "/1.0.0")}" stage_sizes="{stages}" {extra}/>')
        games = [game(game_id, name) for game_id, name in {**NAMES, **OTHER_NAMES}.items()
                 if game_id != GEE and game_id not in left_out]
        games.append(game(GEE, "gee", "3000,3000", f'has_light_client="1" ln_type="1" ln_params="%PASS%" '
                                                   f'ln_chk_name="{SECURITY_COMPONENT}\\launcher.exe"'))
        cls.service.write_games(road.servicetest.games_document(*games))

    @classmethod
    def tearDownClass(cls):
        for game_id in {**NAMES, **OTHER_NAMES} if hasattr(cls, "bin") else ():
            for pid in updater_processes(cls.bin, game_id):
                os.kill(pid, signal.SIGKILL)
        super().tearDownClass()

    def host(self, windows):
        # C: is the machine root's own drive; the others are the service's install drives.
        drive = self.service.drives.get(windows[0].upper()) or os.path.join(self.root, "var", "lib", "zelvo", "drive_c")
        return os.path.join(drive, *windows[3:].split("\\"))

    def store_folder(self, game_id, folder):
        heard = self.link.ask("changeDefaultInstallDir", {"serviceId": game_id, "value": folder})
        self.assertEqual([{"path": folder.replace("\\", "/"), "serviceId": game_id}],
                         [road.data_of(m) for m in heard if m.get("name") == "changeDefaultInstallDir"], self.log())
        self.assertEqual((folder, FULL_UPDATE_PENDING), self.stored(game_id))

    def stored(self, game_id):
        name = NAMES.get(game_id) or OTHER_NAMES[game_id]
        return self.setting(name, "path"), self.setting(name, "status")

    def restart(self):
        self.link.close()
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.process.wait(timeout=road.WAIT), self.log())
        self.serve_again()

    def session_user_folder(self, windows):
        """An empty folder of the session user's, as one the user made."""
        host = self.host(windows)
        os.makedirs(host)
        if os.geteuid() == 0:
            account = pwd.getpwnam(self.session_user)
            os.chown(host, account.pw_uid, account.pw_gid)
        return host

    def error_code(self, game_id):
        """The code of the next error the game gets."""
        found = self.link.wait_for(lambda m: any(e.get("serviceId") == game_id for e in road.errors([m])))
        self.assertIsNotNone(found, "no error:\n" + self.log())
        return road.data_of(found)["code"]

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

    def test_an_installation_the_configuration_no_longer_lists_keeps_other_games_out(self):
        self.finish(ALPHA, "install", {"serviceId": ALPHA, "path": ALPHA_FOLDER})
        alpha = self.host(ALPHA_FOLDER)
        self.assertEqual(self.manifests[ALPHA], tree(alpha))
        before = snapshot(alpha)

        # The configuration from the server lists alpha no more when the service starts again.
        self.write_games(left_out=(ALPHA,))
        self.addCleanup(self.write_games)
        self.restart()
        self.assertEqual(701, self.refused("update", {"serviceId": ALPHA}, ALPHA), "alpha is still listed")
        for folder in (ALPHA_FOLDER, "c:/games/ALPHA/", ALPHA_FOLDER + "\\Beta", "C:\\Games"):
            with self.subTest(folder=folder):
                self.assertEqual(723, self.refused("install", {"serviceId": BETA, "path": folder}, BETA), self.log())
                self.assertEqual([], updater_processes(self.bin, BETA), "an updater was started for beta")
                self.assertEqual((None, None), self.stored(BETA), "beta's refusal stored its folder")
        self.assertEqual(before, snapshot(alpha), "alpha's folder was touched")
        self.assertTrue(self.logged("the installation of game 'alpha' (no longer listed) in 'C:\\Games\\Alpha'"),
                        self.log())
        # A name that only begins as alpha's does is another folder.
        self.link.messages.clear()
        self.finish(BETA, "install", {"serviceId": BETA, "path": ALPHA_FOLDER + "Bar"})
        self.assertEqual(self.manifests[BETA], tree(self.host(ALPHA_FOLDER + "Bar")))

        # Listed again (a request reads the configuration), alpha is installed as it was.
        self.write_games()
        self.assertEqual(723, self.refused("install", {"serviceId": BETA, "path": ALPHA_FOLDER}, BETA))
        self.assertEqual("installed", self.status_word(ALPHA))
        self.assertEqual(before, snapshot(alpha), "alpha's folder was touched")
        self.assertEqual(self.manifests[ALPHA], tree(alpha))

    def test_a_light_client_moved_to_an_empty_folder_keeps_other_games_out_of_it(self):
        # The first install of the light client ends in its second stage: stage one is ready.
        restore = self.use_updater(STOPPED_AFTER_STAGE_ONE)
        self.addCleanup(restore)
        self.link.send("install", {"serviceId": GEE, "path": "D:\\Early\\Gee"})
        self.assertEqual(704, self.error_code(GEE), self.log())
        self.assertTrue(road.wait_until(lambda: self.status_word(GEE) == "full_update_required"), self.log())
        restore()
        self.assertEqual(("1", None), (self.setting("gee", "lcstatus"), self.setting("gee", "last_version")))

        # Moved to an empty folder, it is still played from there.
        light = "D:\\Light\\Gee"
        self.session_user_folder(light)
        self.store_folder(GEE, light)
        self.assertEqual("1", self.setting("gee", "lcstatus"))
        for folder in (light, light + "\\Bee", "D:\\Light"):
            with self.subTest(folder=folder):
                self.assertEqual(723, self.refused("install", {"serviceId": BEE, "path": folder}, BEE), self.log())
                self.assertEqual([], updater_processes(self.bin, BEE), "an updater was started for bee")
                self.assertEqual((None, None), self.stored(BEE), "bee's refusal stored its folder")
        self.assertEqual([], os.listdir(self.host(light)))
        self.assertEqual(["Gee"], os.listdir(self.host("D:\\Light")))

        # Installed in a folder of its own, bee keeps its files when the light client is played:
        # the security component comes into the light client's folder (the game's program is
        # missing there, so the launch itself fails).
        own = "D:\\Own\\Bee"
        self.link.messages.clear()
        self.finish(BEE, "install", {"serviceId": BEE, "path": own})
        bee = snapshot(self.host(own))
        self.link.messages.clear()
        self.link.send("play", {"serviceId": GEE, "accountId": 1, "login": "a", "password": "b"})
        self.assertEqual(706, self.error_code(GEE), self.log())
        self.assertEqual(self.security_manifest, tree(os.path.join(self.host(light), SECURITY_COMPONENT)))
        self.assertEqual([SECURITY_COMPONENT], os.listdir(self.host(light)))
        self.assertEqual(bee, snapshot(self.host(own)), "bee's folder was touched")
        self.assertEqual(self.manifests[BEE], tree(self.host(own)))


if __name__ == "__main__":
    road.configure(sys.argv[1:6])
    sys.exit(0 if road.run_own_cases(TwoGamesFolder) else 1)
