// RunnableEx: base of an object that owns one named worker thread. The owner starts, asks
// to stop and joins; the work (runImpl) polls isStopRequested(). Whatever runImpl throws is
// caught on the worker thread and logged at error priority on the root logger, so no
// exception ever leaves the thread.
//
// Threads: start, join, requestStop and destruction belong to the owner's thread;
// isStopRequested and runImpl run on the worker. The flags are atomic.
//
// A derived class must stop and join its worker in its own destructor (stopAndJoin()):
// by the time this base's destructor runs, the derived part that runImpl uses is gone.
#pragma once

#include <Poco/Runnable.h>

#include <atomic>
#include <memory>
#include <string>

namespace Poco {
class Thread;
}

class RunnableEx : public Poco::Runnable
{
public:
    explicit RunnableEx(const std::string& name);
    // Asks the work to stop and joins the thread.
    ~RunnableEx() override;

    RunnableEx(const RunnableEx&) = delete;
    RunnableEx& operator=(const RunnableEx&) = delete;

    // Starts, or restarts, the worker: a previous worker is asked to stop and joined first;
    // every worker carries the runnable's name as its thread name.
    void start();
    // Joins the current worker, if any, and forgets it.
    void join();
    // Sets the stop flag; nothing else. The work is expected to poll it.
    void requestStop();
    bool isStopRequested() const;
    // True from start() until the work has returned or thrown.
    bool isRunning() const;

    // Thread entry: runs runImpl and logs anything it throws.
    void run() final;

protected:
    virtual void runImpl() = 0;
    // requestStop() then join(): what a derived destructor calls first.
    void stopAndJoin();

private:
    std::unique_ptr<Poco::Thread> thread_;
    const std::string name_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
};
