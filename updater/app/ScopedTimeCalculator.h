// ScopedTimeCalculator: logs, when its scope ends, how long the scope took: "<name> time:
// 1 hours, 2 minutes, 5 seconds. Total 3725 seconds." at information level. Measured on the
// monotonic clock (immune to clock changes; replaceable by tests). Never throws.
#pragma once

#include <cstdint>
#include <string>

namespace Poco {
class Logger;
}

class ScopedTimeCalculator
{
public:
    ScopedTimeCalculator(Poco::Logger& logger, std::string name);
    ~ScopedTimeCalculator();

    ScopedTimeCalculator(const ScopedTimeCalculator&) = delete;
    ScopedTimeCalculator& operator=(const ScopedTimeCalculator&) = delete;

    // The logged text for a span in whole seconds: hours (modulo 24) and minutes (modulo 60)
    // only when above 0, seconds (modulo 60) always, and the total when above 60 seconds.
    static std::string workingTimeText(const std::string& name, std::int64_t seconds);

private:
    std::int64_t start_;
    Poco::Logger& logger_;
    std::string name_;
};
