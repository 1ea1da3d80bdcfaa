// vav::SecureHTTPSession: a session over TLS ("https"), with the client context of
// TlsClientContext.h: the peer's chain and host name are checked during connect, and a
// connection that fails either check is never used.
#pragma once

#include "downloader/BasicHTTPSession.h"

namespace vav {

class SecureHTTPSession : public BasicHTTPSession
{
public:
    SecureHTTPSession(const std::string& host, std::uint16_t port);

protected:
    Poco::Net::StreamSocket openSocket() override;
};

} // namespace vav
