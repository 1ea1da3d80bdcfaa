/*
 * Checks how command lines are built and logged, and how starts succeed or fail, by running real
 * system programs. A start goes from judged() through LaunchProcessAsUser to waitFor(), and since
 * hidden programs write to /dev/null, their exit codes are the evidence that arguments, folder and
 * environment arrived. The fixture sets the session user and captures the log before each test
 * body, so a failed start is checked by its record and its log lines together.
 */
#include "platform/testing/TestEnvironment.h"
#include "service/games/ProcessLaunch.h"

#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/ModulePath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace {

// Long enough for a loaded machine: every wait ends as soon as the process does.
constexpr std::uint32_t kEndWaitMs = 120000;

using platform::test::currentUserName;
using platform::test::ScopedVariable;

// Finds a part inside any one text. An empty list gives false, so a check that a secret is absent
// means something only if lines were captured.
bool contains(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&part](const std::string& text) { return text.find(part) != std::string::npos; });
}

// The launcher beside this test program, as the launch functions name it.
std::string expectedLauncher()
{
    const std::string module = platform::getModuleFileName();
    return module.substr(0, module.rfind('\\')) + "\\zelvo-launcher.exe";
}

// One row of the table: the inputs of BuildCommandLine and the text expected from it.
struct CommandLineCase
{
    const char* name;
    std::string program;
    std::string arguments;
    bool visible;
    std::string afterLauncher; // the command line without the launcher part
};

// GoogleTest finds this overload by the argument's type and prints the name in its messages
// instead of the struct's raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class BuildCommandLineTest : public ::testing::TestWithParam<CommandLineCase>
{};

TEST_P(BuildCommandLineTest, QuotesThePathsAndKeepsTheArguments)
{
    std::string out;
    Helper::BuildCommandLine(GetParam().program, GetParam().arguments, GetParam().visible, out);
    // Worked out at run time because the launcher's path depends on where the test program lies;
    // the blank after the closing quote belongs to the launcher part.
    const std::string launcher = GetParam().visible ? "\"" + expectedLauncher() + "\" " : "";
    EXPECT_EQ(launcher + GetParam().afterLauncher, out);
}

// In the hidden case the arguments begin with a blank of their own, so two blanks follow the
// quoted program: the builder's and theirs. Nothing is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Forms, BuildCommandLineTest,
    ::testing::Values(
        CommandLineCase{"shown through the launcher", R"(C:\Games\g.exe)", "-x", true, R"("C:\Games\g.exe" -x)"},
        CommandLineCase{"hidden names no launcher", R"(C:\z\zelvoupdater.exe)", R"( --url "http://h/x")", false,
                        R"("C:\z\zelvoupdater.exe"  --url "http://h/x")"},
        CommandLineCase{"empty arguments keep the blank", R"(C:\Games\g.exe)", "", false, R"("C:\Games\g.exe" )"},
        CommandLineCase{"json unchanged", R"(C:\z\zelvo-ui.exe)", R"({"name": "browseDir"})", true,
                        R"("C:\z\zelvo-ui.exe" {"name": "browseDir"})"}));

TEST(BuildCommandLineTest, TheLoggedCommandLineHidesSecrets)
{
    LogCapture log;
    std::string out;
    // No hiddenTexts are given, and HideTexts leaves the text as it is for an empty list, so this
    // checks the masking that happens in logging itself.
    Helper::BuildCommandLine(R"(C:\Games\g.exe)", "-login bob -password=hunter2", false, out);
    EXPECT_NE(std::string::npos, out.find("hunter2")) << "the program gets the real text";
    const std::vector<std::string> lines = log.texts(Poco::Message::PRIO_INFORMATION);
    ASSERT_TRUE(contains(lines, "cmd : \"C:\\Games\\g.exe\" -login bob"));
    EXPECT_FALSE(contains(lines, "hunter2"));
}

// The session user is the account running the tests, because a launch without forUser starts as
// whoever activeSessionUid() reports.
class LaunchTest : public ::testing::Test
{
protected:
    TestMachineRoot root_;
    ScopedVariable sessionUser_{"ZELVO_SESSION_USER", currentUserName().c_str()};
    LogCapture log_;
};

