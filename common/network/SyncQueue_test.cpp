/*
 * Checks the queue's order on one thread, its wake-up across two threads, and both ways of coming
 * back empty: at once with a time-out of 0, and after a short wait.
 */
#include "common/network/SyncQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace common::network;

TEST(SyncQueueTest, ItemsLeaveInTheOrderTheyWerePushed)
{
    SyncQueue<int> queue;
    for (int i = 0; i < 5; ++i)
        queue.push(i);
    int item = -1;
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(queue.pop(item, 0));
        EXPECT_EQ(i, item);
    }
    EXPECT_FALSE(queue.pop(item, 0));
}

TEST(SyncQueueTest, PopWaitsForAnItemPushedByAnotherThread)
{
    SyncQueue<std::string> queue;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.push("late");
    });
    std::string item;
    // The 20 s is only an upper bound for slow machines; the push ends the wait after about 50 ms.
    EXPECT_TRUE(queue.pop(item, 20000));
    EXPECT_EQ("late", item);
    // Joined before the queue the producer refers to is destroyed.
    producer.join();
}

TEST(SyncQueueTest, PopGivesUpWhenNothingArrives)
{
    SyncQueue<int> queue;
    int item = 0;
    EXPECT_FALSE(queue.pop(item, 10));
    EXPECT_TRUE(queue.empty());
}

} // namespace
