/*
 * Runs real system programs through runLauncher and compares the exit code it returns, then checks
 * how rawCommandLine turns an argument vector back into one text. A RunCase pairs a raw command
 * line with the target's own code or one of the constants kNotStarted and kCannotSplit. Since test
 * and ls answer with different codes, a wrong folder or a wrong split shows up in the number
 * alone.
 */
#include "launcher/Launcher.h"

#include <gtest/gtest.h>

namespace {

struct RunCase
{
    const char* name;
    std::string raw;
    int exitCode;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunLauncherTest : public ::testing::TestWithParam<RunCase>
{};

TEST_P(RunLauncherTest, EndsWithTheTargetsExitCode)
{
    EXPECT_EQ(GetParam().exitCode, launcher::runLauncher(GetParam().raw));
}

// test ends with 0 for true, 1 for false and 2 for an error. So "a = b" passed as one non-empty
// string would give 0, while the expected 1 shows that it arrived as three words comparing a with
// b.
INSTANTIATE_TEST_SUITE_P(
    Targets, RunLauncherTest,
    ::testing::Values(RunCase{"success", R"("/bin/true" )", 0},
                      RunCase{"the target's own code", R"("/bin/ls" /nonexistent-zelvo)", 2},
                      // test -f test: true only in the folder that holds the test program itself.
                      RunCase{"in the target's folder", R"("/usr/bin/test" -f test)", 0},
                      RunCase{"quoted parameters become arguments", R"("/usr/bin/test" "a = b")", 1},
                      RunCase{"a value quoted in the parameters stays one", R"("/usr/bin/test" "\"a b\" = \"a b\"")",
                              0},
                      RunCase{"a quoted element reaches the target as words", R"("/usr/bin/test" "a b" = "a b")", 2},
                      RunCase{"Windows path of the target", R"("Z:\usr\bin\test" -f test)", 0},
                      RunCase{"Windows name of the target with its suffix", R"("Z:\bin\true.exe" )", 0},
                      RunCase{"missing target", R"("/nonexistent-zelvo/prog" )", launcher::kNotStarted},
                      RunCase{"relative target", R"("true" )", launcher::kNotStarted},
                      RunCase{"no target", "", launcher::kNotStarted},
                      RunCase{"unsplittable command line", R"("/opt/zelvo/zelvo-ui)", launcher::kCannotSplit}));

TEST(RawCommandLineTest, JoinsTheArgumentsWithBlanks)
{
    const char* const one[] = {"zelvo-launcher", R"("/bin/p" {"a": "b c"})"};
    EXPECT_EQ(R"("/bin/p" {"a": "b c"})", launcher::rawCommandLine(2, one));
    const char* const several[] = {"zelvo-launcher", "/bin/p", "a", "b"};
    EXPECT_EQ("/bin/p a b", launcher::rawCommandLine(4, several));
    // With nothing but its own name the text is empty, which is the "no target" case above.
    const char* const none[] = {"zelvo-launcher"};
    EXPECT_EQ("", launcher::rawCommandLine(1, none));
}

} // namespace
