#include "platform/CrashHandler.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace {

struct SuffixCase
{
    const char* zone;
    std::time_t time;
    const char* suffix;
};

class CrashDumpTimeSuffixTest : public ::testing::TestWithParam<SuffixCase>
{
protected:
    platform::test::TestRoot root;

    void TearDown() override { ::tzset(); }
};

TEST_P(CrashDumpTimeSuffixTest, IsTheLocalTimeInFixedFields)
{
    root.set("TZ", GetParam().zone);
    ::tzset();
    EXPECT_EQ(GetParam().suffix, platform::crashDumpTimeSuffix(GetParam().time));
}

INSTANTIATE_TEST_SUITE_P(Times, CrashDumpTimeSuffixTest,
                         ::testing::Values(SuffixCase{"UTC0", 1709658249, "_2024-03-05_17-04-09"},
                                           SuffixCase{"EST5", 1709658249, "_2024-03-05_12-04-09"},
                                           SuffixCase{"UTC0", 1709208000, "_2024-02-29_12-00-00"},
                                           SuffixCase{"JST-9", 1704034800, "_2024-01-01_00-00-00"},
                                           SuffixCase{"UTC0", 0, "_1970-01-01_00-00-00"}));

enum class Fault
{
    ProtectedWrite,
    Abort,
    DivisionTrap
};

struct CrashCase
{
    Fault fault;
    int signalNumber;
    const char* signalLine;
};

class CrashHandlerTest : public ::testing::TestWithParam<CrashCase>
{
protected:
    platform::test::TestRoot root;

    std::vector<std::filesystem::path> dumps(const std::string& folder) const
    {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                found.push_back(entry.path());
        return found;
    }
};

void crash(Fault fault)
{
    switch (fault)
    {
    case Fault::ProtectedWrite:
    {
        // A page that may not be written: a real fault, and no undefined behaviour to report.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        break;
    }
    case Fault::Abort:
        std::abort();
    case Fault::DivisionTrap:
        ::raise(SIGFPE);
        break;
    }
}

TEST_P(CrashHandlerTest, AFatalSignalLeavesADumpAndStillEndsTheProcessByIt)
{
    const std::string folder = root.path() + "/program dir/crashdump";
    const pid_t child = ::fork();
    if (child == 0)
    {
        platform::installCrashHandler(folder, "zelvo-service");
        crash(GetParam().fault);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(GetParam().signalNumber, WTERMSIG(status));

    const auto found = dumps(folder);
    ASSERT_EQ(1u, found.size());
    EXPECT_TRUE(std::regex_match(found[0].filename().string(),
                                 std::regex(R"(zelvo-service_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.dmp)")))
        << found[0];
    std::ifstream file(found[0]);
    std::stringstream text;
    text << file.rdbuf();
    const std::string dump = text.str();
    EXPECT_NE(std::string::npos, dump.find(GetParam().signalLine)) << dump.substr(0, 400);
    EXPECT_NE(std::string::npos, dump.find("\nprocess: " + std::to_string(child) + "\n"));
    EXPECT_NE(std::string::npos, dump.find("\nbacktrace:\n"));
    EXPECT_NE(std::string::npos, dump.find("\nmemory map:\n"));
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashHandlerTest,
                         ::testing::Values(CrashCase{Fault::ProtectedWrite, SIGSEGV, "\nsignal: 11 (SIGSEGV)\n"},
                                           CrashCase{Fault::Abort, SIGABRT, "\nsignal: 6 (SIGABRT)\n"},
                                           CrashCase{Fault::DivisionTrap, SIGFPE, "\nsignal: 8 (SIGFPE)\n"}));

} // namespace
