/*
 * Runs a set of segments against one shared writer: add() takes each one in, start() launches
 * them, and they deliver their pieces through write(). Ending early takes abort() and then
 * waitAll(), since abort() does not join the threads. Where both locks are held, segmentsMutex_ is
 * taken before cutMutex_.
 */
#include "downloader/Downloader.h"

#include "downloader/AsyncFileWriter.h"
#include "downloader/Segment.h"

#include <algorithm>

namespace vav {

Downloader::Downloader(DownloaderObserver& observer, std::shared_ptr<AsyncFileWriter> writer)
    : observer_(observer)
    , writer_(std::move(writer))
{
}

Downloader::~Downloader()
{
    abort();
    waitAll();
}

void Downloader::add(const std::shared_ptr<Segment>& segment)
{
    std::lock_guard<std::mutex> lock(segmentsMutex_);
    if (segment->size() < 0)
    {
        unknownLength_ = true;
    }
    else if (writer_ && writer_->metadata())
    {
        for (const Range& range : writer_->metadata()->ranges())
        {
            if (range.start <= segment->fileOffset() && segment->fileOffset() <= range.start + range.length)
            {
                // A range of 1000 bytes from 0 and a segment of 2000 bytes at 400 give min(2000,
                // 600) = 600 bytes done; the min stops a longer range from counting more than the
                // segment's size.
                segment->setDone(std::min(segment->size(), range.start + range.length - segment->fileOffset()));
                break;
            }
        }
    }
    segments_.push_back(segment);
    // An unknown size of -1 adds 0 instead of lowering the total.
    total_ += std::max<std::int64_t>(segment->size(), 0);
    downloaded_ += segment->done();
}

void Downloader::start()
{
    std::lock_guard<std::mutex> lock(segmentsMutex_);
    {
        std::lock_guard<std::mutex> cutLock(cutMutex_);
        if (cutByAbort_)
            cut_ = std::make_shared<CutSwitch>();
        cutByAbort_ = false;
    }
    for (const auto& segment : segments_)
        segment->start(*this);
}

void Downloader::abort()
{
    std::lock_guard<std::mutex> lock(segmentsMutex_);
    bool running = false;
    // The call stands left of the || so that every segment is asked; the other way round, the
    // first running one would short-circuit the rest.
    for (const auto& segment : segments_)
        running = segment->abort() || running;
    // A finished transfer keeps its connections for the pool.
    if (running)
    {
        std::lock_guard<std::mutex> cutLock(cutMutex_);
        cut_->cut();
        cutByAbort_ = true;
    }
}

std::shared_ptr<CutSwitch> Downloader::cutSwitch()
{
    // The caller gets its own reference, because start() may put a new switch into cut_.
    std::lock_guard<std::mutex> lock(cutMutex_);
    return cut_;
}

void Downloader::waitAll()
{
    for (const auto& segment : segments_)
        segment->wait();
}

void Downloader::finish()
{
    if (writer_)
        writer_->close();
}

bool Downloader::isComplete() const
{
    // True also when there are no segments.
    return std::all_of(segments_.begin(), segments_.end(),
                       [](const std::shared_ptr<Segment>& segment) { return segment->isComplete(); });
}

void Downloader::write(const char* data, std::int64_t size, std::int64_t fileOffset)
{
    // Segments take turns at the writer, and a piece is counted only after the writer took it, so
    // a write that throws adds nothing.
    std::lock_guard<std::mutex> lock(writeMutex_);
    writer_->write(data, static_cast<std::uint32_t>(size), fileOffset);
    downloaded_ += size;
}

} // namespace vav
