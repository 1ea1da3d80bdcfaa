// A log channel that hands each line to a writer thread of its own, so that a thread that logs
// never waits for the disk nor for another thread's write: it only queues. The queue is bounded
// by the size of its texts; past the bound lines are dropped, and how many is logged once there is
// room again. Lines keep their order and their time of logging.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace common {

class QueuedLogChannel : public Poco::Channel
{
public:
    static constexpr std::chrono::milliseconds kDrainBound{3000};

    QueuedLogChannel(Poco::AutoPtr<Poco::Channel> next, std::size_t byteBound,
                     std::chrono::milliseconds drainBound = kDrainBound);

    // Opens the next channel and starts the writer; without it lines are written at once.
    void open() override;
    // Has the writer write what is queued (and what is logged meanwhile) and close the file,
    // waiting at most the drain bound; later lines are written at once. A writer stuck past the
    // bound goes on alone, and lines still queue behind it: no caller waits for its write.
    void close() override;
    // Never throws and never waits for a write.
    void log(const Poco::Message& message) override;

protected:
    ~QueuedLogChannel() override;

private:
    struct State;

    static void writeUntilStopped(const std::shared_ptr<State>& state);

    const std::chrono::milliseconds drainBound_;
    std::shared_ptr<State> state_;
    std::thread writer_;
};

} // namespace common
