/*
 * Ties the base session to the "http" scheme and hands its TCP socket on unwrapped.
 */
#include "downloader/HTTPSession.h"

#include <Poco/Net/StreamSocket.h>

namespace vav {

HTTPSession::HTTPSession(const std::string& host, std::uint16_t port) : BasicHTTPSession("http", host, port)
{
}

Poco::Net::StreamSocket HTTPSession::openSocket()
{
    return openTcpSocket();
}

} // namespace vav
