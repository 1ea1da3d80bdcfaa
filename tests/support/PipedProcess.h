// testsupport::PipedProcess: a peer program started by a test (argv only, never a shell) with
// its standard input and output on pipes; its standard error is the test's. Lines are read from
// its output with a time limit and written to its input. Its input stays open until
// closeInput() or the end, so a peer can notice that the test has gone; the destructor kills
// and reaps a program still running. Like every ChildProcess it ends with the test however the
// test ends.
#pragma once

#include "tests/support/ChildProcess.h"

#include <Poco/Process.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class PipedProcess
{
public:
    // environment: entries set over the test's own.
    PipedProcess(const std::string& command, const std::vector<std::string>& arguments,
                 const Poco::Process::Env& environment = Poco::Process::Env());
    ~PipedProcess();

    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // The next line of standard output without its end; nothing at the end of the output or
    // when no whole line comes within the limit (a partial line is kept for the next call).
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Writes text and a line end to the program's standard input.
    void writeLine(const std::string& text);
    void closeInput();
    // The exit code once the program has ended within the limit (128 + the signal for a
    // killed one).
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    int input_ = -1;  // the write end of the program's standard input
    int output_ = -1; // the read end of its standard output
    std::string buffer_;
    std::unique_ptr<ChildProcess> child_;
};

} // namespace testsupport
