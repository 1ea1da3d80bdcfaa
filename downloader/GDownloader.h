// GDownloader: the one object of the process through which everything is downloaded
// (Singleton<GDownloader>). Each call blocks its caller until the file is complete or the
// download has definitely failed (after up to three tries); the work runs on the scheduler
// (ImplDetail), created at the first call. Any number of threads may call at once.
//
// GDownloader is also the process's default DownloadOptions (used when a call passes none):
// setConnectionCount and setMinSegmentSize on it, or on defaultOptions(), change later calls.
//
// Failures reach the caller as DlError with the request's text and code (70001 when the
// downloader shuts down or a token was interrupted, 70003 when the tries ran out without a
// text, otherwise the last failure's text and code). A call that returns normally leaves a
// complete file at the target path and no ".downloading#" file beside it.
//
// Destruction ends every queued and running request with 70001; callers still blocked return
// with that error (the scheduler stays alive until the last of them is out).
#pragma once

#include "downloader/DlError.h"
#include "downloader/DlEventObserver.h"
#include "downloader/DownloadOptions.h"

#include <Poco/SharedPtr.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class ImplDetail;
class InterruptionToken;

class GDownloader : public DownloadOptions
{
public:
    GDownloader();
    ~GDownloader();

    GDownloader(const GDownloader&) = delete;
    GDownloader& operator=(const GDownloader&) = delete;

    // Asked by a waiting caller every few milliseconds; true ends its request at once with
    // 70001, its connections cut whatever the server holds (as does an interrupted token of
    // the call's options).
    using StopCheck = std::function<bool()>;

    // The whole resource into the target; returns its length (the total of the last
    // progress report; 0 for an empty resource).
    std::int64_t download(const std::string& url, const std::string& targetPath, DlEventObserver* observer = nullptr,
                          const DownloadOptions* options = nullptr, const StopCheck& stopped = {});
    // On entry lastModified holds the Last-Modified of the caller's copy ("" for none). When
    // the server's text equals it, nothing is downloaded and the target is untouched: false.
    // Otherwise the resource is downloaded, lastModified becomes the server's text ("" when it
    // sends none) and the result is true: true always means the target was written.
    bool downloadIfModified(const std::string& url, const std::string& targetPath, std::string& lastModified,
                            DlEventObserver* observer = nullptr, const DownloadOptions* options = nullptr,
                            const StopCheck& stopped = {});
    // length bytes from offset of the resource into the target; length -1: to the resource's end.
    void downloadRange(const std::string& url, const std::string& targetPath, std::int64_t offset, std::int64_t length,
                       DlEventObserver* observer = nullptr, const DownloadOptions* options = nullptr);

    // The global token, checked by every request; set it before the first download.
    void setInterruptionToken(InterruptionToken* token);
    DownloadOptions& defaultOptions() { return *this; }

    // The scheduler, created on first use.
    Poco::SharedPtr<ImplDetail> impl();

private:
    const DownloadOptions& choose(const DownloadOptions* options) const { return options ? *options : *this; }

    std::atomic<int> requestCounter_{0};
    Poco::SharedPtr<ImplDetail> scheduler_;
    std::atomic<InterruptionToken*> globalToken_{nullptr};
    std::mutex mutex_;
};
