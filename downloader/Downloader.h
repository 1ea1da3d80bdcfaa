// vav::Downloader: fetches one resource into one target as a set of segments that run in
// parallel, each on its own thread. Built once with all its segments (DownloaderBuilder).
//
// Resumption: when a segment is added, the metadata range that covers the segment's first
// byte counts as done (ranges that begin later inside the segment are not used).
//
// isComplete() is computed from the segments (each has all its bytes, or its body ended), not
// from counters. The counters (total, downloaded) are atomic: segments update them at once.
//
// Threads: start, abort, waitAll, isComplete and finish on the owner's thread; write and the
// reports on segment threads. The owner waits for every segment (waitAll) before it releases
// the downloader; the destructor aborts and waits too.
#pragma once

#include "downloader/CutSwitch.h"
#include "downloader/DownloaderObserver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vav {

class AsyncFileWriter;
class Segment;

class Downloader
{
public:
    Downloader(DownloaderObserver& observer, std::shared_ptr<AsyncFileWriter> writer);
    ~Downloader();

    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Used by the builder only.
    void add(const std::shared_ptr<Segment>& segment);

    // Starts every Idle segment, in order; a thread that cannot start throws (later segments
    // are not started). A start after abort() runs under a fresh cut switch.
    void start();
    // Asks every running segment to stop after its current piece, and cuts their connections
    // when one was running: a receive that waits on the server ends at once.
    void abort();
    // Joins every segment thread.
    void waitAll();
    // After waitAll: waits until the writer has put every piece into the file and closes it.
    // Throws the first write failure, or VAVException when bytes are missing.
    void finish();

    bool isComplete() const;
    // The sum of the known segment sizes (0 when a segment has an unknown size).
    std::int64_t totalBytes() const { return total_.load(); }
    std::int64_t downloadedBytes() const { return downloaded_.load(); }
    bool hasUnknownLength() const { return unknownLength_; }

    // A segment got the whole resource for its range, or found the resource changed.
    bool rangeNotHonoured() const { return rangeNotHonoured_.load(); }
    bool resourceChanged() const { return resourceChanged_.load(); }

    const std::vector<std::shared_ptr<Segment>>& segments() const { return segments_; }
    const std::shared_ptr<AsyncFileWriter>& writer() const { return writer_; }

    // For the segments.
    void write(const char* data, std::int64_t size, std::int64_t fileOffset);
    void reportProgress(const Progress& progress) { observer_.onProgress(*this, progress); }
    void reportFailed(const std::string& text, int code) { observer_.onFailed(*this, text, code); }
    void noteRangeNotHonoured() { rangeNotHonoured_.store(true); }
    void noteResourceChanged() { resourceChanged_.store(true); }
    DownloaderObserver& observer() { return observer_; }
    // The segments' connections follow it; cut, every wait of theirs ends. A cut from outside
    // (the request's stop) stays for every later start.
    std::shared_ptr<CutSwitch> cutSwitch();

private:
    DownloaderObserver& observer_;
    const std::shared_ptr<AsyncFileWriter> writer_;
    std::vector<std::shared_ptr<Segment>> segments_;
    std::shared_ptr<CutSwitch> cut_ = std::make_shared<CutSwitch>();
    bool cutByAbort_ = false;
    std::mutex cutMutex_;
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> downloaded_{0};
    bool unknownLength_ = false;
    std::atomic<bool> rangeNotHonoured_{false};
    std::atomic<bool> resourceChanged_{false};
    std::mutex segmentsMutex_;
    std::mutex writeMutex_;
};

} // namespace vav
