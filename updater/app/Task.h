// Task: one measured kind of work of an update run (checking, downloading, extracting...).
// It counts processed bytes against a total, keeps its state, current item, running time and
// rate (bytes per millisecond, measured as a floating-point value), and tells its observer
// (the total progress) when it has moved: at most once per notify step of bytes, unless the
// task starts, finishes, completes an item or the update is forced.
//
// A task is fed by the engine's worker threads (through TaskUpdater) and read by its observer
// from inside onTaskProgress; its own recursive lock guards every operation, and the observer
// is called under it. Misuse (an update in a state other than Running, a change the state
// rule refuses) throws InternalError (code 3) and leaves the task unchanged.
// When it goes, the task lets the weights learn from its measured rate.
#pragma once

#include "common/UnicastNotifier.h"
#include "updater/app/HiresTimer.h"
#include "updater/app/TaskTypes.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Patcher {

class Task;
class TaskWeights;

class TaskProgressObserver
{
public:
    virtual ~TaskProgressObserver() = default;
    // Called on the updating thread, with the task locked; read the task's values here.
    virtual void onTaskProgress(const Task& task) = 0;
};

class Task : public UnicastNotifier<TaskProgressObserver>
{
public:
    // weights may be null (weight 1.0). Takes the next process-wide id (the first task gets 1).
    // Throws InternalError "Unknown task type." for a type the weights do not know.
    Task(TaskWeights* weights, TaskType type, std::int32_t notifyStep);
    ~Task() override;

    // Sets the sizes and the description and tells the observer. A total of 0 makes the task
    // Skipped (100 %); processed >= total makes it Done (processed = total, 100 %); otherwise
    // it waits. The rate starts as the weight's guess, 100000 / weight.
    void start(std::int64_t total, std::int64_t processed, const std::string& description);
    // Adds processed bytes (capped at the total); nothing for 0 bytes or a Done task. The first
    // bytes make it Running; reaching the total makes it Done.
    void update(std::int64_t bytes, bool forced = false);
    void setItem(const std::string& name, std::int64_t size);
    // Bytes found already present (a resumed download): no state change, no notification.
    void addProcessed(std::int64_t bytes);
    // Only a Running task can be paused; pausing a Paused task does nothing.
    void pause();
    // Running when nothing was processed since start (unless Skipped or Done); otherwise a
    // Paused task goes back to the state it was paused in.
    void resume();
    void setStatus(TaskStatus status);

    TaskStatus status() const;
    TaskType type() const { return type_; }
    std::int64_t id() const { return id_; }
    std::int64_t total() const;
    std::int64_t processed() const;
    double percent() const;
    double rate() const;
    double weight() const { return weight_; }
    std::int64_t elapsed() const;
    std::string description() const;
    std::string item() const;
    std::int64_t itemSize() const;
    std::int64_t itemProcessed() const;
    // itemProcessed * 100 / itemSize in integers; 0 without an item.
    int itemPercent() const;
    // (total - processed) / rate; with no measured rate, (total - processed) / 100000 * weight.
    std::int64_t remaining() const;

private:
    bool shouldNotifyAtOnce(std::int64_t bytes, bool forced) const;
    void updateRate();
    void setStatusLocked(TaskStatus status);

    mutable std::recursive_mutex mutex_;
    TaskStatus savedStatus_ = static_cast<TaskStatus>(-1);
    TaskStatus status_ = TaskStatus::Waiting;
    const TaskType type_;
    const std::int64_t id_;
    const std::int32_t notifyStep_;
    std::int64_t total_ = 0;
    std::int64_t processed_ = 0;
    std::int64_t processedAtStart_ = 0;
    HiresTimer timer_;
    std::int64_t processedAtLastNotification_ = 0;
    std::int64_t elapsedAtLastUpdate_ = 0;
    TaskWeights* const weights_;
    std::string item_;
    std::int64_t itemSize_ = 0;
    std::int64_t itemProcessed_ = 0;
    std::string description_;
    const double weight_;
    double percent_ = 0;
    double rate_ = 0;
    std::int64_t bytesSinceRateUpdate_ = 0;
    std::int64_t elapsedAtRateUpdate_ = 0;
};

} // namespace Patcher
