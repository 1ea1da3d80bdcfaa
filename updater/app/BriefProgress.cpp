/*
 * Renders the figures of TotalProgress as a blank line, a bar and a totals line, and queues the
 * text on the shared ConsoleOutput as a progress block, which on a terminal replaces the one
 * before.
 */
#include "updater/app/BriefProgress.h"

#include "updater/app/ConsoleOutput.h"
#include "updater/app/TextFormat.h"

namespace Patcher {

BriefProgress::BriefProgress(long updatePeriod) : TotalProgress(updatePeriod)
{
}

BriefProgress::~BriefProgress()
{
    // Stopped here because, once this body ends, a virtual call to print no longer reaches this
    // class.
    stop();
}

void BriefProgress::print(double percent)
{
    ConsoleOutput::instance().print(renderBlock(percent, consoleWidth()), true);
}

std::string BriefProgress::renderBlock(double percent, int consoleWidth) const
{
    Poco::Mutex::ScopedLock lock(mutex_);
    if (tasks().empty())
        return "Preparing...";
    const std::string total = "TOTAL  : ETA: " + formatDuration(remainingSeconds())
                              + ",  elapsed: " + formatDuration(elapsedSeconds()) + ",  ["
                              + formatSize(downloadProcessed()) + "/" + formatSize(downloadTotal()) + "]";
    return fitLine("", consoleWidth) + "\n" + fitLine(progressBar(percent, consoleWidth), consoleWidth) + "\n"
           + fitLine(total, consoleWidth);
}

} // namespace Patcher
