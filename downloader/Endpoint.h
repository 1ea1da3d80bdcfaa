// vav::Endpoint: the server a session talks to. Two endpoints are the same server only when
// scheme, host and port are all equal.
#pragma once

#include <cstdint>
#include <string>

namespace Poco {
class URI;
}

namespace vav {

struct Endpoint
{
    std::string scheme; // "http" or "https"
    std::string host;   // as the URI writes it (an IPv6 address without brackets)
    std::uint16_t port = 0;

    bool operator==(const Endpoint& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    bool operator!=(const Endpoint& other) const { return !(*this == other); }
};

// The endpoint of an http or https URI (the scheme's port when the URI names none). Any other
// scheme: VAVException "Unsupported protocol: <scheme>".
Endpoint endpointOf(const Poco::URI& uri);

} // namespace vav
