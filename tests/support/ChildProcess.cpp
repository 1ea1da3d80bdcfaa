#include "tests/support/ChildProcess.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

std::atomic<unsigned> childCounter{0};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputFolder,
                           const std::vector<std::string>& extraEnvironment)
{
    const unsigned number = ++childCounter;
    stdoutPath_ = outputFolder + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".out";
    stderrPath_ = outputFolder + "/child-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".err";

    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> environmentPointers;
    for (const std::string& entry : environment)
        environmentPointers.push_back(const_cast<char*>(entry.c_str()));
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int result =
        ::posix_spawnp(&pid_, arguments[0], &actions, nullptr, arguments.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(result));
}

ChildProcess::~ChildProcess()
{
    if (running())
    {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(30));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
        {
            status_ = decode(status);
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::running()
{
    return !wait(std::chrono::milliseconds(0)).has_value() && pid_ > 0;
}

void ChildProcess::signal(int signalNumber)
{
    if (!status_)
        ::kill(pid_, signalNumber);
}

std::string ChildProcess::output() const
{
    return readAll(stdoutPath_);
}

std::string ChildProcess::errors() const
{
    return readAll(stderrPath_);
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& outputFolder,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& extraEnvironment)
{
    ChildProcess child(argv, outputFolder, extraEnvironment);
    ProgramResult result;
    const std::optional<int> status = child.wait(timeout);
    if (!status)
        child.signal(SIGKILL);
    child.wait(std::chrono::seconds(30));
    result.status = status.value_or(-1);
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

} // namespace testsupport
