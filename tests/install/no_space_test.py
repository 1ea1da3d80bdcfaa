#!/usr/bin/python3
"""Installs that run out of room, with real processes: zelvo-service, zelvoupdater and
libqivUpdater.so, demo distributions and update-server trees served by nginx, set up as
install_module_test.py sets them up (its road is reused, with games of this test's own).

Each case installs into a folder of D: on a small tmpfs of its own, too small for the game: the
updater program runs out of room at a pack's extraction, for a new game and for a game
installed elsewhere and installed again there; the update module runs out of room at a decode
and at a download. Every run ends with 703, never "finished" and never "installed".

As root the test runs in a mount namespace of its own, whose mounts end with it; otherwise its
cases are skipped.

Usage: no_space_test.py <installed folder> <zelvo-reg> <zelvo-demo-distribution>
                        <link-client.py> <session-user.sh> <update_server.py>
"""
import lzma
import os
import pwd
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_module_test as module  # noqa: E402

road = module.road
errors, words = road.errors, road.words

FRESH, MOVED, DECODED, FETCHED = 631, 632, 633, 634
UPDATER_GAMES = (FRESH, MOVED)
NAMES = {FRESH: "fresh", MOVED: "moved", DECODED: "decoded", FETCHED: "fetched"}
AS_ROOT = os.geteuid() == 0
# What the metadata, the lists and the records of a run take beside the game's files, with room.
RUN_FILES_ROOM = 64 << 10
# Room for the module's download of a 400 KB file that hardly compresses, not for root's copy
# and the decoded file besides; and no room for that download at all.
DECODE_ROOM = "1m"
DOWNLOAD_ROOM = "256k"


def needs_root(case):
    return unittest.skipUnless(AS_ROOT, "needs root: the game folders are on tmpfs volumes of their own")(case)


