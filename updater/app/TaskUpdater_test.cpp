/*
 * Feeds byte counts and items to an updater and reads the results from a real task. Covered are
 * the batch limit, the point at which a stop is noticed, the order of steps at a new item, and
 * what the destructor does.
 */
#include "updater/app/TaskUpdater.h"

#include "common/InterruptionToken.h"
#include "updater/app/Task.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Patcher::Task;
using Patcher::TaskStatus;
using Patcher::TaskType;
using Patcher::TaskUpdater;

const std::int64_t MiB = 1048576;

struct BatchCase
{
    const char* name;
    std::vector<std::int64_t> chunks;
    // Running totals, not the amount passed by the chunk.
    std::vector<std::int64_t> processedAfter; // the task's bytes after each chunk
};
class TaskUpdaterBatchTest : public ::testing::TestWithParam<BatchCase>
{};

TEST_P(TaskUpdaterBatchTest, PassesBytesPerMiBAndChecksTheTokenWithEachBatch)
{
    // A notify step of 0 and no weights keep the task independent of anything but the bytes. It is
    // declared before the updater because the updater's destructor still uses it.
    Task task(nullptr, TaskType::Download, 0);
    task.start(100 * MiB, 0, "");
    InterruptionToken token;
    {
        TaskUpdater updater(&task, &token);
        for (std::size_t i = 0; i < GetParam().chunks.size(); ++i)
        {
            updater.onBytes(GetParam().chunks[i]);
            EXPECT_EQ(GetParam().processedAfter[i], task.processed()) << "after chunk " << i;
        }
    }

    // The same bytes against a stopped run: the first batch is where the stop is noticed.
    Task stopped(nullptr, TaskType::Download, 0);
    stopped.start(100 * MiB, 0, "");
    InterruptionToken stop;
    stop.interrupt();
    TaskUpdater updater(&stopped, &stop);
    std::int64_t before = 0;
    for (std::size_t i = 0; i < GetParam().chunks.size(); ++i)
    {
        // A changed total marks the chunk that completes a batch. Earlier chunks must not throw
        // although the run is already stopped, since the token is not looked at for them.
        if (GetParam().processedAfter[i] != before)
        {
            EXPECT_THROW(updater.onBytes(GetParam().chunks[i]), Interrupted) << "chunk " << i;
            // The first interruption ends the test; later chunks would not be sent in a real stop.
            return;
        }
        EXPECT_NO_THROW(updater.onBytes(GetParam().chunks[i])) << "chunk " << i;
        before = GetParam().processedAfter[i];
    }
}

// JustOver shows that the count restarts at 0 after a batch: MiB - 1 and 2 pass MiB + 1 together,
// then MiB - 2 and 2 make exactly one more MiB. BelowOneMiB stays one byte short, so its stopped
// run never throws.
INSTANTIATE_TEST_SUITE_P(
    Chunks, TaskUpdaterBatchTest,
    ::testing::Values(BatchCase{"BelowOneMiB", {MiB / 2, MiB / 2 - 1}, {0, 0}},
                      BatchCase{"ExactlyOneMiB", {MiB / 2, MiB / 2, 10}, {0, MiB, MiB}},
                      BatchCase{"LargeBlock", {3 * MiB}, {3 * MiB}},
                      BatchCase{"JustOver", {MiB - 1, 2, MiB - 2, 2}, {0, MiB + 1, MiB + 1, 2 * MiB + 1}}),
    [](const ::testing::TestParamInfo<BatchCase>& paramInfo) { return paramInfo.param.name; });

TEST(TaskUpdaterTest, ANewItemTakesTheCountedBytesThenChecksThenSetsTheItem)
{
    Task task(nullptr, TaskType::Extract, 0);
    task.start(10 * MiB, 0, "");
    InterruptionToken token;
    TaskUpdater updater(&task, &token);
    updater.onItem("a.dat", 300);
    updater.onBytes(100);
    updater.onItem("b.dat", 50);
    // The 100 bytes are far below a batch, so only the item change can have delivered them.
    EXPECT_EQ(100, task.processed());
    EXPECT_EQ("b.dat", task.item());
    EXPECT_EQ(50, task.itemSize());

    updater.onBytes(7);
    token.interrupt();
    EXPECT_THROW(updater.onItem("c.dat", 10), Interrupted);
    // The 7 bytes arrive although the call throws, because the flush comes before the check. The
    // item is set after it and so stays "b.dat".
    EXPECT_EQ(107, task.processed());
    EXPECT_EQ("b.dat", task.item());
}

TEST(TaskUpdaterTest, AnEmptyItemNameKeepsTheCount)
{
    Task task(nullptr, TaskType::Extract, 0);
    task.start(10 * MiB, 0, "");
    TaskUpdater updater(&task, nullptr);
    updater.onBytes(100);
    updater.onItem("", 0);
    // The bytes are still pending, not lost: the updater reports them on the next line.
    EXPECT_EQ(0, task.processed());
    EXPECT_EQ(100, updater.pendingBytes());
}

TEST(TaskUpdaterTest, WhenItGoesTheRestReachesTheTaskAndARunningTaskPauses)
{
    Task running(nullptr, TaskType::Download, 0);
    running.start(10 * MiB, 0, "");
    Task finishing(nullptr, TaskType::Download, 0);
    finishing.start(100, 0, "");
    {
        // The first call passes MiB + 5 bytes at once and leaves the 20 to the destructor. The
        // second updater never fills a batch, so its task gets all its bytes on destruction.
        TaskUpdater first(&running, nullptr);
        first.onBytes(MiB + 5);
        first.onBytes(20);
        TaskUpdater second(&finishing, nullptr);
        second.onBytes(100);
    }
    EXPECT_EQ(MiB + 25, running.processed());
    EXPECT_EQ(TaskStatus::Paused, running.status());
    EXPECT_EQ(100, finishing.processed());
    // Reaching the total makes the task Done, and the destructor pauses only a Running one.
    EXPECT_EQ(TaskStatus::Done, finishing.status());
}

TEST(TaskUpdaterTest, WithoutATaskNothingIsCountedButTheTokenIsChecked)
{
    InterruptionToken token;
    token.interrupt();
    TaskUpdater updater(nullptr, &token);
    // Ten bytes complete no batch, so the stop goes unnoticed until the next call passes the
    // limit.
    EXPECT_NO_THROW(updater.onBytes(10));
    EXPECT_THROW(updater.onBytes(MiB), Interrupted);
}

} // namespace
