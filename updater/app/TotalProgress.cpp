/*
 * Combines the progress of several tasks into one weighted percentage and passes it to the console
 * and to observers. Tasks report through onTaskProgress, which copies their state into entries
 * under mutex_; a worker thread reads those entries once per period, prints and notifies. Later
 * readers therefore use the entries and not the tasks. Stopping has its own mutex and condition
 * variable, so a waiting worker wakes at once without mutex_ being involved. Start clears the stop
 * flag before the thread runs, and stop sets it before joining.
 */
#include "updater/app/TotalProgress.h"

#include "common/UpdaterError.h"
#include "updater/app/ConsoleOutput.h"
#include "updater/app/SaturatingCast.h"
#include "updater/app/TextFormat.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace Patcher {

TotalProgress::TotalProgress(long updatePeriod) : RunnableEx("Progress Thread"), updatePeriod_(updatePeriod)
{
}

TotalProgress::~TotalProgress()
{
    // The worker uses this object's members, so it has to be joined before they are destroyed.
    stop();
}

// Copies the task's figures first and registers as observer last, so the task's first report finds
// its entry. Adding a task with the same id again replaces the entry. The task calls back into
// this object, which must therefore live as long as the task reports.
void TotalProgress::addTask(Task& task)
{
    TaskEntry entry;
    entry.id = task.id();
    entry.percent = task.percent();
    entry.weight = task.weight();
    entry.total = task.total();
    entry.type = task.type();
    entry.typeName = taskTypeName(task.type());
    {
        Poco::Mutex::ScopedLock lock(mutex_);
        tasks_[entry.id] = entry;
    }
    task.setObserver(this);
}

void TotalProgress::onTaskProgress(const Task& task)
{
    Poco::Mutex::ScopedLock lock(mutex_);
    auto found = tasks_.find(task.id());
    // A task that reports without having been added gets its entry here; its total and description
    // are filled in below.
    if (found == tasks_.end())
    {
        TaskEntry entry;
        entry.id = task.id();
        entry.weight = task.weight();
        entry.type = task.type();
        entry.typeName = taskTypeName(task.type());
        found = tasks_.emplace(entry.id, entry).first;
    }
    TaskEntry& entry = found->second;
    entry.percent = task.percent();
    // The integer division drops the fraction before the conversion: 1999 ms become 1 second.
    entry.remaining = saturatingCast<std::int32_t>(static_cast<double>(task.remaining() / 1000));
    entry.elapsed = saturatingCast<std::int32_t>(static_cast<double>(task.elapsed() / 1000));
    entry.rate = task.rate();
    entry.status = task.status();
    entry.item = task.item();
    entry.itemProcessed = task.itemProcessed();
    entry.itemSize = task.itemSize();
    entry.itemPercent = task.itemPercent();
    // The first description that is not empty is kept, and so is the first total that is not 0
    // below. The task's share in the percentage thus does not move when it later reports another
    // total.
    if (entry.description.empty())
        entry.description = task.description();
    if (entry.total == 0)
        entry.total = task.total();
    entry.processed = task.processed();
}

void TotalProgress::setStage(std::uint32_t stage)
{
    // percent() and notifyObservers() lock mutex_ again; this works because Poco::Mutex is
    // recursive.
    Poco::Mutex::ScopedLock lock(mutex_);
    stage_ = stage;
    notifyObservers(percent());
}

// Sends the sizes found by the calculation together with the list of stages. notifyObservers only
// updates the entries of event_.stages; the list itself is assigned here.
void TotalProgress::notifyCalculationFinished(std::int64_t processed, std::int64_t total,
                                              const std::vector<StageProgress>& stages)
{
    if (!hasObservers())
        return;
    Poco::Mutex::ScopedLock lock(mutex_);
    event_.reset();
    event_.stages.clear();
    event_.percent = percent();
    event_.processed = processed;
    event_.total = total;
    event_.stage = stage_;
    event_.stages = stages;
    event_.type = "CalculationFinished";
    MulticastNotifier<TotalProgressObserver>::notify(&TotalProgressObserver::onTotalProgress, event_);
}