// A system program, judged as every program started is; the tests start no other.
Utilities::JudgedProgram judged(const std::string& path)
{
    // An empty result becomes an exception, which fails the test at once rather than letting an
    // empty optional be dereferenced.
    std::optional<Utilities::JudgedProgram> program = Helper::JudgeProgram(path);
    if (!program)
        throw std::runtime_error("not judged: " + path);
    return *program;
}

std::uint32_t waitFor(Helper::ProcessInfo& info)
{
    // No exit code of a program reaches 999, and a failed wait leaves the value alone, so the
    // caller's comparison of codes fails too.
    std::uint32_t code = 999;
    EXPECT_TRUE(Helper::WaitForProcess(info.processInformation, kEndWaitMs, code));
    return code;
}

struct HiddenCase
{
    const char* name;
    std::string program;
    std::string arguments;
    std::uint32_t exitCode;
};

void PrintTo(const HiddenCase& c, std::ostream* os)
{
    *os << c.name;
}

// LaunchTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HiddenStartTest : public LaunchTest, public ::testing::WithParamInterface<HiddenCase>
{};

TEST_P(HiddenStartTest, RunsTheProgramInItsFolderWithItsArguments)
{
    std::unique_ptr<Helper::ProcessInfo> info =
        Helper::LaunchProcessAsUser(judged(GetParam().program), GetParam().arguments, false);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->started()) << info->lastError;
    EXPECT_EQ(Helper::ShowState::Hide, info->startupInfo.showWindow);
    EXPECT_EQ(GetParam().exitCode, waitFor(*info));
}

// The exit code proves each case. The arguments "a b" = "a b" must arrive as three, or test would
// not return 0; \"x and """x" must both become a quote followed by x; -f test finds the relative
// name only from /usr/bin; printenv returns 1 for a variable it does not have.
INSTANTIATE_TEST_SUITE_P(
    Programs, HiddenStartTest,
    ::testing::Values(HiddenCase{"exit code", "/usr/bin/false", "", 1u},
                      HiddenCase{"quoted argument with blanks", "/usr/bin/test", R"("a b" = "a b")", 0u},
                      HiddenCase{"escaped quote", "/usr/bin/test", R"(\"x = """x")", 0u},
                      HiddenCase{"program's folder", "/usr/bin/test", "-f test", 0u},
                      HiddenCase{"Windows path", R"(Z:\usr\bin\test)", "-f test", 0u},
                      HiddenCase{"user environment", "/usr/bin/printenv", "ZELVO_SESSION_USER", 0u},
                      HiddenCase{"no caller secrets", "/usr/bin/printenv", "ZELVO_TEST_SERVICE_ONLY_SECRET", 1u}));

TEST_F(LaunchTest, TheUserEnvironmentNamesTheSessionUser)
{
    ScopedVariable secret("ZELVO_TEST_SERVICE_ONLY_SECRET", nullptr);
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged("/usr/bin/true"), "", false);
    ASSERT_TRUE(info->started());
    // Compares whole entries: contains() would also accept ZELVO_SESSION_USER=name, which ends in
    // the same text.
    EXPECT_NE(info->environment.end(),
              std::find(info->environment.begin(), info->environment.end(), "USER=" + currentUserName()));
    EXPECT_EQ(0u, waitFor(*info));
}

TEST_F(LaunchTest, AnExtraVariableReachesTheProgramButNeitherTheRecordNorTheLog)
{
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(
        judged("/usr/bin/printenv"), "ZELVO_UPDATER_TOKEN", false, {"ZELVO_UPDATER_TOKEN=s3cr3t-t0ken"});
    ASSERT_TRUE(info->started());
    EXPECT_EQ(0u, waitFor(*info)) << "printenv finds the variable";
    // The extra entry goes into the start options' own copy of the environment, so the record
    // keeps the list built for the user.
    EXPECT_FALSE(contains(info->environment, "s3cr3t-t0ken"));
    // Gathers lines of every priority, since a secret must not show up at any level.
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : log_.lines())
        lines.push_back(line.text);
    EXPECT_FALSE(contains(lines, "s3cr3t-t0ken"));
}

