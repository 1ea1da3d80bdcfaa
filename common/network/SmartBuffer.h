// SmartBuffer: a fixed byte buffer with a read and a write position, the unit in which the
// local link's frames are received and built. The bytes between the two positions are
// pending: unread input, or packed output not yet sent. No heap memory: the bytes live inside
// the object, so a receiver keeps one buffer for the life of its connection.
//
// The default capacity holds the largest frame the format allows (two length bytes and a
// 65535-byte payload), so both ends of the link can exchange every message the format can
// carry. Not thread-safe: one owner at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace common::network {

// Largest payload a frame can announce in its 16-bit length field.
inline constexpr std::size_t kMaxFramePayload = 65535;
// Capacity of every receive buffer and of every frame buffer of the link.
inline constexpr std::size_t BUFF_MAX_SIZE = kMaxFramePayload + 2;

template<std::size_t Capacity = BUFF_MAX_SIZE>
class SmartBuffer
{
public:
    static constexpr std::size_t capacity() { return Capacity; }

    char* data() { return data_.data(); }
    const char* data() const { return data_.data(); }

    std::size_t readPosition() const { return read_; }
    std::size_t writePosition() const { return write_; }
    std::size_t pending() const { return write_ - read_; }
    // Room left behind the written bytes: where the next read may go.
    std::size_t freeTail() const { return Capacity - write_; }
    char* tail() { return data_.data() + write_; }
    const char* pendingBegin() const { return data_.data() + read_; }

    // n bytes were just written at the write position. Refuses (std::logic_error, nothing
    // changed) a count that would pass the end of the buffer.
    void commit(std::size_t n)
    {
        if (n > Capacity - write_)
            throw std::logic_error("available bytes count is greater then BUFF_MAX_SIZE");
        write_ += n;
    }

    // Moves the pending bytes to the front; nothing happens when they are there already.
    void compact()
    {
        if (read_ == 0)
            return;
        const std::size_t count = write_ - read_;
        std::memmove(data_.data(), data_.data() + read_, count);
        read_ = 0;
        write_ = count;
    }

    void consume(std::size_t n) { read_ += n; }
    void advanceWrite(std::size_t n) { write_ += n; }
    void reset() { read_ = write_ = 0; }

private:
    std::array<char, Capacity> data_{};
    std::size_t read_ = 0;
    std::size_t write_ = 0;
};

} // namespace common::network
