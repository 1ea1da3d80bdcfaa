/*
 * Sends each clock read through one atomic function pointer that is never null.
 */
#include "platform/MonotonicClock.h"

#include <atomic>

#include <time.h>

namespace platform {
namespace {

bool readSystemClock(std::int64_t& nanoseconds)
{
    struct timespec now
    {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    // Widened before multiplying: 3 s and 5 ns give 3000000005, too large for 32 bits.
    nanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

std::atomic<MonotonicClockSource> currentSource{&readSystemClock};

} // namespace

bool readMonotonicClock(std::int64_t& nanoseconds)
{
    return currentSource.load(std::memory_order_acquire)(nanoseconds);
}

MonotonicClockSource setMonotonicClockSource(MonotonicClockSource source)
{
    MonotonicClockSource previous =
        currentSource.exchange(source != nullptr ? source : &readSystemClock, std::memory_order_acq_rel);
    // The built-in source is reported as null, which restores it when passed back in.
    return previous == &readSystemClock ? nullptr : previous;
}

} // namespace platform
