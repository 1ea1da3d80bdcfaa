// vav::BasicHTTPSession: the HTTP/1.1 client of one connection, shared by both transports.
// It writes each request by hand (request line, "Host: host:port", the default headers in the
// order added, the operation's own header, an empty line), parses the answer itself and reads
// bodies in any framing, handing them to the sink in pieces of at most the buffer size.
//
// Safe forms kept here:
// - the request target is a path and query only, never a fragment ("/" when empty); a target,
//   header or host holding a control character is refused (Poco::InvalidArgumentException)
//   and nothing is sent;
// - an IPv6 host is written in brackets in the Host line;
// - a connect gives up after the connect time-out (20 s), a read after the receive time-out
//   (20 s without data);
// - the host's name lookup, the connect and the TLS handshake end soon after the thread's cut
//   switch is cut (a lookup within a tenth of a second), whatever the resolver or peer holds;
// - a connection whose last body was not read to its end is closed rather than offered again
//   (isReusable() false).
// Log lines go to "vav.Session" at trace level, request targets with their query masked.
#pragma once

#include "downloader/CutSwitch.h"
#include "downloader/Session.h"

#include "common/LogSource.h"

#include <Poco/Timespan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class StreamSocket;
}

namespace vav {

class BodyReader;
class SocketChannel;
struct ResponseHead;

class BasicHTTPSession : public Session, protected LogSource
{
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    ~BasicHTTPSession() override;

    // A default header sent with every request, written "name:value" (no blank).
    void addHeader(const std::string& name, const std::string& value);
    void setBufferSize(std::uint32_t bytes);
    std::uint32_t bufferSize() const { return bufferSize_; }
    void setConnectTimeout(const Poco::Timespan& timeout) { connectTimeout_ = timeout; }

    const std::string& name() const override { return name_; }
    const Endpoint& endpoint() const override { return endpoint_; }
    // Makes a fresh connection (the previous one, if any, is released). Errors of resolving,
    // connecting or the TLS handshake propagate; the session keeps its previous state then.
    void connect() override;
    // Does nothing without a connection; a failure to close is logged, not thrown.
    void close() override;

    std::int64_t detect_length(const std::string& target) override;
    void download(const std::string& target, const DataSink& sink) override;
    using Session::download_partially;
    void download_partially(const std::string& target, std::int64_t offset, std::int64_t size, const DataSink& sink,
                            const RangeCondition& condition) override;
    bool download_if_modified(const std::string& target, std::string& lastModified, const DataSink& sink) override;
    using Session::obtain_headers;
    void obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                        std::string& location, std::string& entityTag) override;

    bool isReusable() const override;
    bool isConnected() const { return channel_ != nullptr; }

    // The connection's byte stream; Poco::NullPointerException when not connected.
    virtual SocketChannel& stream();

    static constexpr std::uint32_t kDefaultBufferSize = 524288;

protected:
    BasicHTTPSession(const std::string& scheme, const std::string& host, std::uint16_t port);

    // The transport's connection: a TCP socket connected within the connect time-out, with
    // its receive time-out set, possibly wrapped in TLS.
    virtual Poco::Net::StreamSocket openSocket() = 0;
    // Linked to the thread's current cut switch, if any.
    Poco::Net::StreamSocket openTcpSocket();

private:
    ResponseHead exchange(const char* method, const std::string& target, const Headers& ownHeaders);
    void receiveBody(BodyReader& reader, std::int64_t skip, std::int64_t limit, const DataSink& sink);
    void finishBody(const BodyReader& reader);
    std::string hostField() const;

    const std::string name_;
    const Endpoint endpoint_;
    std::uint32_t bufferSize_ = kDefaultBufferSize;
    Poco::Timespan connectTimeout_;
    Headers defaultHeaders_;
    std::shared_ptr<SocketChannel> channel_;
    int descriptor_ = -1;
    // The connection follows the cut switch of the thread that uses it.
    std::unique_ptr<CutSwitch::Link> cutLink_;
    bool reusable_ = false;
};

} // namespace vav
