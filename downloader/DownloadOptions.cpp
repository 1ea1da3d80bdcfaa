/*
 * Reads and writes each setting as a separate atomic, so no field is seen half written, but a copy
 * taken during changes may mix old and new fields.
 */
#include "downloader/DownloadOptions.h"

#include <stdexcept>

// std::atomic has no copy operations, so the members start with their defaults and are then
// assigned one by one.
DownloadOptions::DownloadOptions(const DownloadOptions& other)
{
    *this = other;
}

DownloadOptions& DownloadOptions::operator=(const DownloadOptions& other)
{
    connectionCount_.store(other.connectionCount_.load());
    minSegmentSize_.store(other.minSegmentSize_.load());
    interruptionToken_.store(other.interruptionToken_.load());
    return *this;
}

void DownloadOptions::setConnectionCount(int n)
{
    if (n <= 0)
        throw std::invalid_argument("Connection count should be greater then 0");
    connectionCount_.store(n);
}

void DownloadOptions::setMinSegmentSize(int bytes)
{
    if (bytes <= 0)
        throw std::invalid_argument("Minimum segment size should be greater then 0");
    minSegmentSize_.store(bytes);
}

void DownloadOptions::setInterruptionToken(InterruptionToken* token)
{
    interruptionToken_.store(token);
}
