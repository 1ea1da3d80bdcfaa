// common::network::WebSocketFrames: the client's side of the WebSocket framing. Frames we send
// are masked, with a mask of four random bytes each; frames from the server are read from a
// byte stream in pieces of any size.
//
// Guarantees:
// - A frame's flags are its first byte: the FIN bit, the reserved bits and the opcode, as
//   Poco::Net::WebSocket's frame flags give them.
// - FrameReader hands out whole frames only; a frame whose payload is larger than the limit is
//   an error as soon as its header is read, before its payload is buffered. A masked frame from
//   the server is unmasked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace common::network {

struct WebSocketFrame
{
    std::string payload;
    int flags = 0;
};

// The bytes of one frame from the client, masked.
std::string encodeClientFrame(const std::string& payload, int flags);

class FrameReader
{
public:
    explicit FrameReader(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    // Appends the frames the bytes complete to frames; throws Poco::Net::WebSocketException
    // ("Payload too big") for a frame over the limit.
    void feed(const char* data, std::size_t size, std::deque<WebSocketFrame>& frames);
    // The bytes held of the frame begun: its header so far, or its payload so far.
    std::size_t buffered() const { return header_.size() + frame_.payload.size(); }

private:
    // The header's size once its first two bytes are in, else 0.
    std::size_t headerSize() const;
    void readHeader();

    const std::size_t maxPayload_;
    std::string header_;
    bool inPayload_ = false;
    std::uint64_t payloadSize_ = 0;
    bool masked_ = false;
    unsigned char mask_[4] = {};
    WebSocketFrame frame_;
};

} // namespace common::network
