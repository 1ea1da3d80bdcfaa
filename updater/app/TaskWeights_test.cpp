/*
 * Checks the table of task weights from both ends: what a weights file or a finished task puts in,
 * and what is written back when the object is destroyed. The fixture gives each test its own
 * temporary folder, so a test writes the file, lets a TaskWeights read it, and reads the weights
 * or the rewritten file. Tests of the written file keep the TaskWeights in an inner block, because
 * the writing happens in its destructor. Learning is driven through real Task objects on a fake
 * clock.
 */
#include "updater/app/TaskWeights.h"

#include "common/UpdaterError.h"
#include "common/testing/LogCapture.h"
#include "updater/app/Task.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using Patcher::Task;
using Patcher::TaskType;
using Patcher::TaskWeights;

// Indexed by the numeric value of TaskType, so the order has to match the enum: SHA1 first, Check
// last.
const double kDefaults[] = {1.5, 32.0, 2.2, 9.3, 11.5, 1.2, 0.2, 1.5};

// Ignores the calls. Having an observer set is what makes a task count as reported, and unreported
// tasks teach no weight.
class NullObserver : public Patcher::TaskProgressObserver
{
public:
    void onTaskProgress(const Task&) override {}
};

class TaskWeightsTest : public ::testing::Test
{
protected:
    std::string weightsFile() const { return folder_.path() + "/weights-game.txt"; }

    // Binary mode keeps the CR LF of a text as given. The stream is a temporary, so it is flushed
    // and closed before the function returns and the file can be read at once.
    void writeWeightsFile(const std::string& text) const { std::ofstream(weightsFile(), std::ios::binary) << text; }

    // Outlives the local objects of a test body, so a TaskWeights destroyed there can still write
    // into the folder.
    TemporaryFolder folder_;
};

TEST_F(TaskWeightsTest, StartsWithTheDefaults)
{
    TaskWeights weights;
    for (int type = 0; type < Patcher::kTaskTypeCount; ++type)
    {
        EXPECT_DOUBLE_EQ(kDefaults[type], weights.weight(static_cast<TaskType>(type)));
        EXPECT_TRUE(weights.isDefault(static_cast<TaskType>(type)));
    }
}

TEST_F(TaskWeightsTest, AFileValueRescalesTheRemainingDefaultsInProportion)
{
    // Leading blanks and the CR LF are plain white space to the reader; this is the form the
    // destructor writes.
    writeWeightsFile("  Download 40\r\n");
    TaskWeights weights;
    weights.overrideDefaults(weightsFile());
    EXPECT_DOUBLE_EQ(40, weights.weight(TaskType::Download));
    EXPECT_FALSE(weights.isDefault(TaskType::Download));
    // The ratio is 40 / 32 = 1.25, so SHA1 goes from 1.5 to 1.875 and Packing from 2.2 to 2.75.
    for (TaskType type : {TaskType::SHA1, TaskType::Packing, TaskType::Uninstall, TaskType::Check})
        EXPECT_DOUBLE_EQ(kDefaults[static_cast<int>(type)] * 40 / 32, weights.weight(type));
}

TEST_F(TaskWeightsTest, ValuesThatAreNotDefaultsAreNeverRescaled)
{
    // Order matters here: Download first lifts SHA1 to 1.875, then SHA1's own 3 gives the ratio
    // 1.6 for what is still a default. Download, no longer a default, stays at 40.
    writeWeightsFile("Download 40\nSHA1 3\n");
    TaskWeights weights;
    weights.overrideDefaults(weightsFile());
    EXPECT_DOUBLE_EQ(40, weights.weight(TaskType::Download));
    EXPECT_DOUBLE_EQ(3, weights.weight(TaskType::SHA1));
    // Packing followed both: x 40/32, then x 3/(1.5 x 40/32).
    EXPECT_DOUBLE_EQ(2.2 * 2, weights.weight(TaskType::Packing));
}

