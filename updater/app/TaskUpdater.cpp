/*
 * Collects byte counts and hands them to the task in batches, with an interruption check after
 * each batch and at each new item.
 */
#include "updater/app/TaskUpdater.h"

#include "common/ExceptionText.h"
#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "updater/app/Task.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Patcher {
namespace {

const std::int64_t kBatchBytes = 1048576;

} // namespace

TaskUpdater::TaskUpdater(Task* task, InterruptionToken* token) : task_(task), token_(token)
{
}

TaskUpdater::~TaskUpdater()
{
    if (task_ == nullptr)
        return;
    try
    {
        // An updater leaving its scope through Interrupted still delivers its pending bytes here.
        // If they complete the task it is Done, and no pause follows.
        flush();
        if (task_->status() == TaskStatus::Running)
            task_->pause();
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(),
                  common::currentExceptionText({"", "std::exception: ", "unknown exception at ~TaskUpdater."}));
    }
}

void TaskUpdater::onItem(const std::string& name, std::int64_t size)
{
    if (!name.empty() && task_ != nullptr)
        flush();
    checkpoint();
    if (task_ != nullptr)
        task_->setItem(name, size);
}

void TaskUpdater::onBytes(std::int64_t count)
{
    pending_ += count;
    if (pending_ < kBatchBytes)
        return;
    // The whole count goes over, not just 1 MiB, and before the check, so a stop loses no counted
    // bytes.
    flush();
    checkpoint();
}

void TaskUpdater::flush()
{
    const std::int64_t bytes = pending_;
    // Cleared before the call: if update() throws, the destructor's flush does not count the same
    // bytes again.
    pending_ = 0;
    if (task_ != nullptr)
        task_->update(bytes);
}

void TaskUpdater::checkpoint()
{
    if (token_ != nullptr)
        token_->checkpoint();
}

} // namespace Patcher
