/*
 * Checks the worker's life through a small subclass whose work is a callable, so each test decides
 * what runs on the thread. One parameterised test throws different kinds of exception out of the
 * work and reads the log; the others cover a normal return, a restart, destruction and a join with
 * no thread. What the worker writes to plain variables is read only after the join, which makes
 * those writes visible.
 */
#include "common/RunnableEx.h"

#include "common/testing/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// Runs the given work on its thread.
class Worker : public RunnableEx
{
public:
    explicit Worker(std::function<void(Worker&)> work, const std::string& name = "worker")
        : RunnableEx(name)
        , work_(std::move(work))
    {
    }
    // work_ is destroyed before the base's destructor runs, so a thread still inside it must be
    // joined here.
    ~Worker() override { stopAndJoin(); }

    using RunnableEx::isStopRequested;

private:
    void runImpl() override { work_(*this); }

    std::function<void(Worker&)> work_;
};

struct EscapingCase
{
    const char* label;
    std::function<void()> throwIt;
    const char* logged;
};

class RunnableExEscapingTest : public ::testing::TestWithParam<EscapingCase>
{};

TEST_P(RunnableExEscapingTest, LogsExactlyOneErrorLineOnTheRootLoggerAndEnds)
{
    LogCapture capture;
    const auto throwIt = GetParam().throwIt;
    Worker worker([throwIt](Worker&) { throwIt(); });
    worker.start();
    worker.join();

    const auto lines = capture.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, lines[0].priority);
    EXPECT_EQ(GetParam().logged, lines[0].text);
    EXPECT_FALSE(worker.isRunning());
}

// A standard exception is logged with a prefix, a Poco one as its name and message, or the name
// alone when it has no message. The thrown int is no exception object and gets the fallback text.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RunnableExEscapingTest,
    ::testing::Values(
        EscapingCase{"Standard", [] { throw std::runtime_error("disk is full"); }, "std::exception: disk is full"},
        EscapingCase{"Framework", [] { throw Poco::FileNotFoundException("C:\\Games\\a.txt"); },
                     "File not found: C:\\Games\\a.txt"},
        EscapingCase{"FrameworkWithoutMessage", [] { throw Poco::NullPointerException(); }, "Null pointer"},
        EscapingCase{"Other", [] { throw 42; }, "unknown exception. investigate!!!"}),
    [](const ::testing::TestParamInfo<EscapingCase>& paramInfo) { return std::string(paramInfo.param.label); });

TEST(RunnableExTest, WorkThatReturnsLogsNothing)
{
    LogCapture capture;
    std::atomic<bool> ran{false};
    Worker worker([&](Worker&) { ran = true; });
    worker.start();
    worker.join();

    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(worker.isRunning());
}

TEST(RunnableExTest, SecondStartStopsAndJoinsTheFirstWorkerAndKeepsTheName)
{
    std::mutex mutex;
    std::vector<std::string> names;
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};
    std::atomic<int> started{0};

    Worker worker(
        [&](Worker& self) {
            // Counts workers inside the work at once: had the second entered before the first
            // left, now would be 2 and mostActive with it.
            const int now = ++active;
            if (now > mostActive)
                mostActive = now;
            {
                std::lock_guard<std::mutex> lock(mutex);
                names.push_back(Poco::Thread::current()->getName());
            }
            ++started;
            while (!self.isStopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --active;
        },
        "Progress Thread");

    worker.start();
    // Makes sure the second start meets a worker that is already polling, not one yet to begin.
    while (started < 1)
        std::this_thread::yield();
    worker.start();
    while (started < 2)
        std::this_thread::yield();
    EXPECT_TRUE(worker.isRunning());
    // The second start raised this flag to end the first worker and must have cleared it again, or
    // the new worker would leave its loop at once.
    EXPECT_FALSE(worker.isStopRequested());
    worker.requestStop();
    worker.join();

    EXPECT_EQ(1, mostActive.load());
    EXPECT_EQ((std::vector<std::string>{"Progress Thread", "Progress Thread"}), names);
    EXPECT_FALSE(worker.isRunning());
}

TEST(RunnableExTest, DestructionStopsAPollingWorker)
{
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        Worker worker([&](Worker& self) {
            started = true;
            while (!self.isStopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished = true;
        });
        worker.start();
        while (!started)
            std::this_thread::yield();
    }
    // Set after the polling loop, so it is true here only if the destructor waited for the work
    // and did not merely ask it to stop.
    EXPECT_TRUE(finished.load());
}

TEST(RunnableExTest, JoinWithoutAThreadDoesNothing)
{
    Worker worker([](Worker&) {});
    worker.join();
    EXPECT_FALSE(worker.isRunning());
    // join on its own requests nothing, so the flag keeps its initial false.
    EXPECT_FALSE(worker.isStopRequested());
}
} // namespace