TEST_F(LaunchTest, NobodyLoggedOnStartsNothingAndSaysSo)
{
    // Overrides the fixture's variable until this test ends; with no user found, the launch
    // returns before it builds a command line.
    ScopedVariable nobody("ZELVO_SESSION_USER", nullptr); // and no logind under the test root
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged("/usr/bin/true"), "", true);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->processInformation.valid());
    EXPECT_NE(0u, info->lastError) << "a start without a process is a failure";
    EXPECT_FALSE(info->started());
    const std::vector<std::string> errors = log_.texts(Poco::Message::PRIO_ERROR);
    EXPECT_TRUE(contains(errors, "WTSQueryUserToken failed with code: "));
    EXPECT_TRUE(contains(errors, "Unable to retrieve active user token"));
}

// A start asked by one user never runs as another who came to the seat since.
TEST_F(LaunchTest, StartsOnlyAsTheUserWhoAsked)
{
    const unsigned self = ::getuid();
    std::unique_ptr<Helper::ProcessInfo> other =
        Helper::LaunchProcessAsUser(judged("/usr/bin/true"), "", false, {}, {}, self + 1);
    EXPECT_FALSE(other->started());
    EXPECT_NE(0u, other->lastError);
    // This text comes from mayStillStart, so the start ended at the check of the user's standing
    // and not at the account lookup.
    EXPECT_TRUE(contains(log_.texts(Poco::Message::PRIO_ERROR), "who asked: nothing is started"));

    std::unique_ptr<Helper::ProcessInfo> asker =
        Helper::LaunchProcessAsUser(judged("/usr/bin/true"), "", false, {}, {}, self);
    ASSERT_TRUE(asker->started());
    EXPECT_EQ(0u, waitFor(*asker));
}

TEST_F(LaunchTest, AMissingProgramIsNotJudged)
{
    EXPECT_FALSE(Helper::JudgeProgram("/nonexistent-zelvo/game.exe"));
    EXPECT_TRUE(
        contains(log_.texts(Poco::Message::PRIO_ERROR), "The program '/nonexistent-zelvo/game.exe' is not started"));
}

TEST_F(LaunchTest, AShownStartNeedsTheLauncher)
{
    // No launcher lies beside this test program.
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged("/usr/bin/true"), "", true);
    // 2 is ERROR_FILE_NOT_FOUND, returned by planStart when the launcher is not judged; no process
    // start is attempted.
    EXPECT_EQ(2u, info->lastError);
    // The show state is recorded before planning, so it tells what was asked for even when the
    // start fails.
    EXPECT_EQ(Helper::ShowState::Normal, info->startupInfo.showWindow);
    EXPECT_FALSE(info->started());
    // The command line is logged before the launcher is looked for, hence the line exists although
    // nothing ran.
    EXPECT_TRUE(contains(log_.texts(Poco::Message::PRIO_INFORMATION), "zelvo-launcher.exe\" \"/usr/bin/true\" "));
}

TEST_F(LaunchTest, WaitForProcessTimesOutThenReportsTheEnd)
{
    // 600 seconds outlast every wait here, so the end seen below can come only from the kill.
    std::unique_ptr<Helper::ProcessInfo> info = Helper::LaunchProcessAsUser(judged("/usr/bin/sleep"), "600", false);
    ASSERT_TRUE(info->started());
    // A marker that shows whether a timed-out wait wrote to the code.
    std::uint32_t code = 55;
    EXPECT_FALSE(Helper::WaitForProcess(info->processInformation, 0, code));
    EXPECT_FALSE(Helper::WaitForProcess(info->processInformation, 200, code));
    EXPECT_EQ(55u, code);
    ASSERT_TRUE(info->processInformation.kill(SIGKILL));
    EXPECT_TRUE(Helper::WaitForProcess(info->processInformation, kEndWaitMs, code));
    // An end by signal is reported as 128 plus its number: 137 for SIGKILL.
    EXPECT_EQ(128u + SIGKILL, code);
    EXPECT_TRUE(Helper::WaitForProcess(info->processInformation, 0, code)) << "an ended process stays ended";
}

} // namespace
