// One run of libqivUpdater.so as its callers drive it: loaded by absolute path, bound through
// qivUpdater.h, started, its status polled every few milliseconds until it ends. Prints
// "result <code> progress <percent>" and returns the run's code (or 2 when the library cannot
// be loaded or the run cannot start).
#pragma once

#include <string>

namespace bench {

int installThroughLibrary(const std::string& library, const std::string& rootUrl, const std::string& folder,
                          int updateType, const std::string& logFile);

} // namespace bench
