// For tests of the updater's console and progress: a replaceable monotonic clock, a pseudo
// terminal of a chosen width that records what is written to it, and small file helpers.
#pragma once

#include "platform/MonotonicClock.h"
#include "updater/app/TotalProgress.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// The monotonic clock stands still at 1 s until the test advances it.
class ScopedFakeClock
{
public:
    ScopedFakeClock()
    {
        now().store(1000000000);
        failing().store(false);
        previous_ = platform::setMonotonicClockSource(&read);
    }
    ~ScopedFakeClock() { platform::setMonotonicClockSource(previous_); }

    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    void advance(std::int64_t milliseconds) { now().fetch_add(milliseconds * 1000000); }
    // While set, the clock cannot be read; reads() counts the attempts.
    void setFailing(bool failing_) { failing().store(failing_); }
    static std::int64_t reads() { return readCount().load(); }

private:
    static std::atomic<std::int64_t>& now()
    {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static std::atomic<bool>& failing()
    {
        static std::atomic<bool> value{false};
        return value;
    }
    static std::atomic<std::int64_t>& readCount()
    {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static bool read(std::int64_t& nanoseconds)
    {
        readCount().fetch_add(1);
        if (failing().load())
            return false;
        nanoseconds = now().load();
        return true;
    }

    platform::MonotonicClockSource previous_ = nullptr;
};

// A pseudo terminal in raw mode (bytes pass unchanged) with a given width; the program side is
// slave(), everything written there is collected by output().
class PseudoTerminal
{
public:
    explicit PseudoTerminal(int columns, int rows = 40)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("cannot open a pseudo terminal");
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0)
            throw std::runtime_error("cannot open the pseudo terminal's slave");
        struct termios mode
        {};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
        struct winsize size
        {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(slave_, TIOCSWINSZ, &size);
    }
    ~PseudoTerminal()
    {
        ::close(slave_);
        ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int slave() const { return slave_; }

    // Everything written so far (call after the writer has finished).
    std::string output()
    {
        std::string bytes;
        for (;;)
        {
            struct pollfd ready
            {
                master_, POLLIN, 0
            };
            if (::poll(&ready, 1, 200) <= 0 || (ready.revents & POLLIN) == 0)
                return bytes;
            char buffer[4096];
            const ssize_t count = ::read(master_, buffer, sizeof buffer);
            if (count <= 0)
                return bytes;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A private temporary folder, removed with everything in it when the object goes.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/zelvo-progress-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Records the total-progress events a printer sends, from any thread.
class TotalProgressRecorder : public Patcher::TotalProgressObserver
{
public:
    void onTotalProgress(const Patcher::TotalProgressEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<Patcher::TotalProgressEvent> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits (generously) until at least count events arrived.
    bool waitFor(std::size_t count) const
    {
        for (int i = 0; i < 1000; ++i)
        {
            if (events().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Patcher::TotalProgressEvent> events_;
};
