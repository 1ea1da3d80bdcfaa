// Test helpers: the update server peer (tests/peers/update_server.py), which makes lists,
// compressed files, patches and packages with the reference tools.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace updatemoduletest {

inline std::string sourceDir()
{
    const char* dir = std::getenv("ZELVO_SOURCE_DIR");
    return dir ? dir : ZELVO_SOURCE_DIR_FALLBACK;
}

// Runs the peer with the arguments; its standard output (trimmed). Fails the test on an error.
inline std::string peer(const testsupport::TempFolder& work, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"/usr/bin/python3", sourceDir() + "/tests/peers/update_server.py"});
    const testsupport::ProgramResult result = testsupport::runProgram(arguments, work.path());
    EXPECT_EQ(0, result.status) << result.errors;
    std::string output = result.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

inline std::string md5sum(const testsupport::TempFolder& work, const std::string& path)
{
    return peer(work, {"md5", path});
}

// The session user the game folder's walk judges for while this lives (a root test whose game
// folder is another account's names that account).
class SessionUserSetting
{
public:
    explicit SessionUserSetting(const char* name) { ::setenv("ZELVO_SESSION_USER", name, 1); }
    ~SessionUserSetting() { ::unsetenv("ZELVO_SESSION_USER"); }
    SessionUserSetting(const SessionUserSetting&) = delete;
    SessionUserSetting& operator=(const SessionUserSetting&) = delete;
};

// A process running as the id (as user and group) while this lives: the id is in use.
class ProcessAs
{
public:
    explicit ProcessAs(std::uint32_t id)
    {
        int ends[2];
        EXPECT_EQ(0, ::pipe(ends));
        pid_ = ::fork();
        if (pid_ == 0)
        {
            const char ready = ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0 ? 'y' : 'n';
            (void)!::write(ends[1], &ready, 1);
            for (;;)
                ::pause();
        }
        ::close(ends[1]);
        char ready = 'n';
        EXPECT_EQ(1, ::read(ends[0], &ready, 1));
        EXPECT_EQ('y', ready);
        ::close(ends[0]);
    }
    ~ProcessAs()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ProcessAs(const ProcessAs&) = delete;
    ProcessAs& operator=(const ProcessAs&) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace updatemoduletest
