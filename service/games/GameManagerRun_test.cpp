// The install / update / repair road end to end: a real events listener and a scripted updater
// program (testing/fake_zelvoupdater.py) started in the session user's session.
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"
#include "service/games/testing/GameTestWaits.h"

#include "common/network/EventsServer.h"
#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using service::GameManager;
using namespace std::chrono_literals;
using gametest::kServiceFolder;
using gametest::waitUntil;

// A file of the source tree, by its path there.
std::string sourceFile(const std::string& relative)
{
    const char* source = std::getenv("ZELVO_SOURCE_DIR");
    if (source && *source)
        return std::string(source) + "/" + relative;
    const std::string self = __FILE__;
    return self.substr(0, self.rfind("/service/games/")) + "/" + relative;
}

bool contains(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&part](const std::string& text) { return text.find(part) != std::string::npos; });
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

enum class Road
{
    Install,
    Reinstall,
    Update,
    Repair
};

const char* roadName(Road road)
{
    switch (road)
    {
    case Road::Install:
        return "install";
    case Road::Reinstall:
        return "reinstall";
    case Road::Update:
        return "update";
    case Road::Repair:
        return "repair";
    }
    return "";
}

class RunRoadTest : public ::testing::Test
{
protected:
    // The session user is set before the events listener's thread starts, which reads it.
    explicit RunRoadTest(const std::string& sessionUserName = platform::test::currentUserName())
        : sessionUser("ZELVO_SESSION_USER", sessionUserName.c_str())
    {
        Poco::File(root.path() + "/drive_d/Games").createDirectories();
        platform::setDrive('D', root.path() + "/drive_d");
        const std::string folder = platform::hostPath(kServiceFolder);
        Poco::File(folder).createDirectories();
        updaterFile = folder + "/zelvoupdater";
        Poco::File(sourceFile("service/games/testing/fake_zelvoupdater.py")).copyTo(updaterFile);
        // The stand-in imports the link's frames from its own folder.
        Poco::File(sourceFile("scripts/link_frames.py")).copyTo(folder + "/link_frames.py");
        ::chmod(updaterFile.c_str(), 0755);
        recordFile = folder + "/fake-updater-record.txt";
        EXPECT_TRUE(owner.startEvents());
    }
    ~RunRoadTest() override { platform::setDrive('D', ""); }

    std::shared_ptr<GameManager> make(const std::string& scenario, bool newUpdater = true)
    {
        auto game = std::make_shared<Game>();
        game->info.id = 41;
        game->info.name = "g41";
        game->info.key = "g41";
        game->info.install_key = "g41";
        game->info.type = "live";
        game->info.version = "2.0";
        game->info.size = 1000;
        game->info.url = "http://127.0.0.1/" + scenario;
        game->info.new_updater = newUpdater;
        game->info.has_light_client = true;
        game->info.stage_sizes = {100, 200, 700};
        game->info.displayNameFirst = "G";
        game->installPath = "D:\\Games\\G41";
        auto manager = std::make_shared<GameManager>(game, &owner);
        manager->setServiceFolder(kServiceFolder);
        manager->setIconFetch([](const std::string&, const std::string&, std::string&) { return false; });
        return manager;
    }

    // Starts a run the way the message logic does: the request's preparation, the live status
    // moved to updating, then the start.
    void start(GameManager& manager, Road road, bool full = false)
    {
        switch (road)
        {
        case Road::Reinstall:
            manager.setPersistedStatus(0);
            // fall through
        case Road::Install:
            manager.prepareInstall("D:\\Games\\G41", full, false);
            ASSERT_TRUE(manager.setStatus(service::kUpdating));
            manager.install();
            return;
        case Road::Update:
        case Road::Repair:
            manager.setPersistedStatus(0);
            manager.settings()->setString("last_version", "1.0");
            manager.prepareUpdate(full, road == Road::Repair);
            ASSERT_TRUE(manager.setStatus(service::kUpdating));
            manager.update(road == Road::Repair);
            return;
        }
    }

    // The run is over once the game is idle and its lock free (the end of a run holds it).
    void waitForRunEnd(GameManager& manager)
    {
        const std::shared_ptr<Game> game = manager.game();
        ASSERT_TRUE(waitUntil([&] {
            if (manager.liveStatus() != service::kIdle || !game->tryLock())
                return false;
            game->unlock();
            return true;
        })) << "the run did not end";
    }

