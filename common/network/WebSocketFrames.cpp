/*
 * Builds masked frames for sending and cuts a received byte stream back into frames. The reader
 * alternates between two states: header bytes gather until the first two tell how long the header
 * is, then the decoded header sets the size, mask and flags, and the payload fills up until it can
 * be moved to the caller's queue. That state is kept between calls, so a frame may be split at any
 * byte.
 */
#include "common/network/WebSocketFrames.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <openssl/rand.h>

#include <algorithm>

namespace common::network {

namespace {

constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLength16 = 126;
constexpr unsigned char kLength64 = 127;

void appendBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

} // namespace

std::string encodeClientFrame(const std::string& payload, int flags)
{
    std::string out;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>(flags & 0xff));
    const std::uint64_t size = payload.size();
    if (size < kLength16)
        out.push_back(static_cast<char>(kMaskBit | size));
    else if (size <= 0xffff)
    {
        // The length byte holds a marker here and the real size follows, high byte first: 300
        // bytes give 0xFE 0x01 0x2C.
        out.push_back(static_cast<char>(kMaskBit | kLength16));
        appendBigEndian(out, size, 2);
    }
    else
    {
        out.push_back(static_cast<char>(kMaskBit | kLength64));
        appendBigEndian(out, size, 8);
    }
    // The mask keeps a page's text from steering what a proxy on the way takes for a request.
    unsigned char mask[4];
    if (RAND_bytes(mask, sizeof mask) != 1)
        throw Poco::Net::WebSocketException("no random bytes for the frame's mask");
    out.append(reinterpret_cast<const char*>(mask), sizeof mask);
    const std::size_t start = out.size();
    out.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
    return out;
}

std::size_t FrameReader::headerSize() const
{
    if (header_.size() < 2)
        return 0;
    const auto second = static_cast<unsigned char>(header_[1]);
    const unsigned char length = second & 0x7f;
    const std::size_t extended = length == kLength16 ? 2 : length == kLength64 ? 8 : 0;
    // A second byte of 0xFE, masked with a 16-bit length, gives 2 + 2 + 4 = 8.
    return 2 + extended + ((second & kMaskBit) ? 4 : 0);
}

void FrameReader::readHeader()
{
    const auto second = static_cast<unsigned char>(header_[1]);
    const unsigned char length = second & 0x7f;
    std::size_t at = 2;
    payloadSize_ = length;
    if (length == kLength16 || length == kLength64)
    {
        const std::size_t bytes = length == kLength16 ? 2 : 8;
        payloadSize_ = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            payloadSize_ = (payloadSize_ << 8) | static_cast<unsigned char>(header_[at + i]);
        at += bytes;
    }
    masked_ = (second & kMaskBit) != 0;
    if (masked_)
        std::copy_n(reinterpret_cast<const unsigned char*>(header_.data()) + at, 4, mask_);
    // The size is only the sender's claim, up to 64 bits, so it is checked before reserve() acts
    // on it. header_ stays filled after the throw, so feeding more bytes throws again.
    if (payloadSize_ > maxPayload_)
        throw Poco::Net::WebSocketException("Payload too big", Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
    frame_.flags = static_cast<unsigned char>(header_[0]);
    frame_.payload.clear();
    frame_.payload.reserve(static_cast<std::size_t>(payloadSize_));
    header_.clear();
    inPayload_ = true;
}

void FrameReader::feed(const char* data, std::size_t size, std::deque<WebSocketFrame>& frames)
{
    // The second condition finishes a frame with an empty payload when its header used up the last
    // byte; otherwise it would wait for the next call.
    while (size > 0 || (inPayload_ && frame_.payload.size() == payloadSize_))
    {
        if (!inPayload_)
        {
            // Asks for two bytes first; once they are in, headerSize() knows the rest and the next
            // round fetches it.
            const std::size_t wanted = std::max<std::size_t>(headerSize(), 2);
            const std::size_t taken = std::min(size, wanted - header_.size());
            header_.append(data, taken);
            data += taken;
            size -= taken;
            if (header_.size() == headerSize())
                readHeader();
            continue;
        }
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, payloadSize_ - frame_.payload.size()));
        const std::size_t start = frame_.payload.size();
        frame_.payload.append(data, taken);
        // i counts from the payload's start, not the piece's, which keeps the mask in step: after
        // a first piece of 7 bytes the next one starts with mask_[3].
        if (masked_)
            for (std::size_t i = start; i < frame_.payload.size(); ++i)
                frame_.payload[i] = static_cast<char>(frame_.payload[i] ^ mask_[i % 4]);
        data += taken;
        size -= taken;
        if (frame_.payload.size() == payloadSize_)
        {
            frames.push_back(std::move(frame_));
            // A moved-from string has no guaranteed content, and both buffered() and the next
            // frame rely on an empty payload.
            frame_ = WebSocketFrame();
            inPayload_ = false;
        }
    }
}

} // namespace common::network
