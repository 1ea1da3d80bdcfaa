#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// How long to pause before trying again to reap a process whose pidfd says it ended while a
// tracer still holds its end: the pidfd stays readable meanwhile, so polling it would spin.
constexpr std::chrono::milliseconds kHeldEndPause{50};

// Reaps the processes whose records were dropped before they ended. One thread, started on
// first use and kept for the life of the program; it sleeps in poll on the pidfds it holds and
// on an eventfd that announces new ones.
class Reaper
{
public:
    static Reaper& instance()
    {
        // Never destroyed: records may be dropped by other static destructors at exit.
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(int pidfd)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            incoming_.push_back(pidfd);
        }
        const std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }

private:
    Reaper() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wakeFd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
        try
        {
            std::thread([this] { run(); }).detach();
        }
        catch (...)
        {
            ::close(wakeFd_);
            throw;
        }
    }

    void run()
    {
        std::vector<int> pidfds;
        // Ended, but a tracer still holds their end: a pidfd stays readable then, so these are
        // tried again after a pause instead of in poll.
        std::vector<int> held;
        for (;;)
        {
            std::vector<pollfd> waits{{wakeFd_, POLLIN, 0}};
            for (int fd : pidfds)
                waits.push_back({fd, POLLIN, 0});
            const int pause = held.empty() ? -1 : static_cast<int>(kHeldEndPause.count());
            if (::poll(waits.data(), waits.size(), pause) < 0 && errno != EINTR)
                continue;
            if (waits[0].revents != 0)
            {
                std::uint64_t count = 0;
                while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR)
                {
                }
                std::lock_guard<std::mutex> lock(mutex_);
                pidfds.insert(pidfds.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
            }
            std::vector<int> stillHeld;
            for (int fd : held)
                keepUnlessReaped(fd, stillHeld);
            std::vector<int> running;
            for (std::size_t i = 1; i < waits.size(); ++i)
            {
                if (waits[i].revents != 0)
                    keepUnlessReaped(waits[i].fd, stillHeld);
                else
                    running.push_back(waits[i].fd);
            }
            for (std::size_t i = waits.size() - 1; i < pidfds.size(); ++i)
                running.push_back(pidfds[i]); // adopted during this round
            pidfds.swap(running);
            held.swap(stillHeld);
        }
    }

    static void keepUnlessReaped(int pidfd, std::vector<int>& held)
    {
        if (reapNow(pidfd))
            ::close(pidfd);
        else
            held.push_back(pidfd);
    }

    // True when the process has been reaped (or cannot be waited for any more).
    static bool reapNow(int pidfd)
    {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0)
            return info.si_pid != 0;
        return errno != EINTR;
    }

    int wakeFd_;
    std::mutex mutex_;
    std::vector<int> incoming_;
};

} // namespace

std::uint32_t exitCodeOf(int siCode, int siStatus)
{
    if (siCode == CLD_KILLED || siCode == CLD_DUMPED)
        return 128u + static_cast<std::uint32_t>(siStatus);
    return static_cast<std::uint32_t>(siStatus);
}

Process::Process(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd)
{
}

Process::~Process()
{
    release();
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_)
    , pidfd_(other.pidfd_)
    , reaped_(other.reaped_)
    , exitCodeKnown_(other.exitCodeKnown_)
    , exitCode_(other.exitCode_)
    , endSignal_(other.endSignal_)
{
    other.pid_ = 0;
    other.pidfd_ = -1;
    other.reaped_ = false;
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other)
    {
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        reaped_ = other.reaped_;
        exitCodeKnown_ = other.exitCodeKnown_;
        exitCode_ = other.exitCode_;
        endSignal_ = other.endSignal_;
        other.pid_ = 0;
        other.pidfd_ = -1;
        other.reaped_ = false;
    }
    return *this;
}

void Process::release() noexcept
{
    if (pidfd_ >= 0)
    {
        std::uint32_t ignored = 0;
        if (reaped_ || wait(std::chrono::milliseconds(0), ignored))
        {
            ::close(pidfd_);
        }
        else
        {
            try
            {
                Reaper::instance().adopt(pidfd_);
            }
            catch (...)
            {
                ::close(pidfd_); // no reaper thread: the child is reaped when we exit
            }
        }
    }
    pidfd_ = -1;
    pid_ = 0;
    reaped_ = false;
    exitCodeKnown_ = false;
}

bool Process::wait(std::chrono::milliseconds timeout, std::uint32_t& exitCode)
{
    if (reaped_)
    {
        if (exitCodeKnown_)
            exitCode = exitCode_;
        return true;
    }
    if (pidfd_ < 0)
        return false;
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + (infinite ? Clock::duration::zero() : timeout);
    for (;;)
    {
        int waitMs = -1;
        if (!infinite)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = static_cast<int>(
                std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
        }
        pollfd ready{pidfd_, POLLIN, 0};
        const int result = ::poll(&ready, 1, waitMs);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        break;
    }
    // Its end may still be held by a tracer of the process, which collects it first: tried
    // again after pauses, never in a wait that only the tracer could end.
    siginfo_t info{};
    int result;
    for (;;)
    {
        info = siginfo_t{};
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 || info.si_pid != 0)
            break;
        auto pause = kHeldEndPause;
        if (!infinite)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pause = std::min(pause, left);
        }
        std::this_thread::sleep_for(pause);
    }
    reaped_ = true;
    if (result == 0)
    {
        exitCodeKnown_ = true;
        exitCode_ = exitCodeOf(info.si_code, info.si_status);
        exitCode = exitCode_;
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
            endSignal_ = info.si_status;
    }
    // Reaped elsewhere (ECHILD): ended, but its code is lost; exitCode stays as it was.
    return true;
}

bool Process::kill(int signal)
{
    if (pidfd_ < 0 || reaped_)
        return false;
    // Raw call: the C library's header for it lacks C linkage in this release.
    return ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

} // namespace platform
