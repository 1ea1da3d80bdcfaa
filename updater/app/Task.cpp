/*
 * Turns byte counts into a task's state, percentage, rate and remaining time. start() sets the
 * figures; update() then moves state, counters and rate, and decides last whether the observer
 * hears of it. Apart from the reset in start(), state changes go through setStatusLocked(), which
 * applies the transition rule and drives the timer. The weight supplies the first rate and the
 * estimate used without a rate, and on destruction the measured rate is offered back to the
 * weights.
 */
#include "updater/app/Task.h"

#include "common/Log.h"
#include "common/UpdaterError.h"
#include "updater/app/SaturatingCast.h"
#include "updater/app/TaskWeights.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Patcher {
namespace {

// Atomic, so tasks created on different threads still get distinct ids.
std::atomic<std::int64_t> nextTaskId{1};

double initialWeight(TaskWeights* weights, TaskType type)
{
    return weights != nullptr ? weights->weight(type) : 1.0;
}

} // namespace

Task::Task(TaskWeights* weights, TaskType type, std::int32_t notifyStep)
    : type_(type)
    , id_(nextTaskId.fetch_add(1))
    , notifyStep_(notifyStep)
    , weights_(weights)
    , weight_(initialWeight(weights, type))
{
}

// The weights are used here through a plain pointer, so they must outlive the task. Exceptions are
// logged because none may leave a destructor.
Task::~Task()
{
    if (weights_ == nullptr)
        return;
    try
    {
        weights_->learn(*this);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), "std::exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(Poco::Logger::root(), "unknown exception at ~Task.");
    }
}

void Task::start(std::int64_t total, std::int64_t processed, const std::string& description)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    description_ = description;
    total_ = total;
    processed_ = processed;
    processedAtStart_ = processed;
    // Assigned directly because the transition rule lets no state change lead to Waiting.
    status_ = TaskStatus::Waiting;
    // Tested before the comparison below, which would also hold for a total of 0 and make the task
    // Done instead of Skipped.
    if (total == 0)
    {
        percent_ = 100;
        setStatusLocked(TaskStatus::Skipped);
    }
    else if (processed >= total)
    {
        processed_ = total;
        percent_ = 100;
        setStatusLocked(TaskStatus::Done);
    }
    notify(&TaskProgressObserver::onTaskProgress, *this);
    // For example, a weight of 32 gives a first guess of 3125 bytes per millisecond.
    rate_ = 100000.0 / weight_;
}

// Must be asked before update() changes the counters: it adds the new bytes itself and recognises
// the first update by processed_ still being at its start value.
bool Task::shouldNotifyAtOnce(std::int64_t bytes, bool forced) const
{
    if (forced || notifyStep_ == 0 || processed_ + bytes >= total_)
        return true;
    // True for the first bytes, for bytes that complete the current item, and for the first bytes
    // after an item was exactly completed. With an item size of 0 it holds for each positive
    // count.
    return processed_ == processedAtStart_ || itemProcessed_ + bytes >= itemSize_ || itemProcessed_ == itemSize_;
}

void Task::update(std::int64_t bytes, bool forced)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (bytes == 0 || status_ == TaskStatus::Done)
        return;
    const bool atOnce = shouldNotifyAtOnce(bytes, forced);
    // Done before the counters move, so a refused change, such as from Skipped, throws with the
    // byte counts untouched.
    if (processed_ == processedAtStart_)
        setStatusLocked(TaskStatus::Running);
    bytesSinceRateUpdate_ += bytes;
    // With 90 of 100 bytes done, another 20 give 100, not 110.
    processed_ = std::min(processed_ + bytes, total_);
    itemProcessed_ += bytes;
    if (processed_ == total_)
    {
        setStatusLocked(TaskStatus::Done);
        // setStatusLocked() leaves the timer alone for Done, so it is stopped here, before
        // updateRate() takes the final elapsed time.
        timer_.pause();
    }
    else if (status_ != TaskStatus::Running)
    {
        throw InternalError("Attempt to update task in a status: " + taskStatusName(status_));
    }
    percent_ = total_ != 0 ? static_cast<double>(processed_) * 100.0 / static_cast<double>(total_) : 0.0;
    updateRate();
    // The step counts from the last notification made here: with a step of 1000 and the last one
    // at 5000 bytes, the next ordinary one comes at 6000.
    if (!atOnce && processed_ - processedAtLastNotification_ < notifyStep_)
        return;
    processedAtLastNotification_ = processed_;
    // Called with the lock held; the mutex is recursive, so the observer can call the task's
    // getters on this thread.
    notify(&TaskProgressObserver::onTaskProgress, *this);
}

