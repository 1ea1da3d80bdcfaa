/*
 * Answers a pre-flight request with headers alone and turns every method but OPTIONS down.
 */
#include "service/web/OptionsRequestHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace service {

OptionsRequestHandler::OptionsRequestHandler(std::string origin) : origin_(std::move(origin))
{
}

void OptionsRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS)
    {
        response.set("Access-Control-Allow-Origin", origin_);
        response.set("Access-Control-Allow-Methods", "GET, OPTIONS");
        // The answer differs by origin, so a cache must not hand one page's answer to another.
        response.set("Vary", "Origin");
        if (request.has("Content-Type"))
            response.setContentType(request.getContentType());
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    }
    else
    {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
    }
    // Both branches end here: a length of zero tells the client to wait for no body.
    response.setContentLength(0);
    response.send();
}

} // namespace service