void TotalProgress::start(const std::string& title)
{
    Poco::Mutex::ScopedLock lock(mutex_);
    if (!title.empty())
        ConsoleOutput::instance().print(Utilities::centerText("* " + title + " *", ' ', 105) + "\n\n", false);
    {
        std::lock_guard<std::mutex> stopLock(stopMutex_);
        // A flag left set by an earlier stop() would end the new worker's loop after its first
        // pass.
        stopSignalled_ = false;
    }
    RunnableEx::start();
}

// Does not take mutex_: the worker needs it for its last pass, and holding it while joining would
// block both threads.
void TotalProgress::stop()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // Set under stopMutex_, so the change cannot slip in between the worker's test of the flag
        // and its going to sleep.
        stopSignalled_ = true;
    }
    stopSignal_.notify_all();
    stopAndJoin();
}

// Returns true once stop was signalled and false when the period ran out. The predicate keeps a
// spurious wake-up from ending the wait early, and a negative period counts as 0.
bool TotalProgress::waitForStop()
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopSignal_.wait_for(lock, std::chrono::milliseconds(std::max(updatePeriod_, 0L)),
                                [this] { return stopSignalled_; });
}

// The first pass comes before the first wait, so even an immediate stop prints once. The pass
// after the loop shows what was reported during the last wait.
void TotalProgress::runImpl()
{
    double last = 0;
    do
    {
        last = printAndNotify();
    } while (!waitForStop());
    if (last != 100.0)
        printAndNotify();
}

double TotalProgress::printAndNotify()
{
    // Held over the whole pass, so the printed and the notified percentage belong to the same
    // state.
    Poco::Mutex::ScopedLock lock(mutex_);
    const double current = percent();
    print(current);
    notifyObservers(current);
    return current;
}

// Averages the tasks' percentages, each weighted by total * weight. Two tasks of 1000 bytes,
// Download (32) at 50 and SHA1 (1.5) at 100, give (50 * 32000 + 100 * 1500) / 33500 = 52.24.
double TotalProgress::percent() const
{
    Poco::Mutex::ScopedLock lock(mutex_);
    double sum = 0;
    for (const auto& [id, entry] : tasks_)
        sum += static_cast<double>(entry.total) * entry.weight;
    // No tasks, or totals that are all still 0, would otherwise divide by zero. Written as a
    // negation so that a NaN sum also returns 0.
    if (!(std::fabs(sum) >= 1e-7))
        return 0;
    double result = 0;
    double shares = 0;
    for (const auto& [id, entry] : tasks_)
    {
        const double share = static_cast<double>(entry.total) * entry.weight / sum;
        result += entry.percent * share;
        shares += share;
    }
    // The shares add up to 1 except for rounding; dividing by their sum takes that error out.
    if (!tasks_.empty())
        result /= shares;
    // With all tasks at 100 the result is about 100.001, which progressBar still rounds to 100.
    result += 0.001;
    // Weights are positive and finite, but a sum that overflows must not turn into NaN.
    return std::isfinite(result) ? result : 0;
}

// Adds the tasks' times as if they ran one after another. The sum has 64 bits because the entries
// hold up to 32 bits each.
std::int64_t TotalProgress::remainingSeconds() const
{
    Poco::Mutex::ScopedLock lock(mutex_);
    std::int64_t sum = 0;
    for (const auto& [id, entry] : tasks_)
        sum += entry.remaining;
    return sum;
}

std::int64_t TotalProgress::elapsedSeconds() const
{
    Poco::Mutex::ScopedLock lock(mutex_);
    std::int64_t sum = 0;
    for (const auto& [id, entry] : tasks_)
        sum += entry.elapsed;
    return sum;
}

// Takes no lock itself. Callers hold mutex_ for as long as they use the pointer, since it points
// into tasks_.
const TotalProgress::TaskEntry* TotalProgress::downloadEntry() const
{
    for (const auto& [id, entry] : tasks_)
    {
        if (entry.type == TaskType::Download)
            return &entry;
    }
    return nullptr;
}

