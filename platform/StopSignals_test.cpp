/*
 * Runs the watcher's scenarios in forked children and checks from the parent what reached the
 * handler. A child writes text lines into a pipe; the parent reads them with nextLine(), sends
 * real signals with kill and, except in one test, takes the exit status. Each scenario reports
 * "ready" once its watcher stands, and the parent waits for that line before it signals.
 * Expectations are checked in the parent, so trouble in a child shows as a missing or different
 * line or as a non-zero status.
 */
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each scenario runs in a child process of its own: a process-directed signal goes to any
// thread that does not block it, and only a fresh process has no thread of other tests.
class WatcherChild
{
public:
    // scenario runs in the child after blockStopSignals; it reports through report().
    template<class Scenario>
    explicit WatcherChild(Scenario scenario)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        // Both processes go on from here. _pid stays 0 in the child, so signal() and exitStatus()
        // are for the parent alone: kill with pid 0 would reach the whole process group.
        _pid = ::fork();
        if (_pid == 0)
        {
            ::close(fds[0]);
            _reportFd = fds[1];
            platform::blockStopSignals();
            int status = 0;
            try
            {
                scenario(*this);
            }
            catch (...)
            {
                // Tells an escaped exception apart from a normal end (0). The _exit that follows
                // skips exit handlers and stdio buffers, which fork copied from the parent.
                status = 3;
            }
            ::_exit(status);
        }
        ::close(fds[1]);
        // The parent's copy of the write end is closed by now, so read returns 0 once the child is
        // gone and nextLine() need not wait out its time limit.
        _readFd = fds[0];
    }
    ~WatcherChild()
    {
        // Once reaped, the pid may belong to another process and must not be signalled. A child
        // that still runs, as the one sleeping 30 seconds does, is killed here.
        if (_pid > 0 && !_reaped)
        {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_readFd);
    }

    void report(const std::string& line) const
    {
        // Text and line feed go out in one write: short pipe writes are atomic, so lines from the
        // watcher's thread and the scenario's do not mix.
        const std::string text = line + "\n";
        (void)!::write(_reportFd, text.data(), text.size());
    }

    // The next line the child reported; "" on time-out or end.
    std::string nextLine()
    {
        // One read may bring part of a line or several. After "ready\n15 wat" the call returns
        // "ready" and _buffer keeps "15 wat" for the next one.
        while (_buffer.find('\n') == std::string::npos)
        {
            pollfd entry{_readFd, POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0)
                return "";
            char chunk[128];
            const ssize_t n = ::read(_readFd, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t end = _buffer.find('\n');
        std::string line = _buffer.substr(0, end);
        _buffer.erase(0, end + 1);
        return line;
    }

    void signal(int number) const { ::kill(_pid, number); }

    // The exit status, or -1 when it did not exit normally.
    int exitStatus()
    {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _reaped = true;
        // A child ended by a signal gives -1, so an expected 0 also proves that the default action
        // did not apply.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t _pid = -1;
    bool _reaped = false;
    int _readFd = -1;
    int _reportFd = -1;
    std::string _buffer;
};

TEST(StopSignalWatcherTest, EachStopSignalReachesTheHandlerOnTheWatchingThreadAndTheProcessLivesOn)
{
    WatcherChild child([](WatcherChild& self) {
        const auto main = std::this_thread::get_id();
        std::atomic<int> count{0};
        {
            platform::StopSignalWatcher watcher([&](int number) {
                self.report(std::to_string(number) + (std::this_thread::get_id() == main ? " main" : " watcher"));
                ++count;
            });
            self.report("ready");
            // count rises only after the handler's report, so all three signal lines are in the
            // pipe before "ended".
            while (count < 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        self.report("ended");
    });
    ASSERT_EQ("ready", child.nextLine());
    for (int number : {SIGINT, SIGTERM, SIGHUP})
    {
        // The next signal is sent only after the line for this one was read; with several pending
        // at once the order would not be certain.
        child.signal(number);
        EXPECT_EQ(std::to_string(number) + " watcher", child.nextLine());
    }
    EXPECT_EQ("ended", child.nextLine());
    EXPECT_EQ(0, child.exitStatus());
}

TEST(StopSignalWatcherTest, AHandlerThatThrowsDoesNotEndWatching)
{
    WatcherChild child([](WatcherChild& self) {
        std::atomic<int> count{0};
        platform::StopSignalWatcher watcher([&](int) {
            ++count;
            self.report("called");
            // Thrown after the count and the report, so the second "called" can only come from a
            // thread that outlived the first throw.
            throw std::runtime_error("handler failure");
        });
        self.report("ready");
        while (count < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_EQ("ready", child.nextLine());
    child.signal(SIGTERM);
    EXPECT_EQ("called", child.nextLine());
    child.signal(SIGTERM);
    EXPECT_EQ("called", child.nextLine());
    EXPECT_EQ(0, child.exitStatus());
}

TEST(StopSignalWatcherTest, OneWatcherAtATimeAndDestructionEndsItWithoutASignal)
{
    WatcherChild child([](WatcherChild& self) {
        {
            platform::StopSignalWatcher watcher([](int) {});
            try
            {
                // The refused constructor throws before it starts a thread. Its destructor does
                // not run, so the first watcher's flag stays set.
                platform::StopSignalWatcher second([](int) {});
                self.report("second accepted");
            }
            catch (const std::logic_error&)
            {
                self.report("second refused");
            }
        }
        // Accepted only because the first watcher's destructor cleared the flag, with no stop
        // signal having been sent.
        platform::StopSignalWatcher again([&](int number) { self.report("again " + std::to_string(number)); });
        self.report("ready");
        std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_EQ("second refused", child.nextLine());
    ASSERT_EQ("ready", child.nextLine());
    child.signal(SIGHUP);
    EXPECT_EQ("again " + std::to_string(SIGHUP), child.nextLine());
}

TEST(StopSignalWatcherTest, ASignalIgnoredByTheStarterStillReachesTheHandler)
{
    WatcherChild child([](WatcherChild& self) {
        ::signal(SIGTERM, SIG_IGN); // as a background job of a shell inherits it
        // Puts SIGTERM back from "ignore" to its default action. It is still blocked from the
        // first call, so it stays pending for the watcher instead of ending the child.
        platform::blockStopSignals();
        std::atomic<bool> called{false};
        platform::StopSignalWatcher watcher([&](int number) {
            self.report("got " + std::to_string(number));
            called = true;
        });
        self.report("ready");
        while (!called)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_EQ("ready", child.nextLine());
    child.signal(SIGTERM);
    EXPECT_EQ("got " + std::to_string(SIGTERM), child.nextLine());
    EXPECT_EQ(0, child.exitStatus());
}

} // namespace