struct FileCase
{
    const char* name;
    const char* text;
    double download;
    double sha1;
};
class WeightsFileReadingTest : public TaskWeightsTest, public ::testing::WithParamInterface<FileCase>
{};

// The empty error list shows that a refused number is not handled like an unknown name, which logs
// an error and puts all defaults back.
TEST_P(WeightsFileReadingTest, TakesOnlyPositiveFiniteWeights)
{
    writeWeightsFile(GetParam().text);
    LogCapture capture;
    TaskWeights weights;
    weights.overrideDefaults(weightsFile());
    EXPECT_DOUBLE_EQ(GetParam().download, weights.weight(TaskType::Download));
    EXPECT_DOUBLE_EQ(GetParam().sha1, weights.weight(TaskType::SHA1));
    EXPECT_TRUE(capture.texts(Poco::Message::PRIO_ERROR).empty());
}

// In SkippedThenRead the bad pair is passed over and SHA1 doubles from 1.5 to 3, so Download
// becomes 64. In NotANumber and Overflow the number itself cannot be read, so the SHA1 pair behind
// it is never reached.
INSTANTIATE_TEST_SUITE_P(
    Files, WeightsFileReadingTest,
    ::testing::Values(FileCase{"Negative", "Download -3\n", 32, 1.5}, FileCase{"Zero", "Download 0\n", 32, 1.5},
                      FileCase{"SkippedThenRead", "Download -3\nSHA1 3\n", 64, 3},
                      // Reading ends where a number cannot be read.
                      FileCase{"NotANumber", "Download nan\nSHA1 3\n", 32, 1.5},
                      FileCase{"Overflow", "Download 1e999\nSHA1 3\n", 32, 1.5},
                      FileCase{"WordWithoutNumber", "Download 40 junk SHA1 3\n", 40, 1.5 * 40 / 32},
                      FileCase{"Empty", "", 32, 1.5}),
    [](const ::testing::TestParamInfo<FileCase>& paramInfo) { return paramInfo.param.name; });

// The good pair stands before the bad one, so the test shows that a value already taken is dropped
// as well.
TEST_F(TaskWeightsTest, AnUnknownNameRestoresTheDefaultsAndTheFileIsRewrittenWithoutIt)
{
    writeWeightsFile("Download 40\r\nBogus 2\r\n");
    {
        LogCapture capture;
        TaskWeights weights;
        weights.overrideDefaults(weightsFile());
        EXPECT_DOUBLE_EQ(32, weights.weight(TaskType::Download));
        EXPECT_TRUE(weights.isDefault(TaskType::Download));
        // The log carries what(), the general text of the exception class, and not the message
        // about the name.
        EXPECT_EQ(std::vector<std::string>{"std::exception: Internal error"}, capture.texts(Poco::Message::PRIO_ERROR));
    }
    // With the defaults back there is nothing to write, so the file ends up empty and the Download
    // line is gone too.
    EXPECT_EQ("", readWholeFile(weightsFile()));
}

TEST_F(TaskWeightsTest, WritesFileAndLearnedValuesInTypeOrderInTheFixedFormat)
{
    ScopedFakeClock clock;
    writeWeightsFile("Download 40\r\n");
    {
        TaskWeights weights;
        weights.overrideDefaults(weightsFile());
        // Locals are destroyed in reverse order: the task first, then the observer it points to,
        // then the weights, whose destructor writes the file.
        NullObserver observer;
        Task task(&weights, TaskType::SHA1, 0);
        task.setObserver(&observer);
        task.start(1200000, 0, "");
        // The first update starts the clock, so the 6000 ms that follow are the whole running
        // time. 1200000 / 6000 is 200 bytes per millisecond, and 100000 / 200 gives the weight
        // 500.
        task.update(1);
        clock.advance(6000);
        task.update(1199999);
    }
    // Download keeps 40 although SHA1 was learned later, because a value from the file is not
    // rescaled.
    EXPECT_EQ("      SHA1 500.00000\r\n  Download 40.00000\r\n", readWholeFile(weightsFile()));
    // Counts the folder's entries: writing must leave nothing beside the weights file.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(folder_.path()), {}));
}

