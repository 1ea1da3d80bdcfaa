#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <limits>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// This C library's header declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long to pause before trying again to collect a process whose pidfd says it ended while
// a tracer still holds its end: the pidfd stays readable meanwhile, so polling it would spin.
constexpr std::chrono::milliseconds kHeldEndPause{50};
// How often the keeper tries to collect the children it remembers.
constexpr std::chrono::milliseconds kKeeperRound{200};

// P_PIDFD, which this C library's header does not name.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

enum class Collected
{
    no,    // still running, or its end is held by a tracer
    ended, // collected now; info holds its end
    gone,  // no child of ours any more (collected elsewhere): ended, its code lost
};

Collected collectNow(pid_t pid, int pidfd, siginfo_t& info)
{
    for (;;)
    {
        info = siginfo_t{};
        const int result = pidfd >= 0 ? ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                                      : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return Collected::gone;
        return info.si_pid != 0 ? Collected::ended : Collected::no;
    }
}

// Whether a child has ended (its pidfd is readable) while it still cannot be collected: a tracer
// holds its end. A look that neither waits nor collects; false while it runs.
bool endHeld(int pidfd)
{
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&ended, 1, 0) <= 0)
        return false;
    siginfo_t info{};
    return ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// How a child came to the keeper.
enum class Handed
{
    givenUp, // not collected after its kill, or its end is held
    dropped, // its record was dropped while it may run on
};

// The children whose records were dropped or that were given up, by pid only: a child's pid is
// not reused before we collect it, so no descriptor is needed to reach it safely. One thread,
// started on first use, tries them each round while there are any, until stop() joins it.
//
// Only the children given up count against the bound: a child whose record was dropped while it
// runs (a game played on) costs no more than the user's own process, and is collected when it
// ends. Once such a child is found ended and still not collectable, its end is held as surely as
// a given-up one's, and it counts from then on: a user cannot have root remember more of them
// than the bound.
class Keeper
{
public:
    static Keeper& instance()
    {
        // Never destroyed: records may be dropped by other static destructors at exit.
        static Keeper* keeper = new Keeper;
        return *keeper;
    }

    // Takes the child: the serial that names it while kept (never given again); 0 when no
    // thread can keep it (it stays a zombie until we exit). Once stopped, children are kept
    // without a thread: tried when kept() is asked.
    std::uint64_t take(pid_t pid, uid_t identity, Handed handed) noexcept
    {
        std::uint64_t serial = 0;
        try
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!started_ && !stopped_)
            {
                std::thread keeping([this] { run(); });
                // Joinable only where an unload must wait for it: a thread left unjoined is
                // another process's after a fork, and a child that starts threads meets it.
                if (joinable_)
                    thread_ = std::move(keeping);
                else
                    keeping.detach();
                started_ = true;
            }
            children_[identity].push_back(Kept{pid, handed == Handed::givenUp, ++lastSerial_});
            serial = lastSerial_;
            ++count_;
        }
        catch (...)
        {
            return 0;
        }
        wake_.notify_one();
        return serial;
    }

    std::size_t kept(uid_t identity)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectAll();
        const auto found = children_.find(identity);
        return found == children_.end() ? 0 : givenUp(found->second);
    }

    std::size_t kept()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectAll();
        std::size_t count = 0;
        for (auto& [identity, children] : children_)
            count += givenUp(children);
        return count;
    }

    // Collecting takes the same lock, so a child found here still holds its pid; found by its
    // serial, never as another child that got the same pid after it was collected.
    bool killGroup(const KeptChild& child, int signal)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = children_.find(child.identity);
        const auto named = [&child](const Kept& kept) { return kept.serial == child.serial && kept.pid == child.pid; };
        if (child.pid <= 0 || child.serial == 0 || found == children_.end()
            || std::none_of(found->second.begin(), found->second.end(), named))
            return false;
        return ::kill(-child.pid, signal) == 0;
    }

    void keepJoinable()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joinable_ = true;
    }

    std::vector<KeptChild> stop()
    {
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            ending = std::move(thread_);
        }
        wake_.notify_all();
        if (ending.joinable())
            ending.join();
        std::lock_guard<std::mutex> lock(mutex_);
        collectAll();
        std::vector<KeptChild> left;
        for (const auto& [identity, children] : children_)
            for (const Kept& child : children)
                left.push_back(KeptChild{child.pid, identity, child.serial});
        children_.clear();
        count_ = 0;
        return left;
    }

