/*
 * Checks the total progress through a printer that draws nothing, so that percent, remaining time
 * and events can be compared exactly. Tasks are driven by hand and report into the progress;
 * setStage() and notifyCalculationFinished() then send an event on the calling thread, which makes
 * the number of events predictable. One test starts the progress thread instead and waits for what
 * it sends. The static helpers for the bar and the padded line are checked against tables of input
 * and expected text.
 */
#include "updater/app/TotalProgress.h"

#include "common/UpdaterError.h"
#include "updater/app/TaskWeights.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Patcher::StageProgress;
using Patcher::Task;
using Patcher::TaskType;
using Patcher::TotalProgress;
using Patcher::TotalProgressEvent;

class RecordingProgress : public TotalProgress
{
public:
    RecordingProgress() : TotalProgress(5) {}
    // The progress thread calls print(), which this class implements, so the thread has to end
    // before this part of the object is destroyed.
    ~RecordingProgress() override { stop(); }
    void print(double) override {}
};

struct TaskState
{
    TaskType type;
    std::int64_t total;
    std::int64_t processed;
};

struct TotalPercentCase
{
    // GoogleTest makes this the last part of the test's name, so it may hold just letters, digits
    // and underscores.
    const char* name;
    std::vector<TaskState> tasks;
    double percent;
};
class TotalPercentTest : public ::testing::TestWithParam<TotalPercentCase>
{};

TEST_P(TotalPercentTest, WeighsEachTaskByItsBytesTimesItsTypesWeight)
{
    Patcher::TaskWeights weights;
    RecordingProgress progress;
    // Tasks sit behind pointers so that their addresses stay the same while the vector grows.
    // Declared after the progress, they are destroyed before it, so it outlives the tasks that
    // report to it.
    std::vector<std::unique_ptr<Task>> tasks;
    for (const TaskState& state : GetParam().tasks)
    {
        tasks.push_back(std::make_unique<Task>(&weights, state.type, 0));
        progress.addTask(*tasks.back());
        tasks.back()->start(state.total, 0, "");
        if (state.processed > 0)
            tasks.back()->update(state.processed);
    }
    EXPECT_DOUBLE_EQ(GetParam().percent, progress.percent());
}

// With something to weigh, 0.001 is added to the weighted mean, hence 100.001 when done; otherwise
// the result is exactly 0. DownloadHalfShaDone has equal sizes, so the weights 32 and 1.5 decide:
// (1600 + 150) / 33.5 is about 52.24. In BytesCountToo the finished task holds 1000 of 4000 bytes
// and gives 25, which needs equal weights for Check and SHA1.
INSTANTIATE_TEST_SUITE_P(
    Runs, TotalPercentTest,
    ::testing::Values(TotalPercentCase{"NoTasks", {}, 0},
                      TotalPercentCase{"NothingToWeigh", {{TaskType::Download, 0, 0}, {TaskType::SHA1, 0, 0}}, 0},
                      TotalPercentCase{"OneTask", {{TaskType::Extract, 1000, 250}}, 25.001},
                      TotalPercentCase{"DownloadHalfShaDone",
                                       {{TaskType::Download, 1000, 500}, {TaskType::SHA1, 1000, 1000}},
                                       (50 * 32 + 100 * 1.5) / 33.5 + 0.001},
                      TotalPercentCase{
                          "BytesCountToo", {{TaskType::Check, 3000, 0}, {TaskType::SHA1, 1000, 1000}}, 25.001},
                      TotalPercentCase{"AllDone", {{TaskType::Download, 10, 10}, {TaskType::Delta, 20, 20}}, 100.001}),
    [](const ::testing::TestParamInfo<TotalPercentCase>& paramInfo) { return paramInfo.param.name; });

