/*
 * Turns an HTTP request into a WebSocket connection, then reads and writes its frames byte by
 * byte. Input goes from readSome through fill into buffer_, and receive cuts it into frames with
 * take; offset_ marks how much of the buffer is used up. A frame refused for its size leaves its
 * remaining bytes counted in unread_, and they must be dropped before another frame can be read.
 * awaitClose does so, which makes it the step to take after such a refusal.
 */
#include "service/web/PageSocket.h"

#include "common/network/WebSocketAccept.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>

#include <algorithm>
#include <limits>

#include <poll.h>

namespace service {

using Poco::Net::WebSocket;
using Poco::Net::WebSocketException;

namespace {

constexpr std::size_t kReadChunk = 16384;
// RFC 6455: a control frame carries at most 125 bytes.
constexpr std::size_t kMostControlPayload = 125;

} // namespace

PageSocket::PageSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // The handshake checks throw before anything is written, so the caller can still answer with
    // an error status.
    if (!request.hasToken("Connection", "upgrade") || Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
        throw WebSocketException("No WebSocket handshake", WebSocket::WS_ERR_NO_HANDSHAKE);
    const std::string version = request.get("Sec-WebSocket-Version", "");
    if (version.empty())
        throw WebSocketException("Missing Sec-WebSocket-Version in handshake request",
                                 WebSocket::WS_ERR_HANDSHAKE_NO_VERSION);
    if (version != WebSocket::WEBSOCKET_VERSION)
        throw WebSocketException("Unsupported WebSocket version requested", version,
                                 WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
    const std::string key = Poco::trim(request.get("Sec-WebSocket-Key", ""));
    if (key.empty())
        throw WebSocketException("Missing Sec-WebSocket-Key in handshake request", WebSocket::WS_ERR_HANDSHAKE_NO_KEY);

    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
    response.set("Upgrade", "websocket");
    response.set("Connection", "Upgrade");
    response.set("Sec-WebSocket-Accept", common::network::webSocketAccept(key));
    // A 101 answer has no body, so it goes out without a Content-Length.
    response.setContentLength(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
    response.send().flush();

    auto& requestImpl = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
    Poco::Buffer<char> ahead(0);
    // Bytes the session read past the request's headers would be lost with it, and the first frame
    // would then seem to start in its middle.
    requestImpl.session().drainBuffer(ahead);
    buffer_.assign(ahead.begin(), ahead.size());
    socket_ = requestImpl.detachSocket();
}

int PageSocket::descriptor() const
{
    return static_cast<int>(socket_.impl()->sockfd());
}

bool PageSocket::hasBufferedInput()
{
    // A poll on the descriptor does not show these bytes, so a caller must ask here before it
    // polls, or it could wait with a whole frame at hand.
    return offset_ < buffer_.size() || socket_.available() > 0;
}

bool PageSocket::fill(std::size_t count)
{
    // dropUnread moves offset_ without emptying the buffer; without this step a refused payload
    // would pile up in memory.
    if (offset_ > 0 && offset_ == buffer_.size())
    {
        buffer_.clear();
        offset_ = 0;
    }
    char chunk[kReadChunk];
    // Bytes read beyond count stay for the next call, and a count of 0 reads nothing, as for an
    // empty payload.
    while (buffer_.size() - offset_ < count)
    {
        const int received = readSome(chunk, static_cast<int>(sizeof chunk));
        if (received <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(received));
    }
    return true;
}

int PageSocket::readSome(char* chunk, int size)
{
    if (bounded_)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        // The socket's own time-out may be waited out more than once within one TLS read: the
        // wait for bytes is bounded here.
        const bool waiting = socket_.available() <= 0;
        pollfd readable{descriptor(), POLLIN, 0};
        // The poll is skipped when bytes are at hand, since those already decrypted by TLS do not
        // make the descriptor readable. A poll that fails ends the wait just as one that times
        // out.
        if (left.count() <= 0 || received_ >= mostReceived_
            || (waiting && ::poll(&readable, 1, static_cast<int>(left.count())) <= 0))
            throw Poco::TimeoutException("The page did not answer the close in time");
        // A TLS read may still wait for the rest of a record after the poll. Timespan takes
        // microseconds: 2000 ms left become 2000000.
        socket_.setReceiveTimeout(Poco::Timespan(left.count() * 1000));
    }
    const int received = socket_.receiveBytes(chunk, size);
    if (received > 0)
        received_ += static_cast<std::uint64_t>(received);
    return received;
}

bool PageSocket::dropUnread()
{
    while (unread_ > 0)
    {
        if (!fill(1))
            return false;
        const std::uint64_t held = buffer_.size() - offset_;
        // With 20000 bytes unread and 16384 held, the first pass drops 16384 and the next 3616.
        // Anything held beyond that belongs to the next frame and stays.
        const auto dropped = static_cast<std::size_t>(std::min(unread_, held));
        offset_ += dropped;
        unread_ -= dropped;
    }
    return true;
}

// Needs a fill(count) that returned true: with fewer bytes held, the result would be short while
// offset_ still moved by count.
std::string PageSocket::take(std::size_t count)
{
    std::string bytes = buffer_.substr(offset_, count);
    offset_ += count;
    if (offset_ == buffer_.size())
    {
        buffer_.clear();
        offset_ = 0;
    }
    return bytes;
}

bool PageSocket::receive(PageFrame& frame, std::size_t maxPayload)
{
    if (!fill(1))
        return false;
    const auto incomplete = [] {
        return WebSocketException("Incomplete frame received", WebSocket::WS_ERR_INCOMPLETE_FRAME);
    };
    if (!fill(2))
        throw incomplete();
    const std::string header = take(2);
    frame.head = static_cast<std::uint8_t>(header[0]);
    frame.masked = (static_cast<std::uint8_t>(header[1]) & 0x80) != 0;
    std::uint64_t length = static_cast<std::uint8_t>(header[1]) & 0x7f;
    // A second byte of 0xFE means masked with length 126, so two more bytes hold the real length:
    // 0x01 0x2C make 300. The value 127 announces eight bytes.
    const std::size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (lengthBytes > 0)
    {
        if (!fill(lengthBytes))
            throw incomplete();
        length = 0;
        for (const char byte : take(lengthBytes))
            length = (length << 8) | static_cast<std::uint8_t>(byte);
    }
    // Checked before any payload is read, so that a declared length alone cannot make the buffer
    // grow past the limit.
    if (length > maxPayload)
    {
        const std::uint64_t mask = frame.masked ? 4 : 0;
        // The mask has not been read yet, so it counts as unread too: a masked payload of 200
        // bytes leaves 204. Where the sum would overflow, the length stands alone.
        unread_ = length > std::numeric_limits<std::uint64_t>::max() - mask ? length : length + mask;
        throw WebSocketException("Payload too big", WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
    }
    std::string mask;
    if (frame.masked)
    {
        if (!fill(4))
            throw incomplete();
        mask = take(4);
    }
    // The cast loses nothing, as length is at most maxPayload here.
    const auto size = static_cast<std::size_t>(length);
    if (!fill(size))
        throw incomplete();
    frame.payload = take(size);
    // The four mask bytes repeat over the payload: byte 5 is combined with mask[1].
    if (frame.masked)
        for (std::size_t i = 0; i < size; ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return true;
}

bool PageSocket::send(std::uint8_t head, const char* data, std::size_t size)
{
    std::string frame(1, static_cast<char>(head));
    // The shortest length form that fits is used, high byte first: 125 is sent as itself, 300 as
    // 126, 0x01, 0x2C. The mask bit stays 0 in each form.
    if (size < 126)
    {
        frame += static_cast<char>(size);
    }
    else if (size <= 0xffff)
    {
        frame += static_cast<char>(126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xff);
    }
    else
    {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff);
    }
    frame.append(data, size);
    std::size_t sent = 0;
    // One call may take only part of the frame. When this ends with false or an exception, a frame
    // may be half written, so no other frame can follow it.
    while (sent < frame.size())
    {
        const int n = socket_.sendBytes(frame.data() + sent, static_cast<int>(frame.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void PageSocket::sendClose(std::uint16_t code, const std::string& reason)
{
    std::string payload;
    // The code goes high byte first: 1001 is sent as 0x03 0xE9.
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    // With the two bytes of the code, 123 bytes of reason fill the 125 a control frame may carry.
    payload += reason.substr(0, 123);
    send(0x88, payload.data(), payload.size());
}

bool PageSocket::awaitClose(std::size_t most, std::chrono::milliseconds time)
{
    // Nothing clears this again, so later reads on the socket stay bounded too.
    bounded_ = true;
    deadline_ = std::chrono::steady_clock::now() + time;
    // received_ counts from the start of the connection: with 5000 bytes read so far and most at
    // 1000, reads stop at 6000.
    mostReceived_ = received_ + most;
    try
    {
        for (;;)
        {
            PageFrame frame;
            try
            {
                // The rest of a refused frame goes first, or receive would take its payload for a
                // header.
                if (!dropUnread() || !receive(frame, kMostControlPayload))
                    return false;
            }
            catch (const WebSocketException& e)
            {
                // A data frame over 125 bytes is expected here: its refusal sets unread_, and the
                // next pass drops it unstored. An incomplete frame means the connection ended.
                if (e.code() != WebSocket::WS_ERR_PAYLOAD_TOO_BIG)
                    return false;
                continue;
            }
            if (frame.opcode() == WebSocket::FRAME_OP_CLOSE)
                return true;
        }
    }
    catch (const Poco::Exception&)
    {
        // A bound was passed or the socket failed, so the page's close is no longer awaited.
        return false;
    }
}

// Decodes one sequence at a time: the lead byte gives the number of bytes to follow, the first
// bits and the lowest code point that needs this length. E2 82 AC starts with 0x2, becomes 0x82,
// then 0x20AC, which is above 0x800 and valid.
bool isValidUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t lowest = 0;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0)
        {
            extra = 1;
            codePoint = lead & 0x1f;
            lowest = 0x80;
        }
        else if ((lead & 0xf0) == 0xe0)
        {
            extra = 2;
            codePoint = lead & 0x0f;
            lowest = 0x800;
        }
        else if ((lead & 0xf8) == 0xf0)
        {
            extra = 3;
            codePoint = lead & 0x07;
            lowest = 0x10000;
        }
        else
        {
            // A continuation byte (0x80 to 0xBF) cannot lead, nor can 0xF8 and above.
            return false;
        }
        // A sequence cut off by the end is refused before its missing bytes are read: a lone 0xC3
        // gives 0 + 1 >= 1.
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // C0 80 decodes to 0, below the 0x80 that two bytes are for, and is refused as overlong.
        if (codePoint < lowest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace service
