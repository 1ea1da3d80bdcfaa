/*
 * Builds the detailed progress text and queues it on ConsoleOutput as one progress block. print()
 * asks for the console width and calls renderBlock(), which joins one renderTask() part per task
 * with the total bar and line; shortenLeft() trims a long item name to the room its status line
 * has left. Rendering takes the width as a parameter and touches no console, so it can be called
 * without one.
 */
#include "updater/app/DetailedProgress.h"

#include "updater/app/ConsoleOutput.h"
#include "updater/app/SaturatingCast.h"
#include "updater/app/TextFormat.h"

#include <algorithm>

namespace Patcher {

DetailedProgress::DetailedProgress(long updatePeriod) : TotalProgress(updatePeriod)
{
}

DetailedProgress::~DetailedProgress()
{
    // Must come first: print() is virtual, and once this destructor has finished, a call from the
    // base class would no longer reach this version.
    stop();
    if (ConsoleOutput::exists())
        ConsoleOutput::instance().print("\n\n\n\n", false);
}

void DetailedProgress::print(double percent)
{
    ConsoleOutput::instance().print(renderBlock(percent, consoleWidth()), true);
}

std::string DetailedProgress::renderBlock(double percent, int consoleWidth) const
{
    // Held for the whole rendering so that the task entries and the totals come from the same
    // moment. Poco::Mutex is recursive, so a nested lock on this thread does not block.
    Poco::Mutex::ScopedLock lock(mutex_);
    if (tasks().empty())
        return "Preparing...";
    std::string block;
    for (const auto& [id, entry] : tasks())
        block += renderTask(entry, consoleWidth);
    std::string total =
        "TOTAL  : ETA: " + formatDuration(remainingSeconds()) + ",  elapsed: " + formatDuration(elapsedSeconds());
    // Runs without downloads have a total of 0 and show no size bracket.
    if (downloadTotal() > 0)
        total += ",  [" + formatSize(downloadProcessed()) + "/" + formatSize(downloadTotal()) + "]";
    return block + fitLine("", consoleWidth) + "\n" + fitLine(progressBar(percent, consoleWidth), consoleWidth) + "\n"
           + fitLine(total, consoleWidth);
}

std::string DetailedProgress::renderTask(const TaskEntry& entry, int consoleWidth) const
{
    const std::string statusName = taskStatusName(entry.status);
    std::string status = statusName;
    switch (entry.status)
    {
    case TaskStatus::Waiting:
        status += "...";
        break;
    case TaskStatus::Running:
        // The 2 is the ": " in front of the item. At width 40 "Running" leaves 40 - 7 - 2 = 31, of
        // which shortenLeft() uses at most 30, so the line stays one short of the width.
        status +=
            ": " + shortenLeft(entry.item, consoleWidth - static_cast<int>(Utilities::characterCount(statusName)) - 2);
        break;
    case TaskStatus::Done:
        status += ".";
        break;
    default:
        break;
    }
    std::string times =
        "         ETA: " + formatDuration(entry.remaining) + ",  elapsed: " + formatDuration(entry.elapsed);
    if (entry.type == TaskType::Download)
        times += ",  [" + formatSize(entry.itemProcessed) + "/" + formatSize(entry.itemSize) + ",  "
                 + formatPercent(entry.itemPercent) + "]";
    times += ",  " + formatSpeed(saturatingCast<std::int64_t>(entry.rate));
    return fitLine(std::to_string(entry.id) + ". " + entry.typeName + " " + entry.description, consoleWidth) + "\n"
           + fitLine(status, consoleWidth) + "\n" + fitLine(progressBar(entry.percent, consoleWidth), consoleWidth)
           + "\n" + fitLine(times, consoleWidth) + "\n\n";
}

std::string DetailedProgress::shortenLeft(const std::string& text, int width)
{
    // Never negative, even when the status name alone fills a narrow console; the cast to an
    // unsigned size below relies on that.
    const long kept = std::max(width - 1, 0);
    if (static_cast<long>(Utilities::characterCount(text)) < kept)
        return text;
    const std::string tail = Utilities::lastCharacters(text, static_cast<std::size_t>(kept));
    const std::size_t tailLength = Utilities::characterCount(tail);
    // With no room for text after the mark, the mark itself is cut: width 3 keeps 2 characters and
    // gives "..".
    if (tailLength <= 3)
        return std::string(".. ").substr(0, tailLength);
    return ".. " + Utilities::lastCharacters(tail, tailLength - 3);
}

} // namespace Patcher