class NoSpaceRoad(module.ModuleInstallRoad):
    @classmethod
    def prepare(cls):
        cls.prepare_machine()
        cls.trees = os.path.join(cls.folder, "trees")
        cls.versions = {game_id: "1.0" for game_id in NAMES}
        # Three files in two stages: the second stage is one pack of one compressed file alone.
        cls.manifests = {game_id: road.generate(os.path.join(cls.nginx.site, NAMES[game_id], "1.0"), "1.0", 3, 300000,
                                                2, game_id)
                         for game_id in UPDATER_GAMES}
        cls.manifests[DECODED] = cls.publish(NAMES[DECODED], "1.0", 1, 400000, DECODED)
        cls.manifests[FETCHED] = cls.publish(NAMES[FETCHED], "1.0", 1, 400000, FETCHED)
        cls.write_games()
        cls.start_service()

    @staticmethod
    def name_of(game_id):
        return NAMES[game_id]

    @classmethod
    def write_games(cls):
        def game(game_id):
            name = NAMES[game_id]
            updater = ' new_updater="1"' if game_id in UPDATER_GAMES else ""
            return (f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" '
                    f'install_key="{name}" type="live" version="1.0" size="2000000"{updater} '
                    f'url="{cls.nginx.url("fast", name + "/1.0")}" stage_sizes="1000" />')
        cls.service.write_games(road.servicetest.games_document("".join(game(game_id) for game_id in NAMES)))

    # helpers

    def pack_room(self, game_id):
        """Bytes for the first stage's files and the second stage's pack, and for half of the
        pack's file besides: the run runs out of room while it extracts the pack."""
        served = os.path.join(self.nginx.site, NAMES[game_id], "1.0")

        def unpacked(name):
            with open(os.path.join(served, name), "rb") as stored:
                return len(lzma.decompress(stored.read(), format=lzma.FORMAT_ALONE))
        pack = os.path.getsize(os.path.join(served, "packs", "stage2.pak"))
        first_stage = os.path.getsize(os.path.join(served, "items", "0")) + unpacked(os.path.join("items", "1"))
        return first_stage + pack + unpacked(os.path.join("packs", "stage2.pak")) // 2 + RUN_FILES_ROOM

    def small_volume(self, name, size):
        """A tmpfs of that size at D:\\<name>, gone with the test; its Windows path."""
        host = os.path.join(self.drive, name)
        os.makedirs(host)
        # The session user's, as a folder the user picks for games is.
        user = pwd.getpwnam(self.session_user)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755,uid={user.pw_uid},gid={user.pw_gid}",
                        "tmpfs", host], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", host], check=False)
        return "D:\\" + name

    def assert_out_of_room(self, game_id, folder):
        """An install into the folder ends with 703 for drive D:, never "finished", and leaves the
        game neither installed nor taken for it."""
        self.link.messages.clear()
        self.link.send("install", {"serviceId": game_id, "path": folder})
        ended = self.end_of_run(game_id)
        self.assertIsNotNone(ended, "the install never ended:\n" + self.log())
        failed = [e for e in errors([ended]) if e.get("serviceId") == game_id]
        self.assertEqual([703], [e["code"] for e in failed], self.log())
        self.assertEqual("D:", failed[0]["extra"].get("Disk"))
        self.link.collect()
        self.assertNotIn("finished", words(self.link.messages, game_id))
        # A run that failed tells no idle status of its own: the game's is asked for.
        settled = []
        self.assertTrue(road.wait_until(lambda: settled.append(self.status_word(game_id))
                                        or settled[-1] in road.servicetest.IDLE_WORDS, 30),
                        f"not idle after the install ({settled[-1:]}):\n" + self.log())
        self.assertNotEqual("installed", settled[-1], self.log())
        self.assertEqual(folder, self.setting(NAMES[game_id], "path"))
        self.assertNotIn(self.setting(NAMES[game_id], "status"), (None, "0"))

    def fetched(self, game_id, relative):
        """nginx's lines of the requests for a file of the game's version."""
        # The module asks with a query, the updater without.
        asked = re.compile(rf"/fast/{NAMES[game_id]}/1\.0/{re.escape(relative)}[ ?]")
        with open(os.path.join(self.nginx.folder, "nginx-access.log")) as access:
            return [line for line in access if asked.search(line)]

    def assert_fetched_whole(self, game_id, relative, times=1):
        """The file was fetched whole that many times, and never more often in part."""
        size = os.path.getsize(os.path.join(self.nginx.site, NAMES[game_id], "1.0", *relative.split("/")))
        asked = [line for line in self.fetched(game_id, relative) if '"GET ' in line]
        whole = [line for line in asked if f'" 200 {size} ' in line or f'" 206 {size} ' in line]
        self.assertEqual((times, times), (len(asked), len(whole)), "".join(asked))

    # the cases

    @needs_root
    def test_a_new_game_out_of_room_at_a_packs_extraction_gets_703(self):
        self.assert_out_of_room(FRESH, self.small_volume("Packed", self.pack_room(FRESH)) + "\\Fresh")
        # The second stage's one step after its pack's download is the pack's extraction.
        self.assert_fetched_whole(FRESH, "packs/stage2.pak")

    @needs_root
    def test_a_game_installed_again_elsewhere_out_of_room_gets_703_and_is_not_installed(self):
        self.finish(MOVED, "install", {"serviceId": MOVED, "path": "D:\\Games\\Moved"})
        self.assertEqual(self.manifests[MOVED], road.tree(self.game_folder("moved")))
        self.assertEqual("installed", self.status_word(MOVED))
        self.assert_out_of_room(MOVED, self.small_volume("Again", self.pack_room(MOVED)) + "\\Moved")
        self.assert_fetched_whole(MOVED, "packs/stage2.pak", 2)

    @needs_root
    def test_a_module_run_out_of_room_at_a_decode_gets_703(self):
        self.assert_out_of_room(DECODED, self.small_volume("Decoded", DECODE_ROOM) + "\\Decoded")
        self.assert_fetched_whole(DECODED, "bin/file00.dat.zqiv")

    @needs_root
    def test_a_module_download_out_of_room_gets_703_without_another_try(self):
        self.assert_out_of_room(FETCHED, self.small_volume("Fetched", DOWNLOAD_ROOM) + "\\Fetched")
        asked = [line for line in self.fetched(FETCHED, "bin/file00.dat.zqiv") if '"GET ' in line]
        self.assertEqual(1, len(asked), "".join(asked))


def enter_own_mount_namespace():
    """As root, this script goes on in a mount namespace of its own, whose mounts end with it."""
    if not AS_ROOT or os.environ.get("ZELVO_NO_SPACE_TEST_NAMESPACE"):
        return
    environment = dict(os.environ, ZELVO_NO_SPACE_TEST_NAMESPACE="1")
    os.execve("/usr/bin/unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), *sys.argv[1:]], environment)


if __name__ == "__main__":
    enter_own_mount_namespace()
    road.configure(sys.argv[1:6])
    module.PUBLISHER = os.path.abspath(sys.argv[6])
    sys.exit(0 if road.run_own_cases(NoSpaceRoad) else 1)
