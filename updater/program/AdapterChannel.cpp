#include "updater/program/AdapterChannel.h"

#include "common/network/StringPackerUnpacker.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <sys/stat.h>

namespace Patcher {

namespace {

void makeExecutable(const std::string& program)
{
    Poco::File file(program);
    if (!file.exists() || !file.isFile())
        throw Poco::FileNotFoundException(program);
    struct stat status
    {};
    if (::stat(program.c_str(), &status) == 0 && (status.st_mode & S_IXUSR) == 0)
        ::chmod(program.c_str(), status.st_mode | S_IXUSR);
    if (!file.canExecute())
        throw Poco::FileAccessDeniedException(program);
}

std::string describe(const std::exception& error)
{
    if (const auto* framework = dynamic_cast<const Poco::Exception*>(&error))
        return framework->displayText();
    return error.what();
}

} // namespace

AdapterChannel::~AdapterChannel()
{
    try
    {
        finish();
    }
    catch (...)
    {
    }
}

bool AdapterChannel::pack(common::network::SmartBuffer<kBufferSize>& buffer, const std::string& text)
{
    return common::network::StringPackerUnpacker::pack(buffer, text);
}

void AdapterChannel::launch(const std::string& program, const std::string& workingFolder)
{
    finish();
    makeExecutable(program);
    Poco::Pipe input;
    Poco::Pipe output;
    Poco::Pipe errors;
    // An argument vector: the program itself, never a shell.
    Poco::ProcessHandle handle =
        Poco::Process::launch(program, Poco::Process::Args(), workingFolder, &input, &output, &errors);
    handle_ = std::make_unique<Poco::ProcessHandle>(handle);
    input_ = input;
    output_ = output;
    errors_ = errors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        closing_ = false;
        errorOutput_.clear();
        exitCode_ = 0;
    }
    writer_ = std::thread([this] { writeLoop(); });
    outputReader_ = std::thread([this] { discardOutput(); });
    errorReader_ = std::thread([this] { readErrors(); });
}

bool AdapterChannel::send(const std::string& text)
{
    if (!running())
        return false;
    buffer_.reset();
    if (!pack(buffer_, text))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(buffer_.pendingBegin(), buffer_.pending());
    }
    wakeUp_.notify_one();
    return true;
}

void AdapterChannel::keepError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (errorText_.empty())
        errorText_ = text;
}

void AdapterChannel::writeLoop()
{
    bool broken = false;
    while (true)
    {
        std::string frame;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wakeUp_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                break;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        if (broken)
            continue;
        try
        {
            std::size_t written = 0;
            while (written < frame.size())
                written += static_cast<std::size_t>(
                    input_.writeBytes(frame.data() + written, static_cast<int>(frame.size() - written)));
        }
        catch (const std::exception& error)
        {
            keepError(describe(error));
            broken = true;
        }
    }
    input_.close(Poco::Pipe::CLOSE_WRITE);
}

void AdapterChannel::discardOutput()
{
    char chunk[4096];
    try
    {
        while (output_.readBytes(chunk, sizeof chunk) > 0)
        {
        }
    }
    catch (const std::exception& error)
    {
        keepError(describe(error));
    }
    output_.close(Poco::Pipe::CLOSE_READ);
}

void AdapterChannel::readErrors()
{
    char chunk[4096];
    try
    {
        int count = 0;
        while ((count = errors_.readBytes(chunk, sizeof chunk)) > 0)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t room = kErrorTextLimit - std::min(kErrorTextLimit, errorOutput_.size());
            errorOutput_.append(chunk, std::min(room, static_cast<std::size_t>(count)));
        }
    }
    catch (const std::exception& error)
    {
        keepError(describe(error));
    }
    errors_.close(Poco::Pipe::CLOSE_READ);
}

void AdapterChannel::finish()
{
    if (!running())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wakeUp_.notify_one();
    writer_.join();
    outputReader_.join();
    errorReader_.join();
    if (!errorOutput_.empty())
        keepError(errorOutput_);
    try
    {
        exitCode_ = static_cast<std::uint32_t>(handle_->wait());
    }
    catch (const std::exception& error)
    {
        keepError(describe(error));
    }
    handle_.reset();
}

} // namespace Patcher
