// The in-process run through the update module, driven by the scripted stand-in module
// (updatemodule/client/testing/FakeModule.cpp) placed in the service's folder as
// libqivUpdater.so.
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"
#include "service/games/testing/GameTestWaits.h"

#include "platform/Paths.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"
#include "updatemodule/client/testing/FakeJournal.h"

#include <Poco/File.h>
#include <Poco/Mutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using service::GameManager;
using namespace std::chrono_literals;
using gametest::kServiceFolder;
using gametest::waitUntil;

// Must stay equal to kModuleMissingText, which the manager puts into the error's description when
// the client could not bind the module.
const char* const kMissingText = "qivUpdater.dll was not found. Re-installing the application may fix this problem.";

// Searching backwards from position 0 can only match at the start of a line, so a prefix found
// later in the line does not count.
std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// A test writes a script with make, starts the run with startInstall, waits for its end and then
// compares the owner's records, the settings and the module's journal. The run goes on beside the
// test, so values it may still be changing are read under their mutex.
class ModuleRunTest : public ::testing::Test
{
protected:
    ModuleRunTest()
    {
        Poco::File(root.path() + "/drive_d/Games").createDirectories();
        platform::setDrive('D', root.path() + "/drive_d");
        Poco::File(platform::hostPath(kServiceFolder)).createDirectories();
        moduleFile = platform::hostPath(kServiceFolder) + "/libqivUpdater.so";
        placeModule(ZELVO_FAKE_QIV);
    }
    ~ModuleRunTest() override { platform::setDrive('D', ""); }

    // A new file each time: a library that was loaded from the old one is not taken for it.
    void placeModule(const char* library)
    {
        // The result is ignored, as on the first call there is no file to remove.
        std::remove(moduleFile.c_str());
        Poco::File(library).copyTo(moduleFile);
    }

    // A game whose distribution URL is the stand-in module's script.
    std::shared_ptr<GameManager> make(const std::string& script, bool full = false)
    {
        // The counter gives a second make in the same test its own script, beginning with
        // script-1.txt.
        const std::string scriptFile = root.path() + "/script-" + std::to_string(++scripts) + ".txt";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the module opens it.
        std::ofstream(scriptFile) << script;
        auto game = std::make_shared<Game>();
        game->info.id = 43;
        game->info.name = "g43";
        game->info.key = "g43";
        game->info.install_key = "g43";
        game->info.type = "live";
        game->info.version = "3.0";
        // runUpdaterModule hands this URL to the module as its first parameter, which is how the
        // script's path gets there.
        game->info.url = scriptFile;
        game->info.new_updater = false;
        game->info.displayNameFirst = "G";
        game->installPath = "D:\\Games\\G43";
        game->fullUpdate = full;
        auto manager = std::make_shared<GameManager>(game, &owner);
        manager->setServiceFolder(kServiceFolder);
        manager->setIconFetch([](const std::string&, const std::string&, std::string&) { return false; });
        return manager;
    }

    // The order matters: the install is prepared, the status moves to updating, and only then does
    // the run start. A failed ASSERT leaves this helper only, not the calling test.
    void startInstall(GameManager& manager, bool full = false)
    {
        manager.prepareInstall("D:\\Games\\G43", full, false);
        ASSERT_TRUE(manager.setStatus(service::kUpdating));
        manager.install();
    }

    // An idle status alone is not taken as the end. runUpdaterModule holds the game's lock until
    // it returns, so a successful tryLock shows that it has left. Its client is declared after
    // that lock and is therefore destroyed first, so the module's destroy call is already made
    // when this wait succeeds.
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

    std::vector<std::string> calls() const { return fakeqiv::calls(moduleFile); }

