#!/usr/bin/python3
"""The games' restart at an environment change, through zelvo-service as a process, as root:

- Pages keep asking "play" of installed games and "getStatus" (each reads the configuration),
  one request after the other's answer, while a page asks "setEnvironment" every 0.2 s: every
  request is answered, the restarts go on, and SIGTERM then ends the service within 5 s.
- While an update ignores its stop, pages ask getStatus, getAllStatuses, install (of another
  game), repair, play and changeDefaultInstallDir 0 s and 1 s after "setEnvironment": each is
  answered once the games are back (an install carried out or refused with its error), never
  with 701 for a configured game, and SIGTERM then ends the service within 5 s.
- A play or update accepted and then ended by a restart tells its page so, once: 722 whose
  "extra" says the restart ended it, before the answers to what the page asked after the restart
  began; work that ended before the restart tells nothing, a launch ended so starts nothing, and
  "PLAY start game" is logged once for each start of a game.
- While an update ignores its stop, so that the restart takes its 3 s, one page writes 90,000
  "getStatus" at once, which all fall due as the restart ends: while they are served a new page
  is greeted within 0.5 s and another page's requests are answered within 1 s, no page is closed,
  and the service's memory grows by less than 64 MiB.

Usage: restart_test.py <installed folder> <zelvo-reg> <link-client.py> <session-user.sh>
"""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import lifetime  # noqa: E402
import servicetest  # noqa: E402
from servicetest import data_of, error_codes, game_records  # noqa: E402

INSTALLED = REG = LINK_CLIENT = SESSION_USER_SCRIPT = None
WAIT = 60  # seconds; every wait ends as soon as its condition holds
STORM = 30  # seconds of environment changes (a stalled restart showed within 13 s)
STALL = 5  # seconds without a restart while they are asked for: the restarts stopped
# A request that waited for a restart is answered within the restart's bound (3 s) and a margin
# for a loaded machine.
ANSWERED_WITHIN = 8
AS_ROOT = os.geteuid() == 0
CREATED = "Configuration sensitive objects are CREATED."
link = None

ASH, BIRCH, CEDAR, DOGWOOD = 781, 782, 783, 784
NAMES = {ASH: "ash", BIRCH: "birch", CEDAR: "cedar", DOGWOOD: "dogwood"}
# A game whose launch waits at its pre-launch request, which its peer holds.
ELM = 785
ENDED_BY_RESTART = "was ended by the restart"
# One page's backlog, written at once during a restart an updater holds (it all falls due as the
# restart ends): while it is served a new page is greeted within GREETED_WITHIN and another page's
# request answered within OTHERS_ANSWERED_WITHIN, and the service's memory grows by less than
# MOST_GROWTH (the backlog's texts and what they are answered are bounded).
BACKLOG = 90000
GREETED_WITHIN = 0.5
OTHERS_ANSWERED_WITHIN = 1.0
MOST_GROWTH = 64 * 1024 * 1024
UNSENT_LIMIT = 128 * 1024
# A play's account: one without would be refused before the game is looked at.
PLAY = {"accountId": 1, "login": "player", "password": "secret"}


class Link(servicetest.Link):
    def __init__(self, port):
        super().__init__(port, link, WAIT)


# What an installed game runs: it notes its start beside itself and ends at once.
PROGRAM = '#!/bin/sh\necho started >> "$(dirname "$0")/started.txt"\n'


def game_document(*more):
    return servicetest.games_document(*(
        f'<game id="{game_id}" name="{name}" display_name="{name.title()}" key="{name}" install_key="{name}" '
        f'type="live" version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/{name}" '
        f'stage_sizes="100000" ex_name="zgame\\game.exe" ln_params="-login %LOGIN% -password %PASS%"/>'
        for game_id, name in NAMES.items()), *more)


def held_launch_game(url):
    """ELM, whose launch asks the pre-launch peer at url for a session first."""
    return (f'<game id="{ELM}" name="elm" display_name="Elm" key="elm" install_key="elm" type="live" '
            f'version="1.0.0" size="100000" new_updater="1" url="http://127.0.0.1:9/elm" stage_sizes="100000" '
            f'ex_name="zgame\\game.exe" ln_params="-session %SESSION_ID%"><launcherFilter>'
            f'<request url="{url}" method="POST"><param name="user" value="%LOGIN%"/></request>'
            f'<response type="regexp" text="session: (.+);" matchIndex="1"/></launcherFilter></game>')


