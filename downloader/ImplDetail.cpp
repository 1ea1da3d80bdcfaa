/*
 * Runs downloads from a queue on one background thread, while callers block until their own
 * request has ended. A request moves from pending_ through detection to running_, where it is
 * found by its transfer's address, and then to finished_. Progress and failure callbacks make that
 * last move; the background thread then completes the request, queues it again or leaves it
 * failed. A request ends when its last shared holder is released, which must happen without mutex_
 * held because the ending takes that mutex. The same mutex guards the queues, the detection slot,
 * the finished ids and the wake-up flag.
 */
#include "downloader/ImplDetail.h"

#include "downloader/AsyncFileWriter.h"
#include "downloader/CutSwitch.h"
#include "downloader/DlEventObserver.h"
#include "downloader/DlRequest.h"
#include "downloader/Downloader.h"
#include "downloader/DownloaderBuilder.h"
#include "downloader/DownloaderErrorCode.h"
#include "downloader/HTTPSessionFactory.h"
#include "downloader/HttpResponse.h"
#include "downloader/Metadata.h"
#include "downloader/PooledSessionFactory.h"
#include "downloader/Segment.h"
#include "downloader/SegmentPlan.h"
#include "downloader/Session.h"
#include "downloader/SessionPool.h"
#include "downloader/UrlText.h"
#include "downloader/VAVException.h"

#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/PageThread.h"
#include "platform/LastError.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr std::uint32_t kPoolIdleLimitSeconds = 60;
constexpr std::uint32_t kSessionBufferSize = 524288;
// A caller with something to watch wakes this often to look for a stop, so it is noticed after
// about 20 ms at most while waiting.
constexpr std::chrono::milliseconds kStopPollInterval(20);

Poco::Logger& log()
{
    return Poco::Logger::root();
}

void storeShutDown(DlRequest& request)
{
    request.forceError(DownloaderErrorCode::text(DownloaderErrorCode::ShutDown), DownloaderErrorCode::ShutDown);
}

// A target the volume has no room for fails the same way on every try, and is no fault of the
// network: the request ends at once.
void countFailedAttempt(DlRequest& request, int code)
{
    // With no attempts left, settle() passes over its retry branch and the request stays failed.
    if (code == static_cast<int>(platform::ERROR_DISK_FULL))
        request.attempts = 0;
    else
        request.consumeAttempt();
}

} // namespace

ImplDetail::ImplDetail(InterruptionToken* globalToken)
    : cache_(vav::FileActiveCache::kDefaultCapacity)
    , globalToken_(globalToken)
{
    auto httpFactory = std::make_shared<vav::HTTPSessionFactory>(
        std::map<std::string, std::string>{{"User-Agent", kUserAgent}}, kSessionBufferSize);
    pool_ = std::make_shared<vav::SessionPool>(httpFactory, kPoolIdleLimitSeconds);
    sessionFactory_ = std::make_unique<vav::PooledSessionFactory>(pool_);
    // Started last: the thread reads sessionFactory_ without a lock, so it has to be in place
    // before.
    activity_ = std::thread([this]() { backgroundActivity(); });
}

ImplDetail::~ImplDetail()
{
    stop();
}

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. The id comparison keeps the background thread from joining itself.
void ImplDetail::stop()
{
    Holder detecting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
        workSignal_ = true;
        // The copied share keeps the request alive while its stop() runs outside the lock.
        detecting = detecting_;
    }
    workCondition_.notify_all();
    // The background thread sees the stop only once the detection under way has ended: a
    // resolver or a server that never answers must not hold it.
    if (detecting)
        detecting->stop();
    // Must come before the join: shutdown() waits until no request is alive, and this share would
    // keep one alive for as long as the join waits.
    detecting.reset();
    if (activity_.joinable() && activity_.get_id() != std::this_thread::get_id())
        activity_.join();
}