    std::size_t progressSent()
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        return owner.progressSent.size();
    }

    // pollUpdateModule adds to this counter under the same mutex.
    static std::uint32_t downloadTime(GameManager& manager)
    {
        platform::CheckedMutex::ScopedLock lock(manager.mutex());
        return manager.game()->statDownloadTime;
    }

    // Declared first, so it is destroyed last, after the members that were built with its folder
    // in place.
    platform::test::TestRoot root;
    platform::test::ScopedVariable sessionUser{"ZELVO_SESSION_USER", platform::test::currentUserName().c_str()};
    gamestest::FakeOwner owner;
    std::string moduleFile;
    int scripts = 0;
};

// A run that goes on until it is cancelled (or paused: the stand-in then holds its status).
const char* const kLongRun = "status running=1 checked=1 progress=10 total=1000 processed=100 todo=1000 got=100 "
                             "polls=1000000\n"
                             "status running=0 checked=1 progress=100\n";

TEST_F(ModuleRunTest, PauseStopsTimeAndProgressAndResumeTicksAtOnce)
{
    auto manager = make(kLongRun);
    startInstall(*manager);
    // The first poll ticks at once because nextTick starts at 0, so one progress message shows
    // that the loop is polling.
    ASSERT_TRUE(waitUntil([&] { return progressSent() > 0; }));

    manager->pause();
    ASSERT_TRUE(waitUntil([&] { return manager->liveStatus() == service::kPaused; }));
    ASSERT_TRUE(waitUntil([&] { return fakeqiv::polls(moduleFile) > 0; }));
    // The poll that takes up the pause sets paused before it adds time or sends progress, so
    // neither figure can grow once the pause has been handled.
    const std::size_t sentBefore = progressSent();
    const std::uint32_t timeBefore = downloadTime(*manager);
    // Long enough for a whole second and a tick to pass while paused.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(sentBefore, progressSent()) << "a paused run sends no progress";
    EXPECT_EQ(timeBefore, downloadTime(*manager)) << "a paused run adds no download time";

    fakeqiv::clearJournal(moduleFile);
    manager->resume();
    ASSERT_TRUE(waitUntil([&] { return manager->liveStatus() == service::kUpdating; }));
    // The tick falls on the poll of the resume itself, before the next poll.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> lines = fakeqiv::journal(moduleFile);
        const auto resumed = std::find(lines.begin(), lines.end(), "resume");
        // A status line after the resume line means that another poll has begun. The resume set
        // nextTick to 0, so its own poll has by then passed the tick and sent progress, and the
        // check below does not race with it.
        return resumed != lines.end() && std::find(resumed, lines.end(), "status") != lines.end();
    }));
    EXPECT_GT(progressSent(), sentBefore) << "a resume ticks at once";
    EXPECT_NE(std::string::npos, owner.traySent().back().find("trayNotification"));

    manager->cancel();
    waitForRunEnd(*manager);
    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_EQ(2, manager->persistedStatus()) << "a cancelled install stays pending";
    const std::vector<std::string> lines = calls();
    EXPECT_EQ(1u, countPrefix(lines, "resume"));
    // A cancel calls finishUpdate inside the loop and runUpdaterModule calls it again afterwards,
    // so the exact count is left open.
    EXPECT_GE(countPrefix(lines, "finish"), 1u);
    EXPECT_EQ(1u, countPrefix(lines, "destroy"));
}

TEST_F(ModuleRunTest, TheServicesEndStopsTheRunWhichStaysPendingAndSendsItsStatisticsOnce)
{
    auto manager = make(kLongRun);
    startInstall(*manager);
    ASSERT_TRUE(waitUntil([&] { return progressSent() > 0; }));
    // Keeps the settings readable after the manager is gone.
    std::shared_ptr<setting::Settings> settings = manager->settings();
    // No wait follows, so the checks below rely on the run having ended by the time the manager is
    // destroyed.
    manager.reset();

    EXPECT_EQ(1u, countPrefix(owner.pagesSent(), "sendStat {\"type\": \"fact\""));
    // The status stays at 2 and no last version is stored, so the install is still pending and not
    // taken for finished.
    EXPECT_EQ(2, settings->getInt("status", -1));
    EXPECT_EQ("", settings->getString("last_version", ""));
    EXPECT_TRUE(owner.statusWordsSent().empty()) << "no \"finished\"";
    EXPECT_TRUE(owner.errorsSent().empty());
    const std::vector<std::string> lines = calls();
    // Here the loop simply ends without calling finishUpdate, which leaves the single call made
    // after it by runUpdaterModule.
    EXPECT_EQ(1u, countPrefix(lines, "finish"));
    EXPECT_EQ(1u, countPrefix(lines, "destroy"));
}

