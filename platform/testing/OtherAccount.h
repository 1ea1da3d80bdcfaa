// For tests only, as root: another local account (a uid no one else has) that changes the
// file system in a loop while the test works, as a process of its own. The round runs in a
// forked child that dropped to the account; it must make only system calls (the test process
// may have threads). The child is killed and reaped when the object goes.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace platform::test {

class OtherAccount
{
public:
    static constexpr unsigned kUid = 4242;

    // Starts the loop of round(); returns once the first round has run as the account.
    explicit OtherAccount(const std::function<void()>& round)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        _child = ::fork();
        if (_child == 0)
        {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0
                || ::setresuid(kUid, kUid, kUid) != 0)
                _exit(2);
            ::umask(0);
            round();
            const char started = 1;
            if (::write(ready[1], &started, 1) != 1)
                _exit(3);
            ::close(ready[1]);
            for (;;)
                round();
        }
        ::close(ready[1]);
        char started = 0;
        _running = _child > 0 && ::read(ready[0], &started, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherAccount()
    {
        if (_child <= 0)
            return;
        ::kill(_child, SIGKILL);
        int status = 0;
        while (::waitpid(_child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    OtherAccount(const OtherAccount&) = delete;
    OtherAccount& operator=(const OtherAccount&) = delete;

    // Whether the loop runs as the account.
    bool running() const { return _running; }

private:
    pid_t _child = -1;
    bool _running = false;
};

} // namespace platform::test
