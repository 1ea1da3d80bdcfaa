/*
 * Runs the outgoing queue against a simulated far end and checks what was written, why the
 * connection was given up and what was logged. The test thread pushes frames; the queue's own
 * threads call the peer's write and give-up actions, and the test waits on the peer's condition
 * until they have. The count of unsent messages is logged as the queue ends, so the tests destroy
 * the queue before they read the warnings. The peer and the log capture belong to the fixture and
 * so outlive the queue, a local of the test body.
 */
#include "common/network/OutgoingFrames.h"

#include "common/testing/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::network::OutgoingFrames;

// Limit of a single wait. It is shorter than the 60 s default send time-out, so in tests that keep
// the default the watch cannot be what ends a wait.
constexpr auto kWait = 20s;

// The far end of the queue: records what is written and what gives up, and can hold writes
// back, as a peer that stops reading does, until the connection is given up.
class Peer
{
public:
    // Runs on the queue's writer thread. The attempt is counted before the hold, so a test can
    // tell that a frame has left the queue while its write is still blocked.
    void write(const OutgoingFrames::Frame& frame)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++attempts_;
        changed_.notify_all();
        // Bounded, so that a queue that never gives up fails the test instead of hanging it.
        changed_.wait_for(lock, kWait, [this] { return !stalled_ || !reasons_.empty(); });
        // Nothing clears stalled_, so a held write ends by throwing, whether the give-up or the
        // time limit released it, and its payload is never recorded.
        if (stalled_)
            throw Poco::IOException("Broken pipe");
        written_.push_back(frame.payload);
        changed_.notify_all();
    }

    // Recording the reason is what releases a write held in write(), as shutting the socket down
    // would in real use.
    void giveUp(int, const std::string& reason)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reasons_.push_back(reason);
        }
        changed_.notify_all();
    }

    // Call it before pushing the frame that is to be held. It wakes nobody, because it can only
    // make the wait in write() longer.
    void stall()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_ = true;
    }

    // False when the time runs out. The condition runs with mutex_ held and must read the fields
    // directly: calling written() or reasons() from it would lock the same mutex twice.
    template<class Condition>
    bool waitFor(Condition condition)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return condition(); });
    }

    bool waitForWrites(std::size_t count)
    {
        return waitFor([&] { return written_.size() >= count; });
    }
    bool waitForAttempts(std::size_t count)
    {
        return waitFor([&] { return attempts_ >= count; });
    }
    bool waitForGiveUp()
    {
        return waitFor([&] { return !reasons_.empty(); });
    }

    std::vector<std::string> written() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    std::vector<std::string> reasons() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reasons_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false;
    // Writes begun, including those that end by throwing; written_ has the completed ones only.
    std::size_t attempts_ = 0;
    std::vector<std::string> written_;
    std::vector<std::string> reasons_;
};

class OutgoingFramesTest : public ::testing::Test
{
protected:
    std::unique_ptr<OutgoingFrames> makeFrames(std::size_t messages, std::size_t bytes,
                                               std::chrono::milliseconds sendTimeout = 60s)
    {
        return std::make_unique<OutgoingFrames>(
            OutgoingFrames::Limits{messages, bytes, sendTimeout},
            [this](const OutgoingFrames::Frame& frame) { peer.write(frame); },
            [this](int code, const std::string& reason) { peer.giveUp(code, reason); }, Poco::Logger::get("wsclient"));
    }

    std::vector<std::string> warnings() const { return log.texts(Poco::Message::PRIO_WARNING); }

    LogCapture log{Poco::Logger::get("wsclient")};
    Peer peer;
};

TEST_F(OutgoingFramesTest, FramesGoOutInOrderAndFinishLetsTheQueuedOnesOutFirst)
{
    auto frames = makeFrames(100, 1000);
    for (const char* text : {"one", "two", "three"})
        EXPECT_TRUE(frames->push({text, 0x81}));
    frames->finish();
    EXPECT_FALSE(frames->push({"after the end", 0x81}));
    // Must come before the reset: the destructor does not write what is left, so an earlier reset
    // could lose queued frames. The one message in the warning is the push refused after finish().
    ASSERT_TRUE(peer.waitForWrites(3));
    frames.reset();
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), peer.written());
    EXPECT_TRUE(peer.reasons().empty());
    EXPECT_EQ(std::vector<std::string>{"messages not sent: 1"}, warnings());
}

