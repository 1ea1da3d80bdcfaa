/*
 * Checks how the tray's command line becomes an installer name, a game key and a folder, and how
 * these become the install request. One table drives the parser, a second drives the key rule both
 * directly and through the request builder, and the last test takes one command line through both
 * steps and reads the resulting JSON back.
 */
#include "tray/CommandLineOptions.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct CommandLineCase
{
    std::vector<std::string> arguments;
    const char* installArgument;
    const char* installKey;
    const char* installPath;
};

class ParseCommandLineTest : public ::testing::TestWithParam<CommandLineCase>
{};

TEST_P(ParseCommandLineTest, TakesTheInstallerAndFolderAfterTheirDirectives)
{
    // The cases leave out the program's name, so it is put in front here; the case without
    // arguments thus parses a list of one element.
    std::vector<std::string> arguments{"zelvo-tray"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const tray::CommandLineOptions options = tray::parseCommandLine(arguments);
    EXPECT_EQ(GetParam().installArgument, options.installArgument);
    EXPECT_EQ(GetParam().installKey, options.installKey);
    EXPECT_EQ(GetParam().installPath, options.installPath);
}

// The key is the part of the file name before "-setup" or "_setup", so the "setup-files" folder on
// a path does not disturb it. "g7-Setup.exe" yields none because that match minds case, although
// "-I" and "-Install" work like "-i". With "-i" given twice the later name wins, but as
// "setup.exe" has no key, the earlier "g7" stays. A directive at the end without a value changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Directives, ParseCommandLineTest,
    ::testing::Values(
        CommandLineCase{{"-i", "g7-setup.exe", "-d", "C:\\Games\\A"}, "g7-setup.exe", "g7", "C:/Games/A"},
        CommandLineCase{{"-I", "g7-setup.exe", "-D", "C:\\Games\\A"}, "g7-setup.exe", "g7", "C:/Games/A"},
        CommandLineCase{{"-Install", "g7_setup.exe", "-d", "C:\\Ga\"mes"}, "g7_setup.exe", "g7", "C:/Games"},
        CommandLineCase{
            {"-i", "C:\\Users\\me\\setup-files\\g7-setup.exe"}, "C:\\Users\\me\\setup-files\\g7-setup.exe", "g7", ""},
        CommandLineCase{{"-i", "zelvo-setup.exe"}, "zelvo-setup.exe", "", ""},
        CommandLineCase{{"-i", "setup.exe"}, "setup.exe", "", ""},
        CommandLineCase{{"-i", "installer.exe"}, "installer.exe", "", ""},
        CommandLineCase{{"-i", "g7-Setup.exe"}, "g7-Setup.exe", "", ""},
        CommandLineCase{{"-i", "g7-setup.exe", "-i", "setup.exe"}, "setup.exe", "g7", ""},
        CommandLineCase{{"other", "-d", "C:\\A", "-i"}, "", "", "C:/A"}, CommandLineCase{{"-i"}, "", "", ""},
        CommandLineCase{{}, "", "", ""}));

struct KeyCase
{
    const char* key;
    bool safe;
};

class InstallKeyRuleTest : public ::testing::TestWithParam<KeyCase>
{};

TEST_P(InstallKeyRuleTest, OnlyPlainNamesMayNameAGame)
{
    EXPECT_EQ(GetParam().safe, tray::isSafeInstallKey(GetParam().key));
    tray::CommandLineOptions options;
    // Nothing but the key is set, so the key alone decides whether a request is built.
    options.installKey = GetParam().key;
    EXPECT_EQ(GetParam().safe, !tray::makeInstallRequest(options).empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, InstallKeyRuleTest,
                         ::testing::Values(KeyCase{"g7", true}, KeyCase{"Game_2.1-beta", true}, KeyCase{"", false},
                                           KeyCase{"..", false}, KeyCase{"../g7", false}, KeyCase{"g 7", false},
                                           KeyCase{"g\"7", false}, KeyCase{"g7\\x", false},
                                           KeyCase{"gr\xC3\xBC", false}));

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

TEST(InstallRequestTest, DataIsAStringHoldingTheRequestObject)
{
    // The folder checks two conversions at once: backslashes become slashes and double quotes are
    // dropped, while the non-ASCII letter has to come through unchanged.
    const tray::CommandLineOptions options =
        tray::parseCommandLine({"zelvo-tray", "-i", "g7-setup.exe", "-d", "C:\\Games\\Über \"A\"\\b"});
    const Json::Value message = parse(tray::makeInstallRequest(options));
    EXPECT_EQ("install", message["name"].asString());
    // The test stops here on failure, because the next step parses this member a second time as
    // JSON text of its own.
    ASSERT_TRUE(message["data"].isString());
    const Json::Value data = parse(message["data"].asString());
    EXPECT_EQ("g7", data["installKey"].asString());
    EXPECT_EQ("C:/Games/Über A/b", data["path"].asString());
    EXPECT_EQ("full", data["extendedStatus"].asString());
    EXPECT_TRUE(data["isFullUpdate"].isBool());
    EXPECT_TRUE(data["isFullUpdate"].asBool());
}

} // namespace
