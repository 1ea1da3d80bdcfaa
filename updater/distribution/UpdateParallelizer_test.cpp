/*
 * Runs the two-thread pipeline with wraps that write their number to a Journal and can fail in
 * either step, then checks what was downloaded and handled, which failure the delegator rethrows
 * and whether the token was interrupted. The parameterised suites cover a failing download, a
 * failing handler and a second stage on the same pipeline. Since finish joins both threads, the
 * expectations read settled results. Log lines captured from the UpdPrlzr source show how often
 * threads were started.
 */
#include "updater/distribution/UpdateParallelizer.h"

#include "common/InterruptionToken.h"
#include "common/testing/LogCapture.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Patcher::UpdateParallelizer;
using Patcher::Wrap;
using Patcher::WrapPtr;

// What the pipeline did, in the order each thread did it.
class Journal
{
public:
    void downloaded(int number) { record(downloaded_, number); }
    void handled(int number) { record(handled_, number); }
    std::vector<int> downloaded() const { return copy(downloaded_); }
    std::vector<int> handled() const { return copy(handled_); }

private:
    // The download and handling threads may write at the same time, so one mutex guards both
    // lists; list has to be one of this object's own.
    void record(std::vector<int>& list, int number)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(number);
    }
    std::vector<int> copy(const std::vector<int>& list) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return list;
    }

    mutable std::mutex mutex_;
    std::vector<int> downloaded_;
    std::vector<int> handled_;
};

enum class Fault
{
    none,
    framework,
    standard,
    unknown
};

void raise(Fault fault, const std::string& text)
{
    switch (fault)
    {
    case Fault::none:
        return;
    case Fault::framework:
        throw Poco::IOException(text);
    case Fault::standard:
        throw std::runtime_error(text);
    case Fault::unknown:
        // Not an exception class, so it reaches the pipeline's catch (...) branch.
        throw 42;
    }
}

// A job that records what it did; it may fail in either step, or wait in its download until
// the run is interrupted, as a transfer does while the token is still clear.
class RecordingWrap : public Wrap
{
public:
    RecordingWrap(Journal& journal, int number, Fault downloadFault = Fault::none, Fault handleFault = Fault::none,
                  InterruptionToken* waitForInterruption = nullptr)
        : journal_(journal)
        , number_(number)
        , downloadFault_(downloadFault)
        , handleFault_(handleFault)
        , waitForInterruption_(waitForInterruption)
    {
    }

    bool isRequired() override { return true; }

    void download() override
    {
        if (waitForInterruption_)
        {
            // Generous: only a pipeline that never interrupts the token reaches the end.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!waitForInterruption_->isInterrupted() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Once the token is interrupted this has to throw: the handle-failure test expects a
            // journal without wrap 3, which has no fault of its own.
            waitForInterruption_->checkpoint();
        }
        // The fault comes before the journal entry, so a failing step leaves no number behind.
        raise(downloadFault_, "download " + std::to_string(number_));
        journal_.downloaded(number_);
    }

    void handle() override
    {
        raise(handleFault_, "handle " + std::to_string(number_));
        journal_.handled(number_);
    }

private:
    Journal& journal_;
    int number_;
    Fault downloadFault_;
    Fault handleFault_;
    InterruptionToken* waitForInterruption_;
};

// The failure the manager receives after finish, as text ("" when none).
std::string rethrownFailure(UpdateParallelizer& pipeline)
{
    // Poco::Exception derives from std::exception and must be caught first: its message() is the
    // bare text, such as "download 3", where what() would give only the exception's name.
    try
    {
        pipeline.delegator().rethrowIfAny();
    }
    catch (const Poco::Exception& e)
    {
        return e.message();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return std::string();
}

std::size_t linesWith(const LogCapture& capture, const std::string& text)
{
    const auto lines = capture.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&text](const LogCapture::Line& line) { return line.text == text; }));
}

