/*
 * Runs the channel over a recording channel that can block inside a write or refuse one text, so a
 * stalled or failing disk is played without one. Each test opens the channel, logs from its own
 * thread and closes it before reading the record, because close is what makes an unheld writer
 * finish. Tests that block the writer first wait until it is inside a write; only then is it
 * settled which line is out and which ones queue.
 */
#include "common/QueuedLogChannel.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Far beyond any wait a loaded machine needs; reached only when something hangs.
constexpr auto kWait = 60s;

// The file's stand-in: keeps each line's text, can be held in its write and can refuse one line.
class Keeper : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the wait below, so waitEntered can return while this write is still held.
        ++entered_;
        changed_.notify_all();
        // The wait gives up the mutex, so the test can call letGo or texts during a held write.
        // After kWait the write goes on even if still held.
        changed_.wait_for(lock, kWait, [this] { return !held_; });
        if (message.getText() == refused)
            throw Poco::IOException("disk full");
        texts_.push_back(message.getText());
        times_.push_back(message.getTime());
    }

    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }

    void letGo()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return entered_ >= count; });
    }

    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

    std::vector<Poco::Timestamp> times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

    // By default a text that no test logs, so nothing is refused. It has no lock: set it before
    // open starts the writer.
    std::string refused = "\x01";

private:
    std::mutex mutex_;
    // Serves two conditions, held_ and entered_, hence notify_all: a single wake-up could reach
    // the wrong waiter.
    std::condition_variable changed_;
    bool held_ = false;
    int entered_ = 0;
    std::vector<std::string> texts_;
    std::vector<Poco::Timestamp> times_;
};

Poco::Message line(const std::string& text)
{
    return Poco::Message("test.queue", text, Poco::Message::PRIO_INFORMATION);
}

// True when the call returns within kWait: a call that waited for the held write would not.
template<typename Call>
bool returns(Call call)
{
    // The future's destructor waits for the call to end, so a call that hung for good would also
    // hang this function after the time limit.
    auto done = std::async(std::launch::async, call);
    return done.wait_for(kWait) == std::future_status::ready;
}

TEST(QueuedLogChannelTest, LinesKeepTheirOrderAndTimeAndARefusedWriteLosesOnlyItsOwn)
{
    Poco::AutoPtr<Keeper> keeper(new Keeper);
    keeper->refused = "second";
    Poco::AutoPtr<common::QueuedLogChannel> channel(new common::QueuedLogChannel(keeper, 1 << 20));
    channel->open();
    std::vector<Poco::Timestamp> logged;
    for (const char* text : {"first", "second", "third"})
    {
        Poco::Message message = line(text);
        logged.push_back(message.getTime());
        channel->log(message);
    }
    channel->close();

    EXPECT_EQ((std::vector<std::string>{"first", "third"}), keeper->texts());
    // The refused line leaves a gap: indexes 0 and 2 remain, each with the time its message was
    // made, not written.
    EXPECT_EQ((std::vector<Poco::Timestamp>{logged[0], logged[2]}), keeper->times());
    // Once closed, a line is written at once.
    channel->log(line("after"));
    EXPECT_EQ("after", keeper->texts().back());
}

TEST(QueuedLogChannelTest, ALoggerNeverWaitsForAHeldWriteAndLinesPastTheBoundAreCounted)
{
    Poco::AutoPtr<Keeper> keeper(new Keeper);
    const std::string text(100, 'x');
    // Room for three lines of this size, whatever each one's overhead.
    const std::size_t bound = 3 * (text.size() + 300) + 100;
    // The bound is 3 * 400 + 100 = 1300 bytes. Ten texts of 101 characters are only 1010, so the
    // drops expected below rest on each line being charged more than its text.
    Poco::AutoPtr<common::QueuedLogChannel> channel(new common::QueuedLogChannel(keeper, bound));
    channel->open();
    keeper->hold();
    channel->log(line("taken"));
    // Without this wait "taken" could still be queued and use room meant for the ten lines.
    ASSERT_TRUE(keeper->waitEntered(1));

    ASSERT_TRUE(returns([&] {
        for (int i = 0; i < 10; ++i)
            channel->log(line(text + std::to_string(i)));
    })) << "a logging thread waited for the held write";
    keeper->letGo();
    channel->close();

    const std::vector<std::string> texts = keeper->texts();
    // One line held in its write, three queued and the notice; the other 10 - 3 = 7 are the
    // notice's count.
    ASSERT_EQ(5u, texts.size());
    EXPECT_EQ("taken", texts[0]);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(text + std::to_string(i), texts[1 + i]);
    EXPECT_EQ("7 log lines dropped: the log's writer could not keep up", texts[4]);
}

TEST(QueuedLogChannelTest, CloseWritesWhatIsQueuedButDoesNotWaitLongForAHeldWrite)
{
    Poco::AutoPtr<Keeper> keeper(new Keeper);
    // 1 << 20 bytes leave about 1048 for each of the 1000 lines, so none should be dropped.
    Poco::AutoPtr<common::QueuedLogChannel> channel(new common::QueuedLogChannel(keeper, 1 << 20, 100ms));
    channel->open();
    for (int i = 0; i < 1000; ++i)
        channel->log(line(std::to_string(i)));
    channel->close();
    ASSERT_EQ(1000u, keeper->texts().size());
    EXPECT_EQ("999", keeper->texts().back());

    Poco::AutoPtr<Keeper> heldKeeper(new Keeper);
    Poco::AutoPtr<common::QueuedLogChannel> held(new common::QueuedLogChannel(heldKeeper, 1 << 20, 100ms));
    held->open();
    heldKeeper->hold();
    held->log(line("stuck"));
    ASSERT_TRUE(heldKeeper->waitEntered(1));
    held->log(line("behind it"));
    EXPECT_TRUE(returns([&] { held->close(); })) << "the close waited for the held write";
    EXPECT_TRUE(returns([&] { held->log(line("after the close")); })) << "a line after the close waited";
    // The writer left behind still writes what it had, in order, once the file lets it.
    heldKeeper->letGo();
    // Gives up the test's reference to the channel, so the rest must come from a writer that needs
    // only the shared State.
    held.reset();
    EXPECT_TRUE(returns([&] {
        while (heldKeeper->texts().size() < 3)
            std::this_thread::sleep_for(10ms);
    }));
    EXPECT_EQ((std::vector<std::string>{"stuck", "behind it", "after the close"}), heldKeeper->texts());
}

} // namespace
