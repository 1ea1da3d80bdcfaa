// Module-wide download settings and the module-wide speed measurement, shared by every
// connection of the loaded module. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace updatemodule {

class ModuleSettings
{
public:
    static ModuleSettings& instance();

    // The User-Agent text copied into each new connection; "" means the default. A text
    // holding a byte below 0x21 or 0x7F is refused (false; the old one stays).
    bool setUserAgent(const std::string& text);
    std::string userAgent() const;

    std::atomic<std::uint32_t> connectTimeout{30000}; // ms
    std::atomic<std::uint32_t> receiveTimeout{30000}; // ms
    // The pause between two attempts of one download.
    std::atomic<std::uint32_t> attemptPause{600}; // ms

    // KB/s, stored as given; any value of 0 or less means no limit. Setting a value other than
    // -1 restarts the measurement.
    void setTotalMaxSpeed(int kilobytesPerSecond);
    int totalMaxSpeed() const { return totalMaxSpeed_.load(); }
    float currentTotalSpeed() const;

    // Waits up to the time given, less when the caller's transfer is stopped.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // Counts n received bytes (0: a final call) into the module's speed, pausing through pause
    // while the total limit is exceeded (at most 1000 ms at a time; none without a pause).
    void count(std::uint64_t bytes, const Pause& pause = Pause());

private:
    ModuleSettings() = default;

    mutable std::mutex mutex_;
    std::string userAgent_;
    std::atomic<int> totalMaxSpeed_{-1};
    std::uint64_t bytes_ = 0;
    std::int64_t elapsed_ = 0;
    std::int64_t window_ = 0;
    std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
    float currentSpeed_ = 0;
};

// The value rounded to two decimals, as speeds and progress are reported.
float twoDecimals(double value);

} // namespace updatemodule
