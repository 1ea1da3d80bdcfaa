/*
 * Fetches one part of a resource on a worker thread. start launches run, run calls transfer, and
 * transfer passes each piece from the session to onData, which writes it, advances done_ and
 * reports progress. Both the next request and the next file position are computed from done_, so a
 * later run continues where the last one stopped. The threads signal each other through the atomic
 * state_, while lock_ keeps start and abort apart.
 */
#include "downloader/Segment.h"

#include "downloader/CutSwitch.h"
#include "downloader/Downloader.h"
#include "downloader/UrlText.h"
#include "downloader/VAVException.h"

#include "common/Log.h"

#include <chrono>
#include <stdexcept>

namespace vav {

namespace {
constexpr int kStartPolls = 2000;
constexpr std::chrono::milliseconds kStartPollInterval(2);
} // namespace

Segment::Segment(const Poco::URI& uri, std::int64_t remoteOffset, std::int64_t fileOffset, std::int64_t size,
                 Poco::SharedPtr<Session> session, RangeCondition condition)
    : LogSource("vav.Segment")
    , uriText_(uri.toString())
    , target_(requestTargetOf(uri))
    , remoteOffset_(remoteOffset)
    , fileOffset_(fileOffset)
    , size_(size)
    , session_(std::move(session))
    , condition_(std::move(condition))
{
}

Segment::~Segment()
{
    abort();
    wait();
}

bool Segment::isComplete() const
{
    // An unknown size leaves nothing to compare with, so the end of the body decides; a size of 0
    // is complete at once, as 0 >= 0.
    return size_ < 0 ? bodyEnded_.load() : done_.load() >= size_;
}

bool Segment::start(Downloader& downloader)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (state_.load() != Idle)
        return false;
    // A finished run leaves its thread joinable, and assigning to a joinable std::thread calls
    // std::terminate.
    if (thread_.joinable())
        thread_.join();
    // Stored before the thread exists; a later store could overwrite the Running set by run.
    state_.store(Starting);
    try
    {
        thread_ = std::thread([this, &downloader]() { run(downloader); });
    }
    catch (...)
    {
        state_.store(Idle);
        throw;
    }
    // Waits for Starting to end rather than for Running, because a short run may already be back
    // at Idle.
    for (int poll = 0; poll < kStartPolls && state_.load() == Starting; ++poll)
        std::this_thread::sleep_for(kStartPollInterval);
    if (state_.load() == Starting)
        throw std::runtime_error("Segment: failed to start a thread!");
    return true;
}

bool Segment::abort()
{
    std::lock_guard<std::mutex> lock(lock_);
    int running = Running;
    return state_.compare_exchange_strong(running, AbortRequested);
}

void Segment::wait()
{
    // A thread cannot join itself, so a call from the segment's own thread returns at once.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void Segment::run(Downloader& downloader)
{
    const CutSwitch::Scope scope(downloader.cutSwitch());
    state_.store(Running);
    try
    {
        transfer(downloader);
    }
    catch (const DownloadInterruptedLocallyException&)
    {
        LOG_DEBUG(logger(), session_->name() << ": aborted");
        session_->close();
    }
    catch (const RangeNotHonouredException& e)
    {
        downloader.noteRangeNotHonoured();
        fail(downloader, e.displayText(), e.code());
    }
    catch (const ResourceChangedException& e)
    {
        downloader.noteResourceChanged();
        fail(downloader, e.displayText(), e.code());
    }
    catch (const Poco::Exception& e)
    {
        fail(downloader, e.displayText(), e.code());
    }
    catch (const std::exception& e)
    {
        fail(downloader, e.what(), 0);
    }
    catch (...)
    {
        fail(downloader, "unknown exception", 0);
    }
    state_.store(Idle);
}

void Segment::transfer(Downloader& downloader)
{
    // What the file already holds is reported without a connection: the request may end before
    // this report, and nothing would cut a connect made for it then.
    if (size_ >= 0 && done_.load() >= size_)
    {
        onData(downloader, "", 0);
        return;
    }
    session_->connect();
    const DataSink sink = [this, &downloader](const char* data, std::int64_t size) { onData(downloader, data, size); };
    if (size_ < 0)
    {
        session_->download(target_, sink);
        bodyEnded_.store(true);
        // Sent after bodyEnded_ is set: the empty piece makes a progress report, at which the
        // owner can find the segment complete.
        onData(downloader, "", 0);
        return;
    }
    const std::int64_t done = done_.load();
    // With remoteOffset_ 50000, size_ 25000 and 10000 bytes done, this asks for 15000 bytes from
    // 60000.
    session_->download_partially(target_, remoteOffset_ + done, size_ - done, sink, condition_);
}

void Segment::fail(Downloader& downloader, const std::string& text, int code)
{
    LOG_ERROR(logger(), session_->name() << ": " << text);
    session_->close();
    downloader.reportFailed(text, code);
}

void Segment::onData(Downloader& downloader, const char* data, std::int64_t size)
{
    DownloaderObserver& observer = downloader.observer();
    observer.onChunkBegin(downloader);
    try
    {
        const std::int64_t position = done_.load();
        if (size > 0)
            downloader.write(data, size, fileOffset_ + position);
        // Advanced after the write, so a failed write leaves done_ unchanged and the next run
        // fetches the same piece again.
        done_.store(position + size);
        downloader.reportProgress(Progress{uriText_, remoteOffset_ + position, fileOffset_ + position, size});
    }
    catch (const Poco::Exception& e)
    {
        observer.onChunkEnd(downloader);
        // Reported here with its own text, since the session may turn an exception from the sink
        // into an interruption.
        downloader.reportFailed(e.displayText(), e.code());
        throw;
    }
    catch (const std::exception& e)
    {
        observer.onChunkEnd(downloader);
        downloader.reportFailed(e.what(), 0);
        throw;
    }
    observer.onChunkEnd(downloader);
    // Checked outside the try block, so that an abort is not reported as a failure by the handlers
    // above.
    if (state_.load() == AbortRequested)
        throw DownloadInterruptedLocallyException();
}

} // namespace vav
