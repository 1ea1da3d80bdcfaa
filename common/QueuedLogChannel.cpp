#include "common/QueuedLogChannel.h"

#include "platform/PageThread.h"

#include <Poco/Message.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace common {
namespace {

// What a queued line costs beyond its text: its source, its fields, the queue's own.
constexpr std::size_t kLineOverhead = 256;

void writeLine(Poco::Channel& next, const Poco::Message& message) noexcept
{
    try
    {
        next.log(message);
    }
    catch (...)
    {
        // A line the file refused is lost; the program goes on.
    }
}

} // namespace

struct QueuedLogChannel::State
{
    explicit State(Poco::AutoPtr<Poco::Channel> channel, std::size_t byteBound)
        : next(std::move(channel))
        , bound(byteBound)
    {
    }

    Poco::AutoPtr<Poco::Channel> next;
    const std::size_t bound;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Poco::Message> queue;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
    bool queueing = false;
    bool started = false;
    bool stopping = false;
    bool writerEnded = false;
};

QueuedLogChannel::QueuedLogChannel(Poco::AutoPtr<Poco::Channel> next, std::size_t byteBound,
                                   std::chrono::milliseconds drainBound)
    : drainBound_(drainBound)
    , state_(std::make_shared<State>(std::move(next), byteBound))
{
}

QueuedLogChannel::~QueuedLogChannel()
{
    close();
}

void QueuedLogChannel::open()
{
    state_->next->open();
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Started once: a writer left stuck by a close still owns the queue.
    if (state_->started)
        return;
    state_->started = true;
    try
    {
        auto state = state_;
        writer_ = std::thread([state] { writeUntilStopped(state); });
        state_->queueing = true;
    }
    catch (...)
    {
        // No thread to write: lines are written at once.
    }
}

void QueuedLogChannel::close()
{
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->stopping)
        {
            // Closed before: the writer ended (and closed the file), or was left in a write.
            const bool ended = state_->writerEnded;
            lock.unlock();
            if (ended && writer_.joinable())
                writer_.join();
            if (ended)
                state_->next->close();
            return;
        }
        if (!state_->queueing)
        {
            lock.unlock();
            state_->next->close();
            return;
        }
        // Lines logged from now on still queue behind the older ones: the writer takes them
        // all, then closes the file itself.
        state_->stopping = true;
    }
    state_->wake.notify_one();
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        ended = state_->ended.wait_for(lock, drainBound_, [this] { return state_->writerEnded; });
    }
    if (ended)
        writer_.join();
    else
        // Stuck in a write: it goes on with what is queued, bounded as ever, if the file lets it.
        writer_.detach();
}

void QueuedLogChannel::log(const Poco::Message& message)
{
    try
    {
        Poco::Message line(message);
        const std::size_t cost = line.getText().size() + line.getSource().size() + kLineOverhead;
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->queueing)
            {
                if (state_->bytes + cost > state_->bound)
                {
                    ++state_->dropped;
                    return;
                }
                state_->bytes += cost;
                state_->queue.push_back(std::move(line));
                queued = true;
            }
        }
        if (queued)
        {
            state_->wake.notify_one();
            return;
        }
        writeLine(*state_->next, line);
    }
    catch (...)
    {
        // Out of memory for the copy: the line is lost, not the program.
    }
}

namespace {

Poco::Message droppedNotice(std::size_t dropped)
{
    return Poco::Message("common.log",
                         std::to_string(dropped) + " log lines dropped: the log's writer could not keep up",
                         Poco::Message::PRIO_WARNING);
}

} // namespace

void QueuedLogChannel::writeUntilStopped(const std::shared_ptr<State>& state)
{
    platform::nameThread("zelvo-log");
    for (;;)
    {
        std::deque<Poco::Message> batch;
        std::size_t dropped = 0;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return !state->queue.empty() || state->dropped > 0 || state->stopping; });
            if (state->queue.empty() && state->dropped == 0)
            {
                // Stopping with nothing left: later lines are written at once, after these.
                state->queueing = false;
                break;
            }
            batch.swap(state->queue);
            state->bytes = 0;
            dropped = std::exchange(state->dropped, 0);
        }
        for (const Poco::Message& line : batch)
            writeLine(*state->next, line);
        if (dropped > 0)
            writeLine(*state->next, droppedNotice(dropped));
    }
    try
    {
        // The file's last buffer is written here, not on the thread that closes.
        state->next->close();
    }
    catch (...)
    {
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->writerEnded = true;
    }
    state->ended.notify_all();
}

} // namespace common
