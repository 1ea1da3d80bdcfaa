// vav::HTTPSession: a session over plain TCP ("http").
#pragma once

#include "downloader/BasicHTTPSession.h"

namespace vav {

class HTTPSession : public BasicHTTPSession
{
public:
    HTTPSession(const std::string& host, std::uint16_t port);

protected:
    Poco::Net::StreamSocket openSocket() override;
};

} // namespace vav
