// A tracer of processes, as their user may be one, that collects nothing: while it lives, the
// end of every process it seized reaches only it. One child process of the test seizes each pid
// it is given, and holds them until the test calls letGo or drops it.
#pragma once

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {

// The real uid and gid of a process, from /proc.
inline std::pair<uid_t, gid_t> identityOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    uid_t uid = 0;
    gid_t gid = 0;
    while (status >> key)
    {
        if (key == "Uid:")
            status >> uid;
        else if (key == "Gid:")
            status >> gid;
    }
    return {uid, gid};
}

class Tracer
{
public:
    // A tracer running as the test, or as the given uid and gid (the test must be root).
    explicit Tracer(std::optional<std::pair<uid_t, gid_t>> as = std::nullopt)
    {
        int orders[2], answers[2];
        if (::pipe2(orders, O_CLOEXEC) != 0)
            return;
        if (::pipe2(answers, O_CLOEXEC) != 0)
        {
            ::close(orders[0]);
            ::close(orders[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0)
            serve(orders, answers, as);
        ::close(orders[0]);
        ::close(answers[1]);
        orders_ = orders[1];
        answers_ = answers[0];
    }

    // A tracer that seizes target at once, as the target's own user when asItsUser.
    explicit Tracer(pid_t target, bool asItsUser = false)
        : Tracer(asItsUser ? std::optional<std::pair<uid_t, gid_t>>(identityOf(target)) : std::nullopt)
    {
        seized_ = seize(target);
        closeOrders(); // it holds the target on, and costs the test no descriptor
    }

    ~Tracer() { letGo(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Whether the target given at construction was seized.
    bool seized() const { return seized_; }

    bool seize(pid_t target)
    {
        char seized = 'n';
        return pid_ > 0 && ::write(orders_, &target, sizeof target) == sizeof target
               && ::read(answers_, &seized, 1) == 1 && seized == 'y';
    }

    // The tracer ends: every process it held is its parent's to collect again.
    void letGo()
    {
        closeOrders();
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    void closeOrders()
    {
        for (int* fd : {&orders_, &answers_})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    [[noreturn]] static void serve(const int* orders, const int* answers, std::optional<std::pair<uid_t, gid_t>> as)
    {
        ::alarm(300); // never outlives a test that went wrong
        ::close(orders[1]);
        ::close(answers[0]);
        // Raw calls: the one thread of this child.
        const bool became = !as
                            || (::syscall(SYS_setgroups, 0, nullptr) == 0
                                && ::syscall(SYS_setresgid, as->second, as->second, as->second) == 0
                                && ::syscall(SYS_setresuid, as->first, as->first, as->first) == 0);
        pid_t target = 0;
        while (::read(orders[0], &target, sizeof target) == sizeof target)
        {
            const char seized = became && ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)!::write(answers[1], &seized, 1);
        }
        for (;;)
            ::pause(); // until letGo
    }

    pid_t pid_ = -1;
    int orders_ = -1;
    int answers_ = -1;
    bool seized_ = false;
};

} // namespace platform::testing
