#include "tests/support/Network.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <thread>

namespace testsupport {

std::uint16_t freePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& address)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