TEST_F(ModuleRunTest, AFinishedRunLeavesTheGameInstalledWithTheModulesProgressCopied)
{
    // The got values run 400, 100, 800. The first adds 400, the drop to 100 adds nothing but
    // becomes the new base, and the last adds 800 - 100 = 700, which makes 1100 in total.
    auto manager = make("status running=1 checked=1 name=data/a.pak speed=5 size=40 done=20 progress=50 "
                        "total=1000 processed=500 todo=800 got=400 polls=3\n"
                        // The module counts again from less: only growth adds.
                        "status running=1 checked=1 progress=50 total=1000 processed=500 todo=800 got=100 polls=3\n"
                        "status running=0 checked=1 progress=100 total=1000 processed=1000 todo=800 got=800\n");
    startInstall(*manager);
    waitForRunEnd(*manager);

    EXPECT_TRUE(owner.errorsSent().empty());
    EXPECT_EQ(0, manager->persistedStatus());
    EXPECT_EQ("3.0", manager->settings()->getString("last_version", ""));
    EXPECT_EQ((std::vector<std::string>{"43 finished +action"}), owner.statusWordsSent());
    // Held to the end of the test, because game below is a reference to the shared object and not
    // a copy.
    platform::CheckedMutex::ScopedLock lock(manager->mutex());
    const Game& game = *manager->game();
    EXPECT_EQ(400 + 700, game.statTotalDownloaded) << "growth only, counted once";
    EXPECT_EQ(800, game.statTotalSize);
    EXPECT_EQ(100.0, game.statPercent);
    EXPECT_EQ(1000, game.currentOccupiedVolume);
    EXPECT_EQ(800, game.downloaded);
    const std::vector<std::string> lines = calls();
    ASSERT_FALSE(lines.empty());
    // Position 0 anchors the match at the start of the line. The folder goes over in its drive
    // form, not as a host path, and the 1 is the update type of a run that is not full.
    EXPECT_EQ(0u, lines.front().find("create " + manager->game()->info.url + "|D:\\Games\\G43|1|")) << lines.front();
}

struct EndCase
{
    const char* name;
    const char* script;
    bool full;
    int error;
    // The error's extra, or only a part of it (for the disk's figures).
    const char* extra;
    // The persisted status expected afterwards; a run that never started keeps the default.
    int persisted;
};

// GoogleTest finds this by argument lookup, so a failure shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModuleRunEndTest : public ModuleRunTest, public ::testing::WithParamInterface<EndCase>
{};

TEST_P(ModuleRunEndTest, TurnsTheModulesOutcomeIntoTheGamesError)
{
    const EndCase& c = GetParam();
    auto manager = make(c.script, c.full);
    // full is given twice, to the game in make and to prepareInstall here, so that both agree on
    // the kind of run.
    startInstall(*manager, c.full);
    waitForRunEnd(*manager);

    ASSERT_EQ((std::vector<std::pair<int, int>>{{c.error, 43}}), owner.errorsSent());
    EXPECT_NE(std::string::npos, owner.errorExtrasSent().at(0).find(c.extra)) << owner.errorExtrasSent().at(0);
    EXPECT_EQ(c.persisted, manager->persistedStatus());
    EXPECT_EQ("", manager->settings()->getString("last_version", ""));
    // The client is a local of runUpdaterModule, so it is destroyed on the early return of a
    // refused start too.
    EXPECT_EQ(1u, countPrefix(calls(), "destroy"));
}