    std::vector<std::string> record() const
    {
        std::vector<std::string> lines;
        std::ifstream in(recordFile);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    bool waitForRecord(const std::string& line)
    {
        return waitUntil([&] { return count(record(), line) > 0; });
    }

    // The updater has registered and reported once.
    bool waitForProgress(GameManager& manager)
    {
        return waitUntil([&] {
            // The progress fields are the manager's to guard.
            platform::CheckedMutex::ScopedLock lock(manager.mutex());
            return manager.game()->progress > 0;
        });
    }

    std::string argvLine() const
    {
        for (const std::string& line : record())
            if (line.rfind("argv ", 0) == 0)
                return line.substr(5);
        return std::string();
    }

    platform::test::TestRoot root;
    platform::test::ScopedVariable sessionUser;
    gamestest::FakeOwner owner;
    std::string updaterFile;
    std::string recordFile;
};

// ---- success ----

struct SuccessCase
{
    Road road;
    const char* trackingEvent;
    bool full;
};

void PrintTo(const SuccessCase& c, std::ostream* os)
{
    *os << roadName(c.road);
}

class SuccessfulRunTest : public RunRoadTest, public ::testing::WithParamInterface<SuccessCase>
{};

TEST_P(SuccessfulRunTest, LeavesTheGameInstalledAtTheOfferedVersion)
{
    auto manager = make("success");
    start(*manager, GetParam().road);
    waitForRunEnd(*manager);

    EXPECT_EQ(0, manager->persistedStatus());
    EXPECT_EQ(3, manager->settings()->getInt("lcstatus", 0)) << "every stage is ready";
    EXPECT_EQ("2.0", manager->settings()->getString("last_version", ""));
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_FLOAT_EQ(100.0f, manager->game()->progress);
    EXPECT_EQ(1000, manager->game()->downloaded);
    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_EQ((std::vector<std::string>{"41 finished +action"}), owner.statusWordsSent());
    EXPECT_EQ((std::vector<std::string>{std::string(GetParam().trackingEvent) + ";g41;41"}),
              owner.trackingEventsSent());
    EXPECT_EQ(GetParam().full, argvLine().find("\"--full\"") != std::string::npos) << argvLine();
}

INSTANTIATE_TEST_SUITE_P(Roads, SuccessfulRunTest,
                         ::testing::Values(SuccessCase{Road::Install, "installation-finished", false},
                                           SuccessCase{Road::Update, "update-finished", false},
                                           SuccessCase{Road::Repair, "repair-finished", true}));

// A restart stops the old registry's games while a request's work may still hold that registry;
// the game's manager the next registry makes is the one its updaters' events reach.
TEST_F(RunRoadTest, TheNextRegistrysManagerHearsItsUpdaterWhileTheOldRegistryIsHeld)
{
    service::GMG before;
    before.add(make("success"));
    before.stop(std::chrono::steady_clock::now() + GameManager::kStopBound);

    auto manager = make("success");
    start(*manager, Road::Install);
    waitForRunEnd(*manager);
    // What the updater reported reached this manager.
    EXPECT_FLOAT_EQ(100.0f, manager->game()->progress);
    EXPECT_EQ(1000, manager->game()->downloaded);
    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_EQ((std::vector<std::string>{"41 finished +action"}), owner.statusWordsSent());
}

class HeldAtExitTest : public RunRoadTest, public ::testing::WithParamInterface<const char*>
{};

// An updater that reported its end and does not end (its user holds it at its exit) is given
// up: the run ends as the updater reported it, and its link no longer keeps the game's id.
TEST_P(HeldAtExitTest, TheRunEndsAsTheUpdaterReportedIt)
{
    auto manager = make(GetParam());
    start(*manager, Road::Update);
    waitForRunEnd(*manager);

    EXPECT_EQ(0, manager->persistedStatus());
    EXPECT_EQ("2.0", manager->settings()->getString("last_version", ""));
    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_EQ((std::vector<std::string>{"41 finished +action"}), owner.statusWordsSent());
    EXPECT_FALSE(owner.eventsServer()->isBound(41));
}

INSTANTIATE_TEST_SUITE_P(Roads, HeldAtExitTest, ::testing::Values("lingering", "silent"));

TEST_F(RunRoadTest, TheUpdaterGetsItsArgumentsSplitAndItsTokenOnlyInTheEnvironment)
{
    LogCapture rootLog;
    LogCapture gameLog(Poco::Logger::get("g41"));
    auto manager = make("success");
    start(*manager, Road::Install);
    waitForRunEnd(*manager);

    const std::string port = std::to_string(owner.events->port());
    EXPECT_EQ("[\"--game-id=41\", \"--server-port=" + port
                  + "\", \"--progress=detailed\", \"--dest=D:/Games/G41\", \"--url=http://127.0.0.1/success\", "
                    "\"--log-file=g41\", \"--name=g41\"]",
              argvLine());
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : rootLog.lines())
        lines.push_back(line.text);
    for (const LogCapture::Line& line : gameLog.lines())
        lines.push_back(line.text);
    EXPECT_TRUE(contains(lines, " --game-id=41 --server-port=" + port
                                    + " --progress=detailed --dest=\"D:/Games/G41\" --url=http://127.0.0.1/success"
                                      " --log-file=\"g41\" --name=g41"));
    EXPECT_TRUE(contains(lines, "UPDATER STARTED"));
    // The updater registered with it, so it had the run's token; nobody else sees the token.
    const std::string tokenLine = record().at(1);
    ASSERT_EQ(0u, tokenLine.rfind("token ", 0));
    const std::string token = tokenLine.substr(6);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(std::string::npos, argvLine().find(token));
    EXPECT_FALSE(contains(lines, token));
}