void ImplDetail::enqueueAndWait(const std::string& url, const std::string& targetPath, std::int64_t offset,
                                std::int64_t length, int requestId, DlEventObserver* observer,
                                const DownloadOptions& options, const StopCheck& stopped)
{
    // The holder is a temporary, so the caller keeps no share. Holding one through the wait would
    // delay the very ending it waits for.
    enqueue(Holder(
        new DlRequest(*this, requestId, url, targetPath, offset, length, std::string(), observer, options, true)));
    waitForRequest(requestId, stopped, options.interruptionToken());
}

void ImplDetail::download(const std::string& url, const std::string& targetPath, const std::string& lastModified,
                          int requestId, DlEventObserver* observer, const DownloadOptions& options,
                          const StopCheck& stopped)
{
    // The length of -1 sends the request through detection, where lastModified is compared with
    // what the server reports.
    enqueue(Holder(new DlRequest(*this, requestId, url, targetPath, 0, -1, lastModified, observer, options, true)));
    waitForRequest(requestId, stopped, options.interruptionToken());
}

// Also the way back for a retry, which joins the end of the queue. Once shutdown has begun the
// request is refused, and its share is released after the lock's scope has closed.
void ImplDetail::enqueue(Holder request)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shuttingDown_)
        {
            pending_.push_back(request);
            workSignal_ = true;
            workCondition_.notify_one();
            return;
        }
    }
    storeShutDown(*request);
}

void ImplDetail::waitForRequest(int requestId, const StopCheck& stopped, InterruptionToken* token)
{
    common::assertMayWait("a download");
    // Tests a recorded id rather than an event, so a request that ends before its caller starts
    // waiting is not missed.
    const auto finished = [this, requestId]() { return finishedIds_.count(requestId) != 0; };
    const auto interrupted = [](const InterruptionToken* given) { return given != nullptr && given->isInterrupted(); };
    std::unique_lock<std::mutex> lock(mutex_);
    // With no stop check and no token there is nothing to poll, so the caller sleeps until it is
    // notified.
    if (!stopped && token == nullptr && globalToken_ == nullptr)
    {
        finishedCondition_.wait(lock, finished);
    }
    else
    {
        // Nothing else watches the stop while a server or a resolver holds the request without a byte.
        while (!finishedCondition_.wait_for(lock, kStopPollInterval, finished))
        {
            if (!(stopped && stopped()) && !interrupted(token) && !interrupted(globalToken_))
                continue;
            // stopRequest() takes the same non-recursive mutex, so it cannot be called with the
            // lock held.
            lock.unlock();
            // Again at every step: a request between two steps (settled, retried) is found at the next.
            stopRequest(requestId);
            lock.lock();
        }
    }
    // Taken out so that the set does not grow and the id can be waited for again.
    finishedIds_.erase(requestId);
}

// Looks in the three places where an active request can be and collects shares under the lock,
// then acts without it. Between registration and the end of startNext() a request is both in
// detection and running, so it may be told to stop twice. An id found nowhere is left alone; the
// waiting caller asks again at its next poll.
void ImplDetail::stopRequest(int requestId)
{
    Holder queued;
    std::vector<Holder> underWay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto inQueue = std::find_if(pending_.begin(), pending_.end(),
                                          [requestId](const Holder& request) { return request->id == requestId; });
        if (inQueue != pending_.end())
        {
            queued = *inQueue;
            pending_.erase(inQueue);
        }
        if (detecting_ && detecting_->id == requestId)
            underWay.push_back(detecting_);
        for (const auto& entry : running_)
            if (entry.second->id == requestId)
                underWay.push_back(entry.second);
    }
    for (Holder& request : underWay)
        request->stop();
    if (queued)
    {
        queued->stop();
        storeShutDown(*queued);
    }
    // Released here, outside the lock: the last share ends the request and wakes its caller.
}

void ImplDetail::recordFinished(int requestId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishedIds_.insert(requestId);
    }
    // All waiters are woken because each waits for its own id; a single notification could reach
    // the wrong one.
    finishedCondition_.notify_all();
}

