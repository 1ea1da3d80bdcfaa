#include "service/games/FolderGuards.h"

#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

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
    // A light client whose first install stopped after its first stage, then moved to an empty
    // folder: it is played from there.
    add(8, "juniper", "C:\\Games\\Juniper")->settings()->setInt("lcstatus", 1);
    // Renamed by a later configuration: its record keeps the name it was made with.
    const std::shared_ptr<GameManager> hazel = add(9, "hazel", "C:\\Games\\Hazel");
    hazel->settings()->setString("last_version", "1.0.0");
    data::GameInfo renamed = hazel->descriptor();
    renamed.name = "hazelnut";
    hazel->replaceDescriptor(renamed, true);
    fs::create_directories(platform::hostPath("C:\\Games\\Other"));
    fs::create_directories(platform::hostPath("C:\\Games\\Ash\\data"));
    // Another name of Ash's folder on the disc.
    fs::create_directory_symlink(platform::hostPath("C:\\Games\\Ash"), platform::hostPath("C:\\AshLink"));

    // Games the configuration no longer lists, known by their records and their files.
    const auto record = [this](const std::string& name, const std::string& key, const std::string& value,
                               bool files = true) {
        owner.settings().setString("zelvoservice.games." + name + ".path", "C:\\Gone\\" + name);
        if (!key.empty())
            owner.settings().setString("zelvoservice.games." + name + "." + key, value);
        if (files)
            fs::create_directories(platform::hostPath("C:\\Gone\\" + name + "\\bin"));
    };
    record("oak", "last_version", "1.0.0");
    record("pine", "status", "5"); // a folder stored, never installed
    record("quince", "lcstatus", "2");
    record("rowan", "status", "4");
    record("sorb.eu", "last_version", "1.0.0"); // a dotted name is kept as nested keys
    record("teak", "lcstatus", "many");         // unreadable: taken for an installation
    record("yew", "", "", false);
    fs::create_directories(platform::hostPath("C:\\Gone\\yew\\.qiv.meta.dir"));
    // Their files removed by the user: the folder gone, or empty.
    record("ebony", "last_version", "1.0.0", false);
    record("holly", "last_version", "1.0.0", false);
    fs::create_directories(platform::hostPath("C:\\Gone\\holly"));
    // Written by game 10 under the name an earlier configuration gave it.
    record("larch", "last_version", "1.0.0");
    owner.settings().setInt("zelvoservice.games.larch.id", 10);
    record("maple", "last_version", "1.0.0");
    owner.settings().setString("zelvoservice.games.maple.id", "ten"); // names no game
    // Written before records held an id, with an uninstall entry naming game 11's distribution:
    // two games may share one address, so no record without an id is a game's own.
    add(11, "willow2", "C:\\Games\\Willow2")->game()->info.url = "http://cdn.test/willow";
    record("willow", "last_version", "1.0.0");
    const auto entry = [](const std::string& key, const std::string& name, const std::string& folder,
                          const std::string& url) {
        platform::RegistryKey written("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                      + key);
        written.setString("DisplayName", name);
        written.setString("InstallLocation", folder);
        written.setString("PatchUrl", url);
    };
    entry("zelvo_willow", "Willow", "c:\\gone\\willow", "http://cdn.test/willow");
    record("elder", "last_version", "1.0.0"); // another distribution, or another program's entry
    entry("zelvo_elder", "elder", "C:\\Gone\\elder", "http://cdn.test/elder");
    entry("other_elder", "elder", "C:\\Gone\\elder", "http://cdn.test/willow");
    owner.settings().setString("zelvoservice.Games.LastDir", "C:\\Gone\\"); // a value beside the records
    // A record whose path names two folders by case, neither exactly: what it holds cannot be
    // told, so it holds something, in either of them.
    owner.settings().setString("zelvoservice.games.aspen.path", "C:\\Twice\\gAMES\\Aspen");
    owner.settings().setString("zelvoservice.games.aspen.last_version", "1.0.0");
    fs::create_directories(platform::hostPath("C:\\Twice") + "/Games/Aspen/bin");
    fs::create_directories(platform::hostPath("C:\\Twice") + "/GAMES");

    struct Case
    {
        int game;
        const char* folder;
        const char* owner; // the name of the game whose installation it touches
        int ownerId;
    };
    const Case cases[] = {
        {4, "C:\\Games\\Ash", "ash", 1},            // its installed-version record
        {4, "c:\\games\\ASH\\", "ash", 1},          // letter case and a last separator
        {4, "C:\\Games\\Birch", "birch", 2},        // the updater's metadata in the folder
        {4, "C:\\Games\\Ash\\data\\sub", "ash", 1}, // inside it, not made yet
        {4, "C:/Games/ash/Data", "ash", 1},         // inside it, in other words
        {4, "C:\\AshLink\\data", "ash", 1},         // inside it on the disc
        {4, "C:\\Games", "ash", 1},                 // holding it
        {4, "C:\\", "ash", 1},
        {4, "C:\\Library", "dogwood", 5},
        {4, "C:\\Games\\Cedar", "", 0},
        {4, "C:\\Games\\Cedar\\Sub", "", 0},
        {4, "C:\\Games\\Ashes", "", 0},
        {4, "C:\\Games\\Other", "", 0},
        {4, "C:\\Library\\Other", "", 0},
        {4, "C:\\Games\\Elm\\Sub", "elm", 6},
        {4, "C:\\Games\\Fir", "fir", 7},
        {4, "C:\\Games\\Juniper", "juniper", 8},
        {4, "C:\\Games\\Hazel", "hazelnut", 9},
        {4, "", "", 0},
        {1, "C:\\Games\\Ash", "", 0},
        {1, "C:\\Games\\Ash\\data", "", 0},
        {2, "C:\\Games\\Birch", "", 0},
        {8, "C:\\Games\\Juniper", "", 0},
        {9, "C:\\Games\\Hazel", "", 0},
        {4, "C:\\Gone\\oak", "oak", 0},
        {4, "C:\\GONE\\Oak\\Bin", "oak", 0},
        {1, "C:\\Gone\\oak", "oak", 0},
        {4, "C:\\Gone\\pine", "", 0},
        {4, "C:\\Gone\\quince", "quince", 0},
        {4, "C:\\Gone\\rowan", "rowan", 0},
        {4, "C:\\Gone\\sorb.eu", "sorb.eu", 0},
        {4, "C:\\Gone\\teak", "teak", 0},
        {4, "C:\\Gone\\yew", "yew", 0},
        {4, "C:\\Gone\\oaks", "", 0},
        {4, "C:\\Gone\\ebony", "", 0},
        {4, "C:\\Gone\\holly", "", 0},
        {10, "C:\\Gone\\larch", "", 0},
        {10, "C:\\Gone\\larch\\bin", "", 0},
        {4, "C:\\Gone\\larch", "larch", 0},
        {10, "C:\\Gone\\maple", "maple", 0},
        {11, "C:\\Gone\\willow", "willow", 0},
        {4, "C:\\Gone\\willow", "willow", 0},
        {11, "C:\\Gone\\elder", "elder", 0},
        {4, "C:\\Twice\\Games\\Aspen", "aspen", 0},
        {4, "C:\\Twice\\GAMES\\Aspen", "aspen", 0},
        {4, "C:\\Twice\\Games\\Aspen\\bin", "aspen", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.game) + " into " + c.folder);
        const std::optional<service::OtherInstallation> found =
            service::otherInstallationIn(registry, owner.settings(), c.game, c.folder);
        EXPECT_EQ(c.owner, found ? found->name : std::string());
        EXPECT_EQ(c.ownerId, found ? found->gameId : 0);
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
