// vav::Segment: one byte range of a download, fetched on its own thread over its own pooled
// session with one ranged GET for the bytes it does not have yet (done counts the bytes of
// the segment already in the target, from its start). A segment of unknown size (-1) fetches
// the whole body of the resource with a plain GET instead, and is complete when the body ended.
//
// States: Idle (initial and after every run) -> Starting (start) -> Running (the thread
// runs) -> AbortRequested (abort) -> Idle (the run ended, whatever its outcome). A run never
// reports success: the owner learns it from the progress reports and isComplete().
//
// abort() takes effect after the next piece of data: the piece in hand is always written and
// reported first. Failures are logged on "vav.Segment" and reported through the downloader.
#pragma once

#include "downloader/Session.h"

#include "common/LogSource.h"

#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vav {

class Downloader;

class Segment : protected LogSource
{
public:
    enum State
    {
        Starting = 0,
        Running = 1,
        AbortRequested = 2,
        Idle = 3
    };

    Segment(const Poco::URI& uri, std::int64_t remoteOffset, std::int64_t fileOffset, std::int64_t size,
            Poco::SharedPtr<Session> session, RangeCondition condition);
    // Asks the run to stop and waits for the thread; then the session goes.
    ~Segment();

    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Starts a run on a new thread; false (and nothing changes) unless Idle. Waits up to about
    // 4 seconds for the thread to begin, else std::runtime_error "Segment: failed to start a
    // thread!". A thread of an earlier run is joined first.
    bool start(Downloader& downloader);
    // True when the run was Running and is now asked to stop.
    bool abort();
    // Joins the thread of the last run, if any.
    void wait();

    // Counted as already in the target (resumption); before any run.
    void setDone(std::int64_t done) { done_.store(done); }
    std::int64_t done() const { return done_.load(); }
    std::int64_t size() const { return size_; }
    std::int64_t remoteOffset() const { return remoteOffset_; }
    std::int64_t fileOffset() const { return fileOffset_; }
    State state() const { return static_cast<State>(state_.load()); }
    bool isComplete() const;
    Session& session() { return *session_; }

private:
    void run(Downloader& downloader);
    void transfer(Downloader& downloader);
    void onData(Downloader& downloader, const char* data, std::int64_t size);
    void fail(Downloader& downloader, const std::string& text, int code);

    const std::string uriText_;
    const std::string target_;
    const std::int64_t remoteOffset_;
    const std::int64_t fileOffset_;
    const std::int64_t size_;
    Poco::SharedPtr<Session> session_;
    const RangeCondition condition_;
    std::atomic<std::int64_t> done_{0};
    std::atomic<bool> bodyEnded_{false};
    std::atomic<int> state_{Idle};
    std::mutex lock_;
    std::thread thread_;
};

} // namespace vav