std::int64_t TotalProgress::downloadProcessed() const
{
    Poco::Mutex::ScopedLock lock(mutex_);
    const TaskEntry* download = downloadEntry();
    return download != nullptr ? download->processed : 0;
}

std::int64_t TotalProgress::downloadTotal() const
{
    Poco::Mutex::ScopedLock lock(mutex_);
    const TaskEntry* download = downloadEntry();
    return download != nullptr ? download->total : 0;
}

void TotalProgress::notifyObservers(double percent)
{
    if (!hasObservers())
        return;
    Poco::Mutex::ScopedLock lock(mutex_);
    const TaskEntry* download = downloadEntry();
    event_.reset();
    event_.percent = percent;
    // Without a download there are no byte counts to show, so the event carries the percentage and
    // its type.
    if (download == nullptr)
    {
        event_.type = "Prepare";
    }
    else
    {
        // From bytes per millisecond to KB per second: 2048 becomes 2000.
        event_.speed = saturatingCast<std::int64_t>(download->rate * 1000.0 / 1024.0);
        // The time left for all tasks, while the other figures here belong to the download.
        event_.remaining = saturatingCast<std::int32_t>(static_cast<double>(remainingSeconds()));
        event_.processed = download->processed;
        event_.total = download->total;
        event_.itemProcessed = download->itemProcessed;
        event_.itemSize = download->itemSize;
        event_.stage = stage_;
        event_.type = download->typeName;
        event_.item = download->item;
        // Spreads the downloaded bytes over the stages in order, filling one before the next. With
        // 250 bytes and update sizes 100 and 200 the stages get 100 and 150.
        std::int64_t left = download->processed;
        for (StageProgress& stage : event_.stages)
        {
            stage.updateDownloaded = std::min(left, stage.updateSize);
            left -= stage.updateDownloaded;
        }
    }
    MulticastNotifier<TotalProgressObserver>::notify(&TotalProgressObserver::onTotalProgress, event_);
}

std::string TotalProgress::progressBar(double percent, int consoleWidth)
{
    // Rounds halves up, so 100.4 still passes as 100 while 100.5 becomes 101 and throws.
    const double rounded = std::trunc(percent + 0.5);
    if (!std::isfinite(rounded) || rounded > 100 || rounded < 0)
    {
        const std::string shown =
            std::isfinite(rounded) ? std::to_string(static_cast<long long>(rounded)) : std::to_string(rounded);
        throw InternalError("Invalid percent: " + shown);
    }
    const int value = static_cast<int>(rounded);
    // The number, the percent sign, the brackets and the blank take 7 columns, so the text stays
    // one short of the console: 80 columns give a bar of 72 and a text of 79. Below 8 columns the
    // bar falls back to 100.
    int width = consoleWidth - 8;
    if (width < 0)
        width = 100;
    width = std::min(width, 100);
    const int filled = value * width / 100;
    std::string bar(static_cast<std::size_t>(filled), '=');
    // 50 percent of 72 is 36: 35 equals signs and the arrow head. A single filled column stays an
    // equals sign.
    if (filled > 1)
        bar.back() = '>';
    bar += std::string(static_cast<std::size_t>(width - filled), ' ');
    std::ostringstream text;
    text << std::setw(3) << value << "% [" << bar << "]";
    return text.str();
}

// Pads or cuts the text to one character less than the console width, counted in characters and
// not bytes. A width of 1 or less gives an empty text.
std::string TotalProgress::fitLine(const std::string& text, int consoleWidth)
{
    const std::size_t length = static_cast<std::size_t>(std::max(consoleWidth - 1, 0));
    const std::size_t characters = Utilities::characterCount(text);
    if (characters < length)
        return text + std::string(length - characters, ' ');
    return Utilities::firstCharacters(text, length);
}

int TotalProgress::consoleWidth()
{
    // Asks for the instance only if one exists; without a console the width is taken as 256, for
    // which progressBar limits its bar to 100.
    return ConsoleOutput::exists() ? ConsoleOutput::instance().width() : 256;
}

} // namespace Patcher
