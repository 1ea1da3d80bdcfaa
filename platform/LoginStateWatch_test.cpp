#include "platform/LoginStateWatch.h"
#include "platform/testing/TestEnvironment.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include <stdlib.h>

namespace {

using platform::test::ScopedVariable;
using namespace std::chrono_literals;

// Bounds far above what the kernel takes to tell a change: a loaded machine still meets them.
constexpr auto kTold = 10s;
constexpr auto kStopped = 5s;

// What the watch told, counted, with a wait for the next count.
class Told
{
public:
    void tell()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool waitAbove(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTold, [&] { return count_ > count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A machine root with logind's state folders (seats left out when asked), written as logind
// writes: aside, then renamed into place.
class LoginStateWatchTest : public ::testing::Test
{
protected:
    static std::string makeRoot()
    {
        char pattern[] = "/tmp/zelvo-login-watch-XXXXXX";
        const std::string folder = ::mkdtemp(pattern);
        Poco::File(folder + "/run/systemd/sessions").createDirectories();
        return folder;
    }
    ~LoginStateWatchTest() override
    {
        watch_.stop();
        Poco::File(folder_).remove(true);
    }

    void replace(const std::string& relative, const std::string& text)
    {
        const std::string path = folder_ + "/run/systemd/" + relative;
        std::ofstream(path + ".new") << text;
        ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
    }

    std::string folder_ = makeRoot();
    ScopedVariable root_{"ZELVO_ROOT", folder_.c_str()};
    ScopedVariable setting_{"ZELVO_SESSION_USER", nullptr};
    Told told_;
    platform::LoginStateWatch watch_{[this] { told_.tell(); }};
};

TEST_F(LoginStateWatchTest, TellsEachChangeOfSessionsAndSeatsAlsoOfAFolderMadeLater)
{
    ASSERT_TRUE(watch_.start());
    int seen = told_.count();
    replace("sessions/2", "UID=4242\nSTATE=active\n");
    EXPECT_TRUE(told_.waitAbove(seen)) << "a session's file replaced";

    // seats/ did not exist at the start: it is looked for again and watched once made.
    Poco::File(folder_ + "/run/systemd/seats").createDirectories();
    seen = told_.count();
    EXPECT_TRUE(told_.waitAbove(seen)) << "the seats' folder made";
    seen = told_.count();
    replace("seats/seat0", "ACTIVE=2\n");
    EXPECT_TRUE(told_.waitAbove(seen)) << "seat0's file replaced";

    seen = told_.count();
    ASSERT_EQ(0, std::remove((folder_ + "/run/systemd/sessions/2").c_str()));
    EXPECT_TRUE(told_.waitAbove(seen)) << "a session's file removed";
}

// Its thread waits on nothing but the changes and the stop, also while a folder is missing.
TEST_F(LoginStateWatchTest, TheStopEndsTheWatchAtOnce)
{
    ASSERT_TRUE(watch_.start());
    const auto began = std::chrono::steady_clock::now();
    watch_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kStopped);
}

TEST_F(LoginStateWatchTest, ANamedSessionUserLeavesNothingToWatch)
{
    const ScopedVariable named("ZELVO_SESSION_USER", "root");
    EXPECT_FALSE(watch_.start());
}

} // namespace