void ImplDetail::signalWork()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the signal cannot fall between the thread's test of the flag and
        // its sleep.
        workSignal_ = true;
    }
    workCondition_.notify_one();
}

void ImplDetail::backgroundActivity()
{
    try
    {
        for (;;)
        {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopRequested_)
                    break;
            }
            // A started request leads straight to the next round without sleeping. The thread
            // waits only when the queue is empty or the running limit is reached, and the flag
            // makes the wait return at once if a signal came while it was busy.
            if (!startNext())
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workCondition_.wait(lock, [this]() { return workSignal_; });
                workSignal_ = false;
            }
            processFinished();
        }
        shutdown();
        LOG_INFO(log(), "Background activity thread successfully returned control");
    }
    catch (...)
    {
        LOG_ERROR(log(), "Unknown exception at backgroundActivity");
        try
        {
            // Tried even after an unexpected exception, because callers may still be blocked on
            // requests that only this thread can end.
            shutdown();
        }
        catch (...)
        {
            LOG_ERROR(log(), "Unknown exception at backgroundActivity");
        }
    }
}

// Returns true when a request was taken, even if it failed to start; false means there was nothing
// to take or no room for it.
bool ImplDetail::startNext()
{
    Holder request;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.size() >= kMaxRunningTransfers || pending_.empty())
            return false;
        request = pending_.front();
        pending_.pop_front();
        // Filled under the same lock as the removal from the queue, so a stop finds the request in
        // one place or the other.
        detecting_ = request;
    }
    // Resetting under the lock cannot be the last release, since the local request still holds a
    // share.
    const auto detected = [this]() {
        std::lock_guard<std::mutex> lock(mutex_);
        detecting_.reset();
    };
    bool registered = false;
    try
    {
        handleRequest(*request);
        if (request->transfer && !request->transfer->segments().empty())
        {
            // Registered before start(): a segment may report at once, and onProgress() interrupts
            // a transfer that it does not find in running_.
            registerDownload(request);
            registered = true;
            request->transfer->start();
        }
        else
        {
            // Nothing to fetch: unmodified, or empty.
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(request);
            workSignal_ = true;
        }
    }
    catch (const Poco::Exception& e)
    {
        failStart(request, registered, e.displayText(), e.code());
    }
    catch (const std::exception& e)
    {
        failStart(request, registered, e.what(), 0);
    }
    catch (...)
    {
        failStart(request, registered, "unknown exception at handleRequest", 0);
    }
    detected();
    return true;
}

void ImplDetail::failStart(Holder request, bool registered, const std::string& text, int code)
{
    LOG_ERROR(log(), "Download " << request->id << " of " << vav::maskQuery(request->url) << " failed: " << text);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A segment that already started may have ended the transfer itself: it is settled then.
        const bool stillMine = !registered || running_.erase(request->transfer.get()) > 0;
        // An unregistered request was never in running_, so it still belongs here. If a registered
        // one is gone, a callback has already put it in finished_, and adding it again would
        // settle it twice.
        if (stillMine)
        {
            request->setError(text, code);
            countFailedAttempt(*request, code);
            finished_.push_back(request);
            workSignal_ = true;
        }
    }
    // Called outside the lock, because the transfer's callbacks take the same mutex.
    if (request->transfer)
        request->transfer->abort();
}

void ImplDetail::handleRequest(DlRequest& request)
{
    if (request.isStopped())
        Interrupted::raise("Request stopped");
    if (request.transfer)
    {
        request.adoptCut(request.transfer->cutSwitch());
        return;
    }
    // A redirect target found by an earlier try is used directly, without following the redirects
    // again.
    Poco::URI uri(request.location.empty() ? request.url : request.location);
    // Detection is skipped when the caller gave a length or an earlier try already detected the
    // resource.
    if (request.length < 0 && !request.detected)
    {
        // No transfer exists yet to supply a switch, so detection gets one of its own; the
        // transfer's switch replaces it after buildTransfer().
        const auto cut = std::make_shared<vav::CutSwitch>();
        request.adoptCut(cut);
        const vav::CutSwitch::Scope scope(cut);
        if (!detectAndCompare(request, uri))
            return;
    }
    buildTransfer(request, uri);
    request.adoptCut(request.transfer->cutSwitch());
}

