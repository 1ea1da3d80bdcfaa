/*
 * Speaks HTTP/1.1 over one connection at a time and hands response bodies to a sink piece by
 * piece. connect() must succeed before a request is made. Each request method sends through
 * exchange(), judges the status itself, and ends a body it accepts in finishBody(), directly or by
 * way of receiveBody(). reusable_ follows that path: it drops when a request starts and returns
 * only when the answer was read to its end and the connection is kept. A cut switch belonging to
 * the calling thread can break off a lookup or a connect, and the link to it is renewed when
 * another thread takes over the session.
 */
#include "downloader/BasicHTTPSession.h"

#include "downloader/HostAddress.h"
#include "downloader/HttpResponse.h"
#include "downloader/SocketChannel.h"
#include "downloader/UrlText.h"
#include "downloader/VAVException.h"

#include "common/Log.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vav {

namespace {

// Pieces smaller than this are filled further before they go to the sink, so that a TLS
// stream (records of 16 KB) does not turn into a flood of tiny pieces.
constexpr std::size_t kPieceThreshold = 65536;
// Timespan takes seconds and then microseconds, so both limits are 20 seconds.
const Poco::Timespan kReceiveTimeout(20, 0);
const Poco::Timespan kConnectTimeout(20, 0);

// Atomic, so that sessions created on different threads get different numbers.
std::atomic<unsigned> sessionCounter{0};

std::string nextSessionName()
{
    char text[32];
    // The width is a minimum: 7 gives "session-007" and 1000 gives "session-1000".
    std::snprintf(text, sizeof text, "session-%03u", ++sessionCounter);
    return text;
}

// A line break inside a header or host would end its line early and let the rest of the text pass
// as further header lines.
void refuseControlCharacters(const std::string& what, const std::string& text)
{
    if (hasControlCharacter(text))
        throw Poco::InvalidArgumentException(what + " holds a control character");
}

// The end of an HTTP range is inclusive: offset 4096 and size 4096 give "bytes=4096-8191". The
// size must be at least 1.
std::string rangeValue(std::int64_t offset, std::int64_t size)
{
    return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1);
}

bool isRedirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A refused connection gets an exception type of its own, so callers can tell it from other
// network errors.
[[noreturn]] void connectFailed(int code, const std::string& where)
{
    if (code == ECONNREFUSED)
        throw Poco::Net::ConnectionRefusedException(where, code);
    throw Poco::Net::NetException(std::string(std::strerror(code)) + ": " + where, code);
}

// As StreamSocket::connect with a time-out, but in short steps that look at the thread's cut
// switch: a server that never completes the handshake holds no stop for the whole time-out.
void connectCuttable(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address,
                     const Poco::Timespan& timeout)
{
    const std::shared_ptr<CutSwitch> cut = CutSwitch::current();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    // A step is 100000 microseconds, so a cut or a passed deadline is noticed about a tenth of a
    // second late at worst.
    const Poco::Timespan step(0, 100000);
    socket.connectNB(address);
    while (!socket.poll(step, Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR))
    {
        if (cut && cut->isCut())
            throw Poco::Net::NetException("the connection was cut: " + address.toString());
        if (std::chrono::steady_clock::now() >= deadline)
            throw Poco::TimeoutException("connect timed out", address.toString());
    }
    // The wait can also end just as the switch is cut; checking again reports that as a cut and
    // not as a connected socket or some other error.
    if (cut && cut->isCut())
        throw Poco::Net::NetException("the connection was cut: " + address.toString());
    // A failed connect ends the wait as well, so readiness alone proves nothing; the socket's
    // pending error tells the two apart.
    if (const int code = socket.impl()->socketError())
        connectFailed(code, address.toString());
    // connectNB() left the socket non-blocking, while the reads that follow are meant to wait up
    // to the receive time-out.
    socket.setBlocking(true);
}

} // namespace

BasicHTTPSession::BasicHTTPSession(const std::string& scheme, const std::string& host, std::uint16_t port)
    : LogSource("vav.Session")
    , name_(nextSessionName())
    , endpoint_{scheme, host, port}
    , connectTimeout_(kConnectTimeout)
{
}

BasicHTTPSession::~BasicHTTPSession()
{
    LOG_TRACE(logger(), name_ << ": destroying...");
    close();
}

void BasicHTTPSession::addHeader(const std::string& name, const std::string& value)
{
    refuseControlCharacters("Header name", name);
    refuseControlCharacters("Header value", value);
    defaultHeaders_.emplace_back(name, value);
}

