// The CORS pre-flight answer for a page whose Origin was allowed: 200 with that Origin echoed,
// "Access-Control-Allow-Methods: GET, OPTIONS" and "Vary: Origin", no body. Any other method
// gets 501. Made by the request handler factory only after the Origin check.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace service {

class OptionsRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit OptionsRequestHandler(std::string origin);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    std::string origin_;
};

} // namespace service