// Bytes per millisecond as floating-point values: a slow task (under one byte per
// millisecond) measures a small rate, not 0.
void Task::updateRate()
{
    const std::int64_t elapsed = timer_.elapsed();
    elapsedAtLastUpdate_ = elapsed;
    const std::int64_t sinceRateUpdate = elapsed - elapsedAtRateUpdate_;
    // With practically no rate to blend with, the average since the start is taken once 3 seconds
    // have run.
    if (std::fabs(rate_) < 0.001 && elapsed >= 3000)
    {
        rate_ = static_cast<double>(processed_ - processedAtStart_) / static_cast<double>(elapsed);
    }
    else if (sinceRateUpdate >= 5000)
    {
        // The mean of the old rate and the last window's rate damps jumps: 1000000 bytes in 5000
        // ms are 200, and with an old rate of 400 the result is 300.
        rate_ = (static_cast<double>(bytesSinceRateUpdate_) / static_cast<double>(sinceRateUpdate) + rate_) * 0.5;
        bytesSinceRateUpdate_ = 0;
        elapsedAtRateUpdate_ = elapsed;
    }
    // A finished task drops the smoothed value for its overall average, which is the rate the
    // weights learn from: 6000000 bytes in 10000 ms give 600.
    if (status_ == TaskStatus::Done && elapsed > 0)
        rate_ = static_cast<double>(processed_ - processedAtStart_) / static_cast<double>(elapsed);
}

void Task::setItem(const std::string& name, std::int64_t size)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item_ = name;
    itemSize_ = size;
    itemProcessed_ = 0;
}

void Task::addProcessed(std::int64_t bytes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    processed_ += bytes;
    // Replaces the item's count, while the task's count above is increased.
    itemProcessed_ = bytes;
}

void Task::pause()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (status_ == TaskStatus::Paused)
        return;
    // The old state is stored only after the change succeeded, so a refused pause leaves
    // savedStatus_ as it was.
    const TaskStatus current = status_;
    setStatusLocked(TaskStatus::Paused);
    savedStatus_ = current;
}

void Task::resume()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // This branch also starts a Waiting task before its first bytes arrive.
    if (processed_ == processedAtStart_ && status_ != TaskStatus::Skipped && status_ != TaskStatus::Done)
        setStatusLocked(TaskStatus::Running);
    else if (status_ == TaskStatus::Paused)
        setStatusLocked(savedStatus_);
}

void Task::setStatus(TaskStatus status)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    setStatusLocked(status);
}

// The caller must hold mutex_. The rule is checked before anything is written, so a refused change
// alters neither the state nor the timer.
void Task::setStatusLocked(TaskStatus status)
{
    if (!isValidTaskTransition(status_, status))
        throw InternalError("Invalid transition from '" + taskStatusName(status_) + "' to '" + taskStatusName(status)
                            + "'");
    status_ = status;
    if (status == TaskStatus::Paused)
        timer_.pause();
    else if (status == TaskStatus::Running)
        timer_.resume();
}

TaskStatus Task::status() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return status_;
}

std::int64_t Task::total() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return total_;
}

std::int64_t Task::processed() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return processed_;
}

double Task::percent() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return percent_;
}

double Task::rate() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return rate_;
}

std::int64_t Task::elapsed() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return timer_.elapsed();
}

std::string Task::description() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return description_;
}

std::string Task::item() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return item_;
}

std::int64_t Task::itemSize() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return itemSize_;
}

std::int64_t Task::itemProcessed() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return itemProcessed_;
}

int Task::itemPercent() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (itemSize_ == 0)
        return 0;
    // Integer division rounds down: 50 of 300 bytes give 16.
    return static_cast<int>(itemProcessed_ * 100 / itemSize_);
}

std::int64_t Task::remaining() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const double left = static_cast<double>(total_ - processed_);
    // With 1000000 bytes left, a rate of 200 gives 5000 ms; without a rate, a weight of 32 gives
    // 320 ms.
    const double milliseconds = rate_ > 0 ? left / rate_ : left / 100000.0 * weight_;
    return saturatingCast<std::int64_t>(milliseconds);
}

} // namespace Patcher