class RunRoadAsNobodyTest : public RunRoadTest
{
protected:
    RunRoadAsNobodyTest() : RunRoadTest("nobody") {}
};

TEST_F(RunRoadAsNobodyTest, AsRootTheUpdaterRunsAsTheSessionUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    // The test's private folders become reachable for that user.
    for (std::string folder = platform::hostPath(kServiceFolder); folder.size() > 1;
         folder = folder.substr(0, folder.rfind('/')))
    {
        ::chmod(folder.c_str(), 0755);
        if (folder == root.path())
            break;
    }
    // The programs' folder stays root's alone (a program in a folder others may write in is not
    // started); only the stand-in's record is the user's to write.
    std::ofstream(recordFile).flush();
    ::chmod(recordFile.c_str(), 0666);
    // The folder of the installed game, the user's as an install leaves it (root would not make
    // it for that user under D:\Games).
    Poco::File(root.path() + "/drive_d/Games/G41").createDirectories();
    ASSERT_EQ(0, ::chown((root.path() + "/drive_d/Games/G41").c_str(), nobody->pw_uid, nobody->pw_gid));
    auto manager = make("success");
    start(*manager, Road::Update);
    waitForRunEnd(*manager);

    EXPECT_EQ(1u, count(record(), "uid " + std::to_string(nobody->pw_uid)));
    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_EQ(0, manager->persistedStatus());
}

// ---- stop ----

struct StopCase
{
    Road road;
    int persisted; // after the stop
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << roadName(c.road);
}

class StoppedRunTest : public RunRoadTest, public ::testing::WithParamInterface<StopCase>
{};

TEST_P(StoppedRunTest, SendsStopAndLeavesTheRunPending)
{
    auto manager = make("wait");
    start(*manager, GetParam().road);
    ASSERT_TRUE(waitForProgress(*manager));
    manager->cancel();
    waitForRunEnd(*manager);

    EXPECT_EQ(1u, count(record(), "command stop"));
    EXPECT_EQ(GetParam().persisted, manager->persistedStatus());
    EXPECT_TRUE(owner.errorsSent().empty()) << "a stop is no error";
    EXPECT_TRUE(owner.trackingEventsSent().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, StoppedRunTest,
                         ::testing::Values(StopCase{Road::Install, 2}, StopCase{Road::Reinstall, 0},
                                           StopCase{Road::Update, 2}, StopCase{Road::Repair, 5}));

// An updater that fails as its run is cancelled, before the run told it to stop (its link cut by
// the switch that cancelled the run, say): the run ends as cancelled, not as a failure.
TEST_F(RunRoadTest, AnUpdaterFailingAsItsRunIsCancelledEndsTheRunAsCancelled)
{
    auto manager = make("gone");
    start(*manager, Road::Install);
    ASSERT_TRUE(waitForProgress(*manager));
    manager->cancel();
    std::ofstream(recordFile.substr(0, recordFile.rfind('/')) + "/go").put('\n');
    waitForRunEnd(*manager);

    EXPECT_TRUE(owner.errorsSent().empty()) << "a cancel is no error";
    EXPECT_EQ(2, manager->persistedStatus());
    EXPECT_EQ(service::kIdle, manager->liveStatus());
}

// A cancel that comes while the run fetches the game's icon: the run ends there, as a cancelled
// updater's run ends, and no updater (program or module) starts.
struct CancelCase
{
    Road road;
    bool newUpdater;
    int persisted; // after the cancel: what it was before the run
};

void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << roadName(c.road) << (c.newUpdater ? " with the updater program" : " with the update module");
}

