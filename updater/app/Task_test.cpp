/*
 * Checks one task's life: the state start() chooses from the sizes, the transitions that update,
 * pause and resume allow, when the observer is told, and how rate and remaining time are measured.
 * Observers record the processed bytes at each call, so a test can compare the whole sequence of
 * notifications. Tests that depend on time use a fake clock, which must exist before the task runs
 * and moves only when advanced. Most tasks get no weights and then count with weight 1.0.
 */
#include "updater/app/Task.h"

#include "common/UpdaterError.h"
#include "updater/app/TaskWeights.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Patcher::Task;
using Patcher::TaskStatus;
using Patcher::TaskType;

// Records the task's processed bytes at every notification.
class RecordingObserver : public Patcher::TaskProgressObserver
{
public:
    // Keeps the number and not the task, whose count goes on changing after the call.
    void onTaskProgress(const Task& task) override { processed.push_back(task.processed()); }
    std::vector<std::int64_t> processed;
};

// Runs the call and expects an InternalError with this message and code 3. FAIL() returns from
// this helper and not from the test, so the checks after it still run; an exception of another
// type passes through to the test framework.
template<class Call>
void expectInternalError(Call call, const std::string& message)
{
    try
    {
        call();
        FAIL() << "no exception, expected: " << message;
    }
    catch (const InternalError& e)
    {
        EXPECT_EQ(message, e.message());
        EXPECT_EQ(3, e.code());
    }
}

// The two sizes are the arguments of start(); the other fields are the state expected right after
// it.
struct StartCase
{
    std::int64_t total;
    std::int64_t alreadyProcessed;
    TaskStatus status;
    double percent;
    std::int64_t processed;
};
class TaskStartTest : public ::testing::TestWithParam<StartCase>
{};

TEST_P(TaskStartTest, SetsTheStateFromTheSizesAndTellsTheObserver)
{
    RecordingObserver observer;
    Task task(nullptr, TaskType::Extract, 0);
    // Set before start() so that its single notification is counted.
    task.setObserver(&observer);
    task.start(GetParam().total, GetParam().alreadyProcessed, "extracting");
    EXPECT_EQ(GetParam().status, task.status());
    EXPECT_DOUBLE_EQ(GetParam().percent, task.percent());
    EXPECT_EQ(GetParam().processed, task.processed());
    EXPECT_EQ("extracting", task.description());
    EXPECT_EQ(1u, observer.processed.size());
}

// A total of 0 is Skipped at 100 percent. With 400 of 1000 bytes present the task counts them as
// processed but still waits at 0 percent, and 1500 present bytes are cut to the total of 1000.
INSTANTIATE_TEST_SUITE_P(Sizes, TaskStartTest,
                         ::testing::Values(StartCase{0, 0, TaskStatus::Skipped, 100, 0},
                                           StartCase{1000, 0, TaskStatus::Waiting, 0, 0},
                                           StartCase{1000, 400, TaskStatus::Waiting, 0, 400},
                                           StartCase{1000, 1000, TaskStatus::Done, 100, 1000},
                                           StartCase{1000, 1500, TaskStatus::Done, 100, 1000}));

TEST(TaskTest, ASkippedTaskRefusesBytes)
{
    Task task(nullptr, TaskType::SHA1, 0);
    task.start(0, 0, "");
    // update() first tries to make the task Running, and that transition is what fails; the status
    // stays as it was.
    expectInternalError([&] { task.update(10); }, "Invalid transition from 'Skipped' to 'Running'");
    EXPECT_EQ(TaskStatus::Skipped, task.status());
}

// start() leaves the task Waiting; it takes an update or resume() to make it Running.
TEST(TaskTest, OnlyARunningTaskCanBePaused)
{
    Task task(nullptr, TaskType::SHA1, 0);
    task.start(100, 0, "");
    expectInternalError([&] { task.pause(); }, "Invalid transition from 'Waiting' to 'Paused'");
    EXPECT_EQ(TaskStatus::Waiting, task.status());
}