// False when the resource is unmodified since the caller's Last-Modified: no transfer then.
bool ImplDetail::detectAndCompare(DlRequest& request, Poco::URI& uri)
{
    const Detected detected = detectLength(uri);
    // The texts are compared as they are, not as dates, so another spelling of the same time
    // counts as modified.
    if (!request.givenLastModified.empty() && request.givenLastModified == detected.lastModified)
    {
        request.lastModified = detected.lastModified;
        return false;
    }
    std::int64_t length = -1;
    if (detected.length >= 0)
    {
        // With 1000 bytes, offset 200 leaves 800 and offset 1000 leaves 0, which is allowed;
        // offset 1001 is refused.
        if (request.offset > detected.length)
            throw vav::VAVException("Offset " + std::to_string(request.offset) + " lies beyond the end of "
                                    + vav::maskQuery(request.url) + " (" + std::to_string(detected.length) + " bytes)");
        length = detected.length - request.offset;
    }
    else if (request.offset > 0)
    {
        throw vav::VAVException("The length of " + vav::maskQuery(request.url) + " is unknown: a download from offset "
                                + std::to_string(request.offset) + " needs it");
    }
    if (detected.uri.toString() != uri.toString())
        request.location = detected.uri.toString();
    uri = detected.uri;
    request.lastModified = detected.lastModified;
    request.entityTag = detected.entityTag;
    request.resourceLength = detected.length;
    request.length = length;
    // Set even when the length stays -1, so a retry does not ask again for a length the server did
    // not give.
    request.detected = true;
    return true;
}

// Follows redirects by hand, with a new session for each hop since the endpoint may change, and
// fresh result fields so that nothing from a redirect answer is carried over. An answer without a
// location is the final one.
ImplDetail::Detected ImplDetail::detectLength(Poco::URI uri)
{
    for (int redirects = 0;; ++redirects)
    {
        Poco::SharedPtr<vav::Session> session = sessionFactory_->create(vav::endpointOf(uri));
        Detected detected;
        std::string location;
        session->connect();
        try
        {
            session->obtain_headers(vav::requestTargetOf(uri), detected.lastModified, detected.length, location,
                                    detected.entityTag);
        }
        catch (...)
        {
            session->close();
            throw;
        }
        session->close();
        if (location.empty())
        {
            detected.uri = uri;
            return detected;
        }
        // Tested before following: exactly kMaxRedirects hops are followed, and one more throws.
        if (redirects == kMaxRedirects)
            throw vav::ProtocolException("Too many redirects (more than " + std::to_string(kMaxRedirects)
                                         + "), the last to " + vav::maskQuery(location));
        // A relative location is resolved against the current address: "c.bin" seen from
        // "/a/b.bin" becomes "/a/c.bin".
        Poco::URI next(uri);
        next.resolve(location);
        // Moving from http to https is accepted; only the step down from https is refused.
        if (uri.getScheme() == "https" && next.getScheme() != "https")
            throw vav::ProtocolException("Refused a redirect from https to " + vav::maskQuery(next.toString()));
        LOG_DEBUG(log(),
                  "Redirect from " << vav::maskQuery(uri.toString()) << " to " << vav::maskQuery(next.toString()));
        uri = next;
    }
}