TEST_F(TaskWeightsTest, AMissingFileIsWrittenWithTheValuesThereAre)
{
    {
        TaskWeights weights;
        weights.overrideDefaults(weightsFile());
    }
    EXPECT_TRUE(std::filesystem::exists(weightsFile()));
    EXPECT_EQ("", readWholeFile(weightsFile()));
}

TEST_F(TaskWeightsTest, AFileThatCannotBeWrittenCostsAWarning)
{
    // Created outside the block so that it is still capturing when the destructor logs.
    LogCapture capture;
    {
        TaskWeights weights;
        weights.overrideDefaults(folder_.path() + "/missing/weights.txt");
    }
    const std::vector<std::string> warnings = capture.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("Exception at ~TaskWeights: "));
}

// Type 9 lies past the eight known types, so both the direct lookup and the Task constructor
// refuse it. FAIL() leaves the test when the expected exception does not come.
TEST_F(TaskWeightsTest, MisuseIsAnInternalError)
{
    TaskWeights weights;
    try
    {
        weights.weight(static_cast<TaskType>(9));
        FAIL();
    }
    catch (const InternalError& e)
    {
        EXPECT_EQ("Unknown task type.", e.message());
    }
    EXPECT_THROW(Task(&weights, static_cast<TaskType>(9), 0), InternalError);
    try
    {
        weights.setDefault(TaskType::SHA1, 2.0, true);
        FAIL();
    }
    catch (const InternalError& e)
    {
        EXPECT_EQ("Existing default value change attempt.", e.message());
    }
}

struct LearnCase
{
    const char* name;
    bool reported;
    // Time between the first and the last update.
    std::int64_t runningMilliseconds;
    bool finished;
    bool learned;
};
class TaskWeightsLearningTest : public ::testing::TestWithParam<LearnCase>
{};

TEST_P(TaskWeightsLearningTest, LearnsOnlyFromReportedTasksThatFinishedAfterFiveSeconds)
{
    ScopedFakeClock clock;
    TaskWeights weights;
    NullObserver observer;
    {
        // The block ends the task before the weights are read, so whatever it teaches has arrived
        // by then.
        Task task(&weights, TaskType::Extract, 0);
        if (GetParam().reported)
            task.setObserver(&observer);
        task.start(1200000, 0, "");
        task.update(1);
        clock.advance(GetParam().runningMilliseconds);
        if (GetParam().finished)
        {
            task.update(1199999);
        }
        else
        {
            // Together with the first byte this is 600000, half of the total, so the task is left
            // Paused and not Done.
            task.update(599999);
            task.pause();
        }
    }
    if (GetParam().learned)
    {
        // 1200000 bytes in 6000 ms: 200 bytes per millisecond.
        EXPECT_DOUBLE_EQ(500, weights.weight(TaskType::Extract));
        EXPECT_FALSE(weights.isDefault(TaskType::Extract));
        EXPECT_DOUBLE_EQ(32 * 500 / 1.2, weights.weight(TaskType::Download));
    }
    else
    {
        EXPECT_DOUBLE_EQ(1.2, weights.weight(TaskType::Extract));
        EXPECT_TRUE(weights.isDefault(TaskType::Extract));
    }
}

// Each refused case breaks one condition and meets the others. Exactly 5000 ms is not enough,
// since the running time must be longer than that.
INSTANTIATE_TEST_SUITE_P(Tasks, TaskWeightsLearningTest,
                         ::testing::Values(LearnCase{"FinishedAfterSixSeconds", true, 6000, true, true},
                                           LearnCase{"NotReported", false, 6000, true, false},
                                           LearnCase{"FiveSecondsExactly", true, 5000, true, false},
                                           LearnCase{"PausedBeforeTheEnd", true, 6000, false, false}),
                         [](const ::testing::TestParamInfo<LearnCase>& paramInfo) { return paramInfo.param.name; });

} // namespace