private:
    struct Kept
    {
        pid_t pid;
        bool givenUp;
        std::uint64_t serial;
    };

    Keeper() = default;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_)
        {
            if (count_ == 0)
                wake_.wait(lock, [this] { return count_ != 0 || stopped_; });
            else
                wake_.wait_for(lock, kKeeperRound, [this] { return stopped_; });
            collectAll();
        }
    }

    // Under the lock: a waitid with WNOHANG per child, nothing that can block.
    void collectAll()
    {
        for (auto it = children_.begin(); it != children_.end();)
        {
            std::vector<Kept>& children = it->second;
            const auto stillHeld = std::remove_if(children.begin(), children.end(), [](const Kept& child) {
                siginfo_t info{};
                return collectNow(child.pid, -1, info) != Collected::no;
            });
            count_ -= static_cast<std::size_t>(children.end() - stillHeld);
            children.erase(stillHeld, children.end());
            it = children.empty() ? children_.erase(it) : std::next(it);
        }
    }

    // Under the lock, just after collectAll: how many of one identity's children count as given
    // up, a dropped one whose end is now held counted among them. One pidfd at a time, closed at
    // once, for each dropped child still there: nothing that can block.
    static std::size_t givenUp(std::vector<Kept>& children)
    {
        std::size_t count = 0;
        for (Kept& child : children)
        {
            if (!child.givenUp)
            {
                const int pidfd = ::pidfd_open(child.pid, 0);
                child.givenUp = endHeld(pidfd);
                if (pidfd >= 0)
                    ::close(pidfd);
            }
            count += child.givenUp ? 1 : 0;
        }
        return count;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uid_t, std::vector<Kept>> children_;
    std::size_t count_ = 0;
    std::uint64_t lastSerial_ = 0;
    std::thread thread_;
    bool started_ = false;
    bool joinable_ = false;
    bool stopped_ = false;
};

int pollMilliseconds(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

} // namespace

std::uint32_t exitCodeOf(int siCode, int siStatus)
{
    if (siCode == CLD_KILLED || siCode == CLD_DUMPED)
        return 128u + static_cast<std::uint32_t>(siStatus);
    return static_cast<std::uint32_t>(siStatus);
}

int mayStartAs(uid_t identity)
{
    return Keeper::instance().kept(identity) < kKeptChildrenPerIdentity ? 0 : EAGAIN;
}

std::size_t keptChildren(uid_t identity)
{
    return Keeper::instance().kept(identity);
}

std::size_t keptChildren()
{
    return Keeper::instance().kept();
}

bool killKeptGroup(const KeptChild& child, int signal)
{
    return Keeper::instance().killGroup(child, signal);
}

void keepKeeperJoinable()
{
    Keeper::instance().keepJoinable();
}

std::vector<KeptChild> stopKeeping()
{
    return Keeper::instance().stop();
}

Process::Process(pid_t pid, int pidfd, uid_t identity) noexcept : pid_(pid), pidfd_(pidfd), identity_(identity)
{
}

Process Process::ofChild(pid_t pid, uid_t identity)
{
    // Ours and uncollected, so the pid is still this child's. Without a pidfd (none left, say)
    // the record works by pid alone.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return Process(pid, pidfd >= 0 ? pidfd : -1, identity);
}