void ImplDetail::buildTransfer(DlRequest& request, const Poco::URI& uri)
{
    const bool unknownLength = request.length < 0;
    // Without detection no tag or date from the server is known, so the validator stays empty.
    const std::string validator = request.detected ? vav::resumeValidator(request.entityTag, request.lastModified) : "";
    const vav::DownloadIdentity identity{request.url, request.offset, request.length, validator};
    auto writer = std::make_shared<vav::AsyncFileWriter>(request.targetPath, request.length, cache_, nullptr, identity);

    std::vector<vav::PlannedSegment> plan;
    // An unknown length cannot be divided, so one open-ended segment of size -1 covers it. A
    // request whose ranges were not honoured earlier also gets a single segment, but with its
    // known length.
    if (unknownLength)
        plan.push_back(vav::PlannedSegment{0, -1});
    else if (request.singleSegment)
        plan = vav::planSegments(request.length, 1, request.length);
    else
        plan = vav::planSegments(request.length, request.options.connectionCount(), request.options.minSegmentSize());

    vav::RangeCondition condition;
    condition.ifRange = validator;
    condition.resourceLength = request.resourceLength;
    // A whole body can stand in for the requested part only when one segment covers everything;
    // several segments would each receive bytes meant for the others.
    condition.acceptWholeResponse = plan.size() == 1;

    vav::DownloaderBuilder builder;
    builder.setWriter(writer)
        .setUri(uri)
        .setSessionFactory(*sessionFactory_)
        .setObserver(*this)
        .setRangeCondition(condition);
    // Segment positions count from the start of the target. With offset 1000, position 500 is byte
    // 1500 of the resource and byte 500 of the file.
    for (const vav::PlannedSegment& segment : plan)
        builder.addSegment(request.offset + segment.position, segment.position, segment.size);
    request.transfer = builder.build();
    request.wroteTarget = true;
    request.pausedDuringAttempt = false;

    const std::int64_t total = request.transfer->totalBytes();
    const std::int64_t downloaded = request.transfer->downloadedBytes();
    // Bytes kept from an earlier try are already counted as done, so the reports of this try only
    // have to bring down the rest.
    request.remaining = total - downloaded;
    LOG_DEBUG(log(), "Download " << request.id << " of " << vav::maskQuery(uri.toString()) << ": "
                                 << (unknownLength ? std::string("unknown length") : std::to_string(total) + " bytes")
                                 << ", " << plan.size() << " segment(s), " << downloaded << " bytes already present");
    // A first report with a piece of 0 bytes lets the observer start from what is already present.
    if (request.observer != nullptr)
        request.observer->onProgress(request.id, DlProgress{&request, downloaded, total, 0, true});
}

void ImplDetail::registerDownload(Holder request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.emplace(request->transfer.get(), request).second)
        request->setError(DownloaderErrorCode::text(DownloaderErrorCode::Abandoned), DownloaderErrorCode::Abandoned);
}

void ImplDetail::checkToken(InterruptionToken* token, DlRequest& request)
{
    if (token == nullptr)
        return;
    // Noted before checkpoint(), so the flag is set even if that call does not return normally.
    // buildTransfer() clears it for each new transfer.
    if (token->isPaused())
        request.pausedDuringAttempt = true;
    token->checkpoint();
}

