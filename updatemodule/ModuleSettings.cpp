/*
 * Keeps the shared settings and measures the speed of all connections together. Each count adds
 * bytes and time to common totals under one mutex; now and then it also publishes the speed and,
 * above the limit, makes the calling transfer pause.
 */
#include "updatemodule/ModuleSettings.h"

#include "updatemodule/HttpText.h"

#include <algorithm>
#include <cmath>

namespace updatemodule {

namespace {

// Moves the mark to now, so consecutive calls add up without counting any time twice. The caller
// must hold the mutex that guards the mark.
std::int64_t millisecondsSince(std::chrono::steady_clock::time_point& mark)
{
    const auto now = std::chrono::steady_clock::now();
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count();
    mark = now;
    return passed;
}

} // namespace

float twoDecimals(double value)
{
    return static_cast<float>(std::round(value * 100) / 100);
}

ModuleSettings& ModuleSettings::instance()
{
    // Never destroyed: a run still going at the host's exit counts after the statics have gone.
    static ModuleSettings& settings = *new ModuleSettings;
    return settings;
}

bool ModuleSettings::setUserAgent(const std::string& text)
{
    if (!isHeaderSafe(text))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    userAgent_ = text;
    return true;
}

std::string ModuleSettings::userAgent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return userAgent_;
}

void ModuleSettings::setTotalMaxSpeed(int kilobytesPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex_);
    totalMaxSpeed_ = kilobytesPerSecond;
    if (kilobytesPerSecond != -1)
    {
        bytes_ = 0;
        elapsed_ = 0;
        window_ = 0;
        mark_ = std::chrono::steady_clock::now();
    }
}

float ModuleSettings::currentTotalSpeed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return currentSpeed_;
}

void ModuleSettings::count(std::uint64_t bytes, const Pause& pause)
{
    std::unique_lock<std::mutex> lock(mutex_);
    bytes_ += bytes;
    const std::int64_t passed = millisecondsSince(mark_);
    elapsed_ += passed;
    window_ += passed;
    const int limit = totalMaxSpeed_;
    // Most calls can stop at adding up. With a limit the check runs after more than 50 ms,
    // otherwise after 3 seconds, beyond 5000000 bytes or on the final call.
    if (!((limit > 0 && window_ > 50) || window_ > 3000 || (bytes == 0 && bytes_ > 0) || bytes_ > 5000000))
        return;
    if (limit > 0 && bytes_ * 0.9765 / std::max<std::int64_t>(elapsed_, 1) > limit)
    {
        // The time the bytes should have taken, less the time they took: 20000 bytes in 100 ms at
        // a limit of 100 give 204.8 - 100, a pause of 104 ms.
        const double wait = std::min(1000.0, bytes_ * 1.024 / limit - elapsed_);
        if (wait > 0 && pause)
        {
            // Unlocked so that other connections can count during the pause.
            lock.unlock();
            pause(std::chrono::milliseconds(static_cast<std::int64_t>(wait)));
            lock.lock();
            elapsed_ += millisecondsSince(mark_);
        }
    }
    currentSpeed_ = twoDecimals(bytes_ * 0.9765 / std::max<std::int64_t>(elapsed_, 1));
    // Restarting the totals keeps old traffic from dominating the reported speed.
    if (elapsed_ > 130000 || bytes_ > 14000000)
    {
        bytes_ = 0;
        elapsed_ = 0;
    }
    window_ = 0;
}

} // namespace updatemodule
