/*
 * Queues frames up to a count and a byte limit and writes them in push order on one thread, so
 * that push does not wait for the connection, while a second thread times the write in progress. A
 * full queue, a failed write or one that lasts too long ends all writing for good. One mutex
 * guards the queue and the flags, and changed_ wakes both threads and waitWritten. To let the
 * queue drain, call finish and then waitWritten: destruction drops what is still queued.
 */
#include "common/network/OutgoingFrames.h"

#include "common/Log.h"

#include <Poco/Exception.h>

#include <csignal>
#include <utility>

#include <pthread.h>

namespace common::network {

namespace {

// A write on a connection that was shut down under it fails with EPIPE; the signal that comes
// with it must not end the process.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask is the calling thread's alone, so this must run on the thread that calls write_.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

OutgoingFrames::OutgoingFrames(const Limits& limits, Write write, GiveUp giveUp, Poco::Logger& logger)
    : limits_(limits)
    , write_(std::move(write))
    , giveUp_(std::move(giveUp))
    , logger_(logger)
{
    writer_ = std::thread([this] { writeAll(); });
    watch_ = std::thread([this] { watchWrites(); });
}

OutgoingFrames::~OutgoingFrames()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    // Lasts until a write in progress returns. write_ and giveUp_ can run on these threads, so
    // neither may destroy this object: a thread cannot join itself.
    writer_.join();
    watch_.join();
    std::size_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost_ += queue_.size();
        queue_.clear();
        lost = lost_;
    }
    if (lost > 0)
        LOG_WARNING(logger_, "messages not sent: " << lost);
}

bool OutgoingFrames::push(Frame frame)
{
    const std::size_t size = frame.payload.size();
    std::string full;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (givenUp_ || finished_ || ending_)
        {
            ++lost_;
            return false;
        }
        // queuedBytes_ never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 100 and 60 queued, 40 more fit and 41 do not.
        if (queue_.size() < limits_.frames && size <= limits_.bytes - queuedBytes_)
        {
            queue_.push_back(std::move(frame));
            queuedBytes_ += size;
        }
        else
        {
            ++lost_;
            full = "the outgoing queue is full (" + std::to_string(queue_.size()) + " messages, "
                   + std::to_string(queuedBytes_) + " bytes)";
        }
    }
    if (!full.empty())
    {
        giveUp(0, full);
        return false;
    }
    changed_.notify_all();
    return true;
}

void OutgoingFrames::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void OutgoingFrames::giveUp(int code, const std::string& reason)
{
    // Only the call that ends the writes reports it: giveUp_ runs at most once, and not at all
    // after abandon.
    if (!endWrites())
        return;
    LOG_WARNING(logger_, reason << ": the connection is given up");
    giveUp_(code, reason);
}

void OutgoingFrames::abandon()
{
    endWrites();
}

// Whether this call ended them.
bool OutgoingFrames::endWrites()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (givenUp_)
            return false;
        givenUp_ = true;
        lost_ += queue_.size();
        queue_.clear();
        queuedBytes_ = 0;
    }
    changed_.notify_all();
    return true;
}

bool OutgoingFrames::waitWritten(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True also after giving up, which givenUp tells apart. writing_ counts because the frame
    // being written has already left the queue.
    return changed_.wait_for(lock, limit, [this] { return givenUp_ || (finished_ && queue_.empty() && !writing_); });
}

bool OutgoingFrames::givenUp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return givenUp_;
}

// Waits for the next frame and marks it as being written; false when the writer is done.
bool OutgoingFrames::takeNext(Frame& frame)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ending_ || givenUp_ || finished_ || !queue_.empty(); });
    // After finish the remaining frames are still handed out; ending or giving up leaves them.
    if (ending_ || givenUp_ || queue_.empty())
        return false;
    frame = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= frame.payload.size();
    writing_ = true;
    writeBegan_ = std::chrono::steady_clock::now();
    return true;
}

void OutgoingFrames::writeAll()
{
    blockBrokenPipeSignal();
    Frame frame;
    while (takeNext(frame))
    {
        changed_.notify_all(); // the watch starts timing this write
        int code = -1;
        std::string reason = "unknown exception on send";
        try
        {
            write_(frame);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                writing_ = false;
            }
            changed_.notify_all();
            continue;
        }
        catch (const Poco::Exception& e)
        {
            code = e.code();
            reason = e.displayText();
        }
        catch (const std::exception& e)
        {
            reason = e.what();
        }
        catch (...)
        {
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The failed frame is no longer queued, so endWrites would miss it: with 3 more
            // waiting, 4 are lost.
            ++lost_;
        }
        giveUp(code, reason);
        return;
    }
}

// Gives up when a write lasts longer than the send time-out.
void OutgoingFrames::watchWrites()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_ && !givenUp_)
    {
        if (!writing_)
        {
            changed_.wait(lock);
            continue;
        }
        // Taken anew on each wake, so a write begun meanwhile gets its full time.
        const auto deadline = writeBegan_ + limits_.sendTimeout;
        if (std::chrono::steady_clock::now() < deadline)
        {
            changed_.wait_until(lock, deadline);
            continue;
        }
        // giveUp locks the same mutex.
        lock.unlock();
        giveUp(0, "nothing could be sent for " + std::to_string(limits_.sendTimeout.count()) + " ms");
        return;
    }
}

} // namespace common::network