TEST(TaskTest, UpdatesPastTheTotalStopThereAndFinishTheTask)
{
    RecordingObserver observer;
    // The large notify step holds nothing back here, because without an item each accepted update
    // is passed on.
    Task task(nullptr, TaskType::Download, 1000000);
    task.setObserver(&observer);
    task.start(100, 0, "");
    task.update(60);
    task.update(60);
    EXPECT_EQ(TaskStatus::Done, task.status());
    EXPECT_EQ(100, task.processed());
    EXPECT_DOUBLE_EQ(100, task.percent());
    task.update(60); // a Done task ignores further bytes
    EXPECT_EQ(100, task.processed());
    // 0 comes from start(); 60 + 60 is cut to 100; the update after Done notifies nobody.
    EXPECT_EQ((std::vector<std::int64_t>{0, 60, 100}), observer.processed);
}

TEST(TaskTest, PausedTaskRefusesBytesUntilResumed)
{
    ScopedFakeClock clock;
    Task task(nullptr, TaskType::Download, 0);
    task.start(1000, 0, "");
    task.resume(); // nothing processed yet: Running
    EXPECT_EQ(TaskStatus::Running, task.status());
    task.setItem("a.pak", 200);
    clock.advance(1000);
    task.update(50);
    // 50 of the item's 200 bytes, although the task itself is at 50 of 1000.
    EXPECT_EQ(25, task.itemPercent());
    task.pause();
    task.pause(); // already paused: nothing
    clock.advance(5000);
    expectInternalError([&] { task.update(10); }, "Attempt to update task in a status: Paused");
    task.resume();
    EXPECT_EQ(TaskStatus::Running, task.status());
    clock.advance(500);
    // 1000 ms before the pause and 500 after it; the 5000 ms spent paused do not count.
    EXPECT_EQ(1500, task.elapsed());
}

TEST(TaskTest, BytesFoundPresentCountWithoutStateChangeOrNotification)
{
    RecordingObserver observer;
    Task task(nullptr, TaskType::Download, 0);
    task.setObserver(&observer);
    task.start(1000, 0, "");
    task.setItem("a.pak", 500);
    task.addProcessed(300);
    EXPECT_EQ(300, task.processed());
    EXPECT_EQ(300, task.itemProcessed());
    EXPECT_EQ(TaskStatus::Waiting, task.status());
    // The one notification is that of start().
    EXPECT_EQ(1u, observer.processed.size());
}

// Earlier tests in the same process may have used up ids, so the first is only required to be
// positive.
TEST(TaskTest, TasksTakeIncreasingIds)
{
    Task first(nullptr, TaskType::SHA1, 0);
    Task second(nullptr, TaskType::SHA1, 0);
    EXPECT_GE(first.id(), 1);
    EXPECT_EQ(first.id() + 1, second.id());
}

struct Update
{
    std::int64_t bytes;
    bool forced;
};

struct NotifyCase
{
    const char* name;
    // Bytes that must be added since the last notification before the next one is due; 0 passes
    // all updates on.
    std::int32_t notifyStep;
    // 0 means that setItem() is not called.
    std::int64_t itemSize;
    std::vector<Update> updates;
    std::vector<std::int64_t> notifiedAt;
};
class TaskNotifyTest : public ::testing::TestWithParam<NotifyCase>
{};

// The observer is attached after start(), so the notification of start() is missing from the
// expected lists.
TEST_P(TaskNotifyTest, PassesProgressOncePerStepOrWhenARuleForcesIt)
{
    RecordingObserver observer;
    Task task(nullptr, TaskType::Download, GetParam().notifyStep);
    task.start(100, 0, "");
    task.setObserver(&observer);
    if (GetParam().itemSize > 0)
        task.setItem("item", GetParam().itemSize);
    for (const Update& update : GetParam().updates)
        task.update(update.bytes, update.forced);
    EXPECT_EQ(GetParam().notifiedAt, observer.processed);
}

