// vav::SocketChannel: the byte stream of one connection (plain TCP or TLS), with a small read
// buffer for response heads and direct reads for bodies. Every failure throws: the end of
// data where more was required (Poco::IOException "Unexpected end of data"), a read that
// waited longer than the socket's receive time-out (Poco::TimeoutException) and socket errors.
// Used by one thread at a time.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vav {

class SocketChannel
{
public:
    explicit SocketChannel(const Poco::Net::StreamSocket& socket);

    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    // Sends every byte.
    void writeAll(const std::string& bytes);
    // One line up to and including its line feed, returned without it. The end of data
    // before a line feed, or a line longer than maxLength, throws.
    std::string readLine(std::size_t maxLength);
    // Up to size bytes: what is buffered, else one receive. 0 only at the end of data.
    std::size_t readSome(char* buffer, std::size_t size);
    // Exactly size bytes, or throws.
    void readExactly(char* buffer, std::size_t size);

    // Shuts the connection down and closes the socket.
    void close();
    Poco::Net::StreamSocket& socket() { return socket_; }

private:
    bool fill();

    Poco::Net::StreamSocket socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace vav