// Called for each piece of a running transfer, possibly by several segments at once. A transfer no
// longer in running_ is interrupted by an exception. The lock is held only for the lookups, so the
// token checks and the observer do not hold up the queues.
void ImplDetail::onProgress(vav::Downloader& transfer, const vav::Progress& progress)
{
    DlRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = running_.find(&transfer);
        if (found == running_.end())
            Interrupted::raise("Request ended");
        // The request outlives this call: ending it waits for this segment's thread.
        request = found->second.get();
    }
    checkToken(request->options.interruptionToken(), *request);
    checkToken(globalToken_, *request);

    // The result is kept locally, because other segments lower the same count. With 1000 bytes in
    // total and 600 remaining, a piece of 100 leaves 500, and 500 are reported as done.
    const std::int64_t remaining = request->remaining -= progress.size;
    if (request->observer != nullptr)
    {
        DlProgress report{request, 0, transfer.totalBytes(), progress.size, false};
        // Without a known length the bytes received so far serve as both the total and the amount
        // done.
        if (transfer.hasUnknownLength())
            report.total = transfer.downloadedBytes();
        report.done = transfer.hasUnknownLength() ? report.total : report.total - remaining;
        request->observer->onProgress(request->id, report);
    }
    // A segment marks its bytes done before it reports them: another segment's last report may
    // see every segment complete while a piece is still unreported. Only the report that brings
    // the count to nothing ends the request, so no piece's report comes after its end.
    const bool allReported = transfer.hasUnknownLength() || remaining <= 0;
    if (allReported && transfer.isComplete())
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Looked up again because the lock was released in between: a failure or the shutdown
            // may have taken the request meanwhile.
            const auto found = running_.find(&transfer);
            if (found == running_.end())
                return;
            finished_.push_back(std::move(found->second));
            running_.erase(found);
            workSignal_ = true;
        }
        workCondition_.notify_one();
    }
}

void ImplDetail::onFailed(vav::Downloader& transfer, const std::string& text, int code)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = running_.find(&transfer);
        // Only the first failure of a transfer is recorded; later ones find no entry, so one try
        // does not use up several attempts.
        if (found == running_.end())
            return;
        DlRequest& request = *found->second;
        request.setError(text, code);
        if (request.isFailed())
            countFailedAttempt(request, code);
        finished_.push_back(std::move(found->second));
        running_.erase(found);
        workSignal_ = true;
    }
    workCondition_.notify_one();
    transfer.abort();
}

// The global token is not tested here; processFinished() reads it once for the whole batch and
// passes it on as stopAll.
bool ImplDetail::isInterrupted(const DlRequest& request) const
{
    if (request.isStopped())
        return true;
    InterruptionToken* token = request.options.interruptionToken();
    return token != nullptr && token->isInterrupted();
}

void ImplDetail::processFinished()
{
    std::deque<Holder> taken;
    bool stopAll = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopAll = shuttingDown_ || (globalToken_ != nullptr && globalToken_->isInterrupted());
        // Swapped out so that settling runs without the lock, which enqueue() needs for a retry.
        taken.swap(finished_);
    }
    for (Holder request : taken)
        settle(request, stopAll);
    // Ended transfers may have made room under the running limit, so the thread should look at the
    // queue again before it sleeps.
    if (!taken.empty())
        signalWork();
    // The requests that ended are destroyed here, outside the lock: they report and wake their callers.
    taken.clear();
}

// The failure test is made twice because completing the transfer can itself fail. A stop is
// considered before a retry, so an interrupted request is not queued again even with attempts
// left.
void ImplDetail::settle(Holder request, bool stopAll)
{
    if (!request->isFailed())
        completeTransfer(*request);
    if (!request->isFailed())
    {
        LOG_DEBUG(log(), "Download " << request->id << " of " << vav::maskQuery(request->url) << " completed");
        return;
    }
    if (stopAll || isInterrupted(*request))
    {
        storeShutDown(*request);
        return;
    }
    if (request->attempts.load() > 0)
    {
        retry(request);
        return;
    }
    // A recorded cause is kept; the general text is used only when there is none.
    if (request->errorText().empty())
        request->forceError(DownloaderErrorCode::text(DownloaderErrorCode::AttemptsExceeded),
                            DownloaderErrorCode::AttemptsExceeded);
    LOG_ERROR(log(), "Download " << request->id << " of " << vav::maskQuery(request->url)
                                 << " failed: " << request->errorText());
}

