/*
 * Checks how the updater's configuration layers rank and how the log file path is formed. The
 * fixture writes two properties files into a temporary folder, puts an option layer in front and
 * loads the files; the parameterised test then reads one key per case from the result. Two plain
 * tests cover a folder without files and the formatting of path patterns.
 */
#include "updater/program/BaseApp.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <ctime>

namespace Patcher {
namespace {

class ConfigurationLayersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The program's file is found in a parent of the program's folder; the user
        // override lies beside the program.
        folder.write("zelvoupdater.properties", "both = program\nprogram.only = program\n");
        folder.write("bin/zelvoupdater.user.properties", "both = user\nuser.only = user\noption = user\n");
        // A lower priority number is searched first, so -100 keeps the options ahead of layers
        // with higher numbers.
        configuration->add(options, -100, true);
        options->setString("option", "command line");
        loaded = BaseApp::loadConfigurationFiles(*configuration, folder.file("bin/zelvoupdater"));
    }

    testsupport::TempFolder folder{"zelvo-config"};
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration{new Poco::Util::LayeredConfiguration};
    Poco::AutoPtr<Poco::Util::MapConfiguration> options{new Poco::Util::MapConfiguration};
    int loaded = 0;
};

struct LayerCase
{
    const char* key;
    const char* value;
};

class ConfigurationLayerTest : public ConfigurationLayersTest, public ::testing::WithParamInterface<LayerCase>
{};

TEST_P(ConfigurationLayerTest, ProgramFileWinsOverTheUserOverrideAndOptionsOverBoth)
{
    // Stops the case when a file was not loaded, since the value read below would then mean
    // nothing.
    ASSERT_EQ(2, loaded);
    EXPECT_EQ(GetParam().value, configuration->getString(GetParam().key));
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfigurationLayerTest,
                         ::testing::Values(LayerCase{"both", "program"}, LayerCase{"program.only", "program"},
                                           LayerCase{"user.only", "user"}, LayerCase{"option", "command line"}));

TEST(ConfigurationFilesTest, NoFilesLoadsNothing)
{
    // The search climbs to parent folders, so the 0 also needs no such file above the temporary
    // folder.
    testsupport::TempFolder folder{"zelvo-config"};
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration(new Poco::Util::LayeredConfiguration);
    EXPECT_EQ(0, BaseApp::loadConfigurationFiles(*configuration, folder.file("zelvoupdater")));
}

TEST(LogFilePathTest, IsThePatternFormattedAtTheCurrentTime)
{
    // Without a % sequence the pattern comes back unchanged, backslashes included.
    EXPECT_EQ("C:\\logs\\run.log", BaseApp::formatLogFilePath("C:\\logs\\run.log"));
    EXPECT_EQ("", BaseApp::formatLogFilePath(""));
    const std::time_t now = std::time(nullptr);
    // tm_year counts from 1900: 125 gives 2025.
    const std::string year = std::to_string(std::localtime(&now)->tm_year + 1900);
    EXPECT_EQ("/logs/run-" + year + ".log", BaseApp::formatLogFilePath("/logs/run-%Y.log"));
}

} // namespace
} // namespace Patcher
