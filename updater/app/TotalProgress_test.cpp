#include "updater/app/TotalProgress.h"

#include "common/UpdaterError.h"
#include "updater/app/BriefProgress.h"
#include "updater/app/ConsoleOutput.h"
#include "updater/app/DetailedProgress.h"
#include "updater/app/ProgressPrinters.h"
#include "updater/app/ProgressTestSupport.h"
#include "updater/app/TaskWeights.h"
#include "updater/app/TextFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace {

using Patcher::BriefProgress;
using Patcher::DetailedProgress;
using Patcher::StageProgress;
using Patcher::Task;
using Patcher::TaskType;
using Patcher::TotalProgress;
using Patcher::TotalProgressEvent;

class RecordingProgress : public TotalProgress
{
public:
    RecordingProgress() : TotalProgress(5) {}
    ~RecordingProgress() override { stop(); }
    void print(double) override {}
};

class RecordingObserver : public Patcher::TotalProgressObserver
{
public:
    void onTotalProgress(const TotalProgressEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<TotalProgressEvent> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits (generously) until at least count events arrived.
    bool waitFor(std::size_t count) const
    {
        for (int i = 0; i < 1000; ++i) {
            if (events().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TotalProgressEvent> events_;
};

// ConsoleOutput writing into a file for the test's life.
class ConsoleIntoFile
{
public:
    ConsoleIntoFile() : path_(folder_.path() + "/console.txt")
    {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ConsoleOutput::create(fd_);
    }
    ~ConsoleIntoFile()
    {
        ConsoleOutput::destroy();
        ::close(fd_);
    }
    // Ends the console (writing what is queued) and returns what it wrote.
    std::string finish()
    {
        ConsoleOutput::destroy();
        return readWholeFile(path_);
    }

private:
    TemporaryFolder folder_;
    std::string path_;
    int fd_ = -1;
};

struct TaskState
{
    TaskType type;
    std::int64_t total;
    std::int64_t processed;
};

struct PercentCase
{
    const char* name;
    std::vector<TaskState> tasks;
    double percent;
};
class TotalPercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(TotalPercentTest, WeighsEachTaskByItsBytesTimesItsTypesWeight)
{
    Patcher::TaskWeights weights;
    RecordingProgress progress;
    std::vector<std::unique_ptr<Task>> tasks;
    for (const TaskState& state : GetParam().tasks) {
        tasks.push_back(std::make_unique<Task>(&weights, state.type, 0));
        progress.addTask(*tasks.back());
        tasks.back()->start(state.total, 0, "");
        if (state.processed > 0)
            tasks.back()->update(state.processed);
    }
    EXPECT_DOUBLE_EQ(GetParam().percent, progress.percent());
}

INSTANTIATE_TEST_SUITE_P(Runs, TotalPercentTest, ::testing::Values(
    PercentCase{"NoTasks", {}, 0},
    PercentCase{"NothingToWeigh", {{TaskType::Download, 0, 0}, {TaskType::SHA1, 0, 0}}, 0},
    PercentCase{"OneTask", {{TaskType::Extract, 1000, 250}}, 25.001},
    PercentCase{"DownloadHalfShaDone", {{TaskType::Download, 1000, 500}, {TaskType::SHA1, 1000, 1000}},
                (50 * 32 + 100 * 1.5) / 33.5 + 0.001},
    PercentCase{"BytesCountToo", {{TaskType::Check, 3000, 0}, {TaskType::SHA1, 1000, 1000}}, 25.001},
    PercentCase{"AllDone", {{TaskType::Download, 10, 10}, {TaskType::Delta, 20, 20}}, 100.001}),
    [](const ::testing::TestParamInfo<PercentCase>& info) { return info.param.name; });

TEST(TotalProgressTest, TheTotalPercentNeverBecomesNaNAndTheThreadGoesOn)
{
    Patcher::TaskWeights weights;
    // Finite weights whose products overflow: the sum of shares is not a number.
    weights.setDefault(TaskType::Download, 1e300, false);
    weights.setDefault(TaskType::SHA1, 1e300, false);
    RecordingProgress progress;
    RecordingObserver observer;
    progress.addObserver(&observer);
    Task download(&weights, TaskType::Download, 0);
    Task sha1(&weights, TaskType::SHA1, 0);
    progress.addTask(download);
    progress.addTask(sha1);
    download.start(10000000000LL, 0, "");
    sha1.start(10000000000LL, 0, "");
    download.update(5000000000LL);

    EXPECT_TRUE(std::isfinite(progress.percent()));
    progress.start("");
    ASSERT_TRUE(observer.waitFor(3));
    EXPECT_TRUE(progress.isRunning());
    progress.stop();
    for (const TotalProgressEvent& event : observer.events())
        EXPECT_TRUE(std::isfinite(event.percent));
}

TEST(TotalProgressTest, BeforeAnyDownloadTheEventsSayPrepare)
{
    RecordingProgress progress;
    RecordingObserver observer;
    progress.addObserver(&observer);
    progress.setStage(1);
    Task sha1(nullptr, TaskType::SHA1, 0);
    progress.addTask(sha1);
    sha1.start(100, 0, "");
    progress.setStage(2);
    const std::vector<TotalProgressEvent> events = observer.events();
    ASSERT_EQ(2u, events.size());
    for (const TotalProgressEvent& event : events) {
        EXPECT_EQ("Prepare", event.type);
        EXPECT_EQ(0, event.processed);
        EXPECT_EQ(1u, event.stage);
    }
    EXPECT_DOUBLE_EQ(0, events[0].percent);
}

TEST(TotalProgressTest, EventsCarryTheFirstDownloadAndTheSummedRemainingTime)
{
    Patcher::TaskWeights weights;
    RecordingProgress progress;
    RecordingObserver observer;
    progress.addObserver(&observer);
    Task sha1(&weights, TaskType::SHA1, 0);
    Task download(&weights, TaskType::Download, 0);
    progress.addTask(sha1);
    progress.addTask(download);
    sha1.start(150000000, 0, "verify");   // 150000000 / 100000 x 1.5 = 2250 ms left: 2 s
    download.start(31250000, 0, "fetch");
    download.setItem("data\\a.pak", 4000000);
    download.update(3125000);             // 28125000 bytes at 3125 bytes/ms: 9 s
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
    EXPECT_EQ(3051, event.speed); // 3125 bytes/ms in KiB/s
    EXPECT_DOUBLE_EQ(progress.percent(), event.percent);
    EXPECT_EQ(11, progress.remainingSeconds());
    EXPECT_EQ(3125000, progress.downloadProcessed());
    EXPECT_EQ(31250000, progress.downloadTotal());
}

TEST(TotalProgressTest, DownloadedBytesAreSpreadOverTheStagesInOrder)
{
    RecordingProgress progress;
    RecordingObserver observer;
    progress.addObserver(&observer);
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
    RecordingObserver observer;
    progress.addObserver(&observer);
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
class ProgressBarTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressBarTest, FillsTheWidthLeftBesideThePercent)
{
    EXPECT_EQ(GetParam().bar, TotalProgress::progressBar(GetParam().percent, GetParam().width));
}

INSTANTIATE_TEST_SUITE_P(Bars, ProgressBarTest, ::testing::Values(
    BarCase{0, 20, "  0% [            ]"},
    BarCase{-0.4, 20, "  0% [            ]"},
    BarCase{9, 20, "  9% [=           ]"},
    BarCase{50, 20, " 50% [=====>      ]"},
    BarCase{100.001, 20, "100% [===========>]"},
    BarCase{99.5, 8, "100% []"},
    // No room left: a bar of 100.
    BarCase{3, 5, "  3% [==>" + std::string(97, ' ') + "]"},
    // A wide console: still 100.
    BarCase{42, 200, " 42% [" + std::string(41, '=') + ">" + std::string(58, ' ') + "]"}));

TEST(ProgressBarRangeTest, APercentOutsideTheScaleIsAnInternalError)
{
    for (const auto& [percent, message] : std::vector<std::pair<double, std::string>>{
             {100.6, "Invalid percent: 101"}, {-1.6, "Invalid percent: -1"}}) {
        try {
            TotalProgress::progressBar(percent, 80);
            ADD_FAILURE() << percent;
        } catch (const InternalError& e) {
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
class FitLineTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitLineTest, PadsOrCutsToOneLessThanTheWidth)
{
    EXPECT_EQ(GetParam().line, TotalProgress::fitLine(GetParam().text, GetParam().width));
}

INSTANTIATE_TEST_SUITE_P(Lines, FitLineTest, ::testing::Values(
    FitCase{"abc", 6, "abc  "},
    FitCase{"abcdef", 4, "abc"},
    FitCase{"abc", 4, "abc"},
    FitCase{"", 1, ""},
    FitCase{"\xC3\xA4\xC3\xB6\xC3\xBC", 3, "\xC3\xA4\xC3\xB6"}));

struct ShortenCase
{
    const char* text;
    int width;
    const char* shortened;
};
class ShortenLeftTest : public ::testing::TestWithParam<ShortenCase> {};

TEST_P(ShortenLeftTest, KeepsTheEndOfALongText)
{
    EXPECT_EQ(GetParam().shortened, DetailedProgress::shortenLeft(GetParam().text, GetParam().width));
}

INSTANTIATE_TEST_SUITE_P(Texts, ShortenLeftTest, ::testing::Values(
    ShortenCase{"abcdef", 8, "abcdef"},
    ShortenCase{"abcdefg", 8, ".. defg"},
    ShortenCase{"abcdefghij", 8, ".. ghij"},
    ShortenCase{"abcdef", 3, ".."},
    ShortenCase{"data\\\xC3\xA4\xC3\xB6\xC3\xBC.pak", 9, ".. \xC3\xBC.pak"}));

class PrinterBlockTest : public ::testing::Test
{
protected:
    ScopedFakeClock clock_;
};

TEST_F(PrinterBlockTest, BeforeAnyTaskBothPrintersSayPreparing)
{
    BriefProgress brief(1000);
    DetailedProgress detailed(1000);
    EXPECT_EQ("Preparing...", brief.renderBlock(brief.percent(), 80));
    EXPECT_EQ("Preparing...", detailed.renderBlock(detailed.percent(), 80));
}

TEST_F(PrinterBlockTest, TheBriefBlockIsABarAndATotalLine)
{
    BriefProgress progress(1000);
    Task download(nullptr, TaskType::Download, 0);
    progress.addTask(download);
    download.start(3221225472LL, 0, "fetch");
    download.update(1572864);
    clock_.advance(125000);
    download.update(1);
    const int width = 70;
    const double percent = progress.percent();
    EXPECT_EQ(TotalProgress::fitLine("", width) + "\n" + TotalProgress::fitLine(TotalProgress::progressBar(percent, width), width)
                  + "\n" + TotalProgress::fitLine("TOTAL  : ETA: 1m 4s,  elapsed: 2m 5s,  [1.50 MB/3.00 GB]", width),
              progress.renderBlock(percent, width));
}

TEST_F(PrinterBlockTest, TheDetailedBlockHasFourLinesPerTaskAndTheTotal)
{
    DetailedProgress progress(1000);
    Task check(nullptr, TaskType::Check, 0);
    Task download(nullptr, TaskType::Download, 0);
    Task extract(nullptr, TaskType::Extract, 0);
    Task packing(nullptr, TaskType::Packing, 0);
    for (Task* task : {&check, &download, &extract, &packing})
        progress.addTask(*task);
    check.start(1000, 0, "files");
    download.start(4000, 0, "distribution");
    download.setItem("data\\maps\\a-very-long-name-of-a-map.pak", 2000);
    download.update(1000);
    extract.start(100, 100, "packs");
    packing.start(0, 0, "nothing");

    const int width = 40;
    auto line = [width](const std::string& text) { return TotalProgress::fitLine(text, width) + "\n"; };
    auto bar = [width](double percent) { return TotalProgress::fitLine(TotalProgress::progressBar(percent, width), width) + "\n"; };
    const std::string expected =
        line(std::to_string(check.id()) + ". Check files") + line("Waiting...") + bar(0)
        + line("         ETA: 0s,  elapsed: 0s,  0 B/s") + "\n"
        + line(std::to_string(download.id()) + ". Download distribution")
        + line("Running: .. very-long-name-of-a-map.pak") + bar(25)
        + line("         ETA: 0s,  elapsed: 0s,  [1000 B/1.95 KB,   50%],  95.37 MB/s") + "\n"
        + line(std::to_string(extract.id()) + ". Extract packs") + line("Done.") + bar(100)
        + line("         ETA: 0s,  elapsed: 0s,  0 B/s") + "\n"
        + line(std::to_string(packing.id()) + ". Packing nothing") + line("Skipped") + bar(100)
        + line("         ETA: 0s,  elapsed: 0s,  0 B/s") + "\n"
        + line("") + bar(progress.percent())
        + TotalProgress::fitLine("TOTAL  : ETA: 0s,  elapsed: 0s,  [1000 B/3.91 KB]", width);
    EXPECT_EQ(expected, progress.renderBlock(progress.percent(), width));
}

TEST(ProgressPrintersTest, TheNameChoosesThePrinter)
{
    EXPECT_NE(nullptr, dynamic_cast<BriefProgress*>(Patcher::createProgressPrinter("brief", 10, "").get()));
    EXPECT_NE(nullptr, dynamic_cast<DetailedProgress*>(Patcher::createProgressPrinter("detailed", 10, "").get()));
    EXPECT_NE(nullptr, Patcher::createProgressPrinter("dummy", 10, "").get());
    EXPECT_EQ(nullptr, Patcher::createProgressPrinter("none", 10, "").get());
    EXPECT_EQ(nullptr, Patcher::createProgressPrinter("", 10, "").get());
}

TEST(ProgressThreadTest, PrintsTheTitleAndTheBlocksAndFourLineEndsAfterTheDetailedBlock)
{
    ConsoleIntoFile console;
    RecordingObserver observer;
    {
        DetailedProgress progress(5);
        progress.addObserver(&observer);
        progress.start("Progress monitoring started...");
        Task download(nullptr, TaskType::Download, 0);
        progress.addTask(download);
        download.start(100, 0, "distribution");
        download.update(100);
        ASSERT_TRUE(observer.waitFor(2));
        progress.stop();
    }
    const std::string output = console.finish();
    const std::string title = Utilities::centerText("* Progress monitoring started... *", ' ', 105) + "\n\n";
    EXPECT_EQ(0u, output.find(title));
    EXPECT_NE(std::string::npos, output.find("Done."));
    ASSERT_GE(output.size(), 5u);
    EXPECT_EQ("TOTAL  : ETA: 0s,  elapsed: 0s,  [100 B/100 B]\n\n\n\n\n", output.substr(output.size() - 51));
}

} // namespace
