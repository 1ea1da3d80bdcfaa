// vav::DownloaderBuilder: assembles a vav::Downloader (used once). Every setter and addSegment
// return the builder, so calls chain:
//   DownloaderBuilder().setWriter(w).setUri(uri).setSessionFactory(f).setObserver(o)
//       .addSegment(0, 0, 4096).addSegment(4096, 4096, 1808).build();
#pragma once

#include "downloader/Session.h"

#include <Poco/URI.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vav {

class AsyncFileWriter;
class Downloader;
class DownloaderObserver;
class Segment;
class SessionFactory;

class DownloaderBuilder
{
public:
    DownloaderBuilder& setWriter(std::shared_ptr<AsyncFileWriter> writer);
    DownloaderBuilder& setUri(const Poco::URI& uri);
    DownloaderBuilder& setSessionFactory(SessionFactory& factory);
    DownloaderBuilder& setObserver(DownloaderObserver& observer);
    // Carried by the ranged requests of the segments added after this call.
    DownloaderBuilder& setRangeCondition(const RangeCondition& condition);
    // Needs the URI and the session factory (std::logic_error otherwise); an unsupported
    // scheme throws VAVException "Unsupported protocol: <scheme>". size -1: the whole body of
    // a resource of unknown length (remoteOffset and fileOffset 0).
    DownloaderBuilder& addSegment(std::int64_t remoteOffset, std::int64_t fileOffset, std::int64_t size);
    // Needs the observer (std::logic_error otherwise).
    std::shared_ptr<Downloader> build();

private:
    std::shared_ptr<AsyncFileWriter> writer_;
    Poco::URI uri_;
    bool uriSet_ = false;
    SessionFactory* factory_ = nullptr;
    DownloaderObserver* observer_ = nullptr;
    RangeCondition condition_;
    std::vector<std::shared_ptr<Segment>> segments_;
};

} // namespace vav
