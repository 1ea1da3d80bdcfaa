/*
 * Turns a printer's name into a new printer owned by the caller. Names must match exactly, case
 * included, and the result can be null, so it has to be checked before use.
 */
#include "updater/app/ProgressPrinters.h"

#include "updater/app/BriefProgress.h"
#include "updater/app/DetailedProgress.h"
#include "updater/app/DummyProgress.h"

namespace Patcher {

std::unique_ptr<TotalProgress> createProgressPrinter(const std::string& name, long updatePeriod,
                                                     const std::string& windowHandle)
{
    if (name == "brief")
        return std::make_unique<BriefProgress>(updatePeriod);
    if (name == "detailed")
        return std::make_unique<DetailedProgress>(updatePeriod);
    if (name == "dummy")
        return std::make_unique<DummyProgress>(updatePeriod, windowHandle);
    return nullptr;
}

} // namespace Patcher
