/*
 * Connects a child process to the test through two pipes and exchanges lines over them. The
 * constructor makes the pipes, hands one end of each to the child and keeps the others. Output
 * gathers in a buffer from which readLine() cuts one line per call, while writeLine() writes
 * straight to the pipe. Closing the input gives the child end-of-file, after which waitExit() can
 * collect its exit code.
 */
#include "tests/support/PipedProcess.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Resetting to -1 makes a second call harmless, so closeInput() may be followed by the destructor.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

PipedProcess::PipedProcess(const std::string& command, const std::vector<std::string>& arguments,
                           const Poco::Process::Env& environment)
{
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment)
        entries.push_back(name + "=" + value);

    // The -1 values let the error path close both ends whether the first or the second pipe2()
    // failed. Close-on-exec keeps these descriptors from leaking into other programs, where a
    // stray write end would hold back end-of-file.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    {
        const int error = errno;
        closeFd(in[0]);
        closeFd(in[1]);
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(error));
    }
    input_ = in[1];
    output_ = out[0];
    try
    {
        child_ = std::make_unique<ChildProcess>(argv, in[0], out[1], 2, entries);
    }
    catch (...)
    {
        // The destructor does not run when the constructor throws, so all four ends are closed
        // here.
        closeFd(in[0]);
        closeFd(out[1]);
        closeFd(input_);
        closeFd(output_);
        throw;
    }
    // The child has its own copies now. If this process kept out[1], reading would never reach the
    // end of the output.
    closeFd(in[0]);
    closeFd(out[1]);
}

PipedProcess::~PipedProcess()
{
    closeFd(input_);
    child_.reset(); // kills and reaps it when it still runs
    closeFd(output_);
}

std::optional<std::string> PipedProcess::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        // One read may bring several lines: after "a\nb\nc", this call returns "a", the next
        // returns "b" without reading, and "c" waits for its line end.
        const auto end = buffer_.find('\n');
        if (end != std::string::npos)
        {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = leftUntil(deadline);
        if (left.count() <= 0)
            return std::nullopt;
        // poll() also wakes when the child closes its output; read() then returns 0, which ends
        // the call with nothing.
        pollfd entry{output_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[65536];
        const ssize_t count = ::read(output_, chunk, sizeof(chunk));
        if (count <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

void PipedProcess::writeLine(const std::string& text)
{
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size())
    {
        // A pipe may accept only part of the line, so writing goes on from the first byte not yet
        // taken.
        const ssize_t written = ::write(input_, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw std::runtime_error(std::string("cannot write to the peer: ") + std::strerror(errno));
        done += static_cast<std::size_t>(written);
    }
}

void PipedProcess::closeInput()
{
    closeFd(input_);
}

std::optional<int> PipedProcess::waitExit(std::chrono::milliseconds limit)
{
    return child_->wait(limit);
}

} // namespace testsupport
