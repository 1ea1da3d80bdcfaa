#include "service/games/UpdaterRunner.h"

#include "platform/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using service::UpdaterRunner;

class QuoteArgumentTest : public ::testing::TestWithParam<std::string>
{};

// What the updater receives is what was meant, whatever the text holds.
TEST_P(QuoteArgumentTest, SurvivesTheCRuntimeSplit)
{
    const std::string text = "--dest=" + service::quoteCommandLineArgument(GetParam()) + " next";
    EXPECT_EQ((std::vector<std::string>{"--dest=" + GetParam(), "next"}), platform::splitArguments(text));
}

INSTANTIATE_TEST_SUITE_P(Texts, QuoteArgumentTest,
                         ::testing::Values("D:\\Games\\Abc", "D:\\Games\\Abc\\", "D:\\My Games\\Abc\\\\", "a\"b",
                                           "a\\\"b", "", "\\\\server\\share\\"));

TEST(UpdaterRunnerTest, ArgumentsNameTheFolderTheDistributionAndTheLogFile)
{
    const UpdaterRunner runner("http://h/brisk/briskupdater/5.1/", "D:\\Games\\Abc\\bin", "abc-brisk");
    EXPECT_EQ(" --progress=none --full --dest=\"D:\\Games\\Abc\\bin\" --url=http://h/brisk/briskupdater/5.1/"
              " --log-file=\"abc-brisk\"",
              runner.arguments());
}

TEST(UpdaterRunnerTest, AnEmptyNameRunsAsEmpty)
{
    const UpdaterRunner runner("http://h/x/", "D:\\x", "");
    EXPECT_NE(std::string::npos, runner.arguments().find("--log-file=\"empty\""));
}

struct LogNameCase
{
    std::string name;
    std::string file;
};

class LogFileNameTest : public ::testing::TestWithParam<LogNameCase>
{};

TEST_P(LogFileNameTest, IsALowerCasePlainName)
{
    EXPECT_EQ(GetParam().file, UpdaterRunner::logFileName(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Names, LogFileNameTest,
                         ::testing::Values(LogNameCase{"abc-brisk", "abc-brisk"},
                                           LogNameCase{"My Game-brisk", "my_game-brisk"},
                                           LogNameCase{"..\\..\\evil/x-brisk", ".._.._evil_x-brisk"},
                                           LogNameCase{"C:x\"y", "c_x_y"}));

} // namespace
