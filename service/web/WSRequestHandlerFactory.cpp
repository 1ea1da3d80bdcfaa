/*
 * Checks the Origin before the method, so a preflight OPTIONS request from a refused origin gets
 * no handler either.
 */
#include "service/web/WSRequestHandlerFactory.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "service/web/OptionsRequestHandler.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>

namespace service {

WSRequestHandlerFactory::WSRequestHandlerFactory(std::shared_ptr<const common::OriginPolicy> policy,
                                                 WSRequestHandler::Options pageOptions)
    : policy_(std::move(policy))
    , pageOptions_(std::move(pageOptions))
{
}

Poco::Net::HTTPRequestHandler*
WSRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // A missing header is read as an empty origin and put to the policy like any other value.
    const std::string origin = request.get("Origin", "");
    LOG_INFO(Poco::Logger::root(), "HTTPServerRequest info. url: " << request.getURI() << ", origin: " << origin);
    if (checkOrigin(origin) < 0)
        return nullptr;
    // The HTTP server deletes the returned handler after the request, so each call must allocate a
    // new one.
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS)
        return new OptionsRequestHandler(origin);
    return new WSRequestHandler(pageOptions_);
}

int WSRequestHandlerFactory::checkOrigin(const std::string& origin) const
{
    // A negative index means refused; createRequestHandler tests only the sign.
    const int index = policy_->check(origin);
    if (index < 0)
        LOG_ERROR(Poco::Logger::root(), "Connections are not allowed from \"" << origin << "\" domain");
    return index;
}

void WSRequestHandlerFactory::stopConnections(bool abort)
{
    // Fires the event inherited from the Poco factory, to which the server's connections
    // subscribe.
    serverStopped(this, abort);
}

} // namespace service