// Errors of the module end as 704 and a lack of space as 703. NeedMB is the missing bytes divided
// by 2^20: 4000000000000000000 / 1048576 = 3814697265625. With a total of 1000 the drive has room,
// so the figure is 0 although the error stays 703. The full run's script would keep running for a
// million polls; it is the disk check's finishUpdate that ends it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ModuleRunEndTest,
    ::testing::Values(
        EndCase{"ModuleError", "status running=1 polls=2\nstatus running=0 code=3\nerrors 3/0; \nmessages bad\\npack\n",
                false, 704, "{\"Internal code\": \"3\", \"Stack\": \"3/0; \", \"Description\": \"bad;pack\"}", 3},
        // A module that does not start ran nothing: the record is as it was.
        EndCase{"StartRefused", "start 5\n", false, 704,
                "{\"Internal code\": \"5\", \"Stack\": \"\", \"Description\": \"\"}",
                service::GameManager::kDefaultPersistedStatus},
        // The module's disk verdict stands where the drive has room by now (the module dropped
        // what it could not finish writing): lack of space, never an update error.
        EndCase{"DiskVerdictWhereTheDriveNowHasRoom", "status running=0 checked=1 code=27 total=1000 processed=0\n",
                false, 703, "{\"Disk\":\"D:\",\"NeedMB\":\"0\"}", 3},
        EndCase{"DiskVerdictConfirmed", "status running=0 checked=1 code=27 total=4000000000000000000 processed=0\n",
                false, 703, "{\"Disk\":\"D:\",\"NeedMB\":\"3814697265625\"}", 3},
        // A full run checks the disk itself once the module has compared the files.
        EndCase{"FullRunTooLarge", "status running=1 checked=1 total=4000000000000000000 processed=0 polls=1000000\n",
                true, 703, "{\"Disk\":\"D:\",\"NeedMB\":\"3814697265625\"}", 6}));

// A module file that cannot serve: none at all, or one without an export.
class UnboundModuleTest : public ModuleRunTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(UnboundModuleTest, FailsWith1002AndTheNextRunBindsTheModulePutInPlace)
{
    std::remove(moduleFile.c_str());
    if (*GetParam())
        placeModule(GetParam());
    // The script would succeed on its first poll, so the failure below can only come from the
    // module file, and the second run can use the same manager.
    auto manager = make("status running=0 checked=1 progress=100\n");
    startInstall(*manager);
    waitForRunEnd(*manager);
    ASSERT_EQ((std::vector<std::pair<int, int>>{{704, 43}}), owner.errorsSent());
    // The stack is empty because a failed bind clears it and sets the fixed description.
    EXPECT_EQ(std::string("{\"Internal code\": \"1002\", \"Stack\": \"\", \"Description\": \"") + kMissingText + "\"}",
              owner.errorExtrasSent().at(0));
    EXPECT_EQ(service::GameManager::kDefaultPersistedStatus, manager->persistedStatus()) << "nothing ran";
    if (*GetParam())
        return;
    // A library already in the process stays what it is; a missing one is looked for again.
    placeModule(ZELVO_FAKE_QIV);
    // A run makes its own client and asks for the module's path again, so the earlier failure is
    // not remembered.
    startInstall(*manager);
    waitForRunEnd(*manager);
    // The owner keeps the first run's error, so a count still at 1 means that the second run added
    // none.
    EXPECT_EQ(1u, owner.errorsSent().size()) << "the second run succeeds";
    EXPECT_EQ(0, manager->persistedStatus());
}

INSTANTIATE_TEST_SUITE_P(Files, UnboundModuleTest, ::testing::Values("", ZELVO_FAKE_QIV_NOSTART));

} // namespace
