#include "platform/ModulePath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A copy of sleep(1) under another name, running until the test ends.
class RunningCopy
{
public:
    explicit RunningCopy(const fs::path& program)
    {
        fs::copy_file("/bin/sleep", program);
        const std::string file = program.string();
        char* const arguments[] = {const_cast<char*>(file.c_str()), const_cast<char*>("600"), nullptr};
        // Returns once the copy runs (or could not be started).
        if (::posix_spawn(&pid_, file.c_str(), nullptr, nullptr, arguments, environ) != 0)
            pid_ = 0;
    }
    ~RunningCopy()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

class ProgramBaseNameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelvo-program-name-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

// An update replaces a program while it runs (a new file of the same name): the process still
// runs the old one, whose name its logs carry.
TEST_F(ProgramBaseNameTest, AProgramReplacedOnDiskWhileItRunsKeepsItsName)
{
    const struct
    {
        const char* file;
        const char* name;
    } cases[] = {{"browser-esr", "browser-esr"}, {"python3.11", "python3"}, {".hidden", ".hidden"}};
    for (const auto& c : cases)
    {
        const fs::path program = folder / c.file;
        RunningCopy running(program);
        ASSERT_GT(running.pid(), 0) << c.file;
        EXPECT_EQ(c.name, platform::getProgramBaseName(running.pid())) << c.file;
        fs::remove(program);
        std::ofstream(program) << "#!/bin/sh\n";
        EXPECT_EQ(c.name, platform::getProgramBaseName(running.pid())) << c.file << " replaced";
    }
}

} // namespace
