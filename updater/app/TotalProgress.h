// TotalProgress: collects the state of every task of a run, weighs them into one percent and a
// remaining time, draws them on a fixed period ("Progress Thread") and passes one progress
// event per period to its observers. The printers derived from it differ only in print().
//
// The total percent weighs each task by its bytes times its type's weight; it is always a
// finite number (0 with nothing to weigh) and slightly above 100 when everything is done.
//
// Threads: the engine's workers report through onTaskProgress, the main thread adds tasks, sets
// stages and reports the calculated sizes, the progress thread prints and notifies. All of
// them take one re-entrant lock, which print() and the observers' onTotalProgress run under.
// A derived printer must call stop() first in its destructor.
#pragma once

#include "common/MulticastNotifier.h"
#include "common/RunnableEx.h"
#include "updater/app/Task.h"
#include "updater/app/TotalProgressEvent.h"

#include <Poco/Mutex.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Patcher {

class TotalProgress : public TaskProgressObserver, public MulticastNotifier<TotalProgressObserver>, public RunnableEx
{
public:
    // A task's state as last reported.
    struct TaskEntry
    {
        std::int64_t id = 0;
        std::int32_t remaining = 0; // seconds
        std::int32_t elapsed = 0;   // seconds
        std::int64_t processed = 0;
        std::int64_t total = 0;
        double percent = 0;
        double weight = 1;
        std::string item;
        std::int64_t itemProcessed = 0;
        std::int64_t itemSize = 0;
        std::int32_t itemPercent = 0;
        std::string typeName;
        std::string description;
        double rate = 0; // bytes per millisecond
        TaskStatus status = TaskStatus::Waiting;
        TaskType type = TaskType::SHA1;
    };

    // The progress thread is made, not started.
    explicit TotalProgress(long updatePeriod);
    ~TotalProgress() override;

    // Takes the task into the table and becomes its observer. Add tasks before starting them.
    void addTask(Task& task);
    void onTaskProgress(const Task& task) override;

    // The current stage of a multi-stage distribution; observers hear of it at once.
    void setStage(std::uint32_t stage);
    // The sizes of the update are known: observers get one "CalculationFinished" event with
    // them and the stages (which later events keep and fill with downloaded bytes).
    void notifyCalculationFinished(std::int64_t processed, std::int64_t total,
                                   const std::vector<StageProgress>& stages);

    // Prints the title ("* <title> *" centred in 105 columns) when it is not empty, then starts
    // the progress thread. Needs the ConsoleOutput singleton for a title.
    void start(const std::string& title);
    // Ends the progress thread after a last print and notification; nothing when not running.
    void stop();

    double percent() const;
    long updatePeriod() const { return updatePeriod_; }
    std::int64_t remainingSeconds() const;
    std::int64_t elapsedSeconds() const;
    // The first Download task's bytes; 0 without one.
    std::int64_t downloadProcessed() const;
    std::int64_t downloadTotal() const;

    // Draws the state; called on the progress thread with the lock held.
    virtual void print(double percent) = 0;

    // "<p>% [=====>    ]": p is the percent rounded; the bar is console width - 8 characters
    // wide (100 when that is negative, at most 100). A rounded percent above 100, below 0 or
    // not a number throws InternalError "Invalid percent: <p>".
    static std::string progressBar(double percent, int consoleWidth);
    // The text padded with blanks or cut to console width - 1 characters.
    static std::string fitLine(const std::string& text, int consoleWidth);

protected:
    void runImpl() override;
    // One event to every observer: the first Download task's figures, or "Prepare" before
    // there is one.
    void notifyObservers(double percent);
    // Under the lock: computes the percent, prints and notifies; returns the percent.
    double printAndNotify();

    // The table, for print(); hold the lock (print() is called with it held).
    const std::map<std::int64_t, TaskEntry>& tasks() const { return tasks_; }
    const TaskEntry* downloadEntry() const;
    // ConsoleOutput's width; 256 when there is no ConsoleOutput.
    static int consoleWidth();

    mutable Poco::Mutex mutex_;

private:
    bool waitForStop();

    TotalProgressEvent event_;
    const long updatePeriod_;
    std::uint32_t stage_ = 1;
    std::map<std::int64_t, TaskEntry> tasks_;

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopSignalled_ = false;
};

} // namespace Patcher
