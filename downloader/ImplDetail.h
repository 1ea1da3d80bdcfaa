// ImplDetail: the scheduler behind the blocking front. It keeps every request of the process,
// runs at most four transfers at once on the segmented engine, tries a failed request up to
// three times (once only when its target's volume is full, code ERROR_DISK_FULL), ends each
// request exactly once (completion or error) and wakes the caller waiting for it. It owns the
// HTTP machinery (session factory with the service's User-Agent, the session pool, the pooled
// factory) and the write-behind cache.
//
// A request: queued -> length detected (HEAD, following up to 5 redirects: 301, 302, 303,
// 307, 308, relative ones too, never from https to http) -> planned into segments -> running
// -> finished -> retried (with a fresh transfer that resumes from what is on disk) or ended.
// A conditional request whose Last-Modified equals the server's ends without touching the
// target. A server that answers ranges with the whole resource gets the request again as one
// segment; a resource that changed under a download starts over.
//
// Tokens (the request's and the global one) are checked on every progress report, outside the
// scheduler's lock: a paused request stalls only its own transfer, and a failure during an
// attempt in which a token was paused does not use up a try. An interrupted token, or the
// shutdown, ends a request with 70001.
//
// Threads: one background thread (queue, detection, ending and retrying); segment threads call
// onProgress and onFailed; callers' threads enqueue and wait. Callers keep the scheduler alive
// (a shared holder) while they wait, so stopping it never frees what a waiter still uses.
#pragma once

#include "downloader/DownloadOptions.h"
#include "downloader/DownloaderObserver.h"
#include "downloader/FileActiveCache.h"

#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class DlEventObserver;
class DlRequest;
class InterruptionToken;

namespace vav {
class SessionFactory;
class SessionPool;
} // namespace vav

class ImplDetail : public vav::DownloaderObserver
{
public:
    static constexpr std::size_t kMaxRunningTransfers = 4;
    static constexpr int kMaxRedirects = 5;
    static constexpr const char* kUserAgent = "Tarsel zelvo Service/1.0";

    // Starts the background thread.
    explicit ImplDetail(InterruptionToken* globalToken);
    // stop(), then the machinery goes.
    ~ImplDetail() override;

    ImplDetail(const ImplDetail&) = delete;
    ImplDetail& operator=(const ImplDetail&) = delete;

    // True once the caller wants its request ended; asked by the waiting caller every few
    // milliseconds.
    using StopCheck = std::function<bool()>;

    // Queues a request and blocks until it has ended. length -1: the resource's length (from
    // offset to its end) is detected first. A stop (stopped, the options' token or the global
    // one interrupted) ends the request at once with 70001, whatever a server or a resolver
    // holds.
    void enqueueAndWait(const std::string& url, const std::string& targetPath, std::int64_t offset, std::int64_t length,
                        int requestId, DlEventObserver* observer, const DownloadOptions& options,
                        const StopCheck& stopped = {});
    // A whole download that is skipped when the server's Last-Modified equals lastModified.
    void download(const std::string& url, const std::string& targetPath, const std::string& lastModified, int requestId,
                  DlEventObserver* observer, const DownloadOptions& options, const StopCheck& stopped = {});
    void enqueue(Poco::SharedPtr<DlRequest> request);
    void waitForRequest(int requestId, const StopCheck& stopped = {}, InterruptionToken* token = nullptr);
    // Ends one request from the caller's side: taken from the queue, or its connections cut.
    void stopRequest(int requestId);
    // Ends every queued and running request with 70001 (the one whose length is being detected
    // cut too) and stops the background thread; later requests end at once with 70001.
    // Idempotent.
    void stop();

    // The engine's reports (segment threads).
    void onProgress(vav::Downloader& transfer, const vav::Progress& progress) override;
    void onChunkBegin(vav::Downloader&) override {}
    void onChunkEnd(vav::Downloader&) override {}
    void onFailed(vav::Downloader& transfer, const std::string& text, int code) override;

    // For DlRequest.
    void requestCreated() { ++liveRequests_; }
    // Never under the scheduler's lock (a request's end also records it finished).
    void requestDestroyed();
    void recordFinished(int requestId);

private:
    using Holder = Poco::SharedPtr<DlRequest>;

    struct Detected
    {
        Poco::URI uri;
        std::string lastModified;
        std::string entityTag;
        std::int64_t length = -1;
    };

    void backgroundActivity();
    bool startNext();
    void handleRequest(DlRequest& request);
    Detected detectLength(Poco::URI uri);
    bool detectAndCompare(DlRequest& request, Poco::URI& uri);
    void buildTransfer(DlRequest& request, const Poco::URI& uri);
    void registerDownload(Holder request);
    void failStart(Holder request, bool registered, const std::string& text, int code);
    void processFinished();
    void settle(Holder request, bool stopAll);
    void completeTransfer(DlRequest& request);
    void retry(Holder request);
    void releaseTransfer(DlRequest& request);
    void shutdown();
    void checkToken(InterruptionToken* token, DlRequest& request);
    void signalWork();
    bool isInterrupted(const DlRequest& request) const;

    std::set<int> finishedIds_;
    std::map<vav::Downloader*, Holder> running_;
    std::deque<Holder> pending_;
    std::deque<Holder> finished_;
    // The request whose length the background thread is detecting.
    Holder detecting_;
    std::atomic<int> liveRequests_{0};
    std::shared_ptr<vav::SessionPool> pool_;
    std::unique_ptr<vav::SessionFactory> sessionFactory_;
    vav::FileActiveCache cache_;
    std::mutex mutex_;
    std::condition_variable workCondition_;
    std::condition_variable finishedCondition_;
    bool workSignal_ = false;
    bool stopRequested_ = false;
    bool shuttingDown_ = false;
    InterruptionToken* const globalToken_;
    std::thread activity_;
};