Process::~Process()
{
    release();
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_)
    , pidfd_(other.pidfd_)
    , identity_(other.identity_)
    , ended_(other.ended_)
    , givenUp_(other.givenUp_)
    , killed_(other.killed_)
    , exitCodeKnown_(other.exitCodeKnown_)
    , exitCode_(other.exitCode_)
    , endSignal_(other.endSignal_)
{
    other.pid_ = 0;
    other.pidfd_ = -1;
    other.ended_ = false;
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other)
    {
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        identity_ = other.identity_;
        ended_ = other.ended_;
        givenUp_ = other.givenUp_;
        killed_ = other.killed_;
        exitCodeKnown_ = other.exitCodeKnown_;
        exitCode_ = other.exitCode_;
        endSignal_ = other.endSignal_;
        other.pid_ = 0;
        other.pidfd_ = -1;
        other.ended_ = false;
    }
    return *this;
}

KeptChild Process::letRunOn() noexcept
{
    const KeptChild child{pid_, identity_, handToKeeper()};
    release();
    return child;
}

std::uint64_t Process::handToKeeper() noexcept
{
    if (pid_ <= 0 || ended_)
        return 0;
    std::uint32_t ignored = 0;
    if (collect(ignored))
        return 0;
    // A child killed, or whose end its tracer holds already, can only end: given up as end()
    // would. Any other runs on (a game played on) and is kept only until it ends.
    const std::uint64_t serial =
        Keeper::instance().take(pid_, identity_, killed_ || endHeld(pidfd_) ? Handed::givenUp : Handed::dropped);
    if (serial != 0)
        ended_ = true; // the keeper's now
    return serial;
}

void Process::release() noexcept
{
    handToKeeper();
    if (pidfd_ >= 0)
        ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
    ended_ = false;
    givenUp_ = false;
    killed_ = false;
    exitCodeKnown_ = false;
    endSignal_ = 0;
}

// One try, without waiting: true when the process has ended and is collected now.
bool Process::collect(std::uint32_t& exitCode)
{
    siginfo_t info{};
    const Collected collected = collectNow(pid_, pidfd_, info);
    if (collected == Collected::no)
        return false;
    ended_ = true;
    if (collected == Collected::ended)
    {
        exitCodeKnown_ = true;
        exitCode_ = exitCodeOf(info.si_code, info.si_status);
        exitCode = exitCode_;
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
            endSignal_ = info.si_status;
    }
    // Collected elsewhere: ended, but its code is lost; exitCode stays as it was.
    return true;
}

bool Process::wait(std::chrono::milliseconds timeout, std::uint32_t& exitCode)
{
    if (ended_)
    {
        if (exitCodeKnown_)
            exitCode = exitCode_;
        return true;
    }
    if (pid_ <= 0)
        return false;
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;)
    {
        if (collect(exitCode))
            return true;
        const int left = pollMilliseconds(deadline);
        if (left == 0)
            return false;
        // The pidfd wakes us when the process ends; it stays readable while a tracer holds the
        // end, and without a pidfd there is nothing to wake us: pauses then.
        pollfd ready{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || (::poll(&ready, 1, left) > 0 && !collect(exitCode)))
            ::poll(nullptr, 0, std::min(left, static_cast<int>(kHeldEndPause.count())));
        else if (ended_)
            return true;
    }
}

bool Process::kill(int signal)
{
    if (pid_ <= 0 || ended_)
        return false;
    // Uncollected, so the pid is still this child's.
    const bool sent =
        pidfd_ >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0 : ::kill(pid_, signal) == 0;
    killed_ = killed_ || (sent && signal == SIGKILL);
    return sent;
}

std::uint32_t Process::end()
{
    std::uint32_t exitCode = 128u + SIGKILL;
    if (ended_)
    {
        wait(std::chrono::milliseconds(0), exitCode);
        return exitCode;
    }
    if (pid_ <= 0)
        return exitCode;
    kill(SIGKILL);
    if (!wait(kGiveUpBound, exitCode))
        giveUp();
    return exitCode;
}

void Process::giveUp() noexcept
{
    if (Keeper::instance().take(pid_, identity_, Handed::givenUp) == 0)
        return; // no keeper: the record keeps it
    if (pidfd_ >= 0)
        ::close(pidfd_);
    pidfd_ = -1;
    ended_ = true;
    givenUp_ = true;
    exitCodeKnown_ = true;
    exitCode_ = 128u + SIGKILL;
    endSignal_ = SIGKILL;
}

} // namespace platform
