/*
 * Sums finished periods in nanoseconds and adds the open one on request, so reading the time does
 * not end a period.
 */
#include "updater/app/HiresTimer.h"

#include "platform/MonotonicClock.h"

void HiresTimer::resume()
{
    if (running_)
        return;
    start_ = now();
    running_ = true;
}

void HiresTimer::pause()
{
    if (!running_)
        return;
    accumulated_ += now() - start_;
    running_ = false;
}

std::int64_t HiresTimer::elapsed() const
{
    const std::int64_t nanoseconds = running_ ? accumulated_ + now() - start_ : accumulated_;
    // Rounding down only here keeps the fractions of short periods in the sum.
    return nanoseconds / 1000000;
}

std::int64_t HiresTimer::now()
{
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        std::int64_t nanoseconds = 0;
        if (platform::readMonotonicClock(nanoseconds))
            return nanoseconds;
    }
    return 0;
}