def ended_by_restart(messages):
    """(code, game) of each error that tells the page a restart ended its work, in order."""
    return [(data_of(m)["code"], data_of(m).get("serviceId")) for m in messages
            if m.get("name") == "error" and ENDED_BY_RESTART in str(data_of(m).get("extra", ""))]


# A page in a process of its own that takes what it is sent as fast as it comes (a page that lags
# is read no further until it catches up) and notes the answers to requests nobody serves: each line
# "<name>" on standard input sends such a request and prints "<name> <seconds to its answer>", or
# "<name> closed". With a backlog file, it first writes the file's frames at once.
READING_PAGE = r"""
import re, socket, struct, sys, threading, time
port, backlog = int(sys.argv[1]), sys.argv[2]
connection = socket.create_connection(("127.0.0.1", port))
heard, ended, changed = set(), [False], threading.Condition()


def send(text):
    data = text.encode()
    connection.sendall(struct.pack("<H", len(data)) + data)


def read():
    received = b""
    while True:
        try:
            chunk = connection.recv(1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            with changed:
                ended[0] = True
                changed.notify_all()
            return
        received += chunk
        at = 0
        while len(received) - at >= 2 and len(received) - at >= 2 + struct.unpack_from("<H", received, at)[0]:
            at += 2 + struct.unpack_from("<H", received, at)[0]
        answered = {name.decode() for name in re.findall(rb'"extra": "([^"]*)"', received[:at])}
        received = received[at:]
        if answered or b"HELLO I AM SERVICE" in chunk:
            with changed:
                heard.update(answered | ({"greeting"} if b"HELLO I AM SERVICE" in chunk else set()))
                changed.notify_all()


send("HELLO I AM PLUGIN")
threading.Thread(target=read, daemon=True).start()
with changed:
    changed.wait_for(lambda: "greeting" in heard or ended[0])
if backlog != "-":
    with open(backlog, "rb") as frames:
        connection.sendall(frames.read())
print("ready", flush=True)
for line in sys.stdin:
    name, began = line.strip(), time.monotonic()
    send('{"name": "%s", "data": {}}' % name)
    with changed:
        changed.wait_for(lambda: name in heard or ended[0])
        print(name, "closed" if name not in heard else time.monotonic() - began, flush=True)
"""