// The network side is done; the bytes must also be in the file.
void ImplDetail::completeTransfer(DlRequest& request)
{
    // An unmodified resource has no transfer, and so nothing to complete.
    if (!request.transfer)
        return;
    try
    {
        // The segments have to end before finish() is called. An error at this point turns a fully
        // received download into a failed try, which settle() may still repeat.
        request.transfer->waitAll();
        request.transfer->finish();
    }
    catch (const Poco::Exception& e)
    {
        request.forceError(e.displayText(), e.code());
        countFailedAttempt(request, e.code());
    }
    catch (const std::exception& e)
    {
        request.forceError(e.what(), 0);
        countFailedAttempt(request, 0);
    }
}

void ImplDetail::retry(Holder request)
{
    // Logged first, because clearFailure() comes before the request is queued again and the text
    // is read here.
    LOG_WARNING(log(), "Download " << request->id << " of " << vav::maskQuery(request->url) << " failed ("
                                   << request->errorText() << "), " << request->attempts.load() << " tries left");
    releaseTransfer(*request);
    request->clearFailure();
    enqueue(request);
}

// The next try builds a fresh transfer that resumes from what the metadata recorded.
void ImplDetail::releaseTransfer(DlRequest& request)
{
    if (!request.transfer)
        return;
    // Moving the transfer out leaves the request without one, which makes handleRequest() build a
    // new one.
    std::shared_ptr<vav::Downloader> transfer = std::move(request.transfer);
    transfer->abort();
    transfer->waitAll();
    try
    {
        transfer->finish();
    }
    catch (...)
    {
        // The failure is already the request's; what reached the file is kept for the next try.
    }
    // Remembered on the request, so later tries plan one segment instead of repeating ranges the
    // server does not honour.
    if (transfer->rangeNotHonoured())
        request.singleSegment = true;
    // What was learned about the old content no longer holds. Restoring the requested length, -1
    // if none was given, lets the next try detect again, and clearing the location makes it start
    // from the original address.
    if (transfer->resourceChanged())
    {
        request.detected = false;
        request.length = request.requestedLength;
        request.lastModified = request.givenLastModified;
        request.location.clear();
        // This share is dropped before the metadata is removed, so the old transfer is not kept
        // alive by it during the removal.
        transfer.reset();
        vav::Metadata::remove(request.targetPath);
    }
}

void ImplDetail::shutdown()
{
    std::map<vav::Downloader*, Holder> running;
    std::deque<Holder> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set in the same locked step that empties the queues, so a later enqueue() is refused
        // instead of adding to a queue that nobody reads.
        shuttingDown_ = true;
        running.swap(running_);
        pending.swap(pending_);
    }
    for (Holder request : pending)
        storeShutDown(*request);
    pending.clear();
    // These transfers are no longer in running_, so their late callbacks find no entry: a progress
    // report is interrupted and a failure is ignored. The holder in each entry keeps the
    // transfer's address valid here.
    for (auto& entry : running)
    {
        entry.first->abort();
        entry.second->setError(DownloaderErrorCode::text(DownloaderErrorCode::ShutDown), DownloaderErrorCode::ShutDown);
    }
    {
        // Settled like every other ended transfer: one that had all its bytes still completes.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : running)
            finished_.push_back(std::move(entry.second));
    }
    running.clear();
    // What still holds a request (a caller stopping it) lets it go soon: its end, or one more
    // finished to settle, wakes this thread.
    while (liveRequests_.load() > 0)
    {
        // Run before waiting, since the transfers just added to finished_ must be settled before
        // their requests can end. With shuttingDown_ set, no failed request is retried.
        processFinished();
        std::unique_lock<std::mutex> lock(mutex_);
        workCondition_.wait(lock, [this]() { return workSignal_ || liveRequests_.load() == 0; });
        workSignal_ = false;
    }
    signalWork();
}

// Must be called without mutex_ held. The notification is sent while the lock is still held,
// because once it is free the shutdown can see a count of zero and finish.
void ImplDetail::requestDestroyed()
{
    // Under the lock: the shutdown waits for the count to reach zero.
    std::lock_guard<std::mutex> lock(mutex_);
    --liveRequests_;
    workSignal_ = true;
    workCondition_.notify_one();
}
