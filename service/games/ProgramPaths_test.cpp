/*
 * Checks program paths against the folder of the running test program, so the expected values hold
 * wherever it is started. A parameterised test pairs kinds with path tails, and a plain one reads
 * versions from a real program, a text file and a missing path.
 */
#include "service/games/ProgramPaths.h"

#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct KindCase
{
    unsigned kind;
    std::string tail;
};

class ProgramPathTest : public ::testing::TestWithParam<KindCase>
{};

TEST_P(ProgramPathTest, NamesTheKindsProgramInTheServiceFolder)
{
    const std::string module = platform::getModuleFileName();
    // The cut drops the last backslash too, which is why every tail in the table brings its own.
    const std::string folder = module.substr(0, module.rfind('\\'));
    EXPECT_EQ(folder + GetParam().tail, Helper::GetProgramPath(GetParam().kind));
    EXPECT_EQ(folder, Helper::GetProgramPath(GetParam().kind, true));
}

// Kind 9 stands for numbers outside the table and must give the same result as kind 5.
INSTANTIATE_TEST_SUITE_P(Kinds, ProgramPathTest,
                         ::testing::Values(KindCase{0, "\\zelvo-service.exe"}, KindCase{1, "\\nppluginzelvo.dll"},
                                           KindCase{2, "\\zelvo-tray.exe"}, KindCase{3, "\\zelvo-ui.exe"},
                                           KindCase{4, "\\zelvo-launcher.exe"}, KindCase{5, "\\"},
                                           KindCase{6, "\\zelvoupdater.exe"}, KindCase{9, "\\"}));

TEST(FileVersionTest, ReadsAProgramsVersionAndGivesZerosForOtherFiles)
{
    platform::test::TestRoot root;
    // This test program carries 2.1.0.15 (see GameChecks_test.cpp).
    EXPECT_EQ("2.1.0.15", Helper::GetFileVersion(platform::getModuleFileName()));
    std::ofstream(root.path() + "/notes.txt") << "text";
    EXPECT_EQ("0.0.0.0", Helper::GetFileVersion(platform::windowsPath(root.path() + "/notes.txt")));
    EXPECT_EQ("0.0.0.0", Helper::GetFileVersion("C:\\missing\\file.exe"));
}

} // namespace
