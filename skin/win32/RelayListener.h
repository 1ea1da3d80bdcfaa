// The plug-in's end of the relay with zelvo-skin-uninstall: a listener on 127.0.0.1 (an
// ephemeral port) that takes one connection, the one that first presents the call's token,
// and reads its lines. Listener and connection close with this object.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <string>

namespace skin {

class RelayListener
{
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when no listener can be opened.
    RelayListener();
    ~RelayListener();
    RelayListener(const RelayListener&) = delete;
    RelayListener& operator=(const RelayListener&) = delete;

    unsigned short port() const { return port_; }

    // Accepts connections until one presents the token as its first line, then stops
    // listening. Others are closed. False when none did by the deadline.
    bool acceptPeer(const std::string& token, Clock::time_point deadline);

    // The next line of the peer, without its line end, waiting in 200 ms steps with no overall
    // limit. False once the connection has ended.
    bool readLine(std::string& line);

private:
    // 1 when the socket can be read within the step, 0 when not yet, -1 on failure.
    static int readable(SOCKET socket, std::chrono::milliseconds step);
    // Reads more of the connection into the buffer; false at its end.
    bool receive(std::chrono::milliseconds step, bool& timedOut);
    bool takeLine(std::string& line);

    bool started_ = false;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::string buffer_;
};

} // namespace skin
