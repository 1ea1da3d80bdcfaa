/*
 * Tests what empty() and idle() answer around a take, and the blocking handover between threads.
 * The first two tests push before they take, because take() on an empty queue would block the only
 * thread there is.
 */
#include "updatemodule/WorkQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using updatemodule::FileDescriptor;
using updatemodule::work_queue;

TEST(WorkQueueTest, ATakenDescriptorKeepsTheQueueBusyUntilReleased)
{
    work_queue queue;
    FileDescriptor file;
    queue.push(&file);
    EXPECT_FALSE(queue.idle());
    EXPECT_EQ(&file, queue.take());
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.idle()) << "on its way to another queue";
    queue.release();
    EXPECT_TRUE(queue.idle());
}

TEST(WorkQueueTest, WakeUpsPopAsNullAndNeverMakeTheQueueBusy)
{
    work_queue queue;
    queue.push(nullptr);
    EXPECT_FALSE(queue.empty());
    EXPECT_TRUE(queue.idle());
    // A null raises no taken_ count, so no release() is due for it.
    EXPECT_EQ(nullptr, queue.take());
    EXPECT_TRUE(queue.idle());
}

TEST(WorkQueueTest, APopWaitsForAPushFromAnotherThreadAndSpliceKeepsTheOrder)
{
    work_queue target;
    work_queue source;
    FileDescriptor first, second;
    source.push(&first);
    source.push(&second);
    FileDescriptor* popped[2] = {};
    // The reader may run before or after the splice: it blocks on the empty target or finds both
    // entries waiting, with the same result.
    std::thread reader([&] {
        popped[0] = target.pop();
        popped[1] = target.pop();
    });
    target.splice(source);
    reader.join();
    EXPECT_EQ(&first, popped[0]);
    EXPECT_EQ(&second, popped[1]);
    EXPECT_TRUE(source.idle());
}

} // namespace
