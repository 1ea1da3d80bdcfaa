/*
 * Turns each download call into one numbered request to a shared scheduler and blocks until it has
 * ended. A call puts a DlSpy around the caller's observer, copies the options, hands both to the
 * scheduler and takes the outcome from the spy. rethrowIfAny() comes first, so a result is read
 * only from a request without an error. The scheduler is created by the first impl() and given up
 * in the destructor, both under mutex_.
 */
#include "downloader/GDownloader.h"

#include "downloader/DlSpy.h"
#include "downloader/ImplDetail.h"

#include <Poco/Exception.h>

GDownloader::GDownloader() = default;

GDownloader::~GDownloader()
{
    // Swapped out under the lock but stopped after it is released, so stop() does not run while
    // mutex_ is held.
    Poco::SharedPtr<ImplDetail> scheduler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduler.swap(scheduler_);
        globalToken_.store(nullptr);
    }
    // Waiting callers hold their own share: they are ended here and free it on their way out.
    if (scheduler)
        scheduler->stop();
}

Poco::SharedPtr<ImplDetail> GDownloader::impl()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scheduler_)
        scheduler_ = new ImplDetail(globalToken_.load());
    if (!scheduler_)
        throw Poco::NullPointerException("The download scheduler could not be created");
    return scheduler_;
}

void GDownloader::setInterruptionToken(InterruptionToken* token)
{
    globalToken_.store(token);
}

std::int64_t GDownloader::download(const std::string& url, const std::string& targetPath, DlEventObserver* observer,
                                   const DownloadOptions* options, const StopCheck& stopped)
{
    const int id = ++requestCounter_;
    DlSpy spy(observer);
    // A copy of the DownloadOptions part: changing the defaults later does not alter this request.
    const DownloadOptions chosen = choose(options);
    impl()->enqueueAndWait(url, targetPath, 0, -1, id, &spy, chosen, stopped);
    spy.rethrowIfAny();
    return spy.result();
}

bool GDownloader::downloadIfModified(const std::string& url, const std::string& targetPath, std::string& lastModified,
                                     DlEventObserver* observer, const DownloadOptions* options,
                                     const StopCheck& stopped)
{
    const int id = ++requestCounter_;
    DlSpy spy(observer);
    const DownloadOptions chosen = choose(options);
    impl()->download(url, targetPath, lastModified, id, &spy, chosen, stopped);
    spy.rethrowIfAny();
    // Equal stamps are not enough: with "" on both sides and a written target the answer has to be
    // true.
    if (!spy.wroteTarget() && spy.lastModified() == lastModified)
        return false;
    lastModified = spy.lastModified();
    return true;
}

void GDownloader::downloadRange(const std::string& url, const std::string& targetPath, std::int64_t offset,
                                std::int64_t length, DlEventObserver* observer, const DownloadOptions* options)
{
    const int id = ++requestCounter_;
    DlSpy spy(observer);
    const DownloadOptions chosen = choose(options);
    impl()->enqueueAndWait(url, targetPath, offset, length, id, &spy, chosen);
    spy.rethrowIfAny();
}
