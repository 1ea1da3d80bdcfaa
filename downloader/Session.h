// vav::Session: one persistent HTTP/1.1 connection to one endpoint, over which requests are
// sent one after another. Implemented by the transports (HTTPSession, SecureHTTPSession) and
// by the pool's decorators (RecoverableSession, PooledSession).
//
// Transfer operations take a request target (a URI's path and query; a fragment is dropped,
// an empty text means "/") and hand a body to a sink in order, in consecutive pieces. A sink
// may throw to stop the transfer: once any byte of the body was read, every failure inside
// the body surfaces as DownloadInterruptedRemotelyException.
//
// Bodies are framed by Content-Length, chunked coding or the end of the connection; a missing
// length is never taken as an empty body. isReusable() says whether the last exchange left
// the connection ready for the next request (its body read to the end, the server keeping it
// open); only such sessions go back to a pool.
//
// A session is used by one thread at a time.
#pragma once

#include "downloader/Endpoint.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vav {

using DataSink = std::function<void(const char* data, std::int64_t size)>;

// What a ranged request carries besides its range.
struct RangeCondition
{
    // Sent as If-Range when not empty: a strong entity tag or a Last-Modified text of the
    // resource this download began with. A whole-resource answer that does not carry the same
    // validator means the resource changed (ResourceChangedException).
    std::string ifRange;
    // The resource's full length when known (-1 otherwise); a Content-Range naming another
    // length means the resource changed.
    std::int64_t resourceLength = -1;
    // When the server answers with the whole resource (200) instead of the range: true reads
    // past the range's start and delivers the range (the rest of the body is not read and the
    // connection is closed); false closes the connection and throws RangeNotHonouredException.
    bool acceptWholeResponse = false;
};

class Session
{
public:
    virtual ~Session() = default;

    virtual const std::string& name() const = 0;
    virtual const Endpoint& endpoint() const = 0;
    virtual void connect() = 0;
    virtual void close() = 0;

    // HEAD; 200 gives the length (-1 when the answer does not state one).
    virtual std::int64_t detect_length(const std::string& target) = 0;
    // GET; 200 delivers the whole body.
    virtual void download(const std::string& target, const DataSink& sink) = 0;
    // GET of size bytes from offset. size 0 sends nothing and calls the sink once with an
    // empty piece. A 206 must have exactly size bytes and a matching Content-Range.
    virtual void download_partially(const std::string& target, std::int64_t offset, std::int64_t size,
                                    const DataSink& sink, const RangeCondition& condition) = 0;
    void download_partially(const std::string& target, std::int64_t offset, std::int64_t size, const DataSink& sink)
    {
        download_partially(target, offset, size, sink, RangeCondition());
    }
    // GET with If-Modified-Since when lastModified is not empty. 304: false, nothing changes.
    // 200: the body, lastModified becomes the answer's Last-Modified ("" when absent), true.
    virtual bool download_if_modified(const std::string& target, std::string& lastModified, const DataSink& sink) = 0;
    // HEAD. 200: length (-1 when not stated), lastModified and entityTag ("" when absent).
    // 301, 302, 303, 307, 308: location (required). location is emptied first.
    virtual void obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                                std::string& location, std::string& entityTag) = 0;
    void obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                        std::string& location)
    {
        std::string entityTag;
        obtain_headers(target, lastModified, length, location, entityTag);
    }

    virtual bool isReusable() const = 0;
};

} // namespace vav
