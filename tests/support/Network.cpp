/*
 * Binds and probes loopback TCP sockets so that tests can pick ports and tell when a peer accepts
 * connections. Port numbers come from the system by binding to port 0: freePort() gives the port
 * up before it returns, while HeldPort keeps its bound socket until destruction. waitForPort()
 * belongs after the peer's start.
 */
#include "tests/support/Network.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

HeldPort::HeldPort()
{
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The chain stops at the first failure, so errno is that call's. getsockname() replaces the
    // requested port 0 with the number actually given.
    if (socket_ < 0 || ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        // Saved first because close() may change errno. The destructor does not run for a
        // constructor that throws, so the socket is closed here.
        const int error = errno;
        if (socket_ >= 0)
            ::close(socket_);
        throw std::runtime_error(std::string("cannot hold a loopback port: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort()
{
    ::close(socket_);
}

std::uint16_t freePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& address)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each try uses a fresh socket and may itself take up to 1 s, so the wait can overrun the
    // time-out slightly; a zero time-out tries nothing.
    while (std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            Poco::Net::StreamSocket socket;
            socket.connect(Poco::Net::SocketAddress(address, port), Poco::Timespan(1, 0));
            return true;
        }
        catch (...)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

bool ipv6LoopbackAvailable()
{
    try
    {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("::1", 0));
        return true;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace testsupport
