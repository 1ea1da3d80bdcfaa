#include "service/games/UpdaterRunner.h"
#include "service/games/testing/BriskPeer.h"

#include "common/testing/LogCapture.h"
#include "platform/CommandLine.h"
#include "platform/Process.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"
#include "platform/testing/Tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::test::ScopedVariable;
using service::UpdaterRunner;

class QuoteArgumentTest : public ::testing::TestWithParam<std::string>
{};

// What the updater receives is what was meant, whatever the text holds.
TEST_P(QuoteArgumentTest, SurvivesTheCRuntimeSplit)
{
    // The word after the argument shows that the closing quote really closes: with a badly escaped
    // trailing backslash, "next" would be drawn into the first argument.
    const std::string text = "--dest=" + service::quoteCommandLineArgument(GetParam()) + " next";
    EXPECT_EQ((std::vector<std::string>{"--dest=" + GetParam(), "next"}), platform::splitArguments(text));
}

// The texts put backslashes in the middle, singly and doubly at the end, and before a quote; a
// blank, a bare quote and the empty text complete them.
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
    // The replacement name passes through logFileName() like other names and so appears in lower
    // case.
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

// The third name tries to climb out of the folder: its dots remain, but both kinds of slash become
// '_', leaving one plain name.
INSTANTIATE_TEST_SUITE_P(Names, LogFileNameTest,
                         ::testing::Values(LogNameCase{"abc-brisk", "abc-brisk"},
                                           LogNameCase{"My Game-brisk", "my_game-brisk"},
                                           LogNameCase{"..\\..\\evil/x-brisk", ".._.._evil_x-brisk"},
                                           LogNameCase{"C:x\"y", "c_x_y"}));

// Runs of the test's stand-in updater as the session user (the test's own account).
class UpdaterRunTest : public ::testing::Test
{
protected:
    UpdaterRunner runner() const { return UpdaterRunner("http://h/x/", "D:\\x", "abc-brisk", updater_.program()); }

    // The pid of the started updater; 0 when it never wrote it.
    int startedPid() const
    {
        // The bound makes an updater that never starts a failed check for the caller instead of a
        // test that hangs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (updater_.pid() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return updater_.pid();
    }

    bool logged(const std::string& text) const
    {
        const std::vector<LogCapture::Line> lines = log_.lines();
        // A part of the line is enough, so callers can leave out the wording that follows.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LogCapture::Line& line) { return line.text.find(text) != std::string::npos; });
    }

    platform::test::TestRoot root_;
    ScopedVariable sessionUser_{"ZELVO_SESSION_USER", platform::test::currentUserName().c_str()};
    gamestest::FakeUpdater updater_;
    LogCapture log_;
};

TEST_F(UpdaterRunTest, TheUpdatersExitCodeIsTheOutcome)
{
    updater_.exitWith(7);
    // 7 is neither 0 nor one of the runner's own outcomes, 82 and 83, so it can only have come
    // from the updater.
    EXPECT_EQ(7, runner().update(nullptr));
    EXPECT_TRUE(logged("ABC-BRISK UPDATE COMPLETED"));
}

// The security component's updater starts only as the user whose run or launch needs it: after
// a switch to another account, nothing starts.
TEST_F(UpdaterRunTest, StartsOnlyAsTheUserTheRunIsFor)
{
    const unsigned self = ::getuid();
    struct Case
    {
        std::optional<unsigned> forUser;
        bool starts;
    };
    // self + 1 stands for another account; with no uid the run falls back to the session user,
    // which the fixture sets to this account.
    for (const Case& c : {Case{self + 1, false}, Case{self, true}, Case{std::nullopt, true}})
    {
        SCOPED_TRACE(c.forUser ? std::to_string(*c.forUser) : std::string("anyone"));
        updater_.exitWith(0);
        UpdaterRunner run = runner();
        run.startOnlyAs(c.forUser);
        EXPECT_EQ(c.starts ? 0 : UpdaterRunner::kNotStarted, run.update(nullptr));
        EXPECT_EQ(c.starts, updater_.ran());
        // Each case begins without the args.txt of the one before. After the first case, where
        // nothing starts, there may be no file to remove, so the result is ignored.
        std::remove((updater_.folder() + "/args.txt").c_str());
    }
}

TEST_F(UpdaterRunTest, ARunStoppedBeforeItsStartStartsNothing)
{
    // Set before update() is called, so the check made ahead of the launch must catch it.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(UpdaterRunner::kStopped, runner().update(&stop));
    EXPECT_FALSE(updater_.ran());
}

// The user traces its updater and never lets its end be collected: the stop still ends the run,
// the updater killed and given up rather than waited for.
TEST_F(UpdaterRunTest, AStoppedRunGivesUpAnUpdaterItsUserTraces)
{
    // Longer than the 30 seconds startedPid() may wait, so the updater does not end by itself
    // before the stop comes.
    updater_.sleepFor(60);
    std::atomic<bool> stop{false};
    UpdaterRunner run = runner();
    // update() blocks, so it gets its own thread and shares only the atomic flag with this one.
    // The future is declared after stop and run because its destructor waits for that thread,
    // which still uses both if an assertion leaves the test early.
    std::future<std::int32_t> outcome = std::async(std::launch::async, [&] { return run.update(&stop); });
    const int pid = startedPid();
    ASSERT_NE(0, pid);
    {
        const platform::testing::Tracer tracer(pid);
        ASSERT_TRUE(tracer.seized());
        // The tracer must have hold of the updater first; otherwise the kill could be collected in
        // the ordinary way and nothing would be given up.
        stop = true;
        // get() returns only after update() has, so the log lines checked next are already
        // written.
        EXPECT_EQ(UpdaterRunner::kStopped, outcome.get());
        EXPECT_TRUE(logged("ABC-BRISK UPDATE TERMINATED."));
        EXPECT_TRUE(logged("ABC-BRISK UPDATE GIVEN UP"));
        // Counted while the tracer still holds the process: the updater given up is the one child
        // kept for this user.
        EXPECT_EQ(1u, platform::keptChildren(::getuid()));
    }
    // Let go by its tracer, the killed updater is collected by the keeper.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Collection happens at no fixed moment after the tracer lets go, so the count is polled,
    // again with a bound.
    while (platform::keptChildren(::getuid()) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0u, platform::keptChildren(::getuid()));
}

} // namespace