// Gives 1 to last in order; upTo(0) is empty, which is what a failing first wrap should leave in
// the journal.
std::vector<int> upTo(int last)
{
    std::vector<int> numbers;
    for (int number = 1; number <= last; ++number)
        numbers.push_back(number);
    return numbers;
}

// The inner scope ends before the log is checked, so the finish in the destructor is covered too.
// Had a thread run, its "started" line would be in the capture.
TEST(UpdateParallelizerTest, FinishWithoutAPushStartsNoThread)
{
    LogCapture capture(Poco::Logger::get("UpdPrlzr"));
    InterruptionToken token;
    {
        UpdateParallelizer pipeline(token);
        pipeline.finish();
        pipeline.finish();
        EXPECT_EQ("", rethrownFailure(pipeline));
    }
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(token.isInterrupted());
}

struct DownloadFailureCase
{
    const char* label;
    int failing; // of five wraps
    Fault fault;
    const char* failure;
};
DISTRIBUTION_TEST_PRINTS_LABEL(DownloadFailureCase)

class UpdateParallelizerDownloadFailureTest : public ::testing::TestWithParam<DownloadFailureCase>
{};

// With failing = 3, wraps 1 and 2 pass, wrap 3 throws in its download, and 4 and 5 stay queued
// until finish clears them. The handler still gets 1 and 2, then the StopWrap that the failed
// downloader queues, so both lists should equal upTo(2).
TEST_P(UpdateParallelizerDownloadFailureTest, EarlierWrapsAreHandledLaterOnesNeverStart)
{
    const DownloadFailureCase& param = GetParam();
    Journal journal;
    InterruptionToken token;
    UpdateParallelizer pipeline(token);
    for (int number = 1; number <= 5; ++number)
        pipeline.push(
            std::make_shared<RecordingWrap>(journal, number, number == param.failing ? param.fault : Fault::none));
    pipeline.finish();

    EXPECT_EQ(upTo(param.failing - 1), journal.downloaded());
    EXPECT_EQ(upTo(param.failing - 1), journal.handled());
    EXPECT_EQ(param.failure, rethrownFailure(pipeline));
    // Only a handler failure interrupts the token; a download failure leaves it clear.
    EXPECT_FALSE(token.isInterrupted());
}

// A thrown int carries no text, so the unknown case expects a message with the name that
// downloaderThread passes to recordFailure. In NoFailure, failing = 6 matches none of the five
// wraps and upTo(5) covers them all.
INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateParallelizerDownloadFailureTest,
    ::testing::Values(DownloadFailureCase{"ThirdOfFiveFrameworkError", 3, Fault::framework, "download 3"},
                      DownloadFailureCase{"ThirdOfFiveStandardError", 3, Fault::standard, "download 3"},
                      DownloadFailureCase{"ThirdOfFiveUnknownError", 3, Fault::unknown,
                                          "unknown exception at: Patcher::UpdateParallelizer::downloaderThread"},
                      DownloadFailureCase{"FirstWrap", 1, Fault::framework, "download 1"},
                      DownloadFailureCase{"LastWrap", 5, Fault::framework, "download 5"},
                      DownloadFailureCase{"NoFailure", 6, Fault::none, ""}),
    [](const ::testing::TestParamInfo<DownloadFailureCase>& paramInfo) { return paramInfo.param.label; });

struct HandleFailureCase
{
    const char* label;
    Fault fault;
    const char* failure;
};
DISTRIBUTION_TEST_PRINTS_LABEL(HandleFailureCase)

class UpdateParallelizerHandleFailureTest : public ::testing::TestWithParam<HandleFailureCase>
{};