TEST(TotalProgressTest, TheTotalPercentNeverBecomesNaNAndTheThreadGoesOn)
{
    Patcher::TaskWeights weights;
    // Finite weights whose products overflow: the sum of shares is not a number.
    weights.setDefault(TaskType::Download, 1e300, false);
    weights.setDefault(TaskType::SHA1, 1e300, false);
    RecordingProgress progress;
    TotalProgressRecorder observer;
    progress.addObserver(&observer);
    Task download(&weights, TaskType::Download, 0);
    Task sha1(&weights, TaskType::SHA1, 0);
    progress.addTask(download);
    progress.addTask(sha1);
    // 10000000000 bytes times 1e300 is 1e310, beyond the largest double of about 1.8e308, so the
    // product becomes infinite, and infinity divided by infinity is NaN.
    download.start(10000000000LL, 0, "");
    sha1.start(10000000000LL, 0, "");
    download.update(5000000000LL);

    EXPECT_TRUE(std::isfinite(progress.percent()));
    progress.start("");
    // Three events show that the thread goes on after its first period. A printer drawing the bar
    // depends on the finite percent, since progressBar() throws on NaN.
    ASSERT_TRUE(observer.waitFor(3));
    EXPECT_TRUE(progress.isRunning());
    progress.stop();
    for (const TotalProgressEvent& event : observer.events())
        EXPECT_TRUE(std::isfinite(event.percent));
}

// The progress thread is not started, so the two setStage() calls account for both events; adding
// and starting the task send none. Without a Download task the event's stage stays 1 even after
// setStage(2).
TEST(TotalProgressTest, BeforeAnyDownloadTheEventsSayPrepare)
{
    RecordingProgress progress;
    TotalProgressRecorder observer;
    progress.addObserver(&observer);
    progress.setStage(1);
    Task sha1(nullptr, TaskType::SHA1, 0);
    progress.addTask(sha1);
    sha1.start(100, 0, "");
    progress.setStage(2);
    const std::vector<TotalProgressEvent> events = observer.events();
    ASSERT_EQ(2u, events.size());
    for (const TotalProgressEvent& event : events)
    {
        EXPECT_EQ("Prepare", event.type);
        EXPECT_EQ(0, event.processed);
        EXPECT_EQ(1u, event.stage);
    }
    EXPECT_DOUBLE_EQ(0, events[0].percent);
}

// The SHA1 task is added first, yet the item and byte figures are the download's. The remaining
// time covers both tasks: 2 + 9 = 11 seconds.
TEST(TotalProgressTest, EventsCarryTheFirstDownloadAndTheSummedRemainingTime)
{
    Patcher::TaskWeights weights;
    RecordingProgress progress;
    TotalProgressRecorder observer;
    progress.addObserver(&observer);
    Task sha1(&weights, TaskType::SHA1, 0);
    Task download(&weights, TaskType::Download, 0);
    progress.addTask(sha1);
    progress.addTask(download);
    sha1.start(150000000, 0, "verify"); // 150000000 / 100000 x 1.5 = 2250 ms left: 2 s
    download.start(31250000, 0, "fetch");
    download.setItem("data\\a.pak", 4000000);
    download.update(3125000); // 28125000 bytes at 3125 bytes/ms: 9 s
    progress.setStage(3);

    const TotalProgressEvent event = observer.events().back();
    EXPECT_EQ("Download", event.type);
    EXPECT_EQ("data\\a.pak", event.item);
    EXPECT_EQ(3125000, event.processed);
    EXPECT_EQ(31250000, event.total);
    EXPECT_EQ(3125000, event.itemProcessed);
    EXPECT_EQ(4000000, event.itemSize);
    EXPECT_EQ(3u, event.stage);
    EXPECT_EQ(11, event.remaining);
    // 3125 x 1000 / 1024 = 3051.76, cut to 3051.
    EXPECT_EQ(3051, event.speed); // 3125 bytes/ms in KiB/s
    EXPECT_DOUBLE_EQ(progress.percent(), event.percent);
    EXPECT_EQ(11, progress.remainingSeconds());
    EXPECT_EQ(3125000, progress.downloadProcessed());
    EXPECT_EQ(31250000, progress.downloadTotal());
}