// At least 1, because receiveBody() would ask for 0 bytes with an empty buffer and take the 0 it
// got for the end of the data.
void BasicHTTPSession::setBufferSize(std::uint32_t bytes)
{
    bufferSize_ = std::max<std::uint32_t>(bytes, 1);
}

void BasicHTTPSession::connect()
{
    LOG_TRACE(logger(), name_ << ": connecting...");
    cutLink_.reset();
    std::shared_ptr<SocketChannel> channel;
    try
    {
        channel = std::make_shared<SocketChannel>(openSocket());
    }
    catch (...)
    {
        // openTcpSocket() may have linked its descriptor before the failure. That socket is gone
        // by now and the system can give its number to something else, so the link must not stay.
        cutLink_.reset();
        throw;
    }
    channel_ = std::move(channel);
    reusable_ = true;
}

Poco::Net::StreamSocket BasicHTTPSession::openTcpSocket()
{
    refuseControlCharacters("Host", endpoint_.host);
    // A lookup that the thread's cut switch ends is given up at once, whatever the resolver holds.
    const std::shared_ptr<CutSwitch> cut = CutSwitch::current();
    // The result is empty when the lookup was given up because of the cut, which is why it is
    // reported as a cut below.
    const std::optional<Poco::Net::SocketAddress> found =
        hostAddress(endpoint_.host, endpoint_.port, [&cut] { return cut && cut->isCut(); });
    if (!found)
        throw Poco::Net::NetException("the connection was cut: the lookup of " + endpoint_.host + " was given up");
    const Poco::Net::SocketAddress& address = *found;
    Poco::Net::StreamSocket socket(address.family());
    // Linked before the connect and a TLS handshake, which a silent peer can hold too.
    descriptor_ = socket.impl()->sockfd();
    cutLink_ = CutSwitch::linkCurrent(descriptor_);
    connectCuttable(socket, address, connectTimeout_);
    socket.setReceiveTimeout(kReceiveTimeout);
    socket.setNoDelay(true);
    return socket;
}

void BasicHTTPSession::close()
{
    if (!channel_)
        return;
    LOG_TRACE(logger(), name_ << ": closing...");
    try
    {
        channel_->close();
        channel_.reset();
        reusable_ = false;
    }
    catch (const Poco::Exception& e)
    {
        LOG_WARNING(logger(), name_ << ": failed to close - " << e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_WARNING(logger(), name_ << ": failed to close - " << e.what());
    }
    cutLink_.reset();
}

// Every request gets its channel here. The link made while connecting belongs to the switch of the
// thread that connected; if the current thread has a different one, or none, the descriptor is
// linked anew so that a cut reaches the request now running.
SocketChannel& BasicHTTPSession::stream()
{
    if (!channel_)
        throw Poco::NullPointerException(name_ + " is not connected");
    const std::shared_ptr<CutSwitch> current = CutSwitch::current();
    const CutSwitch* linked = cutLink_ ? cutLink_->owner() : nullptr;
    if (linked != current.get())
        cutLink_ = CutSwitch::linkCurrent(descriptor_);
    return *channel_;
}

bool BasicHTTPSession::isReusable() const
{
    return channel_ != nullptr && reusable_;
}

// An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8080
// gives "[::1]:8080". The port is written even when it is the scheme's default.
std::string BasicHTTPSession::hostField() const
{
    const bool ipv6 = endpoint_.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint_.host + "]" : endpoint_.host) + ":" + std::to_string(endpoint_.port);
}

// Sends one request and reads the answer up to the end of its head. The body is still on the
// connection afterwards, and the caller has to deal with it through a BodyReader or leave the
// session unfit for reuse.
ResponseHead BasicHTTPSession::exchange(const char* method, const std::string& target, const Headers& ownHeaders)
{
    const std::string line = checkedRequestTarget(target);
    refuseControlCharacters("Host", endpoint_.host);
    std::string request = std::string(method) + " " + line + " HTTP/1.1\r\n";
    request += "Host: " + hostField() + "\r\n";
    // These were checked in addHeader(). The values in ownHeaders are checked below, since they
    // can hold text that came from a server, such as a validator.
    for (const auto& header : defaultHeaders_)
        request += header.first + ":" + header.second + "\r\n";
    for (const auto& header : ownHeaders)
    {
        refuseControlCharacters("Header " + header.first, header.second);
        request += header.first + ":" + header.second + "\r\n";
    }
    request += "\r\n";

    SocketChannel& channel = stream();
    // Until the answer has been read to its end the connection is not fit for another request.
    reusable_ = false;
    channel.writeAll(request);
    return readResponseHead(channel);
}

