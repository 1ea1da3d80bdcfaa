/*
 * Runs an adapter program as a child process and feeds it text frames through a pipe, with one
 * background thread doing the pipe I/O. launch() makes the pipes, starts the child and then the
 * pump thread. send() puts a frame in queue_ under mutex_ and wakes the pump, which writes it
 * while draining both outputs. finish() and end() share close(), which raises closing_, killed_
 * and dropping_ step by step and joins the pump before the descriptors go. The pump sleeps in poll
 * without a timeout, so a flag set for it must be followed by wake().
 */
#include "updater/program/AdapterChannel.h"

#include "common/network/StringPackerUnpacker.h"
#include "platform/ProcessStart.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Patcher {

namespace {

using Clock = std::chrono::steady_clock;

// How long an adapter that was ended may still take to hand over what it wrote.
constexpr std::chrono::milliseconds kDrainBound{200};

// The result of chmod is not looked at, because the canExecute check after it decides. A file with
// mode 0644 becomes 0744: the owner's execute bit is added and the others stay as they are.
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

// A pipe whose two ends are close-on-exec: [0] reads, [1] writes.
void makePipe(platform::Descriptor& reading, platform::Descriptor& writing)
{
    int ends[2];
    // pipe2 sets close-on-exec as the pipe is made, so a process started meanwhile by another
    // thread cannot inherit an end. A stray copy of a writing end would keep the reader from ever
    // seeing the end of the data.
    if (::pipe2(ends, O_CLOEXEC) < 0)
        throw Poco::SystemException(std::string("cannot make the adapter's pipes: ") + std::strerror(errno), errno);
    reading.reset(ends[0]);
    writing.reset(ends[1]);
}

// Our ends never block the channel's thread: it waits in poll instead.
void makeNonBlocking(const platform::Descriptor& descriptor)
{
    const int flags = ::fcntl(descriptor.get(), F_GETFL);
    ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK);
}

bool retry(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Tenths are cut, not rounded: 5000 ms gives "5.0 s" and 1250 ms gives "1.2 s".
std::string seconds(std::chrono::milliseconds bound)
{
    return std::to_string(bound.count() / 1000) + "." + std::to_string(bound.count() % 1000 / 100) + " s";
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
    // Also joins the previous pump thread; assigning to a std::thread that is still joinable would
    // terminate the program.
    finish();
    const std::string path = Poco::Path(program).absolute().toString();
    makeExecutable(path);
    // The child's ends live only as long as this call. Were they kept open here, the outputs would
    // never report their end after the adapter exits.
    platform::Descriptor childInput;
    platform::Descriptor childOutput;
    platform::Descriptor childErrors;
    startPipes(childInput, childOutput, childErrors);

    platform::ProcessStartOptions options;
    options.program = path;
    options.arguments = {path}; // an argument vector: the program itself, never a shell
    options.workingFolder = workingFolder;
    options.streams = platform::StandardStreams::Separate;
    options.input = childInput.get();
    options.output = childOutput.get();
    options.errors = childErrors.get();
    platform::ProcessStartResult started = platform::startProcess(options);
    if (!started.process)
    {
        input_.reset();
        output_.reset();
        errors_.reset();
        throw Poco::SystemException("cannot start " + path + ": " + std::strerror(started.error), started.error);
    }
    adapter_ = std::move(started.process);
    {
        // The flags of an earlier run must be cleared before the new pump starts, or it would stop
        // at its first step.
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        writing_.clear();
        closing_ = false;
        killed_ = false;
        dropping_ = false;
        done_ = false;
        errorOutput_.clear();
        exitCode_ = 0;
    }
    pump_ = std::thread([this] { pumpLoop(); });
}

void AdapterChannel::startPipes(platform::Descriptor& childInput, platform::Descriptor& childOutput,
                                platform::Descriptor& childErrors)
{
    makePipe(childInput, input_);
    makePipe(output_, childOutput);
    makePipe(errors_, childErrors);
    for (const platform::Descriptor* ours : {&input_, &output_, &errors_})
        makeNonBlocking(*ours);
    wakeUp_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeUp_.get() < 0)
        throw Poco::SystemException(std::string("cannot make the adapter's wake-up: ") + std::strerror(errno), errno);
}

bool AdapterChannel::send(const std::string& text)
{
    if (!running())
        return false;
    // Each frame starts in an emptied buffer and is copied into the queue, so the buffer is free
    // for the next call. A text of 9000 bytes does not fit and gives false. True means queued, not
    // delivered.
    buffer_.reset();
    if (!pack(buffer_, text))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(buffer_.pendingBegin(), buffer_.pending());
    }
    wake();
    return true;
}

void AdapterChannel::keepError(const std::string& text)
{
    // Both the owner and the pump thread come here. The mutex is not recursive, so a caller must
    // not hold it already.
    std::lock_guard<std::mutex> lock(mutex_);
    if (errorText_.empty())
        errorText_ = text;
}

