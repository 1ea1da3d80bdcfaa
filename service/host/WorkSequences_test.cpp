#include "service/host/WorkSequences.h"

#include "common/network/testing/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using service::WorkSequences;

// Work that holds its thread until the gate opens.
class Gate
{
public:
    ~Gate() { open(); }

    void open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

    std::function<void()> held(std::atomic<int>& started)
    {
        return [this, &started] {
            ++started;
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return _open; });
        };
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

// Posted in a burst, every sequence that may start runs at once: each gets a thread, even while
// the threads made for the others have not yet taken their work.
TEST(WorkSequencesTest, EachSequenceOfABurstGetsAThread)
{
    std::atomic<int> started{0};
    WorkSequences sequences;
    // Opened before the sequences end, whatever fails.
    Gate gate;
    for (int key = 1; key <= static_cast<int>(WorkSequences::kGameThreads); ++key)
        ASSERT_TRUE(sequences.post(key, gate.held(started)));
    EXPECT_TRUE(linktest::eventually([&] { return started == static_cast<int>(WorkSequences::kGameThreads); }))
        << started << " of " << WorkSequences::kGameThreads << " sequences run";
}

// Games' work holding every thread games may take: the service's own sequence and the children's
// starts still run at once; another game's work waits for a game's thread.
TEST(WorkSequencesTest, TheServiceAndTheStartsNeverWaitBehindGames)
{
    std::atomic<int> games{0};
    std::atomic<bool> another{false};
    WorkSequences sequences;
    Gate gate;
    // One at a time: each game's work holds its thread before the next comes.
    for (int key = 1; key <= static_cast<int>(WorkSequences::kGameThreads); ++key)
    {
        ASSERT_TRUE(sequences.post(key, gate.held(games)));
        ASSERT_TRUE(linktest::eventually([&] { return games == key; }));
    }
    ASSERT_TRUE(sequences.post(100, [&] { another = true; }));
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (const int key : {0, -1})
        ASSERT_TRUE(sequences.post(key, [ran] { ++*ran; }));
    EXPECT_TRUE(linktest::eventually([&] { return *ran == 2; }, 2s)) << *ran << " of 2 ran";
    EXPECT_FALSE(another);
    gate.open();
    EXPECT_TRUE(linktest::eventually([&] { return another.load(); }));
}

// One sequence runs in the order posted, one at a time, past work that throws.
TEST(WorkSequencesTest, ASequenceKeepsItsOrderPastAThrow)
{
    std::mutex mutex;
    std::vector<int> done;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        WorkSequences sequences;
        for (int item = 0; item < 20; ++item)
            sequences.post(7, [&, item] {
                if (++running > 1)
                    overlapped = true;
                std::this_thread::sleep_for(1ms);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    done.push_back(item);
                }
                --running;
                if (item == 5)
                    throw std::runtime_error("a failing item");
            });
        ASSERT_TRUE(linktest::eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return done.size() == 20;
        }));
    }
    EXPECT_FALSE(overlapped);
    for (int item = 0; item < 20; ++item)
        EXPECT_EQ(item, done[item]);
}

} // namespace
