#include "downloader/SecureHTTPSession.h"

#include "downloader/TlsClientContext.h"

#include <Poco/Net/SecureStreamSocket.h>

namespace vav {

SecureHTTPSession::SecureHTTPSession(const std::string& host, std::uint16_t port)
    : BasicHTTPSession("https", host, port)
{
}

Poco::Net::StreamSocket SecureHTTPSession::openSocket()
{
    // The handshake runs under the TCP socket's receive time-out; the host name goes out as
    // SNI and is checked against the certificate before the socket is handed back.
    Poco::Net::StreamSocket tcp = openTcpSocket();
    return Poco::Net::SecureStreamSocket::attach(tcp, endpoint().host, clientContext());
}

} // namespace vav
