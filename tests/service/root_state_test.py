#!/usr/bin/python3
"""Root's own state against another local account (uid 4242), through zelvo-service as a
process, as root, with the session user of the tests:

- the settings store: 4242 takes what it can of it (a read transaction and a shared lock on
  SQLite's lock bytes of the store, else of whatever it can open) and keeps it far longer than
  the store's busy time; meanwhile one page stores a game's folder and another asks for a
  status: both are answered within seconds and the folder is stored, the session user's
  programs read it, and an install started meanwhile runs or reports an error;
- the instance lock: 4242 waits on the service's lock file while the service stops, and the
  service started next serves.

Usage: root_state_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of, error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 120  # seconds; every wait ends as soon as its condition holds
SOON = 15  # seconds: an answer within it did not wait on the store's busy time (60 s)
link = None

OAK, PINE = 671, 672
NAMES = {OAK: "oak", PINE: "pine"}
GAMES_KEY = "HKLM\\SOFTWARE\\zelvo\\zelvoservice\\games"
OTHER_UID = 4242
AS_ROOT = os.geteuid() == 0

# Run as the other account: takes what it can of the store and of the readers' copy, says
# what it got, and keeps it until it is ended.
STORE_HOLDER = """
import fcntl, os, sqlite3, sys, time
SHARED_BYTES = (0x40000000 + 2, 510)  # SQLite's shared lock range
kept = []
for what, path in (("store", sys.argv[1]), ("copy", sys.argv[2])):
    try:
        descriptor = os.open(path, os.O_RDONLY)
        fcntl.lockf(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB, SHARED_BYTES[1], SHARED_BYTES[0])
        database = sqlite3.connect("file:" + path + "?mode=ro", uri=True, isolation_level=None)
        database.execute("BEGIN")
        database.execute("SELECT count(*) FROM sqlite_master").fetchall()
        kept += [descriptor, database]
        print(what, "held", flush=True)
    except (OSError, sqlite3.Error) as error:
        print(what, "refused", type(error).__name__, error, flush=True)
print("ready", flush=True)
time.sleep(600)
"""

# Run as the other account: waits on the lock file, says when it has it, keeps it.
LOCK_WAITER = """
import fcntl, os, sys, time
try:
    descriptor = os.open(sys.argv[1], os.O_RDONLY)
except OSError as error:
    print("refused", error, flush=True)
    sys.exit(0)
