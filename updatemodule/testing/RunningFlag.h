// For the module's tests: the stop flag of a run that is never stopped.
#pragma once

#include <atomic>

namespace moduletest {

inline const std::atomic<bool> kRunning{true};

} // namespace moduletest