class CancelledBeforeTheUpdaterTest : public RunRoadTest, public ::testing::WithParamInterface<CancelCase>
{};

TEST_P(CancelledBeforeTheUpdaterTest, StartsNoUpdaterAndLeavesTheGameAsItWas)
{
    LogCapture gameLog(Poco::Logger::get("g41"));
    owner.icons = "http://127.0.0.1:9/icons";
    auto manager = make("wait", GetParam().newUpdater);
    GameManager* const cancelled = manager.get();
    // The cut fetch fails, as the downloader's does at a cancel.
    manager->setIconFetch([cancelled](const std::string&, const std::string&, std::string&) -> bool {
        cancelled->cancel();
        throw Poco::IOException("the connection was cut");
    });
    start(*manager, GetParam().road);
    waitForRunEnd(*manager);

    EXPECT_TRUE(record().empty()) << "an updater started";
    for (const LogCapture::Line& line : gameLog.lines())
    {
        EXPECT_EQ(std::string::npos, line.text.find("UPDATER STARTED")) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find("UPDATE MODULE STARTED")) << line.text;
    }
    EXPECT_EQ(GetParam().persisted, manager->persistedStatus());
    EXPECT_TRUE(owner.errorsSent().empty()) << "a cancel is no error";
    EXPECT_TRUE(owner.trackingEventsSent().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, CancelledBeforeTheUpdaterTest,
                         ::testing::Values(CancelCase{Road::Install, true, GameManager::kDefaultPersistedStatus},
                                           CancelCase{Road::Update, true, 0},
                                           CancelCase{Road::Install, false, GameManager::kDefaultPersistedStatus}));

// A run's tray notices, its cancel's too, tell of the user who asked for it, whoever is at the
// seat when they are sent: the tray of the user who came to the seat since never hears them.
TEST_F(RunRoadTest, TheTrayNoticesOfARunAreForItsAsker)
{
    constexpr unsigned kAsker = 4242;
    owner.icons = "http://127.0.0.1:9/icons";
    auto manager = make("wait");
    GameManager* const cancelled = manager.get();
    manager->setIconFetch([cancelled](const std::string&, const std::string&, std::string&) -> bool {
        cancelled->cancel();
        throw Poco::IOException("the connection was cut");
    });
    manager->actFor(common::network::Asker(kAsker, common::network::standingGeneration()));
    start(*manager, Road::Install);
    waitForRunEnd(*manager);

    const std::vector<std::optional<unsigned>> users = owner.trayUsersSent();
    ASSERT_FALSE(users.empty());
    for (const std::optional<unsigned>& user : users)
        EXPECT_EQ(std::optional<unsigned>(kAsker), user);
}

TEST_F(RunRoadTest, AnUpdaterThatIgnoresTheStopIsKilledAfterTheWait)
{
    LogCapture gameLog(Poco::Logger::get("g41"));
    auto manager = make("stubborn");
    manager->setUpdaterStopWait(300ms);
    start(*manager, Road::Update);
    ASSERT_TRUE(waitForProgress(*manager));
    manager->cancel();
    waitForRunEnd(*manager);

    EXPECT_EQ(1u, count(record(), "command stop"));
    EXPECT_EQ(2, manager->persistedStatus());
    std::vector<std::string> warnings;
    for (const LogCapture::Line& line : gameLog.lines())
        if (line.priority == Poco::Message::PRIO_WARNING)
            warnings.push_back(line.text);
    EXPECT_TRUE(contains(warnings, "Updater process killed after 10 seconds wait"));
    EXPECT_TRUE(owner.errorsSent().empty());
}

