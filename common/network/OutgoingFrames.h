// common::network::OutgoingFrames: the frames waiting to go out on one connection, written in
// order by a thread of their own, so that whoever sends never waits on the socket or the peer.
//
// Guarantees:
// - The queue is bounded in frames and in bytes. A frame that does not fit is not queued, and
//   the connection is given up.
// - A write that has not ended within the send time-out gives the connection up.
// - A write that fails gives the connection up with the failure's code and text.
// - The connection is given up once: the reason is logged and the give-up action runs (it must
//   make a blocked write end, e.g. by shutting the socket down). Nothing is written from then
//   on; every frame that was not written (queued, being written, or pushed later) is counted,
//   and the count is logged when the queue ends.
// - abandon() stops the writes as giving up does, but neither logs nor runs the action: the
//   owner is ending the connection itself.
// - After finish() nothing more is queued; the writer ends once the queued frames are out.
// - The destructor ends both threads without writing what is left. When a write may be
//   blocked, the owner makes it end first (the give-up action, or its socket shut down).
//
// Threads: push, finish and giveUp from any thread; the give-up action runs on the thread that
// gave up (a pusher, the writer, or the watch that enforces the send time-out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

namespace common::network {

class OutgoingFrames
{
public:
    struct Frame
    {
        std::string payload;
        int flags = 0;
    };

    struct Limits
    {
        std::size_t frames = 0;
        std::size_t bytes = 0;
        std::chrono::milliseconds sendTimeout{0};
    };

    // Writes one whole frame, blocking; throws on failure.
    using Write = std::function<void(const Frame&)>;
    // Ends the connection: called once, with the code and text of the reason.
    using GiveUp = std::function<void(int code, const std::string& reason)>;

    OutgoingFrames(const Limits& limits, Write write, GiveUp giveUp, Poco::Logger& logger);
    ~OutgoingFrames();

    OutgoingFrames(const OutgoingFrames&) = delete;
    OutgoingFrames& operator=(const OutgoingFrames&) = delete;

    // False when the frame will not be written: the queue was full (which gives up), finished,
    // or given up.
    bool push(Frame frame);
    // No frame after those queued; the writer ends when they are written.
    void finish();
    // Waits, at most for the limit, until the frames queued before finish() are written or
    // the writes have ended otherwise; whether they have.
    bool waitWritten(std::chrono::milliseconds limit);
    // Does nothing when given up already.
    void giveUp(int code, const std::string& reason);
    // Gives up without a word: the owner ends the connection itself.
    void abandon();
    bool givenUp() const;

private:
    bool endWrites();
    bool takeNext(Frame& frame);
    void writeAll();
    void watchWrites();

    const Limits limits_;
    const Write write_;
    const GiveUp giveUp_;
    Poco::Logger& logger_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Frame> queue_;
    std::size_t queuedBytes_ = 0;
    bool finished_ = false;
    bool givenUp_ = false;
    bool ending_ = false;
    bool writing_ = false;
    std::chrono::steady_clock::time_point writeBegan_;
    std::size_t lost_ = 0;

    std::thread writer_;
    std::thread watch_;
};

} // namespace common::network
