/*
 * Holds the non-template part of the link's framing: the size check that pack() and frame() share,
 * the building of a frame as a string, and the error unpack() raises for a frame larger than its
 * buffer.
 */
#include "common/network/StringPackerUnpacker.h"

#include <stdexcept>

namespace common::network {

void StringPackerUnpacker::checkPackable(const std::string& text)
{
    if (text.size() > kMaxFramePayload)
        throw std::logic_error("message size is too big for packing with single call");
}

std::string StringPackerUnpacker::frame(const std::string& text)
{
    // Checked before the length is written, since two bytes would drop the higher bits: 65536
    // would go out as 00 00.
    checkPackable(text);
    std::string result;
    result.reserve(text.size() + 2);
    result.push_back(static_cast<char>(text.size() & 0xff));
    result.push_back(static_cast<char>((text.size() >> 8) & 0xff));
    result.append(text);
    return result;
}

void StringPackerUnpacker::throwTooBig(std::size_t length)
{
    throw std::logic_error("stream is too big: buffer size should be increased, headerLength: "
                           + std::to_string(length));
}

} // namespace common::network
