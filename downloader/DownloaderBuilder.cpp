/*
 * Collects the parts of a downloader and joins them in build(). Segments are made at once in
 * addSegment(), from the URI, factory and condition held at that moment, while the writer and the
 * observer are not used until build().
 */
#include "downloader/DownloaderBuilder.h"

#include "downloader/AsyncFileWriter.h"
#include "downloader/Downloader.h"
#include "downloader/Endpoint.h"
#include "downloader/Segment.h"
#include "downloader/SessionFactory.h"

#include <stdexcept>

namespace vav {

DownloaderBuilder& DownloaderBuilder::setWriter(std::shared_ptr<AsyncFileWriter> writer)
{
    writer_ = std::move(writer);
    return *this;
}

DownloaderBuilder& DownloaderBuilder::setUri(const Poco::URI& uri)
{
    uri_ = uri;
    // A default Poco::URI is merely empty, so the flag records that one was given.
    uriSet_ = true;
    return *this;
}

DownloaderBuilder& DownloaderBuilder::setSessionFactory(SessionFactory& factory)
{
    factory_ = &factory;
    return *this;
}

DownloaderBuilder& DownloaderBuilder::setObserver(DownloaderObserver& observer)
{
    observer_ = &observer;
    return *this;
}

DownloaderBuilder& DownloaderBuilder::setRangeCondition(const RangeCondition& condition)
{
    condition_ = condition;
    return *this;
}

DownloaderBuilder& DownloaderBuilder::addSegment(std::int64_t remoteOffset, std::int64_t fileOffset, std::int64_t size)
{
    if (!uriSet_ || factory_ == nullptr)
        throw std::logic_error("DownloaderBuilder: the URI and the session factory come before the segments");
    const Endpoint endpoint = endpointOf(uri_);
    // The factory is asked once for each segment, so an exception from it leaves the segments
    // added earlier in place.
    segments_.push_back(
        std::make_shared<Segment>(uri_, remoteOffset, fileOffset, size, factory_->create(endpoint), condition_));
    return *this;
}

std::shared_ptr<Downloader> DownloaderBuilder::build()
{
    // The downloader keeps a reference to the observer, which must therefore outlive it; a writer
    // that was not set is passed on as null.
    if (observer_ == nullptr)
        throw std::logic_error("DownloaderBuilder: no observer");
    auto downloader = std::make_shared<Downloader>(*observer_, writer_);
    // The segments are shared with the builder, not copied, and this order is the one in which
    // start() launches them.
    for (const auto& segment : segments_)
        downloader->add(segment);
    return downloader;
}

} // namespace vav
