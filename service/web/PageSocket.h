// The page's end of a WebSocket: the upgrade answer and the frames, read and written here
// rather than through Poco::Net::WebSocket, whose receive hides whether a frame was masked.
// Frames are returned as received, with their first header byte and mask bit, so that the
// caller can hold the page to the protocol (see WSRequestHandler). Frames sent to the page are
// never masked, as a server's must not be.
//
// Threads: one thread at a time (the page's HTTP worker); another thread may shut the
// descriptor down (see WSRequestHandler) while the socket lives.
#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace service {

struct PageFrame
{
    std::uint8_t head = 0; // FIN, the three reserved bits and the opcode
    bool masked = false;
    std::string payload; // unmasked

    bool fin() const { return (head & 0x80) != 0; }
    int reservedBits() const { return head & 0x70; }
    int opcode() const { return head & 0x0f; }
};

class PageSocket
{
public:
    // Answers the upgrade with 101 and takes the connection over from the HTTP session (with
    // any bytes it had read ahead). Throws Poco::Net::WebSocketException with the framework's
    // handshake codes (no upgrade asked for, no version, unsupported version, no key).
    PageSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    PageSocket(const PageSocket&) = delete;
    PageSocket& operator=(const PageSocket&) = delete;

    const Poco::Net::StreamSocket& socket() const { return socket_; }
    int descriptor() const;
    // True when a frame's bytes are already at hand (read ahead or decrypted by TLS).
    bool hasBufferedInput();
    void setReceiveTimeout(const Poco::Timespan& timeout) { socket_.setReceiveTimeout(timeout); }
    void setSendTimeout(const Poco::Timespan& timeout) { socket_.setSendTimeout(timeout); }

    // Reads one frame. False when the connection ended before the frame's first byte.
    // Throws Poco::Net::WebSocketException: WS_ERR_PAYLOAD_TOO_BIG for a payload over
    // maxPayload (not read), WS_ERR_INCOMPLETE_FRAME when the connection ends inside a frame;
    // Poco::TimeoutException when the page stalls inside a frame.
    bool receive(PageFrame& frame, std::size_t maxPayload);

    // False when the connection took no more bytes; framework exceptions pass on.
    bool send(std::uint8_t head, const char* data, std::size_t size);
    bool sendText(const std::string& text) { return send(0x81, text.data(), text.size()); }
    // A close frame with the status code and reason.
    void sendClose(std::uint16_t code, const std::string& reason);

    // After a close sent to the page: reads and drops what the page sends (the rest of a frame
    // refused as too big, then whole frames) until the page's close frame, the end of the
    // connection, more than `most` bytes or `time`. A socket closed with the page's bytes
    // unread is answered by the kernel with a reset, and the page may lose the close before it
    // reads it. True when the page's close came. What is dropped is never held beyond one read.
    bool awaitClose(std::size_t most, std::chrono::milliseconds time);

private:
    // Makes count bytes available after offset_; false at the end of the connection.
    bool fill(std::size_t count);
    std::string take(std::size_t count);
    // One read from the connection; while awaiting the page's close, within its bounds
    // (Poco::TimeoutException past them).
    int readSome(char* chunk, int size);
    // Reads and drops what is left of a frame refused as too big; false at the end of the
    // connection.
    bool dropUnread();

    Poco::Net::StreamSocket socket_;
    std::string buffer_;
    std::size_t offset_ = 0;
    // Bytes of a frame refused as too big that are still on their way (its mask and payload).
    std::uint64_t unread_ = 0;
    // While awaiting the page's close: no read waits past the deadline, none starts past the
    // bytes allowed.
    bool bounded_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t received_ = 0;
    std::uint64_t mostReceived_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text);

} // namespace service
