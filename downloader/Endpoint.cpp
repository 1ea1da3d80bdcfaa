/*
 * Reduces a URI to the scheme, host and port that identify its server, refusing schemes other than
 * http and https.
 */
#include "downloader/Endpoint.h"

#include "downloader/VAVException.h"

#include <Poco/URI.h>

namespace vav {

Endpoint endpointOf(const Poco::URI& uri)
{
    const std::string& scheme = uri.getScheme();
    if (scheme != "http" && scheme != "https")
        throw VAVException("Unsupported protocol: " + scheme);
    return Endpoint{scheme, uri.getHost(), uri.getPort()};
}

} // namespace vav
