// The link benchmark's client side: sessions that greet once, then each keep one request in
// flight (send a frame, wait for its echo) for a fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace linkbench {

struct LoadResult
{
    double requestsPerSecond = 0;
    double p50Microseconds = 0;
    double p99Microseconds = 0;
    std::size_t failedSessions = 0;
};

LoadResult runLoad(std::uint16_t port, int sessions, std::chrono::milliseconds duration, const std::string& payload);

} // namespace linkbench