// With step 50 the first update notifies at 10; 20 and 30 are too close to it, and 70 is 60
// further on. In CompletedItem the 25 byte item is full at 30 and still full at 35, so both notify
// despite the step of 1000. A forced update notifies at 20, and the plain one after it stays
// silent.
INSTANTIATE_TEST_SUITE_P(
    Rules, TaskNotifyTest,
    ::testing::Values(
        NotifyCase{"StepZeroIsEveryUpdate", 0, 1000, {{10, false}, {10, false}, {10, false}}, {10, 20, 30}},
        NotifyCase{"NoItemIsEveryUpdate", 50, 0, {{10, false}, {10, false}, {10, false}}, {10, 20, 30}},
        NotifyCase{
            "FirstUpdateThenOncePerStep", 50, 1000, {{10, false}, {10, false}, {10, false}, {40, false}}, {10, 70}},
        NotifyCase{"CompletedItem", 1000, 25, {{10, false}, {10, false}, {10, false}, {5, false}}, {10, 30, 35}},
        NotifyCase{"ReachingTheTotal", 1000, 1000, {{10, false}, {50, false}, {40, false}}, {10, 100}},
        NotifyCase{"Forced", 1000, 1000, {{10, false}, {10, true}, {10, false}}, {10, 20}}),
    [](const ::testing::TestParamInfo<NotifyCase>& paramInfo) { return paramInfo.param.name; });

// The clock moves first, then the bytes arrive, so a step's bytes belong to the time before them.
struct Step
{
    std::int64_t advanceMilliseconds;
    std::int64_t bytes;
};

struct RateCase
{
    const char* name;
    double weight; // 0: no weights (1.0)
    std::int64_t total;
    std::vector<Step> steps; // the first update starts the clock
    double rate;
    // In milliseconds, the fraction cut off.
    std::int64_t remaining;
};
class TaskRateTest : public ::testing::TestWithParam<RateCase>
{};

TEST_P(TaskRateTest, MeasuresBytesPerMillisecondAsAFloatingPointValue)
{
    ScopedFakeClock clock;
    // Left null for weight 0. Declared before the task, which holds the pointer, so it is
    // destroyed after it.
    std::unique_ptr<Patcher::TaskWeights> weights;
    if (GetParam().weight > 0)
    {
        weights = std::make_unique<Patcher::TaskWeights>();
        // Check already has a default weight, so passing true here would throw.
        weights->setDefault(TaskType::Check, GetParam().weight, false);
    }
    Task task(weights.get(), TaskType::Check, 0);
    task.start(GetParam().total, 0, "");
    for (const Step& step : GetParam().steps)
    {
        clock.advance(step.advanceMilliseconds);
        task.update(step.bytes);
    }
    EXPECT_DOUBLE_EQ(GetParam().rate, task.rate());
    EXPECT_EQ(GetParam().remaining, task.remaining());
}

// AveragedAfterFiveSeconds: 3000 bytes in 6000 ms are 0.5, and the mean with the guess of 100000
// is 50000.25. AveragedTwice adds a period of 5000 bytes in 5000 ms, so the mean of 50000.25 and 1
// is 25000.625. In the last case the weight 1e9 gives a guess of 0.0001, which the measured 3000 /
// 3000 = 1 replaces without averaging.
INSTANTIATE_TEST_SUITE_P(
    Measures, TaskRateTest,
    ::testing::Values(
        // Finished: everything over the running time, also below one byte per millisecond.
        RateCase{"FinishedTask", 0, 1000, {{0, 1}, {4000, 999}}, 0.25, 0},
        RateCase{"SlowFinishedTask", 0, 3, {{0, 1}, {9000, 2}}, 3.0 / 9000.0, 0},
        // Before 5 s the weight's guess (100000 / weight) stands.
        RateCase{"GuessBeforeFiveSeconds", 0, 1000000000, {{0, 1000}, {4000, 3000}}, 100000, 9999},
        // Every 5 s the rate of the period is averaged with the previous one.
        RateCase{"AveragedAfterFiveSeconds", 0, 1000000000, {{0, 1000}, {6000, 2000}}, 50000.25, 19999},
        RateCase{"AveragedTwice", 0, 1000000000, {{0, 1000}, {6000, 2000}, {5000, 5000}}, 25000.625, 39998},
        // A guess of almost nothing is replaced by the first measure after 3 s.
        RateCase{"FirstMeasureAfterThreeSeconds", 1e9, 1000000000, {{0, 1000}, {3000, 2000}}, 1.0, 999997000}),
    [](const ::testing::TestParamInfo<RateCase>& paramInfo) { return paramInfo.param.name; });

} // namespace
