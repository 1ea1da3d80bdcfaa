#include "updater/distribution/DeltaDecoder.h"

#include "platform/Paths.h"
#include "updater/distribution/TextLines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Patcher {

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool mentionsFullDisc(const std::string& errors)
{
    return errors.find("No space left on device") != std::string::npos || errors.find("ENOSPC") != std::string::npos;
}

class SpawnActions
{
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes
{
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace

DecodeResult decodeXD3(const std::string& program, const std::string& basePath, const std::string& deltaPath,
                       const std::string& resultPath)
{
    DecodeResult result;
    if (program.empty() || program[0] != '/')
    {
        result.exitCode = EINVAL;
        result.errors = "The decoder's path is not absolute: " + program;
        return result;
    }
    const std::string result_host = platform::hostPath(resultPath);
    std::vector<std::string> arguments = {
        program,    "-D", "-R", "-f", "-d", "-s", platform::hostPath(basePath), platform::hostPath(deltaPath),
        result_host};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};

    const std::string errorFile = result_host + ".errors";
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnAttributes attributes;

    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environment);
    if (spawnError != 0)
    {
        ::unlink(errorFile.c_str());
        result.exitCode = spawnError;
        result.errors = "Failed to start " + program + ": " + std::strerror(spawnError);
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.errors = trimmed(readAll(errorFile));
    ::unlink(errorFile.c_str());
    if (WIFSIGNALED(status))
    {
        result.outcome = DecodeResult::Outcome::killed;
        result.exitCode = 128 + WTERMSIG(status);
    }
    else
    {
        result.exitCode = WEXITSTATUS(status);
        if (result.exitCode == 0)
            result.outcome = DecodeResult::Outcome::decoded;
        else if (mentionsFullDisc(result.errors))
            result.outcome = DecodeResult::Outcome::diskFull;
        else if (result.exitCode == 127 && result.errors.empty())
            result.outcome = DecodeResult::Outcome::notStarted;
        else
            result.outcome = DecodeResult::Outcome::failed;
    }
    return result;
}

const char* decodeOutcomeName(DecodeResult::Outcome outcome)
{
    switch (outcome)
    {
    case DecodeResult::Outcome::decoded:
        return "decoded";
    case DecodeResult::Outcome::failed:
        return "decode failed";
    case DecodeResult::Outcome::notStarted:
        return "could not start";
    case DecodeResult::Outcome::diskFull:
        return "disc full";
    case DecodeResult::Outcome::killed:
        return "killed";
    }
    return "unknown";
}

} // namespace Patcher