TEST_F(RunRoadTest, PauseAndResumeAreSentOnceEach)
{
    auto manager = make("wait");
    start(*manager, Road::Update);
    ASSERT_TRUE(waitForProgress(*manager));
    manager->pause();
    ASSERT_TRUE(waitForRecord("command pause"));
    ASSERT_TRUE(waitUntil([&] { return manager->liveStatus() == service::kPaused; }));
    manager->resume();
    ASSERT_TRUE(waitForRecord("command resume"));
    ASSERT_TRUE(waitUntil([&] { return manager->liveStatus() == service::kUpdating; }));
    manager->cancel();
    waitForRunEnd(*manager);

    const std::vector<std::string> lines = record();
    EXPECT_EQ(1u, count(lines, "command pause"));
    EXPECT_EQ(1u, count(lines, "command resume"));
    EXPECT_EQ(1u, count(lines, "command stop"));
}

// A cancel that comes while the run pauses or resumes (the table takes none there) ends the run,
// whether its updater runs already or its thread has yet to begin.
struct BetweenStepsCase
{
    const char* name;
    bool resumeFirst;
    // The run's thread is held before it begins, so no updater has started at the cancel.
    bool beforeTheUpdater;
};

void PrintTo(const BetweenStepsCase& c, std::ostream* os)
{
    *os << c.name;
}

class BetweenStepsTest : public RunRoadTest, public ::testing::WithParamInterface<BetweenStepsCase>
{};

