// testsupport::ChildProcess: a program started from an argv vector (never a shell; argv[0] is
// an absolute path or a name looked up in PATH). Its standard output and error go to files
// (stdoutPath(), stderrPath()), or its standard descriptors are ones the caller gives; extra
// environment entries ("NAME=value") are set over the test's own environment. It holds no
// other descriptor of the test. The destructor kills (SIGKILL) and reaps a child that is still
// running.
//
// A child ends with the test however the test ends, also by SIGKILL or a crash where no
// destructor runs: it gets SIGTERM (PR_SET_PDEATHSIG) when the thread that started it ends,
// and does not start when the test has already gone. So start a child that must outlive a
// thread on the main one, and keep servers in the foreground (nginx "daemon off;").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFolder,
                 const std::vector<std::string>& extraEnvironment = {});
    // Standard input, output and error on the given descriptors (they stay the caller's).
    ChildProcess(const std::vector<std::string>& argv, int input, int output, int error,
                 const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (0..255), 128 + signal for a killed child, or nothing after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void signal(int signalNumber);

    std::string output() const;
    std::string errors() const;
    const std::string& stdoutPath() const { return stdoutPath_; }
    const std::string& stderrPath() const { return stderrPath_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

struct ProgramResult
{
    int status = -1; // -1 when it did not end within the time-out (it is killed then)
    std::string output;
    std::string errors;
};

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& outputFolder,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120),
                         const std::vector<std::string>& extraEnvironment = {});

} // namespace testsupport