// Drops the first skip bytes, then passes up to limit bytes to the sink; a negative limit means to
// the end of the body. Running out of data before skip or limit is reached is an error.
void BasicHTTPSession::receiveBody(BodyReader& reader, std::int64_t skip, std::int64_t limit, const DataSink& sink)
{
    std::unique_ptr<char[]> buffer(new char[bufferSize_]);
    std::int64_t bytesRead = 0;
    try
    {
        // Each read is capped at what is left to drop, so it can't swallow wanted bytes: skipping
        // 10000 with a buffer of 4096 takes at most 4096, 4096 and 1808.
        while (skip > 0)
        {
            const std::size_t n =
                reader.read(buffer.get(), static_cast<std::size_t>(std::min<std::int64_t>(skip, bufferSize_)));
            if (n == 0)
                throw Poco::IOException("Unexpected end of data");
            skip -= static_cast<std::int64_t>(n);
            bytesRead += static_cast<std::int64_t>(n);
        }
        std::int64_t delivered = 0;
        while (limit < 0 || delivered < limit)
        {
            const std::size_t wanted =
                limit < 0 ? bufferSize_
                          : static_cast<std::size_t>(std::min<std::int64_t>(limit - delivered, bufferSize_));
            std::size_t filled = 0;
            // Stops at the end of the body, at wanted, or once the threshold is reached. With a
            // buffer of 200000 and reads of 16384, four reads make 65536 and the piece goes out.
            while (filled < wanted && filled < kPieceThreshold)
            {
                const std::size_t n = reader.read(buffer.get() + filled, wanted - filled);
                if (n == 0)
                    break;
                filled += n;
                bytesRead += static_cast<std::int64_t>(n);
            }
            if (filled == 0)
                break;
            sink(buffer.get(), static_cast<std::int64_t>(filled));
            delivered += static_cast<std::int64_t>(filled);
        }
        if (limit >= 0 && delivered < limit)
            throw Poco::IOException("Unexpected end of data");
    }
    catch (const std::exception&)
    {
        // A failure before the first body byte passes on unchanged. Once bytes have arrived,
        // skipped ones included, it becomes an interruption; this covers exceptions from the sink
        // too, which runs only after a read.
        reusable_ = false;
        if (bytesRead == 0)
            throw;
        throw DownloadInterruptedRemotelyException();
    }
    finishBody(reader);
}

// Unread body bytes would be taken for the head of the next answer. If 4096 of 10000 bytes were
// wanted, the other 5904 are still to come, so the connection is closed instead of kept.
void BasicHTTPSession::finishBody(const BodyReader& reader)
{
    reusable_ = reader.finished() && reader.keepsConnection();
    if (!reusable_)
        close();
}

std::int64_t BasicHTTPSession::detect_length(const std::string& target)
{
    LOG_TRACE(logger(), name_ << ": detect_length(" << maskQuery(target) << ")");
    const ResponseHead head = exchange("HEAD", target, {});
    // An answer to HEAD has no body even when it states a length. Finishing it before the status
    // check lets the connection survive an error status such as 404.
    finishBody(BodyReader(stream(), head, true));
    if (head.status != 200)
        throw ProtocolException(head.reason, static_cast<int>(head.status));
    return contentLength(head);
}

void BasicHTTPSession::download(const std::string& target, const DataSink& sink)
{
    LOG_TRACE(logger(), name_ << ": download(" << maskQuery(target) << ")");
    const ResponseHead head = exchange("GET", target, {});
    // The body of an error answer is not read, so reusable_ stays false as exchange() left it.
    if (head.status != 200)
        throw ProtocolException(head.reason, static_cast<int>(head.status));
    BodyReader reader(stream(), head, false);
    receiveBody(reader, 0, -1, sink);
}

