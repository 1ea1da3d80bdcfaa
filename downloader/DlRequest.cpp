/*
 * Keeps the state of one request until its destructor, where the observer hears the outcome.
 * Failures are stored under errorMutex_ and the cut switch is guarded by cutMutex_, so failures
 * and stops may come from other threads. The owner is called in the constructor and again at the
 * end of the destructor, so it must outlive the request.
 */
#include "downloader/DlRequest.h"

#include "downloader/CutSwitch.h"
#include "downloader/DlError.h"
#include "downloader/DlEventObserver.h"
#include "downloader/Downloader.h"
#include "downloader/ImplDetail.h"

#include "common/Log.h"

#include <Poco/Logger.h>

DlRequest::DlRequest(ImplDetail& owner, int requestId, const std::string& sourceUrl, const std::string& target,
                     std::int64_t startOffset, std::int64_t byteCount, const std::string& knownLastModified,
                     DlEventObserver* eventObserver, const DownloadOptions& downloadOptions, bool isWaited)
    : url(sourceUrl)
    , targetPath(target)
    , offset(startOffset)
    , length(byteCount)
    , lastModified(knownLastModified)
    , id(requestId)
    , observer(eventObserver)
    , options(downloadOptions)
    , waited(isWaited)
    , requestedLength(byteCount)
    , givenLastModified(knownLastModified)
    , remaining(byteCount)
    , owner_(owner)
{
    owner_.requestCreated();
}

DlRequest::~DlRequest()
{
    // Joins the segment threads before the outcome is read; otherwise a segment could still report
    // a failure while the observer is being told of completion.
    if (transfer)
    {
        transfer->abort();
        transfer->waitAll();
        transfer.reset();
    }
    if (observer != nullptr)
    {
        // An exception leaving a destructor would end the process, so one thrown by the observer
        // is logged here and the steps below still run.
        try
        {
            if (isFailed())
                observer->onError(id, DlError(errorText(), errorCode()), *this);
            else
                observer->onCompleted(id, *this);
        }
        catch (...)
        {
            LOG_ERROR(Poco::Logger::root(), "Unknown exception at ~DlRequest");
        }
    }
    // Comes after the observer's call, so an id recorded as finished has already had its outcome
    // reported.
    if (waited)
        owner_.recordFinished(id);
    owner_.requestDestroyed();
}

void DlRequest::stop()
{
    std::lock_guard<std::mutex> lock(cutMutex_);
    stopped_.store(true);
    if (cut_)
        cut_->cut();
}

// Shares its lock with stop(), so neither order loses the cut: a stop that finds no switch yet
// leaves stopped_ set, and the switch is cut here on arrival.
void DlRequest::adoptCut(std::shared_ptr<vav::CutSwitch> cut)
{
    std::lock_guard<std::mutex> lock(cutMutex_);
    cut_ = std::move(cut);
    if (stopped_.load() && cut_)
        cut_->cut();
}

void DlRequest::setError(const std::string& text, int code)
{
    if (transfer && transfer->isComplete())
        return;
    forceError(text, code);
}

void DlRequest::forceError(const std::string& text, int code)
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    failed_ = true;
    errorText_ = text;
    errorCode_ = code;
}

// Only the flag is reset; errorText() and errorCode() keep the previous failure's values until the
// next forceError().
void DlRequest::clearFailure()
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    failed_ = false;
}

bool DlRequest::isFailed() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return failed_;
}

std::string DlRequest::errorText() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return errorText_;
}

int DlRequest::errorCode() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return errorCode_;
}

void DlRequest::consumeAttempt()
{
    // The exchange reads and clears the mark in one step, so a pause spares one attempt: from 3, a
    // paused try leaves 3 and the next unpaused one leaves 2.
    if (!pausedDuringAttempt.exchange(false))
        --attempts;
}
