/*
 * Checks how the token's calls combine and what its exception carries. The table-driven tests stay
 * on one thread: they prepare a fresh token with a list of steps or a message, call checkpoint()
 * and compare the outcome. The pause tests need a second thread, since a paused checkpoint blocks;
 * a Checkpointer runs up to two checkpoints there and records in atomic flags how they ended.
 * Where a pause is involved, the test first waits until the worker is counted as waiting, then
 * resumes or interrupts, joins the worker and reads the flags.
 */
#include "common/InterruptionToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
enum class Step
{
    Interrupt,
    Pause,
    Resume,
    SetMessage
};

struct SequenceCase
{
    const char* label;
    std::vector<Step> steps;
    // Whether checkpoint() must throw once all steps have been applied in order.
    bool throws;
};

class InterruptionTokenSequenceTest : public ::testing::TestWithParam<SequenceCase>
{};

void apply(InterruptionToken& token, Step step)
{
    switch (step)
    {
    case Step::Interrupt:
        token.interrupt();
        break;
    case Step::Pause:
        token.pause();
        break;
    case Step::Resume:
        token.resume();
        break;
    case Step::SetMessage:
        token.setMessage("Checking files");
        break;
    }
}

// The checkpoint is called on this thread, so a case that leaves the token paused and not
// interrupted would hang: the table holds none.
TEST_P(InterruptionTokenSequenceTest, CheckpointReturnsOrThrowsAfterTheSteps)
{
    InterruptionToken token;
    for (Step step : GetParam().steps)
        apply(token, step);

    if (GetParam().throws)
    {
        // Repeated calls show that throwing does not use up the interruption.
        for (int call = 0; call < 3; ++call)
            EXPECT_THROW(token.checkpoint(), Interrupted);
        EXPECT_TRUE(token.isInterrupted());
        // Holds for the cases with a Pause as well: interrupt() clears an earlier pause, and a
        // pause() after it has no effect.
        EXPECT_FALSE(token.isPaused());
    }
    else
    {
        EXPECT_NO_THROW(token.checkpoint());
        EXPECT_FALSE(token.isInterrupted());
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptionTokenSequenceTest,
                         ::testing::Values(SequenceCase{"Fresh", {}, false},
                                           SequenceCase{"ResumeWithoutPause", {Step::Resume}, false},
                                           SequenceCase{"PauseThenResume", {Step::Pause, Step::Resume}, false},
                                           SequenceCase{"MessageOnly", {Step::SetMessage}, false},
                                           SequenceCase{"Interrupted", {Step::Interrupt}, true},
                                           SequenceCase{"PausedThenInterrupted", {Step::Pause, Step::Interrupt}, true},
                                           SequenceCase{"PauseAfterInterrupt", {Step::Interrupt, Step::Pause}, true},
                                           SequenceCase{"ResumeAfterInterrupt", {Step::Interrupt, Step::Resume}, true},
                                           SequenceCase{"InterruptTwice", {Step::Interrupt, Step::Interrupt}, true}),
                         [](const ::testing::TestParamInfo<SequenceCase>& paramInfo) {
                             // The label becomes part of the test name, so it must be unique in
                             // the table and consist of letters, digits or underscores.
                             return std::string(paramInfo.param.label);
                         });

struct MessageCase
{
    std::string message;
    // With an empty message Poco gives the bare exception name, without the ": " that otherwise
    // joins name and message.
    std::string displayText;
};

class InterruptedMessageTest : public ::testing::TestWithParam<MessageCase>
{};

TEST_P(InterruptedMessageTest, CheckpointThrowsCodeOneWithTheTokensMessage)
{
    InterruptionToken token;
    // Overwritten by the next call, which shows that the last message set before the checkpoint is
    // the one thrown, even when it is empty.
    token.setMessage("stale text");
    token.setMessage(GetParam().message);
    token.interrupt();
    try
    {
        token.checkpoint();
        // Without this line a checkpoint that returned would let the test pass with nothing
        // checked.
        FAIL() << "checkpoint of an interrupted token returned";
    }
    catch (const Interrupted& interrupted)
    {
        EXPECT_EQ(1, interrupted.code());
        EXPECT_EQ(GetParam().message, interrupted.message());
        EXPECT_EQ(GetParam().displayText, interrupted.displayText());
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, InterruptedMessageTest,
                         ::testing::Values(MessageCase{"", "Interruption exception"},
                                           MessageCase{"Downloading pack 3",
                                                       "Interruption exception: Downloading pack 3"}));

TEST(InterruptedTest, KeepsItsClassThroughCloneAndRethrow)
{
    std::unique_ptr<Poco::Exception> copy;
    try
    {
        Interrupted::raise("request ended");
    }
    catch (const Poco::Exception& exception)
    {
        // The exception is caught as its base class, so the clone depends on the virtual clone();
        // a copy made through the base would lose the class name checked below. The caller owns
        // the clone, hence the unique_ptr.
        copy.reset(exception.clone());
    }
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("Interruption exception", copy->name());
    EXPECT_STREQ("Interrupted", copy->className());
    EXPECT_EQ(1, copy->code());
    try
    {
        copy->rethrow();
        FAIL() << "rethrow returned";
    }
    catch (const Interrupted& interrupted)
    {
        EXPECT_EQ("request ended", interrupted.message());
    }
}

// A worker thread that calls checkpoint, then, when that returned, once more; it records how
// each call ended.
class Checkpointer
{
public:
    explicit Checkpointer(InterruptionToken& token)
        : thread_([this, &token] {
            try
            {
                token.checkpoint();
            }
            catch (const Interrupted&)
            {
                firstThrew = true;
                // Ends the thread, so a worker whose first checkpoint threw leaves both
                // firstReturned and secondThrew false.
                return;
            }
            firstReturned = true;
            try
            {
                token.checkpoint();
            }
            catch (const Interrupted&)
            {
                secondThrew = true;
            }
        })
    {
    }
    ~Checkpointer()
    {
        // A test that has already called join() leaves nothing to join. One that ends early still
        // needs this, because destroying a joinable std::thread terminates the program. The worker
        // uses the token by reference, so the token must be declared before the Checkpointer.
        if (thread_.joinable())
            thread_.join();
    }
    // May be called once per worker: a second std::thread::join() throws.
    void join() { thread_.join(); }

    std::atomic<bool> firstReturned{false};
    std::atomic<bool> firstThrew{false};
    std::atomic<bool> secondThrew{false};

private:
    // Declared last on purpose: members are initialised in declaration order, and the thread
    // starts running at once and writes the flags above.
    std::thread thread_;
};

// Spins without a time limit until the given number of checkpoints is inside the pause. Without it
// a test could resume or interrupt before the worker reached its checkpoint, and would then prove
// nothing about waking it.
void waitUntilWaiting(const InterruptionToken& token, int count)
{
    while (token.waitingCheckpoints() < count)
        std::this_thread::yield();
}

TEST(InterruptionTokenPauseTest, APausedCheckpointWaitsUntilResume)
{
    InterruptionToken token;
    token.pause();
    Checkpointer worker(token);
    waitUntilWaiting(token, 1);
    EXPECT_FALSE(worker.firstReturned.load());

    token.resume();
    worker.join();
    EXPECT_TRUE(worker.firstReturned.load());
    // After the resume the second checkpoint finds no pause and returns as well.
    EXPECT_FALSE(worker.secondThrew.load());
    EXPECT_EQ(0, token.waitingCheckpoints());
}

TEST(InterruptionTokenPauseTest, InterruptWakesAPausedCheckpointAndTheNextOneThrows)
{
    InterruptionToken token;
    token.setMessage("Extracting a.pak");
    token.pause();
    Checkpointer worker(token);
    waitUntilWaiting(token, 1);

    token.interrupt();
    worker.join();
    // The woken checkpoint returns instead of throwing; the interruption shows at the second one.
    EXPECT_TRUE(worker.firstReturned.load());
    EXPECT_TRUE(worker.secondThrew.load());
}

TEST(InterruptionTokenPauseTest, APauseRightAfterTheInterruptHoldsNoWorker)
{
    InterruptionToken token;
    token.pause();
    Checkpointer worker(token);
    waitUntilWaiting(token, 1);
    token.interrupt();
    // The worker may be anywhere between its wake-up and its second checkpoint here. If this pause
    // took effect, the worker could wait again and join() would hang.
    token.pause();
    worker.join();
    EXPECT_TRUE(worker.secondThrew.load());
    EXPECT_FALSE(token.isPaused());
}

TEST(InterruptionTokenPauseTest, EveryWaitingWorkerGoesOnAtResume)
{
    InterruptionToken token;
    token.pause();
    // Held by pointer because a Checkpointer cannot be moved: its thread has captured this.
    std::vector<std::unique_ptr<Checkpointer>> workers;
    for (int i = 0; i < 4; ++i)
        workers.push_back(std::make_unique<Checkpointer>(token));
    // All four must be waiting before the single resume(); waking just one of them would leave the
    // others blocked and the joins below hanging.
    waitUntilWaiting(token, 4);
    token.resume();
    for (auto& worker : workers)
    {
        worker->join();
        EXPECT_TRUE(worker->firstReturned.load());
        EXPECT_FALSE(worker->secondThrew.load());
    }
}

TEST(InterruptionTokenPauseTest, ResumeWithoutPauseLeavesARunningWorkerAlone)
{
    InterruptionToken token;
    // A resume with no pause before it must not disturb the checkpoints that follow.
    token.resume();
    Checkpointer worker(token);
    worker.join();
    EXPECT_TRUE(worker.firstReturned.load());
    EXPECT_FALSE(worker.secondThrew.load());
}
} // namespace