print("waiting", flush=True)
fcntl.flock(descriptor, fcntl.LOCK_EX)
print("holding", flush=True)
time.sleep(600)
"""


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


@unittest.skipUnless(AS_ROOT, "needs root: a session user and another account")
class RootState(servicetest.ServiceCases, unittest.TestCase):
    FOLDER_PREFIX = "zelvo-root-state-test-"
    SERVICE_SETTINGS = "games.updater.stop-timeout = 1000\n"
    LINK = Link

    @classmethod
    def prepare(cls):
        cls.session_user = servicetest.session_user(SESSION_USER_SCRIPT)
        cls.service = servicetest.Service(cls.folder, INSTALLED, REG, ZELVO_SESSION_USER=cls.session_user)
        # An updater that registers, reports a little progress and stays until it is ended.
        updater = os.path.join(cls.service.bin, "zelvoupdater")
        with open(updater, "w") as stand_in:
            stand_in.write(servicetest.stubborn_updater(1))
        os.chmod(updater, 0o755)
        # zelvo-reg where the session user may run it.
        cls.user_reg = os.path.join(cls.service.bin, "zelvo-reg")
        shutil.copy2(REG, cls.user_reg)
        cls.service.write_games(servicetest.games_document(*(
            f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
            f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
            f'stage_sizes="100000"/>' for game_id, name in NAMES.items())))
        cls.start_service()

    def as_other_account(self, script, *arguments):
        """The script under python3 as the other account, with no group of anyone's; its output
        is read line by line."""
        process = lifetime.Popen(["/usr/bin/python3", "-c", script, *arguments], user=OTHER_UID, group=OTHER_UID,
                                 extra_groups=[], stdout=subprocess.PIPE, text=True)
        self.addCleanup(servicetest.stop_process, process, 10)
        return process

    def setting(self, game_id, value, user=None):
        """A game's setting as zelvo-reg reads it, as root or as the given user."""
        result = subprocess.run([self.user_reg, "query", f"{GAMES_KEY}\\{NAMES[game_id]}", "/v", value],
                                capture_output=True, text=True, env=self.service.env, user=user)
        for line in result.stdout.splitlines():
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[0] == value:
                return fields[2]
        return None

    def test_another_account_holding_what_it_can_of_the_store_stops_no_request(self):
        registry = os.path.join(self.service.root, "var", "lib", "zelvo", "registry")
        holder = self.as_other_account(STORE_HOLDER, os.path.join(registry, "HKLM.db"),
                                       os.path.join(registry, "HKLM-copy.db"))
        said = {}
        for line in iter(holder.stdout.readline, ""):
            if line == "ready\n":
                break
            what, outcome = line.split(" ", 1)
            said[what] = outcome
        self.assertIsNone(holder.poll(), f"the other account's holder ended: {said}")

        storing = self.link
        asking = Link(self.port)
        self.addCleanup(asking.close)
        folder = "D:\\Games\\Oak moved"
        started = time.monotonic()
        storing.send("changeDefaultInstallDir", {"serviceId": OAK, "value": folder})
        asking.send("getStatus", {"serviceId": [OAK]})
        status = asking.wait_for(lambda m: bool(game_records(m, OAK)), SOON)
        stored = storing.wait_for(lambda m: m.get("name") == "changeDefaultInstallDir" or error_codes([m], OAK), SOON)
        took = time.monotonic() - started
        self.assertIsNotNone(status, f"no status within {SOON} s:\n" + self.log())
        self.assertIsNotNone(stored, f"no answer to the folder's change within {SOON} s:\n" + self.log())
        self.assertEqual({"path": folder.replace("\\", "/"), "serviceId": OAK}, data_of(stored), took)
        self.assertEqual(folder, self.setting(OAK, "path"))
        # The session user's programs read the machine's settings as they are now.
        self.assertEqual(folder, self.setting(OAK, "path", user=self.session_user))

        storing.messages.clear()
        storing.send("install", {"serviceId": PINE, "path": "D:\\Games\\Pine"})
        found = storing.wait_for(lambda m: error_codes([m], PINE)
                                 or any(e["status"] == "progress" for e in game_records(m, PINE)), SOON)
        self.assertIsNotNone(found, f"the install neither ran nor failed within {SOON} s:\n" + self.log())
        if not error_codes([found], PINE):
            self.assertEqual("D:\\Games\\Pine", self.setting(PINE, "path"))
        self.assertIsNone(holder.poll(), "the other account's holder ended early")
        # Root's store is root's alone: what the other account could open was only the copy.
        self.assertTrue(said.get("store", "").startswith("refused PermissionError"), said)
        self.assertEqual("held\n", said.get("copy"), said)

    def test_another_account_waiting_on_the_instance_lock_does_not_keep_the_service_from_starting(self):
        lock_file = os.path.join(self.service.root, "run", "zelvo", "lock", "zelvoUniqueGuard_XYZ.lock")
        self.assertTrue(os.path.exists(lock_file))
        waiter = self.as_other_account(LOCK_WAITER, lock_file)
        said = waiter.stdout.readline()
        if said == "waiting\n":
            # Its flock is queued behind the service's before the service stops.
            self.assertTrue(servicetest.wait_until(lambda: self.waits_on_lock(waiter.pid), WAIT))
        else:
            self.assertTrue(said.startswith("refused"), said)
        self.link.close()
        self.assertTrue(self.service.stop(WAIT))
        self.start_service()
        self.link = Link(self.port)
        self.link.send("getStatus", {"serviceId": [OAK]})
        self.assertIsNotNone(self.link.wait_for(lambda m: bool(game_records(m, OAK)), SOON), self.log())

    @staticmethod
    def waits_on_lock(pid):
        with open("/proc/locks") as table:
            return any(" -> FLOCK " in line and f" {pid} " in line for line in table)


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1], verbosity=2)
