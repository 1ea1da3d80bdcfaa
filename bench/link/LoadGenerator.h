// The link benchmark's client side: sessions that greet once, then each keep one request in
// flight (send a frame, wait for its echo) for a fixed time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// A session that greets, then writes the payload back to back as fast as the server takes it
// and reads (and drops) whatever comes back, until destroyed.
class Flood
{
public:
    Flood(std::uint16_t port, const std::string& payload);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    bool connected() const { return connected_; }
    // Frames written and bytes read so far.
    std::uint64_t framesSent() const { return framesSent_; }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    bool connected_ = false;
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<std::uint64_t> bytesRead_{0};
};

} // namespace linkbench
