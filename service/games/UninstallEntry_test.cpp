#include "service/games/UninstallEntry.h"

#include "common/TextConversion.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"
#include "service/games/Shortcuts.h"
#include "service/settings/RegistrySettings.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using service::UninstallEntry;

// Ends before the "zelvo_" prefix, so the tests spell out the full key name themselves.
const char* const kEntryRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The uninstall program is left unset, so this game has no BeforeUninstall value unless a test
// fills it in.
data::GameInfo gamex(const std::string& type = "live")
{
    data::GameInfo info;
    info.id = 5;
    info.name = "Game X";
    info.install_key = "gamex";
    info.type = type;
    info.url = "http://cdn.test/gamex";
    // One byte short of 1024 * 1024, so that the division by 1024 has to show that it rounds down.
    info.size = 1048575;
    info.ln_chk_name = "bin\\check.exe";
    info.game_url = "http://games.test/gamex";
    // The first part, "GameX", becomes the shortcut's file name, while "Game X" above is the name
    // stored in the registry.
    info.splitDisplayName("GameX;Middle;Last");
    return info;
}

std::string read(const std::string& hostFile)
{
    std::ifstream in(hostFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::string& hostFile, const std::string& text)
{
    std::ofstream(hostFile) << text;
}

class UninstallEntryTest : public ::testing::Test
{
protected:
    UninstallEntryTest() { Poco::File(platform::hostPath("C:\\Svc")).createDirectories(); }

    // Shortcuts are off, no user is named and mayGoOn is empty, so an entry built from this runs
    // to its end unless a test changes it.
    UninstallEntry::Input input(const data::GameInfo& info = gamex())
    {
        UninstallEntry::Input in;
        in.serviceFolder = "C:\\Svc";
        in.iconsUrl = "http://icons.test/i";
        in.installPath = "D:\\Games\\X";
        in.programFilesFolder = "C:\\Program Files (x86)";
        in.info = info;
        return in;
    }

    void placeUninstaller(const std::string& text = "uninstaller")
    {
        // Placed without ".exe", the host form of a program name, so the copy is expected without
        // it as well.
        write(platform::hostPath("C:\\Svc") + "/uninstall", text);
    }

    std::string desktopLink() const
    {
        // This asks for the desktop of the user at the seat, whereas the entry uses forUser, which
        // has no uid here. The tests that look for the link rely on both leading to the same
        // folder.
        return platform::hostPath(common::toUtf8(Helper::GetCommonDesktopPath())) + "/GameX.desktop";
    }

    platform::test::TestRoot root;
    Poco::Logger& logger = Poco::Logger::get("gamex");
};

// The type is the input; the other three are the names expected from it. The entry key is given
// without its root.
struct NamingCase
{
    std::string type;
    std::string instanceKey;
    std::string copy;
    std::string entryKey;
};

class EntryNamingTest : public UninstallEntryTest, public ::testing::WithParamInterface<NamingCase>
{};

TEST_P(EntryNamingTest, OnlyALiveBuildGoesWithoutItsType)
{
    const UninstallEntry entry(input(gamex(GetParam().type)), logger);
    EXPECT_EQ(GetParam().instanceKey, entry.instanceKey());
    EXPECT_EQ(GetParam().copy, entry.uninstallerCopyPath());
    EXPECT_EQ(std::string(kEntryRoot) + GetParam().entryKey, entry.entryKey());
    // The same icon is expected for both types, since its name leaves the type out.
    EXPECT_EQ("C:\\Svc\\icons\\gamex.ico", entry.iconPath());
    EXPECT_EQ("\"" + GetParam().copy + "\"  /InstKey=" + GetParam().instanceKey, entry.uninstallString());
}

INSTANTIATE_TEST_SUITE_P(Types, EntryNamingTest,
                         ::testing::Values(NamingCase{"live", "gamex", "C:\\Svc\\gamex_uninstall.exe", "zelvo_gamex"},
                                           NamingCase{"test", "gamex_test", "C:\\Svc\\gamex_test_uninstall.exe",
                                                      "zelvo_gamex_test"}));

struct UnsafeKeyCase
{
    std::string installKey;
    std::string type;
};

class UnsafeKeyTest : public UninstallEntryTest, public ::testing::WithParamInterface<UnsafeKeyCase>
{};

// The exception comes from the constructor, so write() cannot be reached with such a key.
TEST_P(UnsafeKeyTest, IsRefusedBeforeAnythingIsTouched)
{
    data::GameInfo info = gamex(GetParam().type);
    info.install_key = GetParam().installKey;
    EXPECT_THROW(UninstallEntry(input(info), logger), Poco::InvalidArgumentException);
}

// In turn: an empty key, "..", a key with separators, a sound key spoiled by its type, and a blank
// inside the key.
INSTANTIATE_TEST_SUITE_P(Keys, UnsafeKeyTest,
                         ::testing::Values(UnsafeKeyCase{"", "live"}, UnsafeKeyCase{"..", "live"},
                                           UnsafeKeyCase{"a\\..\\b", "live"}, UnsafeKeyCase{"gamex", "x/../../y"},
                                           UnsafeKeyCase{"game x", "live"}));

// The first three are inputs and the last is the expected text, where empty means that no command
// is to be stored.
struct BeforeUninstallCase
{
    std::string exe;
    std::string args;
    std::string programFiles;
    std::string command;
};

class BeforeUninstallTest : public UninstallEntryTest, public ::testing::WithParamInterface<BeforeUninstallCase>
{};

TEST_P(BeforeUninstallTest, ReplacesTheFolderPlaceholders)
{
    data::GameInfo info = gamex();
    info.uninstallExe = GetParam().exe;
    info.uninstallArgs = GetParam().args;
    UninstallEntry::Input in = input(info);
    in.programFilesFolder = GetParam().programFiles;
    EXPECT_EQ(GetParam().command, UninstallEntry(in, logger).beforeUninstallCommand());
}

// Arguments without a program give nothing. The second and third cases fill in both folders, with
// "%GAME_DIR%" replaced at each place it occurs. The last has no Program Files folder and gives
// nothing, although its text does not use that folder.
INSTANTIATE_TEST_SUITE_P(Commands, BeforeUninstallTest,
                         ::testing::Values(BeforeUninstallCase{"", "/silent", "C:\\PF", ""},
                                           BeforeUninstallCase{"%GAME_DIR%\\unins.exe", "/silent", "C:\\PF",
                                                               "D:\\Games\\X\\unins.exe|/silent"},
                                           BeforeUninstallCase{"%PROG_FILES_X86%\\u.exe", "%GAME_DIR% %GAME_DIR%",
                                                               "C:\\PF", "C:\\PF\\u.exe|D:\\Games\\X D:\\Games\\X"},
                                           BeforeUninstallCase{"%GAME_DIR%\\unins.exe", "", "", ""}));

TEST_F(UninstallEntryTest, WritesTheEntryAndACopyOfTheUninstaller)
{
    placeUninstaller();
    ASSERT_TRUE(UninstallEntry(input(), logger).write());

    // The copy carries the instance key in front and the uninstaller's content unchanged.
    EXPECT_EQ("uninstaller", read(platform::hostPath("C:\\Svc") + "/gamex_uninstall"));
    platform::RegistryKey key(std::string(kEntryRoot) + "zelvo_gamex", true);
    EXPECT_EQ("\"C:\\Svc\\gamex_uninstall.exe\"  /InstKey=gamex", key.getString("UninstallString"));
    EXPECT_EQ("D:\\Games\\X", key.getString("InstallLocation"));
    EXPECT_EQ("Tarsel Systems", key.getString("Publisher"));
    EXPECT_EQ("Game X", key.getString("DisplayName"));
    EXPECT_EQ("GameX;Middle;Last", key.getString("ShortcutName"));
    EXPECT_EQ("bin\\check.exe", key.getString("DriverPath"));
    EXPECT_EQ("http://cdn.test/gamex", key.getString("PatchUrl"));
    EXPECT_EQ("C:\\Svc\\icons\\gamex.ico", key.getString("DisplayIcon"));
    EXPECT_FALSE(key.getString("HelpLink").empty());
    EXPECT_EQ(1, key.getInt("NoModify"));
    EXPECT_EQ(1, key.getInt("NoRepair"));
    EXPECT_EQ(1023, key.getInt("EstimatedSize"));
    EXPECT_FALSE(key.exists("BeforeUninstall"));
    // createShortcut was left false, so the entry must come without a link.
    EXPECT_FALSE(Poco::File(desktopLink()).exists());
}

TEST_F(UninstallEntryTest, AnOlderCopyIsReplaced)
{
    placeUninstaller("new");
    // Old content of a different text shows that the copy was replaced and not merely found in
    // place.
    write(platform::hostPath("C:\\Svc") + "/gamex_uninstall", "old");
    ASSERT_TRUE(UninstallEntry(input(), logger).write());
    EXPECT_EQ("new", read(platform::hostPath("C:\\Svc") + "/gamex_uninstall"));
}

TEST_F(UninstallEntryTest, WithoutAnUninstallerNothingIsMade)
{
    UninstallEntry::Input in = input();
    // Shortcuts are requested so that their absence proves write() stopped at the missing
    // uninstaller, before the shortcut step.
    in.createShortcut = true;
    EXPECT_FALSE(UninstallEntry(in, logger).write());
    EXPECT_FALSE(platform::RegistryKey(std::string(kEntryRoot) + "zelvo_gamex", true).exists());
    EXPECT_FALSE(Poco::File(desktopLink()).exists());
}

TEST_F(UninstallEntryTest, AFailedCopyThrowsAndWritesNoEntry)
{
    placeUninstaller();
    // A non-empty folder where the copy goes cannot be replaced.
    Poco::File(platform::hostPath("C:\\Svc") + "/gamex_uninstall/inside").createDirectories();
    EXPECT_THROW(UninstallEntry(input(), logger).write(), Poco::Exception);
    // The copy is made before the first registry value, so its failure must leave no key at all.
    EXPECT_FALSE(platform::RegistryKey(std::string(kEntryRoot) + "zelvo_gamex", true).exists());
}

TEST_F(UninstallEntryTest, ShortcutsAreMadeOnceAndAnExistingOneIsKept)
{
    placeUninstaller();
    UninstallEntry::Input in = input();
    in.createShortcut = true;
    ASSERT_TRUE(UninstallEntry(in, logger).write());
    const std::string link = desktopLink();
    EXPECT_NE(std::string::npos, read(link).find("URL=http://games.test/gamex\n"));

    write(link, "the user's own");
    // The changed address would show up in the link if the second run had written it again.
    in.info.game_url = "http://elsewhere.test/";
    ASSERT_TRUE(UninstallEntry(in, logger).write());
    EXPECT_EQ("the user's own", read(link));
}

// The entry is its run's to the last effect: once the run does not go on (a cancel, its asker
// switched away while a commit waited), no further value is committed and no link is made.
TEST_F(UninstallEntryTest, TheEntryGoesOnOnlyWhileItsRunDoes)
{
    placeUninstaller();
    UninstallEntry::Input in = input();
    in.createShortcut = true;
    int asked = 0;
    // Answers true three times. The entry asks once before each value, so the fourth question, for
    // DisplayName, is the first to get false.
    in.mayGoOn = [&asked] { return ++asked <= 3; };
    const std::string menu = platform::hostPath(common::toUtf8(Helper::GetCommonStartMenuPath()));
    // The menu folder is made beforehand so that a missing menu link can be put down to the
    // stopped run and not to a missing folder.
    Poco::File(menu + "/Programs/zelvo").createDirectories();
    // A run stopped halfway still returns true.
    ASSERT_TRUE(UninstallEntry(in, logger).write());
    platform::RegistryKey entry(std::string(kEntryRoot) + "zelvo_gamex", true);
    EXPECT_TRUE(entry.exists("Publisher")) << "the third value";
    EXPECT_FALSE(entry.exists("DisplayName")) << "the fourth value";
    EXPECT_FALSE(Poco::File(desktopLink()).exists());
    EXPECT_FALSE(Poco::File(menu + "/Programs/zelvo/GameX.desktop").exists());
}

TEST_F(UninstallEntryTest, AMenuShortcutNeedsItsFolder)
{
    placeUninstaller();
    UninstallEntry::Input in = input();
    in.createShortcut = true;
    const std::string menu = platform::hostPath(common::toUtf8(Helper::GetCommonStartMenuPath()));
    // The first run succeeds without a menu link and must not create the folder. The second, with
    // the folder in place, adds the link.
    ASSERT_TRUE(UninstallEntry(in, logger).write());
    EXPECT_FALSE(Poco::File(menu + "/Programs").exists());

    Poco::File(menu + "/Programs/zelvo").createDirectories();
    ASSERT_TRUE(UninstallEntry(in, logger).write());
    EXPECT_TRUE(Poco::File(menu + "/Programs/zelvo/GameX.desktop").exists());
}

TEST_F(UninstallEntryTest, ADisplayNameThatIsNoFileNameGivesNoShortcutButTheEntry)
{
    placeUninstaller();
    data::GameInfo info = gamex();
    // The first part would lead out of the desktop folder if it were used as a file name.
    info.splitDisplayName("../../etc/x;M;L");
    UninstallEntry::Input in = input(info);
    in.createShortcut = true;
    ASSERT_TRUE(UninstallEntry(in, logger).write());
    EXPECT_TRUE(platform::RegistryKey(std::string(kEntryRoot) + "zelvo_gamex", true).exists("UninstallString"));
    std::vector<std::string> names;
    // Asking for the desktop also creates it when missing, so there is a folder to list. Listing
    // it catches a link under any name, not just the expected one.
    Poco::File(platform::hostPath(common::toUtf8(Helper::GetCommonDesktopPath()))).list(names);
    EXPECT_TRUE(names.empty());
}

// Sets up the file, the stored stamp and the outcome of the fetch; stampAsked is what the fetch
// must be given and stampAfter what the settings must hold in the end.
struct IconCase
{
    bool iconPresent;
    std::string storedStamp;
    bool fetchFails;
    std::string stampAsked;
    std::string stampAfter;
};

class IconDownloadTest : public UninstallEntryTest, public ::testing::WithParamInterface<IconCase>
{};

TEST_P(IconDownloadTest, KeepsTheServersStampOnlyAfterAnAnswer)
{
    setting::RegistrySettings settings("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\games\\gamex");
    // An empty stamp in the case means that no value is stored, which tests the default as well.
    if (!GetParam().storedStamp.empty())
        settings.setString("icon_lmd", GetParam().storedStamp);
    if (GetParam().iconPresent)
    {
        Poco::File(platform::hostPath("C:\\Svc\\icons")).createDirectories();
        write(platform::hostPath("C:\\Svc\\icons") + "/gamex.ico", "icon");
    }
    // This start value tells a fetch that was not called from one called with an empty stamp.
    std::string asked = "not asked";
    std::string url;
    const service::IconFetch fetch = [&](const std::string& address, const std::string& path, std::string& stamp) {
        asked = stamp;
        url = address + " " + path;
        // Thrown before the stamp is changed, as a refused connection brings no answer from a
        // server.
        if (GetParam().fetchFails)
            throw Poco::IOException("connection refused");
        stamp = "B";
        return true;
    };
    // A failing fetch must not throw out of this call; an exception here would fail the test.
    UninstallEntry(input(), logger).downloadIcon(settings, fetch);
    EXPECT_EQ(GetParam().stampAsked, asked);
    EXPECT_EQ("http://icons.test/i/gamex.ico C:\\Svc\\icons\\gamex.ico", url);
    EXPECT_EQ(GetParam().stampAfter, settings.getString("icon_lmd", ""));
}

// With icon and stamp "A" the fetch is asked with "A" and "B" is stored. Without the icon file, or
// without a stamp, it is asked with an empty one. When the fetch fails, "A" stays.
INSTANTIATE_TEST_SUITE_P(Stamps, IconDownloadTest,
                         ::testing::Values(IconCase{true, "A", false, "A", "B"}, IconCase{false, "A", false, "", "B"},
                                           IconCase{true, "", false, "", "B"}, IconCase{true, "A", true, "A", "A"}));

TEST_F(UninstallEntryTest, NoIconsAddressFetchesNothing)
{
    setting::RegistrySettings settings("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\games\\gamex");
    UninstallEntry::Input in = input();
    in.iconsUrl.clear();
    bool fetched = false;
    // The function would report success if called, so the flag alone shows that the empty address
    // ended the call earlier.
    UninstallEntry(in, logger).downloadIcon(settings, [&](const std::string&, const std::string&, std::string&) {
        fetched = true;
        return true;
    });
    EXPECT_FALSE(fetched);
}

} // namespace
