// The choice of progress printer by name, as the updater's "app.progress" setting gives it.
#pragma once

#include "updater/app/TotalProgress.h"

#include <memory>
#include <string>

namespace Patcher {

// "brief", "detailed" or "dummy" (with the label window's handle); any other name means no
// printer (null) and no progress events.
std::unique_ptr<TotalProgress> createProgressPrinter(const std::string& name, long updatePeriod,
                                                     const std::string& windowHandle);

} // namespace Patcher
