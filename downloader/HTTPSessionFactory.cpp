/*
 * Turns an endpoint into a session ready for use: the scheme picks the type, then the factory's
 * shared defaults go on before the caller gets it.
 */
#include "downloader/HTTPSessionFactory.h"

#include "downloader/HTTPSession.h"
#include "downloader/SecureHTTPSession.h"

#include <memory>

namespace vav {

HTTPSessionFactory::HTTPSessionFactory(std::map<std::string, std::string> defaultHeaders, std::uint32_t bufferSize)
    : defaultHeaders_(std::move(defaultHeaders))
    , bufferSize_(bufferSize)
{
}

Poco::SharedPtr<Session> HTTPSessionFactory::create(const Endpoint& endpoint)
{
    // Owns the session until release() below, so an exception while headers are added still frees
    // it.
    std::unique_ptr<BasicHTTPSession> session;
    if (endpoint.scheme == "http")
        session = std::make_unique<HTTPSession>(endpoint.host, endpoint.port);
    else
        session = std::make_unique<SecureHTTPSession>(endpoint.host, endpoint.port);
    for (const auto& header : defaultHeaders_)
        session->addHeader(header.first, header.second);
    if (bufferSize_ != 0)
        session->setBufferSize(bufferSize_);
    return Poco::SharedPtr<Session>(session.release());
}

} // namespace vav