TEST(TotalProgressTest, DownloadedBytesAreSpreadOverTheStagesInOrder)
{
    RecordingProgress progress;
    TotalProgressRecorder observer;
    progress.addObserver(&observer);
    // The second number of each stage is its update size, which limits its part of the 250 bytes
    // downloaded below: 100 fill the first stage, 150 go to the second, which could take 200, and
    // the third gets 0.
    progress.notifyCalculationFinished(5000, 6000, {{1, 100, 0}, {2, 200, 0}, {3, 300, 0}});
    Task download(nullptr, TaskType::Download, 0);
    progress.addTask(download);
    download.start(1000, 0, "");
    download.update(250);
    progress.setStage(2);

    const std::vector<TotalProgressEvent> events = observer.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("CalculationFinished", events[0].type);
    EXPECT_EQ(5000, events[0].processed);
    EXPECT_EQ(6000, events[0].total);
    ASSERT_EQ(3u, events[0].stages.size());
    EXPECT_EQ(0, events[0].stages[0].updateDownloaded);

    ASSERT_EQ(3u, events[1].stages.size());
    EXPECT_EQ(100, events[1].stages[0].updateDownloaded);
    EXPECT_EQ(150, events[1].stages[1].updateDownloaded);
    EXPECT_EQ(0, events[1].stages[2].updateDownloaded);
    EXPECT_EQ(2, events[1].stages[1].stageSize);
}

TEST(TotalProgressTest, WithoutObserversNothingIsSent)
{
    RecordingProgress progress;
    TotalProgressRecorder observer;
    progress.addObserver(&observer);
    // True proves that the observer had been registered, so the empty list below is the result of
    // the removal.
    EXPECT_TRUE(progress.removeObserver(&observer));
    progress.setStage(2);
    progress.notifyCalculationFinished(1, 2, {});
    EXPECT_TRUE(observer.events().empty());
}

struct BarCase
{
    double percent;
    int width;
    std::string bar;
};
class ProgressBarTest : public ::testing::TestWithParam<BarCase>
{};

TEST_P(ProgressBarTest, FillsTheWidthLeftBesideThePercent)
{
    EXPECT_EQ(GetParam().bar, TotalProgress::progressBar(GetParam().percent, GetParam().width));
}

// At width 20 the bar has 12 cells: 50% fills 6, drawn as five "=" and a ">", while 9% fills one
// cell, drawn as "=" without the arrow. Width 8 leaves no cells, so just the brackets remain.
INSTANTIATE_TEST_SUITE_P(
    Bars, ProgressBarTest,
    ::testing::Values(BarCase{0, 20, "  0% [            ]"}, BarCase{-0.4, 20, "  0% [            ]"},
                      BarCase{9, 20, "  9% [=           ]"}, BarCase{50, 20, " 50% [=====>      ]"},
                      BarCase{100.001, 20, "100% [===========>]"}, BarCase{99.5, 8, "100% []"},
                      // No room left: a bar of 100.
                      BarCase{3, 5, "  3% [==>" + std::string(97, ' ') + "]"},
                      // A wide console: still 100.
                      BarCase{42, 200, " 42% [" + std::string(41, '=') + ">" + std::string(58, ' ') + "]"}));

TEST(ProgressBarRangeTest, APercentOutsideTheScaleIsAnInternalError)
{
    // The expected numbers fit adding 0.5 and cutting towards zero: 100.6 becomes 101.1 and then
    // 101, -1.6 becomes -1.1 and then -1. The 100.001 of a finished run still gives 100 and is
    // accepted.
    for (const auto& [percent, message] :
         std::vector<std::pair<double, std::string>>{{100.6, "Invalid percent: 101"}, {-1.6, "Invalid percent: -1"}})
    {
        try
        {
            TotalProgress::progressBar(percent, 80);
            ADD_FAILURE() << percent;
        }
        catch (const InternalError& e)
        {
            EXPECT_EQ(message, e.message());
        }
    }
    EXPECT_THROW(TotalProgress::progressBar(std::nan(""), 80), InternalError);
}

struct FitCase
{
    const char* text;
    int width;
    const char* line;
};
class FitLineTest : public ::testing::TestWithParam<FitCase>
{};

TEST_P(FitLineTest, PadsOrCutsToOneLessThanTheWidth)
{
    EXPECT_EQ(GetParam().line, TotalProgress::fitLine(GetParam().text, GetParam().width));
}

// The last case holds three characters of two bytes each. Width 3 leaves room for two characters,
// which are four bytes, so the cut counts characters and does not split a UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(Lines, FitLineTest,
                         ::testing::Values(FitCase{"abc", 6, "abc  "}, FitCase{"abcdef", 4, "abc"},
                                           FitCase{"abc", 4, "abc"}, FitCase{"", 1, ""},
                                           FitCase{"\xC3\xA4\xC3\xB6\xC3\xBC", 3, "\xC3\xA4\xC3\xB6"}));

} // namespace