// Wrap 3's transfer runs until the run is interrupted and then fails as the downloader's
// transfers do; the manager must still learn of the handling failure that caused it.
TEST_P(UpdateParallelizerHandleFailureTest, InterruptsTheDownloaderAndReportsTheHandleError)
{
    Journal journal;
    InterruptionToken token;
    UpdateParallelizer pipeline(token);
    pipeline.push(std::make_shared<RecordingWrap>(journal, 1));
    pipeline.push(std::make_shared<RecordingWrap>(journal, 2, Fault::none, GetParam().fault));
    // Wrap 3 holds the downloader until wrap 2's handling has failed; without the wait, wraps 3 to
    // 5 might be downloaded before the interrupt and the journal would vary from run to run.
    pipeline.push(std::make_shared<RecordingWrap>(journal, 3, Fault::none, Fault::none, &token));
    pipeline.push(std::make_shared<RecordingWrap>(journal, 4));
    pipeline.push(std::make_shared<RecordingWrap>(journal, 5));
    pipeline.finish();

    EXPECT_TRUE(token.isInterrupted());
    // Wrap 2 counts as downloaded because only its handling fails.
    EXPECT_EQ((std::vector<int>{1, 2}), journal.downloaded());
    EXPECT_EQ((std::vector<int>{1}), journal.handled());
    // Wrap 3's exception comes second and is only logged, so the delegator still holds the failure
    // of wrap 2.
    EXPECT_EQ(GetParam().failure, rethrownFailure(pipeline));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateParallelizerHandleFailureTest,
    ::testing::Values(HandleFailureCase{"FrameworkError", Fault::framework, "handle 2"},
                      HandleFailureCase{"StandardError", Fault::standard, "handle 2"},
                      HandleFailureCase{"UnknownError", Fault::unknown,
                                        "unknown exception at: Patcher::UpdateParallelizer::handlerThread"}),
    [](const ::testing::TestParamInfo<HandleFailureCase>& paramInfo) { return paramInfo.param.label; });

struct StagesCase
{
    const char* label;
    int firstStageFailing; // of five wraps; 0: none fails
};
DISTRIBUTION_TEST_PRINTS_LABEL(StagesCase)

class UpdateParallelizerStagesTest : public ::testing::TestWithParam<StagesCase>
{};

// Uses one pipeline for two stages. When wrap 3 fails in the first, wraps 4 and 5 must be gone
// from the queue before 6 and 7 are pushed.
TEST_P(UpdateParallelizerStagesTest, TheNextStageStartsFreshThreadsAndRunsOnlyItsOwnWraps)
{
    LogCapture capture(Poco::Logger::get("UpdPrlzr"));
    InterruptionToken token;
    UpdateParallelizer pipeline(token);
    Journal first;
    for (int number = 1; number <= 5; ++number)
        pipeline.push(std::make_shared<RecordingWrap>(
            first, number, number == GetParam().firstStageFailing ? Fault::framework : Fault::none));
    pipeline.finish();
    // Takes the first stage's failure out of the delegator. No pipeline code resets it, so the
    // empty text expected below depends on this call.
    rethrownFailure(pipeline);

    Journal second;
    pipeline.push(std::make_shared<RecordingWrap>(second, 6));
    pipeline.push(std::make_shared<RecordingWrap>(second, 7));
    pipeline.finish();

    EXPECT_EQ((std::vector<int>{6, 7}), second.downloaded());
    EXPECT_EQ((std::vector<int>{6, 7}), second.handled());
    EXPECT_EQ("", rethrownFailure(pipeline));
    EXPECT_EQ(2u, linesWith(capture, "Downloader thread started"));
    EXPECT_EQ(2u, linesWith(capture, "Handler thread started"));
    // Two even when the first stage's download failed, since the downloader queues a StopWrap for
    // the handler either way. The downloader's own "stopped" line would then appear just once.
    EXPECT_EQ(2u, linesWith(capture, "Handler thread stopped"));
}

INSTANTIATE_TEST_SUITE_P(Stages, UpdateParallelizerStagesTest,
                         ::testing::Values(StagesCase{"AfterACompleteStage", 0},
                                           StagesCase{"AfterAStageWhoseDownloadFailed", 3}),
                         [](const ::testing::TestParamInfo<StagesCase>& paramInfo) { return paramInfo.param.label; });

} // namespace
