/*
 * Exercises a game manager, its registry, its component checks and its localized texts against a
 * fake owner under a temporary test root. The fixture fills a game with plain defaults, lets the
 * test reshape it, and hands it to a manager that reports back through the fixture's owner. Tests
 * then drive status moves or settings and compare whole report strings, so member order, quoting
 * and decimals are part of what is checked. Status moves have to be made step by step, because
 * setStatus tells whether a move was accepted. One test runs a second thread to prove that a
 * registry query does not wait on a busy manager.
 */
#include "service/games/Component.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>

#include <sys/stat.h>

namespace {

using service::GameManager;

class ManagerTest : public ::testing::Test
{
protected:
    // The shape callback runs after the defaults and before the manager is built, so it can
    // override a default and the manager's constructor already sees the result. It is a plain
    // function pointer: a lambda passed here cannot capture anything.
    std::shared_ptr<GameManager> make(int id, const std::string& name, void (*shape)(data::GameInfo&) = nullptr)
    {
        auto game = std::make_shared<Game>();
        game->info.id = id;
        game->info.name = name;
        game->info.key = name;
        game->info.version = "1.0.5";
        game->info.size = 1000;
        game->info.displayNameFirst = "Game " + name;
        if (shape)
            shape(game->info);
        // The manager gets the owner's bare address. This holds because managers made in a test
        // body are locals, gone before the fixture's members are destroyed.
        return std::make_shared<GameManager>(game, &owner);
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
};

TEST_F(ManagerTest, AnInstalledGameReportsExactlyItsMembersInOrder)
{
    // A set opt_name is what turns "configurable" to "true" here; the paused report in the next
    // test has none and expects "false".
    auto manager = make(12, "alpha", [](data::GameInfo& info) { info.opt_name = "options.exe"; });
    manager->settings()->setString("last_version", "1.0.5");
    EXPECT_EQ("{\"services\": [{\"serviceId\": 12, \"status\": \"installed\", \"currentVersion\": \"1.0.5\", "
              "\"newVersion\": \"1.0.5\", \"environment\": \"live\", \"configurable\": \"true\", "
              "\"info\": {\"size\": 1000, \"downloaded\": 0, \"progress\": \"0.00\"}}]}",
              manager->fillStatus("installed", false));
}

TEST_F(ManagerTest, ReportsCarryActionErrorStagesAndTwoDecimals)
{
    auto manager = make(3, "beta", [](data::GameInfo& info) {
        info.has_light_client = true;
        info.stage_sizes = {10, 20};
    });
    manager->game()->operation = "update";
    manager->game()->progress = 50;
    // The progress report is expected to cut this path to its last part, "file.pak".
    manager->game()->progressState.text = "C:\\Games\\beta\\data\\file.pak";
    manager->setLastError(703);
    EXPECT_EQ("{\"services\": [{\"serviceId\": 3, \"status\": \"paused\", \"action\": \"update\", \"last_ec\": 703, "
              "\"currentVersion\": \"\", \"newVersion\": \"1.0.5\", \"readyStage\": 0, \"environment\": \"live\", "
              "\"configurable\": \"false\", \"info\": {\"size\": 1000, \"downloaded\": 0, \"progress\": \"50.00\", "
              "\"stageSizes\": [10, 20]}}]}",
              manager->fillStatus("paused", true));
    // The same game state as above, but the progress form leaves out last_ec and the versions,
    // although error 703 is still set.
    EXPECT_EQ("{\"services\": [{\"serviceId\": 3, \"status\": \"progress\", \"action\": \"update\", \"readyStage\": 0, "
              "\"info\": {\"progress\": \"50.00\", \"checking\": true, \"speed\": \"0.00\", \"size\": 1000, "
              "\"downloaded\": 0, \"stageSizes\": [10, 20], \"fileName\": \"file.pak\", "
              "\"fileProgress\": {\"size\": 0, \"downloaded\": 0}}}]}",
              manager->fillProgress());
}

// No checks are configured, so no dependency can be missing. Building the installed report then
// both omits 724 and resets the stored error to 0, so fillStatus changes state here; 703 in the
// paused report above is kept.
TEST_F(ManagerTest, ADependencyErrorIsDroppedOnceEverythingIsThere)
{
    auto manager = make(4, "gamma");
    manager->setLastError(724);
    EXPECT_EQ(std::string::npos, manager->fillStatus("installed", false).find("last_ec"));
    EXPECT_EQ(0, manager->lastError());
}

struct TrayCase
{
    std::string word;
    // The whole expected entry; empty when the word gives no tray entry at all.
    std::string entry;
};

class TrayEntryTest : public ManagerTest, public ::testing::WithParamInterface<TrayCase>
{};

TEST_P(TrayEntryTest, ShowsOnlyTheWordsTheTrayKnows)
{
    // The address is set for every word, yet the expected entries carry it for "installed" alone.
    // Its "=" and "?" must come through unescaped.
    auto manager = make(7, "delta", [](data::GameInfo& info) { info.game_url = "http://g/?a=b"; });
    manager->game()->progress = 12.5f;
    EXPECT_EQ(GetParam().entry, manager->fillTrayIconStatus(GetParam().word));
}

INSTANTIATE_TEST_SUITE_P(
    Words, TrayEntryTest,
    ::testing::Values(TrayCase{"paused", "{\"game_id\": \"7\", \"text\": \"\xC7\x81 Game delta (12.50%)\"}"},
                      TrayCase{"installed",
                               "{\"game_id\": \"7\", \"game_url\": \"http://g/?a=b\", \"text\": \"Game delta\"}"},
                      TrayCase{"canceled", "{\"game_id\": \"7\", \"text\": \"x  Game delta (12.50%)\"}"},
                      TrayCase{"cancelling", "{\"game_id\": \"7\", \"text\": \"x  Game delta (12.50%)\"}"},
                      TrayCase{"playing", ""}, TrayCase{"not_installed", ""}));

TEST_F(ManagerTest, CancelPauseAndResumeMoveOnlyAlongTheTable)
{
    auto manager = make(8, "eps");
    // A cancel while idle is refused without a trace: no status change, no status sent and no tray
    // notice.
    manager->cancel();
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    EXPECT_TRUE(owner.statusesSent().empty());
    EXPECT_TRUE(owner.tray.empty());

    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    manager->cancel();
    EXPECT_EQ(service::kCancelling, manager->liveStatus());
    ASSERT_EQ(1u, owner.tray.size());
    EXPECT_EQ(0u, owner.tray[0].find("trayNotification {\"title\": "));
    ASSERT_TRUE(manager->setStatus(service::kCanceled));
    manager->resume();
    EXPECT_EQ(service::kResuming, manager->liveStatus());
    // Two sends for game 8 are expected over the accepted cancel and the resume. A send from the
    // refused cancel at the start would make the list longer and fail here.
    EXPECT_EQ((std::vector<int>{8, 8}), owner.statusesSent());
}

TEST_F(ManagerTest, LightClientStageIsStoredOnlyForLightClientGames)
{
    auto plain = make(9, "plain");
    plain->setLcStatus(2);
    // The default of -1 comes back because nothing was stored; a stored stage would read as 2, as
    // it does for the light client game below.
    EXPECT_EQ(-1, plain->settings()->getInt("lcstatus", -1));
    auto light = make(10, "light", [](data::GameInfo& info) { info.has_light_client = true; });
    light->setLcStatus(2);
    EXPECT_EQ(2, light->settings()->getInt("lcstatus", -1));
}

TEST_F(ManagerTest, UpdatingFollowsThePersistedStatusUnlessPaused)
{
    service::GMG registry;
    auto manager = make(11, "zeta");
    registry.add(manager);
    // The status changes' own logger exists before the capture, whatever ran before this test.
    Poco::Logger::get("game");
    LogCapture log;
    manager->setPersistedStatus(4);
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    // Paused is reached through pausing, with each step asserted, so a refused move stops the test
    // here rather than giving a misleading answer below.
    ASSERT_TRUE(manager->setStatus(service::kPausing));
    ASSERT_TRUE(manager->setStatus(service::kPaused));
    EXPECT_FALSE(registry.isUpdating(nullptr));
    // The list must match exactly, so the status changes made since the capture began may not add
    // information lines of their own to it.
    EXPECT_EQ((std::vector<std::string>{"isUpdating : false"}), log.texts(Poco::Message::PRIO_INFORMATION));
    manager->setPersistedStatus(1);
    ASSERT_TRUE(manager->setStatus(service::kResuming));
    // Starts at 0 so that the 11 expected below can only have been written by isUpdating; the
    // earlier call shows that null is accepted when the id is not wanted.
    int id = 0;
    EXPECT_TRUE(registry.isUpdating(&id));
    EXPECT_EQ(11, id);
}

TEST_F(ManagerTest, TheRegistryRefusesASecondManagerForAnIdAndFindsInstallKeysInAnyCase)
{
    service::GMG registry;
    registry.add(make(12, "first", [](data::GameInfo& info) { info.install_key = "Bright"; }));
    try
    {
        registry.add(make(12, "second"));
        // FAIL returns from the test rather than throwing, so the handler below cannot swallow it.
        FAIL() << "no exception";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ("game 12 manager already exists", e.what());
    }
    // The refused manager must leave the first one in place. The lookups after it fix the answers
    // for unknown input: 0 for an install key, an empty text or a null pointer for an id.
    EXPECT_EQ("first", registry.get(12)->gameName());
    EXPECT_EQ(12, registry.findGameIdByInstallKey("bRIGHT"));
    EXPECT_EQ(0, registry.findGameIdByInstallKey("other"));
    EXPECT_EQ("", registry.installKey(99));
    EXPECT_EQ(nullptr, registry.get(99));
    registry.setLastError(12, 705);
    EXPECT_EQ(705, registry.get(12)->lastError());
}

TEST_F(ManagerTest, TheRegistryFindsItsOwnEntryOrItsEmptyPointer)
{
    service::GMG registry;
    const auto manager = make(12, "first");
    registry.add(manager);
    EXPECT_EQ(manager, registry.find(12));
    // Compares addresses, not pointers held: find must hand out a reference to the stored entry,
    // and for unknown ids such as 98 and 99 a reference to one shared empty pointer.
    EXPECT_EQ(&registry.find(12), &registry.find(12)) << "not the registry's own entry";
    EXPECT_EQ(nullptr, registry.find(99));
    EXPECT_EQ(&registry.find(98), &registry.find(99)) << "not the registry's one empty pointer";
}

// While a report is being built (the manager's mutex held), another thread asks the registry.
class AskingOwner : public gamestest::FakeOwner
{
public:
    const std::string& environment() const override
    {
        // The exchange lets just the first call ask, so a report that reads the environment again
        // starts no second query. While registry is null, calls during setup pass through without
        // using up that one chance.
        if (registry && !asked.exchange(true))
        {
            // Kept beyond this call: a registry that does wait can finish once the report is built.
            answer = std::async(std::launch::async, [this] { return registry->hasUpdatingGame(); });
            // If the query needed the manager's mutex, this wait would run out after 20 seconds
            // and leave answered false. The report then finishes, the mutex is released and the
            // query can end, so the test fails instead of hanging.
            answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }
        return FakeOwner::environment();
    }
    service::GMG* registry = nullptr;
    // A member because the destructor of a future from std::async blocks until its thread is done;
    // as a local it would wait inside environment() with the mutex still held. Mutable because
    // environment() is const.
    mutable std::future<bool> answer;
    mutable std::atomic<bool> asked{false};
    mutable std::atomic<bool> answered{false};
};

TEST(RegistryLockTest, HasUpdatingGameNeverWaitsForAManagersMutex)
{
    platform::test::TestRoot root;
    AskingOwner owner;
    auto game = std::make_shared<Game>();
    game->info.id = 3;
    game->info.name = "busy";
    auto manager = std::make_shared<GameManager>(game, &owner);
    service::GMG registry;
    registry.add(manager);
    ASSERT_TRUE(manager->setStatus(service::kUpdating));
    // Set last, just before the report, so that the query is made from within fillStatus with the
    // game already updating, which is why the answer must be true.
    owner.registry = &registry;
    manager->fillStatus("updating", false);
    ASSERT_TRUE(owner.asked);
    EXPECT_TRUE(owner.answered) << "the registry waited for the manager's mutex";
    EXPECT_TRUE(owner.answer.get());
}

TEST_F(ManagerTest, ChangedChecksRebuildTheComponents)
{
    auto manager = make(13, "eta", [](data::GameInfo& info) {
        info.checks.resize(2);
        info.checks[0].name = "a";
        info.checks[1].name = "b";
    });
    ASSERT_EQ(2u, manager->dependencies().components().size());
    // A copy: shrinking its checks leaves the manager untouched until replaceDescriptor takes it.
    data::GameInfo refreshed = manager->descriptor();
    refreshed.checks.resize(1);
    manager->replaceDescriptor(refreshed, true);
    ASSERT_EQ(1u, manager->dependencies().components().size());
    EXPECT_EQ(nullptr, manager->dependencies().find("b"));
    EXPECT_NE(nullptr, manager->dependencies().find("a"));
    EXPECT_TRUE(manager->configurationChanged());
}

TEST_F(ManagerTest, AComponentWhoseCheckVanishedIsNotApplicable)
{
    auto game = std::make_shared<Game>();
    game->info.id = 14;
    game->info.checks.resize(1);
    GameManager manager(game, &owner);
    // Index 5 lies beyond the single check, as for a wrapper that outlived a descriptor change. It
    // must answer with empty values instead of reading past the list.
    service::LibraryCheckWrapper stale(manager, 5);
    EXPECT_FALSE(stale.isApplicable());
    EXPECT_EQ("", stale.id());
    EXPECT_FALSE(stale.check());
}

TEST_F(ManagerTest, TheUpdaterLogFileExistsOnlyWhenLoggingIsAsked)
{
    ::setenv("ZELVO_TEMP", (root.path() + "/temp").c_str(), 1);
    auto manager = make(15, "theta");
    // Asked before config.log is set, so the path is empty; the same manager gives a path once the
    // setting is "true", without being rebuilt.
    EXPECT_EQ("", manager->getUpdaterLogFile());
    owner.store.setString("config.log", "true");
    const std::string path = manager->getUpdaterLogFile();
    EXPECT_NE(std::string::npos, path.find("\\updater_")) << path;
    EXPECT_EQ(".log", path.substr(path.size() - 4));
    EXPECT_TRUE(Poco::File(platform::hostPath(path)).exists());
}

struct UpdaterLogCase
{
    // Becomes the suffix of the test's name, so it may hold just letters and digits, as gtest
    // requires.
    const char* label;
    bool folderBlocked; // a file stands where the log folder should be
};

class UpdaterLogFileTest : public ManagerTest, public ::testing::WithParamInterface<UpdaterLogCase>
{};

TEST_P(UpdaterLogFileTest, IsNamedInTheServiceLogFolderEvenWhenThatCannotBeMade)
{
    ::setenv("ZELVO_TEMP", (root.path() + "/temp").c_str(), 1);
    Poco::File(root.path() + "/temp").createDirectories();
    ::chmod((root.path() + "/temp").c_str(), 0700);
    // A plain file named brvk makes it impossible to create the folders brvk\logs\service below
    // it, whatever rights the test runs with.
    if (GetParam().folderBlocked)
        std::ofstream(root.path() + "/temp/brvk") << "not a folder";
    auto manager = make(16, "iota");
    owner.store.setString("config.log", "true");
    // Captures the logger named after the game, which is where the manager's error about the
    // folder is expected.
    LogCapture log(Poco::Logger::get("iota"));
    const std::string path = manager->getUpdaterLogFile();
    // The name carries a four-digit group and five two-digit ones, as in
    // updater_2020_01_02_03_04_05.log. It is returned in the blocked case too, where one error is
    // logged and no file exists.
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(.*\\brvk\\logs\\service\\updater_\d{4}(_\d\d){5}\.log)"))) << path;
    const std::vector<std::string> errors = log.texts(Poco::Message::PRIO_ERROR);
    if (GetParam().folderBlocked)
    {
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].find("service::GameManager::getUpdaterLogFile")) << errors[0];
    }
    else
    {
        EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(!GetParam().folderBlocked, Poco::File(platform::hostPath(path)).exists());
}

INSTANTIATE_TEST_SUITE_P(Folders, UpdaterLogFileTest,
                         ::testing::Values(UpdaterLogCase{"Made", false}, UpdaterLogCase{"Blocked", true}),
                         [](const ::testing::TestParamInfo<UpdaterLogCase>& paramInfo) {
                             return std::string(paramInfo.param.label);
                         });

TEST(FormatLocalizedTest, AMissingTextGivesTheKeyAfterOneLogLine)
{
    LogCapture log(Poco::Logger::get("localization"));
    // The argument "Game" is dropped: with no text to put it into, the bare key comes back.
    EXPECT_EQ("STR_NO_SUCH_KEY", service::formatLocalized("STR_NO_SUCH_KEY", "Game"));
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
}

} // namespace
