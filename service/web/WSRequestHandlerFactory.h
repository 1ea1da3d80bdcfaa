// Routes every request of one secure server: a request whose Origin the policy refuses (or
// that has none) gets no handler, which the HTTP server answers with 501; an allowed OPTIONS
// request gets the CORS answer; any other allowed request becomes a page connection.
// Threads: createRequestHandler on the server's worker threads; the state is read-only.
#pragma once

#include "common/OriginPolicy.h"
#include "service/web/WSRequestHandler.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>

namespace service {

class WSRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    WSRequestHandlerFactory(std::shared_ptr<const common::OriginPolicy> policy, WSRequestHandler::Options pageOptions);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // The policy's answer; a refusal is logged on the root logger.
    int checkOrigin(const std::string& origin) const;

    // Tells the server's HTTP connections that the server stopped; abort: end the current
    // requests too.
    void stopConnections(bool abort);

private:
    std::shared_ptr<const common::OriginPolicy> policy_;
    WSRequestHandler::Options pageOptions_;
};

} // namespace service