TEST_P(BetweenStepsTest, ACancelEndsTheRun)
{
    const BetweenStepsCase& c = GetParam();
    auto manager = make("wait");
    if (c.beforeTheUpdater)
    {
        manager->game()->lock();
        start(*manager, Road::Update);
    }
    else
    {
        start(*manager, Road::Update);
        ASSERT_TRUE(waitForProgress(*manager));
    }
    manager->pause();
    if (c.resumeFirst)
    {
        ASSERT_TRUE(waitUntil([&] { return manager->liveStatus() == service::kPaused; }));
        manager->resume();
    }
    // At once: the run's loop settles the step at its next poll.
    manager->cancel();
    if (c.beforeTheUpdater)
        manager->game()->unlock();
    waitForRunEnd(*manager);

    const std::vector<std::string> lines = record();
    EXPECT_EQ(c.beforeTheUpdater ? 0u : 1u, count(lines, "command stop"));
    if (c.beforeTheUpdater)
    {
        EXPECT_TRUE(lines.empty()) << "an updater started after the cancel";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, BetweenStepsTest,
                         ::testing::Values(BetweenStepsCase{"while pausing", false, false},
                                           BetweenStepsCase{"while resuming", true, false},
                                           BetweenStepsCase{"while pausing before the updater", false, true}));

// A pause while resuming, or a resume while pausing, takes the place of the step still to
// settle: the run ends where the page's last word put it.
struct LastWordCase
{
    const char* name;
    std::vector<std::string> words; // after the run's progress; "settled" waits for a pause to settle
    std::int32_t settles;
};

void PrintTo(const LastWordCase& c, std::ostream* os)
{
    *os << c.name;
}

class LastWordTest : public RunRoadTest, public ::testing::WithParamInterface<LastWordCase>
{};

TEST_P(LastWordTest, TheRunSettlesWhereTheLastWordPutIt)
{
    auto manager = make("wait");
    start(*manager, Road::Update);
    ASSERT_TRUE(waitForProgress(*manager));
    for (const std::string& word : GetParam().words)
    {
        if (word == "settled")
            ASSERT_TRUE(waitUntil([&] { return manager->liveStatus() == service::kPaused; }));
        else if (word == "pause")
            manager->pause();
        else
            manager->resume();
    }
    EXPECT_TRUE(waitUntil([&] { return manager->liveStatus() == GetParam().settles; }))
        << "status " << manager->liveStatus();
    manager->cancel();
    waitForRunEnd(*manager);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LastWordTest,
    ::testing::Values(LastWordCase{"a resume while pausing", {"pause", "resume"}, service::kUpdating},
                      LastWordCase{
                          "a pause while resuming", {"pause", "settled", "resume", "pause"}, service::kPaused}));

class DestroyedRunTest : public RunRoadTest, public ::testing::WithParamInterface<StopCase>
{};

// The service ending in the middle of a run: even a reinstall over an installed game is left
// pending, since the updater may already have replaced part of it.
TEST_P(DestroyedRunTest, AManagerDestroyedDuringARunStopsTheUpdaterAndLeavesTheRunPending)
{
    auto manager = make("wait");
    const std::shared_ptr<setting::Settings> settings = manager->settings();
    start(*manager, GetParam().road);
    ASSERT_TRUE(waitForProgress(*manager));
    manager.reset();

    EXPECT_EQ(1u, count(record(), "command stop"));
    EXPECT_EQ(GetParam().persisted, settings->getInt("status", 7));
}

INSTANTIATE_TEST_SUITE_P(Roads, DestroyedRunTest,
                         ::testing::Values(StopCase{Road::Reinstall, 2}, StopCase{Road::Update, 2},
                                           StopCase{Road::Repair, 5}));

// ---- errors ----

struct ErrorRunCase
{
    const char* name;
    const char* scenario;
    Road road;
    int code;
    const char* extra;
    int persisted;
};

void PrintTo(const ErrorRunCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedRunTest : public RunRoadTest, public ::testing::WithParamInterface<ErrorRunCase>
{};

TEST_P(FailedRunTest, ReportsTheErrorAndLeavesTheRunFailed)
{
    auto manager = make(GetParam().scenario);
    start(*manager, GetParam().road);
    waitForRunEnd(*manager);

    EXPECT_EQ((std::vector<std::pair<int, int>>{{GetParam().code, 41}}), owner.errorsSent());
    EXPECT_EQ((std::vector<std::string>{GetParam().extra}), owner.errorExtrasSent());
    EXPECT_EQ(GetParam().persisted, manager->persistedStatus());
    EXPECT_EQ("1.0", manager->settings()->getString("last_version", ""));
    EXPECT_TRUE(owner.trackingEventsSent().empty());
    EXPECT_TRUE(owner.statusWordsSent().empty());
    EXPECT_EQ(service::kIdle, manager->liveStatus());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedRunTest,
    ::testing::Values(ErrorRunCase{"UpdaterError", "fail", Road::Update, 704,
                                   "{\"Internal code\": \"3\", \"Stack\": \"\", \"Description\": \"broken pack\"}", 3},
                      ErrorRunCase{"RepairError", "fail", Road::Repair, 704,
                                   "{\"Internal code\": \"3\", \"Stack\": \"\", \"Description\": \"broken pack\"}", 6},
                      ErrorRunCase{"ExitWithoutEvents", "quiet", Road::Update, 704,
                                   "{\"Internal code\": \"22\", \"Stack\": \"\", "
                                   "\"Description\": \"Update failed due to unidentified error.\"}",
                                   3},
                      // The updater's own disk-full verdict stands even where the drive has room.
                      ErrorRunCase{"UpdaterFoundNoSpace", "nospace", Road::Update, 703,
                                   "{\"Disk\":\"D:\",\"NeedMB\":\"0\"}", 3},
                      // A full run checks the disk itself and stops the updater: still a size error, not a stop.
                      ErrorRunCase{"FullRunTooLarge", "huge", Road::Repair, 703,
                                   "{\"Disk\":\"D:\",\"NeedMB\":\"3814697265625\"}", 6}));

TEST_F(RunRoadTest, ASizeErrorOfAReinstallLeavesTheGameInstalled)
{
    auto manager = make("huge");
    start(*manager, Road::Reinstall, true);
    waitForRunEnd(*manager);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{703, 41}}), owner.errorsSent());
    EXPECT_EQ(0, manager->persistedStatus());
    EXPECT_EQ(1u, count(record(), "command stop"));
}

// A game installed again is left installed after a lack of space only where nothing of it was
// touched: its own folder, the run stopped by the service's check before the updater wrote.
struct ReinstallCase
{
    const char* name;
    const char* scenario;
    const char* folder;
    bool full;
    int persisted;
};

