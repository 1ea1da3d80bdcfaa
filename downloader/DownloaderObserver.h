// vav::DownloaderObserver: how a vav::Downloader's segments report. Every operation runs on a
// segment thread, possibly on several at once: an observer guards its own state. A failure may
// be reported more than once (by the piece that failed, then by the segment ending); the first
// report is the one that counts.
#pragma once

#include <cstdint>
#include <string>

namespace vav {

class Downloader;

struct Progress
{
    std::string url;             // the resource URI as text
    std::int64_t remotePosition; // offset in the resource of the piece's first byte
    std::int64_t filePosition;   // offset in the target file of the piece's first byte
    std::int64_t size;           // bytes in the piece (0 for the report of a segment with nothing to fetch)
};

class DownloaderObserver
{
public:
    virtual ~DownloaderObserver() = default;
    // After a piece was handed to the writer and counted. May throw to stop the segment.
    virtual void onProgress(Downloader& downloader, const Progress& progress) = 0;
    virtual void onChunkBegin(Downloader& downloader) = 0;
    // Also when handling the piece failed.
    virtual void onChunkEnd(Downloader& downloader) = 0;
    virtual void onFailed(Downloader& downloader, const std::string& text, int code) = 0;
};

} // namespace vav
