// The high-resolution counter (QueryPerformanceCounter) stand-in: CLOCK_MONOTONIC in
// nanoseconds. Its source can be replaced, so that tests drive elapsed times without waiting.
// Thread-safe; the source is swapped atomically.
#pragma once

#include <cstdint>

namespace platform {

// A source writes the current time in nanoseconds and returns true, or returns false when the
// clock cannot be read.
using MonotonicClockSource = bool (*)(std::int64_t& nanoseconds);

// Reads the current source (CLOCK_MONOTONIC unless replaced).
bool readMonotonicClock(std::int64_t& nanoseconds);

// Installs a source (null: CLOCK_MONOTONIC again) and returns the one it replaces. For tests.
MonotonicClockSource setMonotonicClockSource(MonotonicClockSource source);

} // namespace platform
