/*
 * Moves bytes between one socket and its caller through a fixed buffer, in which the unread bytes
 * lie between begin_ and end_. Line reads refill that buffer only when it is empty; body reads
 * first drain what a line read left over and then receive straight into the caller's memory. Line
 * and body reads can therefore follow one another on the same stream without losing a byte.
 */
#include "downloader/SocketChannel.h"

#include <Poco/Exception.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vav {

namespace {
constexpr std::size_t kHeadBufferSize = 16384;
}

SocketChannel::SocketChannel(const Poco::Net::StreamSocket& socket) : socket_(socket), buffer_(kHeadBufferSize)
{
}

void SocketChannel::writeAll(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        // A connection cut meanwhile fails the send, never the process.
        const int n = socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            throw Poco::IOException("Failed to send the request");
        sent += static_cast<std::size_t>(n);
    }
}

bool SocketChannel::fill()
{
    // Overwrites the buffer from its start, so it may run only when nothing is unread. Both marks
    // are reset before the receive, so a receive that fails or throws leaves the buffer empty.
    begin_ = 0;
    end_ = 0;
    const int n = socket_.receiveBytes(buffer_.data(), static_cast<int>(buffer_.size()));
    if (n <= 0)
        return false;
    end_ = static_cast<std::size_t>(n);
    return true;
}

std::string SocketChannel::readLine(std::size_t maxLength)
{
    std::string line;
    for (;;)
    {
        if (begin_ == end_ && !fill())
            throw Poco::IOException("Unexpected end of data");
        const char* start = buffer_.data() + begin_;
        const void* feed = std::memchr(start, '\n', end_ - begin_);
        const std::size_t take = feed != nullptr ? static_cast<const char*>(feed) - start : end_ - begin_;
        // Checked before appending, so line never grows past maxLength. A line of exactly
        // maxLength passes; a carriage return before the line feed counts towards it and is
        // returned.
        if (line.size() + take > maxLength)
            throw Poco::IOException("Response line too long");
        line.append(start, take);
        begin_ += take;
        if (feed != nullptr)
        {
            ++begin_;
            return line;
        }
    }
}

std::size_t SocketChannel::readSome(char* buffer, std::size_t size)
{
    if (size == 0)
        return 0;
    if (begin_ < end_)
    {
        const std::size_t take = std::min(size, end_ - begin_);
        std::memcpy(buffer, buffer_.data() + begin_, take);
        begin_ += take;
        return take;
    }
    // The cap of 1 GiB keeps the size within an int. A larger request gets a short read, which
    // readExactly makes up for by looping.
    const int n = socket_.receiveBytes(buffer, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void SocketChannel::readExactly(char* buffer, std::size_t size)
{
    while (size > 0)
    {
        const std::size_t n = readSome(buffer, size);
        if (n == 0)
            throw Poco::IOException("Unexpected end of data");
        buffer += n;
        size -= n;
    }
}

void SocketChannel::close()
{
    try
    {
        socket_.shutdown();
    }
    catch (...)
    {
        // Already reset by the peer: closing is all that is left.
    }
    socket_.close();
}

} // namespace vav
