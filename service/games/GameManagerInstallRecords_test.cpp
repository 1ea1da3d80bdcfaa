// The manager's side of the uninstall entry and of the install statistics: what it hands over,
// which lock it holds, what reaches the pages.
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using service::GameManager;

// The constructor's body writes through hostPath, which needs the test root in place; root is a
// member and so exists by then. The "uninstall" file is there for registerUninstallEntry to copy.
class ManagerRecordsTest : public ::testing::Test
{
protected:
    ManagerRecordsTest()
    {
        Poco::File(platform::hostPath("C:\\Svc")).createDirectories();
        std::ofstream(platform::hostPath("C:\\Svc") + "/uninstall") << "uninstaller";
        auto game = std::make_shared<Game>();
        game->info.id = 21;
        game->info.name = "Game X";
        game->info.key = "gamex";
        game->info.install_key = "gamex";
        game->info.type = "live";
        game->info.version = "2.0.1";
        game->info.displayNameFirst = "GameX";
        game->installPath = "C:\\Games\\X";
        owner.icons = "http://icons.test";
        manager = std::make_shared<GameManager>(game, &owner);
        manager->setServiceFolder("C:\\Svc");
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    // Declared after owner so that it is destroyed first: the manager holds a plain pointer to
    // owner.
    std::shared_ptr<GameManager> manager;
};

// The lock is tried from a second thread, since a try by the thread that may already hold it would
// prove nothing. The fetch then reports failure, and the entry is still expected: a missing icon
// does not stop the registration.
TEST_F(ManagerRecordsTest, TheIconIsFetchedWithoutTheManagerLock)
{
    bool lockFree = false;
    manager->setIconFetch([&](const std::string&, const std::string&, std::string&) {
        std::thread other([&] {
            lockFree = manager->mutex().try_lock();
            if (lockFree)
                manager->mutex().unlock();
        });
        other.join();
        return false;
    });
    manager->registerUninstallEntry();
    EXPECT_TRUE(lockFree);
    platform::RegistryKey entry("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zelvo_gamex", true);
    EXPECT_EQ("C:\\Games\\X", entry.getString("InstallLocation"));
}

TEST_F(ManagerRecordsTest, AFailedCopyReachesTheCaller)
{
    manager->setIconFetch([](const std::string&, const std::string&, std::string&) { return false; });
    // A folder with content occupies the name made of the install key and "_uninstall", so the
    // uninstaller cannot be copied there.
    Poco::File(platform::hostPath("C:\\Svc") + "/gamex_uninstall/inside").createDirectories();
    EXPECT_THROW(manager->registerUninstallEntry(), Poco::Exception);
}

// The key becomes part of file and registry names, so one that climbs out of its folder must be
// refused. With fetched still false, the refusal is known to come before the icon is asked for.
TEST_F(ManagerRecordsTest, AnUnusableInstallKeyReachesTheCaller)
{
    data::GameInfo info = manager->descriptor();
    info.install_key = "..\\..\\x";
    manager->replaceDescriptor(info, true);
    bool fetched = false;
    manager->setIconFetch([&](const std::string&, const std::string&, std::string&) {
        fetched = true;
        return false;
    });
    EXPECT_THROW(manager->registerUninstallEntry(), Poco::InvalidArgumentException);
    EXPECT_FALSE(fetched);
}

// Three calls give two pages: startStats opens the series without a page of its own, sendStats
// sends the fact and reportProblem the problem.
TEST_F(ManagerRecordsTest, FactsAndProblemsGoToThePagesAsSendStat)
{
    manager->startStats();
    manager->sendStats();
    manager->reportProblem("22", "stack");
    const std::vector<std::string> pages = owner.pagesSent();
    ASSERT_EQ(2u, pages.size());
    EXPECT_EQ(0u, pages[0].find("sendStat {\"type\": \"fact\", \"data\": {\"guid\": \"" + manager->game()->statGuid
                                + "\", \"zGUID\": \"{zguid}\", \"zInstallDate\": \"1700000000\", \"serviceId\": 21, "));
    EXPECT_EQ(0u, pages[1].find("sendStat {\"type\": \"problem\", "));
    // The first argument of reportProblem lands in "error" and the second in "errorCode".
    EXPECT_NE(std::string::npos, pages[1].find("\"error\": \"22\", \"errorCode\": \"stack\"}}"));
    // One fact was sent, so the stored count is 1; the problem report does not add to it.
    EXPECT_EQ("1", manager->settings()->getString("stat_attempts", ""));
}

// sendStats without a preceding startStats has no series to report on and must stay silent.
TEST_F(ManagerRecordsTest, NoSeriesNoFact)
{
    manager->sendStats();
    EXPECT_TRUE(owner.pagesSent().empty());
}

} // namespace