void AdapterChannel::wake()
{
    // Wake-ups add up in the eventfd's counter, so several before the pump's next read count as
    // one. That loses nothing, as the pump looks at the queue and all flags on each pass.
    const std::uint64_t one = 1;
    while (::write(wakeUp_.get(), &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

void AdapterChannel::pumpLoop()
{
    // A write to an adapter that closed its input fails with EPIPE instead of ending the
    // updater: the signal stays pending on this thread, and goes with it.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    try
    {
        while (pumpOnce())
        {
        }
    }
    catch (const std::exception& error)
    {
        keepError(std::string("exception: ") + error.what());
    }
    {
        // Reached after an exception too, so that close() does not wait out its whole bound for a
        // pump that has stopped.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    pumpDone_.notify_all();
}

bool AdapterChannel::pumpOnce()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dropping_)
            return false;
        // After a failed write the input is closed, and frames queued since then have nowhere to
        // go.
        if (input_.get() < 0)
            queue_.clear();
        if (writing_.empty() && !queue_.empty())
        {
            writing_ = std::move(queue_.front());
            queue_.pop_front();
        }
        // The refill above ran first, so an empty writing_ means the queue is empty too, and
        // closing now cuts off no frame.
        if (writing_.empty() && closing_)
            input_.reset(); // the adapter sees the end of its input
    }
    if (input_.get() < 0 && output_.get() < 0 && errors_.get() < 0)
        return false;
    // poll skips negative descriptors, which covers closed pipes. The input is watched only while
    // a frame is under way, since an idle pipe is nearly always writable and would make the loop
    // spin.
    pollfd ready[] = {{wakeUp_.get(), POLLIN, 0},
                      {writing_.empty() ? -1 : input_.get(), POLLOUT, 0},
                      {output_.get(), POLLIN, 0},
                      {errors_.get(), POLLIN, 0}};
    if (::poll(ready, 4, -1) < 0)
        return retry(errno);
    if (ready[0].revents != 0)
    {
        // Reading sets the counter back to zero; otherwise poll would return at once on every
        // pass.
        std::uint64_t count = 0;
        while (::read(wakeUp_.get(), &count, sizeof count) < 0 && errno == EINTR)
        {
        }
    }
    if (ready[1].revents != 0)
        writeQueued();
    if (ready[2].revents != 0)
        readInto(output_, false);
    if (ready[3].revents != 0)
        readInto(errors_, true);
    return true;
}

void AdapterChannel::writeQueued()
{
    // The pipe may take only part of a frame: if 4096 of 8002 bytes go, 3906 stay in writing_ for
    // the next pass.
    const ssize_t written = ::write(input_.get(), writing_.data(), writing_.size());
    if (written >= 0)
    {
        writing_.erase(0, static_cast<std::size_t>(written));
        return;
    }
    const int error = errno;
    if (retry(error))
        return;
    // What was left for an adapter this end killed is no fault of the adapter's.
    if (!(error == EPIPE && killedByUs()))
        keepError(std::string("cannot write to the adapter: ") + std::strerror(error));
    input_.reset();
    writing_.clear();
}

bool AdapterChannel::killedByUs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return killed_;
}

void AdapterChannel::readInto(platform::Descriptor& from, bool keep)
{
    char chunk[4096];
    const ssize_t count = ::read(from.get(), chunk, sizeof chunk);
    if (count > 0)
    {
        if (keep)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With 4000 bytes kept and 300 read, room is 96 and the other 204 are dropped. Reading
            // goes on when the limit is reached, so the adapter does not stall on a full pipe.
            const std::size_t room = kErrorTextLimit - std::min(kErrorTextLimit, errorOutput_.size());
            errorOutput_.append(chunk, std::min(room, static_cast<std::size_t>(count)));
        }
        return;
    }
    if (count < 0 && retry(errno))
        return;
    if (count < 0)
        keepError(std::string("cannot read from the adapter: ") + std::strerror(errno));
    from.reset();
}

bool AdapterChannel::pumpDoneBy(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return pumpDone_.wait_until(lock, deadline, [this] { return done_; });
}

void AdapterChannel::finish(std::chrono::milliseconds bound)
{
    close(bound, "the adapter did not end within " + seconds(bound) + " of the end of its input: it was ended");
}

void AdapterChannel::end()
{
    close(std::chrono::milliseconds(0), std::string());
}

void AdapterChannel::close(std::chrono::milliseconds bound, const std::string& late)
{
    if (!running())
        return;
    // One deadline serves both waits: an adapter that ends after 3 of 5 seconds leaves 2 for its
    // outputs to close.
    const Clock::time_point deadline = Clock::now() + bound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake();
    std::uint32_t exitCode = 0;
    const bool ended = adapter_.wait(bound, exitCode);
    if (!ended)
    {
        // Kept before the kill, so that this reason comes ahead of pipe failures the kill causes.
        if (!late.empty())
            keepError(late);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            killed_ = true;
        }
        exitCode = adapter_.end();
    }
    // An adapter that was ended hands over what it wrote at once; one that ended by itself
    // has what is left of the bound. Its outputs may outlive it (a child of its own holds
    // them): dropped.
    if (!pumpDoneBy(ended ? deadline : Clock::now() + kDrainBound) && ended)
        keepError("the adapter's outputs stayed open after its end: they were dropped");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropping_ = true;
    }
    wake();
    pump_.join();
    input_.reset();
    output_.reset();
    errors_.reset();
    wakeUp_.reset();
    // The pump is joined, so no lock is needed here. Coming last, the adapter's own error output
    // becomes the error text only if no failure was kept before.
    if (!errorOutput_.empty())
        keepError(errorOutput_);
    exitCode_ = exitCode;
    adapter_ = platform::Process();
}

} // namespace Patcher