@unittest.skipUnless(AS_ROOT, "needs root: the service's machine and the session user's updaters")
class Restart(servicetest.SigtermCase, unittest.TestCase):
    def setUp(self):
        # Every updater notes the game it runs for.
        servicetest.session_user_service(
            self, "zelvo-restart-test-", INSTALLED, REG, SESSION_USER_SCRIPT,
            lambda source: servicetest.stubborn_updater(1, source))
        servicetest.user_games_folder(self.service, self.account)
        # Every environment reads the same games.
        self.service.write_games(game_document())

    def start_service(self, extra=""):
        self.service.start(extra)
        self.assertTrue(self.service.published(WAIT), self.service.logs()[-20000:])
        self.port = self.service.registry_port()

    def seed_installed(self, game_id, version, name=None):
        """The game installed in D:\\Games\\<name>, a folder of the session user's, at the version."""
        servicetest.user_game(self.service, self.account, name or NAMES[game_id], {"zgame/game.exe": PROGRAM},
                              version)

    def starts(self, name):
        """How many times the game's program started."""
        try:
            with open(os.path.join(self.service.drive, "Games", name, "zgame", "started.txt")) as noted:
                return len(noted.readlines())
        except OSError:
            return 0

    def restarts(self):
        return self.service.output_text().count(CREATED)

    def test_restarts_go_on_under_plays_and_the_stop_ends_them(self):
        for game_id in NAMES:
            self.seed_installed(game_id, "1.0.0")
        self.start_service()
        stop = threading.Event()
        failures = []
        ended = {}

        def ask_without_pause(request, data):
            """The request again as soon as it is answered: what came before its probe's answer."""
            page = Link(self.port)
            told = ended.setdefault(data["serviceId"] if request == "play" else None, [])
            try:
                while not stop.is_set():
                    told.extend(ended_by_restart(page.ask(request, data)))
                    page.messages.clear()
            except (AssertionError, OSError) as failure:
                failures.append(f"{request} {data}: {servicetest.failure_text(failure)}")
            finally:
                page.close()

        askers = [threading.Thread(target=ask_without_pause, args=("play", dict(PLAY, serviceId=game_id)))
                  for game_id in NAMES]
        askers.append(threading.Thread(target=ask_without_pause, args=("getStatus", {"serviceId": [CEDAR]})))
        for asker in askers:
            asker.start()
        try:
            self.change_environments()
        finally:
            stop.set()
            for asker in askers:
                asker.join()
        self.assertEqual([], failures, self.service.output_text()[-20000:])
        self.assert_sigterm_ends_it()
        # A play ended by a restart told its own page only; a start is logged as it is made.
        for game_id, told in ended.items():
            self.assertEqual([(722, game_id)] * len(told), told)
        logged = {game_id: lambda game_id=game_id: self.service.log().count(f"PLAY start game: {game_id}\n")
                  for game_id in NAMES}
        servicetest.wait_until(lambda: all(logged[game_id]() == self.starts(NAMES[game_id]) for game_id in NAMES),
                               WAIT)
        self.assertEqual({game_id: self.starts(name) for game_id, name in NAMES.items()},
                         {game_id: logged[game_id]() for game_id in NAMES}, "starts against logged starts")

    def change_environments(self):
        """setEnvironment every 0.2 s for STORM seconds, each time to another environment; fails
        once no restart came for STALL seconds."""
        changer = Link(self.port)
        self.addCleanup(changer.close)
        seen, last_restart = self.restarts(), time.monotonic()
        ends = last_restart + STORM
        asked = 0
        while time.monotonic() < ends:
            asked += 1
            changer.send("setEnvironment", {"name": f"storm{asked}"})
            changer.wait_for(lambda message: False, timeout=0.2)
            changer.messages.clear()
            if self.restarts() > seen:
                seen, last_restart = self.restarts(), time.monotonic()
            self.assertLess(time.monotonic() - last_restart, STALL,
                            f"the restarts stopped after {seen} of {asked} environment changes:\n"
                            + self.service.output_text()[-20000:])

    def test_requests_during_a_restart_are_answered_once_the_games_are_back(self):
        self.seed_installed(ASH, "0.9.0")
        self.seed_installed(BIRCH, "0.9.0")
        self.start_service()
        page = Link(self.port)
        self.addCleanup(page.close)
        for delay in (0, 1):
            with self.subTest(delay=delay):
                self.start_update_that_ignores_stop(page)
                page.send("setEnvironment", {"name": f"after{delay}"})
                time.sleep(delay)
                self.check_answers(delay)
                # The games are back: the update the restart ended was told to its page by now.
                self.assertEqual([(722, ASH)], ended_by_restart(page.ask("getStatus", {"serviceId": [ASH]})),
                                 self.service.logs()[-20000:])
        self.assert_sigterm_ends_it()

    def reading_page(self, backlog):
        """A READING_PAGE of root's, once greeted (and its backlog written)."""
        process = lifetime.Popen([sys.executable, "-c", READING_PAGE, str(self.port), backlog],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close()))
        self.assertEqual("ready", process.stdout.readline().strip(), self.service.logs()[-20000:])
        return process

    def test_a_pages_backlog_falling_due_as_a_restart_ends_holds_no_other_page(self):
        self.seed_installed(ASH, "0.9.0")
        # A page that lags behind what it is told gets each game's newest status in place of the
        # ones it has not taken, and its answers wait behind no more than this.
        self.start_service(f"mainServer.session.maxUnsentBytes = {UNSENT_LIMIT}\n")
        page = Link(self.port)
        self.addCleanup(page.close)
        self.start_update_that_ignores_stop(page)
        resident, _ = self.service.memory()
        # Each tells every page the game's status; short enough that the whole backlog fits what one
        # user's pages may keep waiting.
        request = sys.modules[link.read_frame.__module__].frame(json.dumps({"name": "getStatus", "data": {"services": [ASH]}}, separators=(",", ":")))
        backlog = os.path.join(self.service.folder, "backlog")
        with open(backlog, "wb") as out:
            out.write(request * BACKLOG)
        page.send("setEnvironment", {"name": "backlog"})
        self.assertTrue(self.service.wait_for_log("Environment changed to: backlog", WAIT), self.service.logs()[-20000:])
        burst = self.reading_page(backlog)
        other = self.reading_page("-")

        def ask(reading, name, timeout):
            reading.stdin.write(name + "\n")
            reading.stdin.flush()
            said = reading.stdout.readline().split()
            self.assertEqual(name, said[0] if said else None, self.service.logs()[-20000:])
            return None if said[1] == "closed" else float(said[1])
        answered = []
        writer = threading.Thread(target=lambda: answered.append(ask(burst, "backlog-probe", 10 * WAIT)),
                                  daemon=True)
        writer.start()
        greetings, answers = [], []
        deadline = time.monotonic() + 10 * WAIT
        while writer.is_alive() and time.monotonic() < deadline:
            began = time.monotonic()
            try:
                Link(self.port).close()
                greetings.append(time.monotonic() - began)
            except (AssertionError, OSError):
                greetings.append(float("inf"))  # not greeted within the link client's wait
            answers.append(ask(other, f"other-{len(answers)}", WAIT))
            self.assertIsNotNone(answers[-1], "another page was closed:\n" + self.service.logs()[-20000:])
            time.sleep(0.05)
        log = "\n".join(line for line in self.service.logs().splitlines() if "getStatus" not in line)[-20000:]
        self.assertEqual(1, len(answered), "the backlog was not answered:\n" + log)
        self.assertIsNotNone(answered[0], "the page of the backlog was closed:\n" + log)
        self.assertLess(max(greetings), GREETED_WITHIN, f"greetings took {sorted(greetings)[-5:]} s:\n{log}")
        self.assertLess(max(answers), OTHERS_ANSWERED_WITHIN, f"another page waited {sorted(answers)[-5:]} s:\n{log}")
        _, peak = self.service.memory()
        self.assertLess(peak - resident, MOST_GROWTH, f"{resident} bytes before the backlog, at most {peak}")
        self.assert_sigterm_ends_it()

    def test_a_page_hears_once_that_a_restart_ended_its_work(self):
        peer = servicetest.HoldingPeer()
        self.addCleanup(peer.stop)
        self.service.write_games(game_document(held_launch_game(peer.url())))
        self.seed_installed(ASH, "0.9.0")
        self.seed_installed(DOGWOOD, "1.0.0")
        self.seed_installed(ELM, "1.0.0", "elm")
        self.start_service()
        updating, holding, played, changer = pages = [Link(self.port) for _ in range(4)]
        for page in pages:
            self.addCleanup(page.close)
        self.start_update_that_ignores_stop(updating)
        holding.send("play", dict(PLAY, serviceId=ELM))
        self.assertTrue(servicetest.wait_until(lambda: peer.accepted > 0, WAIT, 0.02),
                        "the pre-launch request never reached its peer:\n" + self.service.logs()[-20000:])
        # A launch that started its game before the restart is no work the restart ends.
        played.send("play", dict(PLAY, serviceId=DOGWOOD))
        self.assertTrue(servicetest.wait_until(lambda: self.starts("dogwood") > 0, WAIT, 0.02),
                        "dogwood never started:\n" + self.service.logs()[-20000:])
        destroyed = self.service.output_text().count("DESTROYED")
        changer.send("setEnvironment", {"name": "elsewhere"})
        self.assertTrue(servicetest.wait_until(lambda: self.service.output_text().count("DESTROYED") > destroyed,
                                               WAIT, 0.02), "no restart:\n" + self.service.logs()[-20000:])
        # Asked once the restart began: answered once the games are back.
        heard = {page: page.ask("getDefaultInstallDir", {"serviceId": DOGWOOD}, statuses=True)
                 for page in (updating, holding, played)}
        log = self.service.logs()[-20000:]
        self.assertEqual([[(722, ASH)], [(722, ELM)], []],
                         [ended_by_restart(heard[page]) for page in (updating, holding, played)], log)
        for page in (updating, holding):
            names = [m.get("name") for m in heard[page]]
            self.assertIn("setDefaultInstallDir", names, log)
            told = next(i for i, m in enumerate(heard[page]) if ended_by_restart([m]))
            self.assertLess(told, names.index("setDefaultInstallDir"), f"told after the answer:\n{heard[page]}")
        # Once: nothing more of the ended work, which started nothing.
        for page in (updating, holding, played):
            self.assertEqual([], ended_by_restart(page.ask("getStatus", {"serviceId": [ASH, ELM]})), log)
        self.assertEqual((0, 1), (self.starts("elm"), self.starts("dogwood")))
        self.assert_sigterm_ends_it()

    def start_update_that_ignores_stop(self, page):
        """An update of ash whose updater reports progress, then ignores every command."""
        page.messages.clear()
        before = len(self.notes.of(ASH))
        self.assertEqual([], error_codes(page.ask("update", {"serviceId": ASH}), ASH),
                         "update refused:\n" + self.service.logs()[-20000:])
        self.assertTrue(servicetest.wait_until(lambda: len(self.notes.of(ASH)) > before, WAIT, 0.05),
                        "no updater for ash:\n" + self.service.logs()[-20000:])
        self.assertIsNotNone(page.wait_for(lambda m: any(
            e.get("status") not in servicetest.IDLE_WORDS for e in game_records(m, ASH))),
            "no progress of ash:\n" + self.service.logs()[-20000:])

    def check_answers(self, delay):
        """Each request from a page of its own, all at once; what each page heard before its probe."""
        noted = {game_id: len(self.notes.of(game_id)) for game_id in NAMES}
        requests = {
            "getStatus": {"serviceId": [BIRCH]},
            "getAllStatuses": {},
            "install": {"serviceId": CEDAR, "path": "D:\\Games\\cedar", "createShortcut": False},
            "repair": {"serviceId": BIRCH},
            "play": dict(PLAY, serviceId=DOGWOOD),
            "changeDefaultInstallDir": {"serviceId": DOGWOOD, "value": f"D:\\Games\\dogwood{delay}"},
        }
        pages = {name: Link(self.port) for name in requests}
        heard, took, lost = {}, {}, {}

        def ask(name):
            started = time.monotonic()
            try:
                heard[name] = pages[name].ask(name, requests[name], statuses=True)
            except (AssertionError, OSError) as failure:
                heard[name] = None
                lost[name] = servicetest.failure_text(failure)
            took[name] = time.monotonic() - started
            pages[name].close()

        askers = [threading.Thread(target=ask, args=(name,)) for name in requests]
        for asker in askers:
            asker.start()
        for asker in askers:
            asker.join()
        log = self.service.logs()[-20000:]
        for name, messages in heard.items():
            self.assertIsNotNone(messages, f"{name} {delay} s after setEnvironment: no answer to its probe\n"
                                 + lost.get(name, log))
            for game_id in NAMES:
                self.assertNotIn(701, error_codes(messages, game_id), f"{name}: 701 for game {game_id}\n{log}")
            self.assertLess(took[name], ANSWERED_WITHIN, f"{name} answered after {took[name]:.1f} s\n{log}")

        def records(name, game_id):
            return [record for message in heard[name] for record in game_records(message, game_id)]

        def ran_or_refused(name, game_id):
            return bool(error_codes(heard[name], game_id)) or len(self.notes.of(game_id)) > noted[game_id]

        answered = {
            "getStatus": bool(records("getStatus", BIRCH)),
            "getAllStatuses": all(records("getAllStatuses", game_id) for game_id in NAMES),
            # The updater of a run carried out notes itself; one refused is an error of the game.
            "install": servicetest.wait_until(lambda: ran_or_refused("install", CEDAR), ANSWERED_WITHIN),
            "repair": servicetest.wait_until(lambda: ran_or_refused("repair", BIRCH), ANSWERED_WITHIN),
            "play": bool(error_codes(heard["play"], DOGWOOD)) or bool(records("play", DOGWOOD)),
            "changeDefaultInstallDir": any(
                message.get("name") == "changeDefaultInstallDir" and data_of(message).get("serviceId") == DOGWOOD
                for message in heard["changeDefaultInstallDir"])
            or any(code != 708 for code in error_codes(heard["changeDefaultInstallDir"], DOGWOOD)),
        }
        self.assertEqual({name: True for name in requests}, answered,
                         f"{delay} s after setEnvironment:\n{heard}\n{log}")


if __name__ == "__main__":
    (INSTALLED, REG, LINK_CLIENT, SESSION_USER_SCRIPT) = (os.path.abspath(argument) for argument in sys.argv[1:5])
    link = servicetest.load_link_client(LINK_CLIENT)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
