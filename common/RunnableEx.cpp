/*
 * Carries one worker thread from launch to join; run clears the running flag whether runImpl
 * returns or throws. Stopping is only a request, so a join, and with it a restart or destruction,
 * blocks until runImpl ends.
 */
#include "common/RunnableEx.h"

#include "common/ExceptionText.h"
#include "common/Log.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>

#include <exception>

RunnableEx::RunnableEx(const std::string& name) : name_(name)
{
}

RunnableEx::~RunnableEx()
{
    stopAndJoin();
}

void RunnableEx::start()
{
    stopAndJoin();
    // Cleared only after the join, or the old worker could miss its stop request.
    stopRequested_.store(false);
    // Set before the launch; set after it, it could overwrite the false of a worker already
    // finished.
    running_.store(true);
    auto thread = std::make_unique<Poco::Thread>(name_);
    try
    {
        thread->start(*this);
    }
    catch (...)
    {
        running_.store(false);
        throw;
    }
    thread_ = std::move(thread);
}

void RunnableEx::join()
{
    if (!thread_)
        return;
    thread_->join();
    thread_.reset();
}

void RunnableEx::requestStop()
{
    stopRequested_.store(true);
}

bool RunnableEx::isStopRequested() const
{
    return stopRequested_.load();
}

bool RunnableEx::isRunning() const
{
    return running_.load();
}

void RunnableEx::stopAndJoin()
{
    requestStop();
    join();
}

void RunnableEx::run()
{
    running_.store(true);
    Poco::Logger& root = Poco::Logger::root();
    try
    {
        runImpl();
    }
    catch (...)
    {
        LOG_ERROR(root, common::currentExceptionText({"", "std::exception: ", "unknown exception. investigate!!!"}));
    }
    running_.store(false);
}
