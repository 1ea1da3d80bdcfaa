#include "service/games/FolderGuards.h"

#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using service::GameManager;

class FolderGuardsTest : public ::testing::Test
{
protected:
    std::shared_ptr<GameManager> add(int id, const std::string& name, const std::string& folder)
    {
        auto game = std::make_shared<Game>();
        game->info.id = id;
        game->info.name = name;
        game->info.key = name;
        game->info.version = "1.0.0";
        auto manager = std::make_shared<GameManager>(game, &owner);
        manager->prepareInstall(folder, false, false);
        fs::create_directories(platform::hostPath(folder));
        registry.add(manager);
        return manager;
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    service::GMG registry;
};

TEST_F(FolderGuardsTest, AnotherGamesInstallationTheFoldersInsideItAndThoseHoldingItAreRefused)
{
    add(1, "ash", "C:\\Games\\Ash")->settings()->setString("last_version", "1.0.0");
    add(2, "birch", "C:\\Games\\Birch");
    fs::create_directories(platform::hostPath("C:\\Games\\Birch\\.qiv.meta.dir"));
    add(3, "cedar", "C:\\Games\\Cedar"); // recorded, but nothing was ever installed there
    add(5, "dogwood", "C:\\Library\\Dogwood")->settings()->setString("last_version", "1.0.0");
    // Installs accepted and not finished, with nothing on the disc yet: one under way, one whose
    // service ended during the run.
    ASSERT_TRUE(add(6, "elm", "C:\\Games\\Elm")->setStatus(service::kUpdating));
    add(7, "fir", "C:\\Games\\Fir")->setPersistedStatus(4);
    fs::create_directories(platform::hostPath("C:\\Games\\Other"));
    fs::create_directories(platform::hostPath("C:\\Games\\Ash\\data"));
    // Another name of Ash's folder on the disc.
    fs::create_directory_symlink(platform::hostPath("C:\\Games\\Ash"), platform::hostPath("C:\\AshLink"));

    struct Case
    {
        int game;
        const char* folder;
        int owner;
    };
    const Case cases[] = {
        {4, "C:\\Games\\Ash", 1},            // its installed-version record
        {4, "c:\\games\\ASH\\", 1},          // letter case and a last separator
        {4, "C:\\Games\\Birch", 2},          // the updater's metadata in the folder
        {4, "C:\\Games\\Ash\\data\\sub", 1}, // inside it, not made yet
        {4, "C:/Games/ash/Data", 1},         // inside it, in other words
        {4, "C:\\AshLink\\data", 1},         // inside it on the disc
        {4, "C:\\Games", 1},                 // holding it
        {4, "C:\\", 1},
        {4, "C:\\Library", 5},
        {4, "C:\\Games\\Cedar", 0},
        {4, "C:\\Games\\Cedar\\Sub", 0},
        {4, "C:\\Games\\Ashes", 0},
        {4, "C:\\Games\\Other", 0},
        {4, "C:\\Library\\Other", 0},
        {4, "C:\\Games\\Elm\\Sub", 6},
        {4, "C:\\Games\\Fir", 7},
        {4, "", 0},
        {1, "C:\\Games\\Ash", 0},
        {1, "C:\\Games\\Ash\\data", 0},
        {2, "C:\\Games\\Birch", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.game) + " into " + c.folder);
        EXPECT_EQ(c.owner, service::otherInstallationIn(registry, c.game, c.folder));
    }
}

TEST_F(FolderGuardsTest, AFolderIsBusyExactlyWhileAnUpdaterHoldsItsLock)
{
    const std::string folder = "C:\\Games\\Ash";
    fs::create_directories(platform::hostPath(folder));
    EXPECT_FALSE(service::updaterWorksIn(folder)) << "no metadata yet";
    EXPECT_FALSE(fs::exists(platform::hostPath(folder + "\\.qiv.meta.dir"))) << "the check creates nothing";

    fs::create_directories(platform::hostPath(folder + "\\.qiv.meta.dir"));
    const int metadata = ::open(platform::hostPath(folder + "\\.qiv.meta.dir").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(metadata, 0);
    const int lock = platform::tryLockBelow(metadata, ".qiv.lock");
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(service::updaterWorksIn(folder));
    EXPECT_TRUE(service::updaterWorksIn("c:\\games\\ash\\"));
    ::close(lock);
    ::close(metadata);
    EXPECT_FALSE(service::updaterWorksIn(folder)) << "a lock file left behind is no updater";
    EXPECT_FALSE(service::updaterWorksIn(""));
}

} // namespace
