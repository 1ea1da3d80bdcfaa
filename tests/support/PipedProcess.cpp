#include "tests/support/PipedProcess.h"

#include <poll.h>

#include <thread>

namespace testsupport {

namespace {

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

} // namespace

PipedProcess::PipedProcess(const std::string& command, const std::vector<std::string>& arguments,
                           const Poco::Process::Env& environment)
    : handle_(Poco::Process::launch(command, arguments, std::string(), &input_, &output_, nullptr, environment))
{
}

PipedProcess::~PipedProcess()
{
    input_.close();
    if (exitCode_)
        return;
    try
    {
        Poco::Process::kill(handle_);
    }
    catch (...)
    {
        // It has ended on its own meanwhile.
    }
    try
    {
        handle_.wait();
    }
    catch (...)
    {
        // Already reaped.
    }
}

std::optional<std::string> PipedProcess::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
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
        pollfd entry{output_.readHandle(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[65536];
        const int count = output_.readBytes(chunk, sizeof(chunk));
        if (count <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

void PipedProcess::writeLine(const std::string& text)
{
    const std::string line = text + "\n";
    input_.writeBytes(line.data(), static_cast<int>(line.size()));
}

void PipedProcess::closeInput()
{
    input_.close(Poco::Pipe::CLOSE_WRITE);
}

std::optional<int> PipedProcess::waitExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exitCode_ && leftUntil(deadline).count() > 0)
    {
        const int code = handle_.tryWait();
        if (code != -1)
            exitCode_ = code;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitCode_;
}

} // namespace testsupport
