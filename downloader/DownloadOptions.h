// DownloadOptions: the per-call settings of a download (copied into each request): how many
// parallel connections a file is split over at most, the smallest segment worth its own
// connection, and an interruption token that the request watches (pause waits, interrupt
// ends the request). The fields are atomic so that a front's default options may be changed
// while other threads copy them.
#pragma once

#include <atomic>

class InterruptionToken;

class DownloadOptions
{
public:
    DownloadOptions() = default;
    DownloadOptions(const DownloadOptions& other);
    DownloadOptions& operator=(const DownloadOptions& other);

    // n > 0, else std::invalid_argument "Connection count should be greater then 0" and the
    // count stays as it was.
    void setConnectionCount(int n);
    // bytes > 0, else std::invalid_argument "Minimum segment size should be greater then 0".
    void setMinSegmentSize(int bytes);
    // Not owned; null clears it. The token must outlive the requests that carry it.
    void setInterruptionToken(InterruptionToken* token);

    int connectionCount() const { return connectionCount_.load(); }
    int minSegmentSize() const { return minSegmentSize_.load(); }
    InterruptionToken* interruptionToken() const { return interruptionToken_.load(); }

private:
    std::atomic<int> connectionCount_{4};
    std::atomic<int> minSegmentSize_{4096};
    std::atomic<InterruptionToken*> interruptionToken_{nullptr};
};
