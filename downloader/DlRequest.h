// DlRequest: one download request of the scheduler (ImplDetail), shared through
// Poco::SharedPtr. Its destructor ends the request: it waits for the transfer's threads,
// reports completion or the error exactly once to the observer, and, for a waited request,
// records its id as finished.
//
// Observers may read url, targetPath, offset, length (-1 until known; for a range download
// with -1, "to the end of the resource" until detected) and lastModified. Every other field
// belongs to the scheduler, which changes them on its own thread or under its lock.
#pragma once

#include "downloader/DownloadOptions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class DlEventObserver;
class ImplDetail;

namespace vav {
class CutSwitch;
class Downloader;
} // namespace vav

class DlRequest
{
public:
    DlRequest(ImplDetail& owner, int id, const std::string& url, const std::string& targetPath, std::int64_t offset,
              std::int64_t length, const std::string& lastModified, DlEventObserver* observer,
              const DownloadOptions& options, bool waited);
    ~DlRequest();

    DlRequest(const DlRequest&) = delete;
    DlRequest& operator=(const DlRequest&) = delete;

    // Ignored while the transfer is complete (a late failure never spoils a finished download).
    void setError(const std::string& text, int code);
    // Stored whatever the transfer's state (a failure found after the transfer).
    void forceError(const std::string& text, int code);
    void clearFailure();
    bool isFailed() const;
    std::string errorText() const;
    int errorCode() const;

    // Ends the request for good, from any thread: the connections of its detection or of its
    // transfer are cut at once, and so are those of any later step.
    void stop();
    bool isStopped() const { return stopped_.load(); }
    // The switch of the step under way (already cut when the request was stopped).
    void adoptCut(std::shared_ptr<vav::CutSwitch> cut);

    // One try used up, unless a pause of the request's or the global token was seen during it.
    void consumeAttempt();

    const std::string url;
    const std::string targetPath;
    const std::int64_t offset;
    std::int64_t length;
    std::string lastModified;
    std::string location;

    const int id;
    DlEventObserver* const observer;
    const DownloadOptions options;
    const bool waited;

    // Scheduler state.
    const std::int64_t requestedLength;
    const std::string givenLastModified;
    std::string entityTag;
    std::int64_t resourceLength = -1;
    bool detected = false;
    bool singleSegment = false;
    bool wroteTarget = false;
    std::shared_ptr<vav::Downloader> transfer;
    std::atomic<std::int64_t> remaining{0};
    std::atomic<int> attempts{3};
    std::atomic<bool> pausedDuringAttempt{false};

private:
    ImplDetail& owner_;
    std::mutex cutMutex_;
    std::shared_ptr<vav::CutSwitch> cut_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex errorMutex_;
    bool failed_ = false;
    std::string errorText_;
    int errorCode_ = 0;
};