void PrintTo(const ReinstallCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReinstallOutOfRoomTest : public RunRoadTest, public ::testing::WithParamInterface<ReinstallCase>
{};

TEST_P(ReinstallOutOfRoomTest, LeavesTheGameNoLongerInstalled)
{
    const ReinstallCase& c = GetParam();
    auto manager = make(c.scenario);
    manager->setPersistedStatus(0);
    manager->prepareInstall(c.folder, c.full, false);
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    manager->install();
    waitForRunEnd(*manager);

    EXPECT_EQ((std::vector<std::pair<int, int>>{{703, 41}}), owner.errorsSent());
    EXPECT_EQ(c.persisted, manager->persistedStatus());
    EXPECT_TRUE(owner.trackingEventsSent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ReinstallOutOfRoomTest,
    ::testing::Values(ReinstallCase{"UpdaterRanOutOfRoomInTheGamesFolder", "nospace", "D:\\Games\\G41", false, 3},
                      ReinstallCase{"UpdaterRanOutOfRoomElsewhere", "nospace", "D:\\Games\\Elsewhere", true, 6},
                      ReinstallCase{"CheckedTooSmallElsewhere", "huge", "D:\\Games\\Elsewhere", true, 6}),
    [](const ::testing::TestParamInfo<ReinstallCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(RunRoadTest, AnUpdaterThatCannotStartEndsWithError22AndExitCode80)
{
    auto manager = make("success");
    manager->setServiceFolder("C:\\Empty");
    manager->setLcStatus(2);
    start(*manager, Road::Update);
    waitForRunEnd(*manager);

    EXPECT_EQ(80, manager->runOutcome().exitCode);
    EXPECT_EQ((std::vector<std::string>{"{\"Internal code\": \"22\", \"Stack\": \"\", "
                                        "\"Description\": \"Update failed due to unidentified error.\"}"}),
              owner.errorExtrasSent());
    // Nothing ran: the record is as it was before the request.
    EXPECT_EQ(0, manager->persistedStatus());
    EXPECT_EQ(2, manager->settings()->getInt("lcstatus", 0));
}

TEST_F(RunRoadTest, AGameWithoutTheUpdaterProgramFailsForTheMissingModuleAndTheServiceGoesOn)
{
    auto manager = make("success", false);
    manager->setLcStatus(2);
    start(*manager, Road::Update);
    waitForRunEnd(*manager);

    ASSERT_EQ((std::vector<std::pair<int, int>>{{704, 41}}), owner.errorsSent());
    const std::string extra = owner.errorExtrasSent().at(0);
    EXPECT_NE(std::string::npos, extra.find("\"Internal code\": \"1002\"")) << extra;
    EXPECT_NE(std::string::npos, extra.find("qivUpdater.dll was not found")) << extra;
    EXPECT_EQ(0, manager->persistedStatus()) << "nothing ran: the record as it was";
    EXPECT_EQ(2, manager->settings()->getInt("lcstatus", 0));
    EXPECT_FALSE(Poco::File(recordFile).exists()) << "no updater program is started";
}

TEST_F(RunRoadTest, AnUninstallEntryThatCannotBeWrittenEndsTheRunWithTheUpdateError)
{
    const std::string folder = platform::hostPath(kServiceFolder);
    std::ofstream(folder + "/uninstall") << "uninstaller";
    // The per-game copy of the uninstaller cannot be made over a folder.
    Poco::File(folder + "/g41_uninstall/inside").createDirectories();
    for (const Road road : {Road::Update, Road::Install})
    {
        SCOPED_TRACE(road == Road::Install ? "install" : "update");
        auto manager = make("success");
        manager->settings()->setString("path", "D:\\Games\\Before");
        manager->game()->installPath = "D:\\Games\\Before";
        manager->setPersistedStatus(5);
        manager->setLcStatus(2);
        start(*manager, road);
        waitForRunEnd(*manager);

        ASSERT_EQ((std::vector<std::pair<int, int>>{{704, 41}}), owner.errorsSent());
        const std::string extra = owner.errorExtrasSent().at(0);
        EXPECT_NE(std::string::npos, extra.find("\"Internal code\": \"22\"")) << extra;
        EXPECT_NE(std::string::npos, extra.find("uninstall entry")) << extra;
        // The run started nothing: the record is as it was before the request.
        EXPECT_EQ(road == Road::Install ? 5 : 0, manager->persistedStatus());
        EXPECT_EQ(2, manager->settings()->getInt("lcstatus", 0));
        EXPECT_EQ("D:\\Games\\Before", manager->settings()->getString("path", ""));
        EXPECT_EQ("D:\\Games\\Before", manager->installPath());
        EXPECT_EQ(service::kIdle, manager->liveStatus());
        EXPECT_FALSE(Poco::File(recordFile).exists()) << "no updater program is started";
        manager.reset();
        owner.errors.clear();
        owner.errorExtras.clear();
    }
}

// A run whose settings cannot be written (the store refuses this process) tells the pages why
// it ended: the update error, never a silent return to idle.
TEST_F(RunRoadTest, AnInstallWhoseSettingsCannotBeWrittenEndsWithTheUpdateError)
{
    auto manager = make("success");
    manager->prepareInstall("D:\\Games\\G41", false, false);
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    const std::string store = root.path() + "/var/lib/zelvo/registry/HKLM.db";
    const bool asRoot = ::geteuid() == 0;
    ASSERT_EQ(0, asRoot ? ::chown(store.c_str(), 4242, 4242) : ::chmod(store.c_str(), 0400));
    manager->install();
    waitForRunEnd(*manager);
    ASSERT_EQ(0, asRoot ? ::chown(store.c_str(), 0, 0) : ::chmod(store.c_str(), 0600));

    ASSERT_EQ((std::vector<std::pair<int, int>>{{704, 41}}), owner.errorsSent());
    const std::string extra = owner.errorExtrasSent().at(0);
    EXPECT_NE(std::string::npos, extra.find("\"Internal code\": \"22\"")) << extra;
    EXPECT_NE(std::string::npos, extra.find("registry")) << extra;
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_FALSE(Poco::File(recordFile).exists()) << "no updater program is started";
}

// ---- the folder check of an update ----

TEST_F(RunRoadTest, AnUpdateOfABareDriveStartsNothing)
{
    auto manager = make("success");
    manager->game()->installPath = "D:";
    manager->setLcStatus(1);
    manager->prepareUpdate(false, false);
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    manager->update(false);

    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{723, 41}}), owner.errorsSent());
    EXPECT_EQ((std::vector<std::string>{""}), owner.errorExtrasSent());
    EXPECT_EQ(GameManager::kDefaultPersistedStatus, manager->persistedStatus()) << "the record is kept";
    EXPECT_EQ(1, manager->settings()->getInt("lcstatus", 0));
    manager.reset();
    EXPECT_FALSE(Poco::File(recordFile).exists());
}

TEST_F(RunRoadTest, AnUpdateIntoAFolderNotMadeYetMakesItFirst)
{
    auto manager = make("success");
    manager->game()->installPath = "D:\\Moved\\G41";
    start(*manager, Road::Update, true);
    waitForRunEnd(*manager);
    EXPECT_TRUE(Poco::File(root.path() + "/drive_d/Moved/G41").isDirectory());
    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_TRUE(Poco::File(recordFile).exists()) << "the updater ran";
}

TEST_F(RunRoadTest, AnUpdateWhoseFolderCannotBeMadeIs723AndStartsNothing)
{
    std::ofstream(root.path() + "/drive_d/file") << "x";
    auto manager = make("success");
    manager->game()->installPath = "D:\\file\\G41";
    manager->setLcStatus(1);
    start(*manager, Road::Update, true);

    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{723, 41}}), owner.errorsSent());
    EXPECT_EQ(0, manager->persistedStatus()) << "the record is kept";
    EXPECT_EQ(1, manager->settings()->getInt("lcstatus", 0));
    manager.reset();
    EXPECT_FALSE(Poco::File(recordFile).exists());
}

TEST_F(RunRoadTest, TheFolderCheckStoresTheNormalForm)
{
    auto manager = make("success");
    manager->game()->installPath = " D:/Games//G41 ";
    EXPECT_TRUE(manager->checkInstallPath());
    EXPECT_EQ("D:\\Games\\G41", manager->installPath());
}

} // namespace