// Both cases are sized so that three 10-byte frames fit and the fourth does not, which lets one
// test body serve them.
struct OverflowCase
{
    const char* name;
    std::size_t messages;
    std::size_t bytes;
    const char* reason;
};

class OutgoingFramesOverflowTest : public OutgoingFramesTest, public ::testing::WithParamInterface<OverflowCase>
{};

// The peer reads nothing: one frame is being written, and the queue fills behind it.
TEST_P(OutgoingFramesOverflowTest, AFullQueueGivesUpAtOnceAndCountsEveryFrameNotSent)
{
    peer.stall();
    auto frames = makeFrames(GetParam().messages, GetParam().bytes);
    // Waiting for the attempt makes sure this frame is off the queue. If it still took room there,
    // only two of the following frames would fit instead of three.
    ASSERT_TRUE(frames->push({"written", 0x81}));
    ASSERT_TRUE(peer.waitForAttempts(1));
    std::size_t pushed = 0;
    while (frames->push({"0123456789", 0x81}))
        ASSERT_LT(++pushed, 100u);
    // With 3 messages allowed the fourth is one too many; with 35 bytes allowed it would make 40.
    EXPECT_EQ(3u, pushed);
    EXPECT_TRUE(frames->givenUp());
    // Read without waiting: the push that overflowed ran the give-up action on this thread before
    // it returned false.
    EXPECT_EQ(std::vector<std::string>{GetParam().reason}, peer.reasons());
    EXPECT_FALSE(frames->push({"later", 0x81}));
    frames.reset();
    EXPECT_TRUE(peer.written().empty());
    // The one being written, the three queued, the one that did not fit and the later one.
    EXPECT_EQ((std::vector<std::string>{std::string(GetParam().reason) + ": the connection is given up",
                                        "messages not sent: 6"}),
              warnings());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, OutgoingFramesOverflowTest,
    ::testing::Values(OverflowCase{"Messages", 3, 1000, "the outgoing queue is full (3 messages, 30 bytes)"},
                      OverflowCase{"Bytes", 100, 35, "the outgoing queue is full (3 messages, 30 bytes)"}),
    [](const ::testing::TestParamInfo<OverflowCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(OutgoingFramesTest, AWriteThatOutlastsTheSendTimeOutGivesUpAndEndsTheWrite)
{
    peer.stall();
    auto frames = makeFrames(100, 1000, 200ms);
    ASSERT_TRUE(frames->push({"stuck", 0x81}));
    ASSERT_TRUE(frames->push({"behind it", 0x81}));
    ASSERT_TRUE(peer.waitForGiveUp());
    EXPECT_EQ(std::vector<std::string>{"nothing could be sent for 200 ms"}, peer.reasons());
    // Refused but still counted: with the stuck frame and the one behind it, this makes the 3 in
    // the last warning.
    EXPECT_FALSE(frames->push({"later", 0x81}));
    frames.reset();
    EXPECT_EQ((std::vector<std::string>{"nothing could be sent for 200 ms: the connection is given up",
                                        "messages not sent: 3"}),
              warnings());
}

// The give-up action appends the code to the reason, so one string comparison checks both. The
// "Net Exception: " prefix comes from Poco's display text.
TEST_F(OutgoingFramesTest, AWriteThatFailsGivesUpWithTheFailure)
{
    auto frames = std::make_unique<OutgoingFrames>(
        OutgoingFrames::Limits{100, 1000, 60s},
        [](const OutgoingFrames::Frame&) { throw Poco::Net::NetException("Connection reset by peer", 104); },
        [this](int code, const std::string& reason) { peer.giveUp(code, reason + " " + std::to_string(code)); },
        Poco::Logger::get("wsclient"));
    ASSERT_TRUE(frames->push({"refused", 0x81}));
    ASSERT_TRUE(peer.waitForGiveUp());
    EXPECT_EQ(std::vector<std::string>{"Net Exception: Connection reset by peer 104"}, peer.reasons());
    frames.reset();
    EXPECT_EQ("messages not sent: 1", warnings().back());
}

} // namespace
