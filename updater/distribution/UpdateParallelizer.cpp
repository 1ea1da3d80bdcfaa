/*
 * Moves wraps through two threads joined by a queue: the downloader downloads a wrap and only then
 * passes it on to the handler. finish queues a StopWrap, whose download throws StopException; the
 * downloader then queues another for the handler, after a failure as well. Wraps downloaded before
 * a failed one are therefore still handled, unless the handler itself fails.
 */
#include "updater/distribution/UpdateParallelizer.h"

#include "common/InterruptionToken.h"
#include "common/Log.h"

#include <Poco/Exception.h>

#include <chrono>

namespace Patcher {

void UpdateParallelizer::Queue::push(const WrapPtr& wrap)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wraps_.push_back(wrap);
    }
    signal_.notify_one();
}

WrapPtr UpdateParallelizer::Queue::pop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (wraps_.empty())
        signal_.wait_for(lock, std::chrono::milliseconds(10));
    // The wait also ends on a timeout or a spurious wake-up, so the queue is checked again; the
    // thread loops ask anew on null.
    if (wraps_.empty())
        return WrapPtr();
    WrapPtr wrap = wraps_.front();
    wraps_.pop_front();
    return wrap;
}

void UpdateParallelizer::Queue::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    wraps_.clear();
}

UpdateParallelizer::UpdateParallelizer(InterruptionToken& token) : LogSource("UpdPrlzr"), token_(token)
{
}

UpdateParallelizer::~UpdateParallelizer()
{
    // Destroying a std::thread that is still joinable would terminate the process.
    finish();
}

void UpdateParallelizer::push(const WrapPtr& wrap)
{
    downloadQueue_.push(wrap);
    // joinable stays true after a thread has failed, until finish joins it; wraps pushed in
    // between are only queued and later discarded.
    if (!downloader_.joinable())
    {
        failed_ = false;
        downloader_ = std::thread([this] { downloaderThread(); });
        handler_ = std::thread([this] { handlerThread(); });
    }
}

void UpdateParallelizer::finish()
{
    if (!downloader_.joinable())
        return;
    downloadQueue_.push(std::make_shared<StopWrap>());
    downloader_.join();
    handler_.join();
    // A job or StopWrap left behind by a failed thread would otherwise reach the next stage's
    // threads.
    downloadQueue_.clear();
    handleQueue_.clear();
}

void UpdateParallelizer::recordFailure(const char* where)
{
    // When both threads fail, the atomic exchange lets just one of them see false.
    const bool first = !failed_.exchange(true);
    try
    {
        // Needs an exception being handled, so this method may only be called from a catch block.
        throw;
    }
    catch (const Poco::Exception& e)
    {
        if (first)
            delegator_.setException(e, &logger());
        else
            LOG_ERROR(logger(), "exception: " << e.displayText());
    }
    catch (const std::exception& e)
    {
        if (first)
            delegator_.setException(e, &logger());
        else
            LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        if (first)
            delegator_.setUnknownException(where, &logger());
        else
            LOG_ERROR(logger(), "unknown exception at: " << where);
    }
}

void UpdateParallelizer::downloaderThread()
{
    LOG_INFO(logger(), "Downloader thread started");
    try
    {
        for (;;)
        {
            if (WrapPtr wrap = downloadQueue_.pop())
            {
                wrap->download();
                handleQueue_.push(wrap);
            }
        }
    }
    catch (const StopException&)
    {
        LOG_INFO(logger(), "Downloader thread stopped");
    }
    catch (...)
    {
        recordFailure("Patcher::UpdateParallelizer::downloaderThread");
    }
    handleQueue_.push(std::make_shared<StopWrap>());
    LOG_INFO(logger(), "Downloader thread ended");
}

void UpdateParallelizer::handlerThread()
{
    LOG_INFO(logger(), "Handler thread started");
    bool failed = true;
    try
    {
        for (;;)
        {
            if (WrapPtr wrap = handleQueue_.pop())
                wrap->handle();
        }
    }
    catch (const StopException&)
    {
        failed = false;
        LOG_INFO(logger(), "Handler thread stopped");
    }
    catch (...)
    {
        // Recorded before the interrupt below, so the exception that the interrupt causes in the
        // downloader cannot come first.
        recordFailure("Patcher::UpdateParallelizer::handlerThread");
    }
    if (failed)
    {
        LOG_WARNING(logger(), "Immidiately stop the downloader due to handler thread termination.");
        token_.interrupt();
    }
    LOG_INFO(logger(), "Handler thread ended");
}

} // namespace Patcher
