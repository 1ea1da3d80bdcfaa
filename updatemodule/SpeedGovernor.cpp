#include "updatemodule/SpeedGovernor.h"

#include "updatemodule/ModuleSettings.h"

#include <algorithm>
#include <chrono>

namespace updatemodule {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(1300);
constexpr std::int64_t kFreeSeconds = 20;
constexpr std::int64_t kThrottledSeconds = 120;
constexpr int kNoLimit = -1;
constexpr int kLowest = 4;

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int speedLimitModeFor(int requested)
{
    if (requested < 0 || requested > 2)
        return 4;
    return requested == 2 ? 2 : 0;
}

std::atomic<int>& speedLimitMode()
{
    static std::atomic<int> mode{0};
    return mode;
}

int SpeedRule::step(int mode, std::int64_t now, float currentTotalSpeed)
{
    int limit = 0;
    if (mode == 0)
        state_ = 0;
    if (state_ == 0)
    {
        mark_ = now;
        // The total limit is the governor's: in mode 0 one set by updater_set_total_max_speed
        // lasts until the next step.
        limit = kNoLimit;
        if (mode != 0)
            state_ = 1;
    }
    else if (state_ == 1)
    {
        if (now - mark_ >= kFreeSeconds)
        {
            limit = std::max(kLowest, static_cast<int>(currentTotalSpeed / mode));
            state_ = 2;
            mark_ = now;
        }
    }
    else if (now - mark_ >= kThrottledSeconds)
    {
        state_ = 0;
        mark_ = now;
    }
    return limit;
}

SpeedGovernor::SpeedGovernor() : thread_([this] { run(); })
{
}

SpeedGovernor::~SpeedGovernor()
{
    stop();
}

void SpeedGovernor::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SpeedGovernor::run()
{
    SpeedRule rule;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kPeriod, [this] { return stopping_; }))
    {
        try
        {
            ModuleSettings& settings = ModuleSettings::instance();
            const int limit = rule.step(speedLimitMode().load(), nowSeconds(), settings.currentTotalSpeed());
            if (limit != 0)
                settings.setTotalMaxSpeed(limit);
        }
        catch (...)
        {
            // The governor keeps running; the next period tries again.
        }
    }
}

} // namespace updatemodule