void BasicHTTPSession::download_partially(const std::string& target, std::int64_t offset, std::int64_t size,
                                          const DataSink& sink, const RangeCondition& condition)
{
    LOG_TRACE(logger(), name_ << ": download_partially(" << maskQuery(target) << ", " << offset << ", " << size << ")");
    if (offset < 0 || size < 0)
        throw Poco::InvalidArgumentException("Negative range");
    if (size == 0)
    {
        // HTTP has no way to ask for an empty range, so no request is sent, yet the sink is still
        // called once.
        sink("", 0);
        return;
    }
    // With If-Range the server sends the range only if its validator still matches, and otherwise
    // the whole resource with status 200.
    Headers ownHeaders{{"Range", rangeValue(offset, size)}};
    if (!condition.ifRange.empty())
        ownHeaders.emplace_back("If-Range", condition.ifRange);
    const ResponseHead head = exchange("GET", target, ownHeaders);

    if (head.status == 206)
    {
        const std::int64_t length = contentLength(head);
        if (length != size)
        {
            close();
            throw VAVException("Partial content response length " + std::to_string(length)
                               + " differs from request length " + std::to_string(size));
        }
        const ContentRange range = parseContentRange(head.header("content-range"));
        // range.last is inclusive too: offset 4096 and size 4096 must come back as 4096 to 8191.
        // Anything else would put bytes in the wrong place of the target.
        if (range.first != offset || range.last != offset + size - 1)
        {
            close();
            throw ProtocolException("Content-Range '" + head.header("content-range") + "' does not match the requested "
                                    + rangeValue(offset, size));
        }
        // A negative length on either side means it is unknown, and then there is nothing to
        // compare.
        if (condition.resourceLength >= 0 && range.total >= 0 && range.total != condition.resourceLength)
        {
            close();
            throw ResourceChangedException("Resource length changed from " + std::to_string(condition.resourceLength)
                                               + " to " + std::to_string(range.total),
                                           206);
        }
        BodyReader reader(stream(), head, false);
        receiveBody(reader, 0, size, sink);
        return;
    }
    if (head.status != 200)
        throw ProtocolException(head.reason, static_cast<int>(head.status));

    // The whole resource instead of the range.
    if (!condition.ifRange.empty() && resumeValidator(head) != condition.ifRange)
    {
        // A 200 whose validator still matches only means that the range was not honoured. A
        // different validator means that bytes fetched earlier belong to another resource, so the
        // two cases get different exceptions.
        close();
        throw ResourceChangedException("The resource changed since the download began", 200);
    }
    // Without a validator the length is all that tells another resource from the one measured.
    const std::int64_t whole = contentLength(head);
    if (condition.resourceLength >= 0 && whole >= 0 && whole != condition.resourceLength)
    {
        close();
        throw ResourceChangedException("Resource length changed from " + std::to_string(condition.resourceLength)
                                           + " to " + std::to_string(whole),
                                       200);
    }
    BodyReader reader(stream(), head, false);
    // The requested range is the whole resource, so a 200 serves as well as a 206 and needs no
    // consent from the caller.
    if (offset == 0 && whole == size)
    {
        receiveBody(reader, 0, size, sink);
        return;
    }
    if (!condition.acceptWholeResponse)
    {
        close();
        throw RangeNotHonouredException("The server answered a range request with the whole resource", 200);
    }
    // Reads and drops everything before the range: for offset 8192 and size 4096, 12288 bytes are
    // transferred to deliver 4096. That cost is why acceptWholeResponse has to be set.
    receiveBody(reader, offset, size, sink);
}

bool BasicHTTPSession::download_if_modified(const std::string& target, std::string& lastModified, const DataSink& sink)
{
    LOG_TRACE(logger(), name_ << ": download_if_modified(" << maskQuery(target) << ", " << lastModified << ")");
    Headers ownHeaders;
    if (!lastModified.empty())
        ownHeaders.emplace_back("If-Modified-Since", lastModified);
    const ResponseHead head = exchange("GET", target, ownHeaders);
    if (head.status == 304)
    {
        // A 304 carries no body, so the connection can be kept, and lastModified stays as the
        // caller passed it.
        finishBody(BodyReader(stream(), head, false));
        return false;
    }
    if (head.status != 200)
        throw ProtocolException(head.reason, static_cast<int>(head.status));
    BodyReader reader(stream(), head, false);
    receiveBody(reader, 0, -1, sink);
    // Updated only after the whole body has arrived. If the transfer fails, the caller keeps the
    // old date and the next request asks for the content again.
    lastModified = head.header("last-modified");
    return true;
}

void BasicHTTPSession::obtain_headers(const std::string& target, std::string& lastModified, std::int64_t& length,
                                      std::string& location, std::string& entityTag)
{
    LOG_TRACE(logger(), name_ << ": obtain_headers(" << maskQuery(target) << ")");
    // Cleared first, so that a location that is not empty afterwards means a redirect. The
    // redirect is not followed here, and in that case length, lastModified and entityTag keep
    // their old values.
    location.clear();
    const ResponseHead head = exchange("HEAD", target, {});
    finishBody(BodyReader(stream(), head, true));
    if (head.status == 200)
    {
        length = contentLength(head);
        lastModified = head.header("last-modified");
        entityTag = head.header("etag");
        return;
    }
    if (isRedirect(head.status))
    {
        location = head.header("location");
        if (location.empty())
            throw ProtocolException("Redirect without a Location header", static_cast<int>(head.status));
        return;
    }
    throw ProtocolException(head.reason, static_cast<int>(head.status));
}

} // namespace vav
