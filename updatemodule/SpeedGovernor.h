// The module-wide speed governor: in modes 2 and 4 (updater_set_max_speed_limit) the module
// alternates 20 seconds unthrottled with 120 seconds at a half or a quarter of the total speed
// measured at the end of the unthrottled period, never below 4 KB/s. Every step of mode 0, and
// the first of each unthrottled period, lifts the total limit, whoever set it.
//
// SpeedGovernor owns the thread that steps the rule every 1300 ms from the library's load to
// its unload; stopping wakes and joins it (never kills it). Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace updatemodule {

// The mode updater_set_max_speed_limit stores: 4 for a negative value, 0 for 0 or 1, 2 for
// 2, 4 above 2.
int speedLimitModeFor(int requested);
std::atomic<int>& speedLimitMode();

// One step of the rule. Returns the total maximum speed to set (-1: no limit), or 0 when it
// stays as it is.
class SpeedRule
{
public:
    int step(int mode, std::int64_t nowSeconds, float currentTotalSpeed);

private:
    int state_ = 0;
    std::int64_t mark_ = 0;
};

class SpeedGovernor
{
public:
    SpeedGovernor();
    ~SpeedGovernor();
    SpeedGovernor(const SpeedGovernor&) = delete;
    SpeedGovernor& operator=(const SpeedGovernor&) = delete;

    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace updatemodule
