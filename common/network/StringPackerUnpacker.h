// StringPackerUnpacker: the one definition of the local link's frame: a 16-bit little-endian
// payload length followed by that many bytes of UTF-8 text, frames back to back on the stream.
// pack() appends one frame to a buffer; unpack() takes whole frames out of a buffer, leaving an
// incomplete one pending at the front. Stateless; the buffers carry the state.
//
// Edges: an empty text is the frame 00 00. A text longer than 65535 bytes cannot be framed
// (std::logic_error). A frame that cannot fit the receiving buffer ends the stream: the buffer
// is emptied and std::logic_error thrown; with the default capacity every legal frame fits.
#pragma once

#include "common/network/SmartBuffer.h"

#include <string>

namespace common::network {

class StringPackerUnpacker
{
public:
    // Appends one frame carrying text at the write position. Throws std::logic_error for a
    // text over 65535 bytes; returns false, leaving the buffer unchanged, when the frame does
    // not fit behind the bytes already written.
    template<std::size_t Capacity>
    static bool pack(SmartBuffer<Capacity>& buffer, const std::string& text)
    {
        checkPackable(text);
        const std::size_t size = text.size();
        if (size + 2 > buffer.freeTail())
            return false;
        char* out = buffer.tail();
        out[0] = static_cast<char>(size & 0xff);
        out[1] = static_cast<char>((size >> 8) & 0xff);
        text.copy(out + 2, size);
        buffer.advanceWrite(size + 2);
        return true;
    }

    // Takes the next whole frame out of the buffer. True with the text when one was pending;
    // more then tells whether bytes remain behind it. False (more false) when no whole frame is
    // pending: the incomplete frame is moved to the front so the next read can complete it.
    // A drained buffer has both positions at 0.
    template<std::size_t Capacity>
    static bool unpack(SmartBuffer<Capacity>& buffer, std::string& text, bool& more)
    {
        more = false;
        const std::size_t pending = buffer.pending();
        if (pending == 0)
            return false;
        if (pending == 1)
        {
            buffer.compact();
            return false;
        }
        const auto* head = reinterpret_cast<const unsigned char*>(buffer.pendingBegin());
        const std::size_t length = head[0] | (static_cast<std::size_t>(head[1]) << 8);
        if (length <= pending - 2)
        {
            text.assign(buffer.pendingBegin() + 2, length);
            buffer.consume(length + 2);
            if (buffer.pending() == 0)
                buffer.reset();
            more = buffer.pending() > 0;
            return true;
        }
        if (length > Capacity - 2)
        {
            buffer.reset();
            throwTooBig(length);
        }
        buffer.compact();
        return false;
    }

    // The whole frame for text as one string (two length bytes, then the text).
    // Throws std::logic_error for a text over 65535 bytes.
    static std::string frame(const std::string& text);

    // Throws std::logic_error "message size is too big for packing with single call" for a
    // text over 65535 bytes.
    static void checkPackable(const std::string& text);

private:
    [[noreturn]] static void throwTooBig(std::size_t length);
};

} // namespace common::network
