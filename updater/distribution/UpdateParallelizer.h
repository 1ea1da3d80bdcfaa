// UpdateParallelizer: the item pipeline of an update stage. Jobs (wraps) are downloaded one
// after another on one thread and handled (extracted, rebuilt, placed, recorded) on a second,
// so network and disc work overlap. The first failure of either thread is kept and rethrown
// by the caller (delegator().rethrowIfAny()) after finish(); a handler failure interrupts the
// run's token, which ends the downloader's transfers too. Only that first failure is handed to
// the delegator (later ones, such as the Interrupted it causes, are only logged), so the
// caller learns the cause whatever its kind.
//
// Use: push() each required wrap, then finish(), then rethrow. finish() without a push since
// the last finish does nothing and starts no thread; the next push after a finish starts two
// fresh threads.
// Threads: push and finish on the manager's thread; each wrap is downloaded on the download
// thread and then handled on the handling thread, never both at once.
#pragma once

#include "common/ExceptionDelegator.h"
#include "common/LogSource.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class InterruptionToken;

namespace Patcher {

class Wrap
{
public:
    virtual ~Wrap() = default;
    virtual bool isRequired() = 0;
    virtual void download() = 0;
    virtual void handle() = 0;
};

using WrapPtr = std::shared_ptr<Wrap>;

// Thrown by StopWrap; ends a pipeline thread normally.
class StopException
{};

class StopWrap : public Wrap
{
public:
    bool isRequired() override { return true; }
    void download() override { throw StopException(); }
    void handle() override { throw StopException(); }
};

class UpdateParallelizer : public LogSource
{
public:
    explicit UpdateParallelizer(InterruptionToken& token);
    ~UpdateParallelizer();

    UpdateParallelizer(const UpdateParallelizer&) = delete;
    UpdateParallelizer& operator=(const UpdateParallelizer&) = delete;

    void push(const WrapPtr& wrap);
    // Queues the stop job, waits for both threads and discards what is left in the queues.
    void finish();
    ExceptionDelegator& delegator() { return delegator_; }

private:
    class Queue
    {
    public:
        void push(const WrapPtr& wrap);
        // Waits at most 10 ms for a wrap; null when none came.
        WrapPtr pop();
        void clear();

    private:
        std::mutex mutex_;
        std::condition_variable signal_;
        std::deque<WrapPtr> wraps_;
    };

    void downloaderThread();
    void handlerThread();
    // Runs the current exception through the delegator when it is the pipeline's first since
    // the threads started; logs it otherwise.
    void recordFailure(const char* where);

    ExceptionDelegator delegator_;
    Queue downloadQueue_;
    Queue handleQueue_;
    std::thread downloader_;
    std::thread handler_;
    InterruptionToken& token_;
    std::atomic<bool> failed_{false};
};

} // namespace Patcher
