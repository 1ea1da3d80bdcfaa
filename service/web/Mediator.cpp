#include "service/web/Mediator.h"

#include "common/Log.h"
#include "platform/Paths.h"
#include "service/web/BridgeSettings.h"
#include "service/web/LocalCertificates.h"
#include "service/web/OriginPolicy.h"
#include "service/web/PageConnections.h"
#include "service/web/WSRequestHandlerFactory.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <sstream>
#include <stdexcept>

namespace service {

namespace {

constexpr int kBacklog = 64;
constexpr std::chrono::seconds kPagesCloseLimit{15};

Poco::Net::Context::Ptr makeContext(const ServerIdentity& identity)
{
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.loadDefaultCAs = false;
    params.cipherList = "DEFAULT";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    std::istringstream certificate(identity.certificatePem);
    context->useCertificate(Poco::Crypto::X509Certificate(certificate));
    std::istringstream key(identity.keyPem);
    context->usePrivateKey(Poco::Crypto::EVPPKey(nullptr, &key));
    return context;
}

} // namespace

struct Mediator::Server
{
    int port = 0;
    std::shared_ptr<PageConnections> connections = std::make_shared<PageConnections>();
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> http;
};

Mediator::Mediator(Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration)
    : LogSource("Mediator"), configuration_(std::move(configuration))
{
    if (!configuration_)
        throw std::invalid_argument("Configuration is not specified!");
    Poco::Net::initializeSSL();
}

Mediator::~Mediator()
{
    stop();
    Poco::Net::uninitializeSSL();
}

void Mediator::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopServers();
    try
    {
        startServers();
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    LOG_INFO(logger(), "Mediator started.");
}

void Mediator::startServers()
{
    const BridgeSettings settings = BridgeSettings::read(*configuration_);
    for (const std::string& item : settings.ports.refused)
        LOG_ERROR(logger(), "Ignoring the websocket port \"" << item << "\": not a whole number from 1 to 65535");
    if (settings.ports.ports.empty())
    {
        LOG_ERROR(logger(), "No websocket ports are found in the confguration");
        return;
    }

    const LocalCertificates certificates(platform::hostPath(settings.certificateFolder),
                                         platform::hostPath(settings.caCertificate));
    const Poco::Net::Context::Ptr context = makeContext(certificates.ensure(logger()));
    const auto policy = std::make_shared<const OriginPolicy>(settings.domains, settings.developmentSuffixes,
                                                             settings.allowLoopbackOrigins);
    for (const int port : settings.ports.ports)
    {
        auto server = std::make_unique<Server>();
        server->port = port;
        try
        {
            Poco::Net::SecureServerSocket socket(context);
            socket.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), true);
            socket.listen(kBacklog);
            Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
            params->setTimeout(Poco::Timespan(settings.timeoutSeconds, 0));
            params->setMaxThreads(settings.threads);
            params->setKeepAlive(false);
            server->pool = std::make_unique<Poco::ThreadPool>(1, settings.threads, 60);
            WSRequestHandler::Options pageOptions{settings.pendingLimit, settings.timeoutSeconds, server->connections};
            server->http = std::make_unique<Poco::Net::HTTPServer>(new WSRequestHandlerFactory(policy, pageOptions),
                                                                   *server->pool, socket, params);
            server->http->start();
            LOG_INFO(logger(), "HTTPServer started, port: " << port);
            servers_.push_back(std::move(server));
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(logger(), "port " << port << ": " << e.displayText());
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "port " << port << ": exception: " << e.what());
        }
    }
}

void Mediator::stop() noexcept
{
    try
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LOG_INFO(logger(), "Stopping mediator...");
        stopServers();
        LOG_INFO(logger(), "Mediator stopped.");
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception at: service::Mediator::stop");
    }
}

void Mediator::stopServers()
{
    for (auto& server : servers_)
        server->connections->closeAll();
    for (auto& server : servers_)
    {
        if (!server->connections->waitUntilEmpty(kPagesCloseLimit))
            LOG_WARNING(logger(), "port " << server->port << ": page connections did not close in time; aborting them");
        server->http->stopAll(true);
        server->pool->joinAll();
        server->http.reset();
        LOG_INFO(logger(), "HTTPServer stopped, port: " << server->port);
    }
    // The servers held the TLS context; it goes with the last of them, after their threads.
    servers_.clear();
}

std::vector<int> Mediator::listeningPorts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> ports;
    for (const auto& server : servers_)
        ports.push_back(server->port);
    return ports;
}

} // namespace service
