#include "service/web/Mediator.h"

#include "certificates/BridgeSettings.h"
#include "certificates/LocalCertificates.h"
#include "common/Log.h"
#include "common/OriginPolicy.h"
#include "platform/Paths.h"
#include "service/web/HandshakeGuard.h"
#include "service/web/PageConnections.h"
#include "service/web/WSRequestHandlerFactory.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <sys/socket.h>

namespace service {

namespace {

// The system's most, as the link's: a storm of connections refused at accept still leaves
// room in the queue for a page's.
constexpr int kBacklog = SOMAXCONN;
// What the stop gives all pages together to close; the rest are aborted, so that a page that
// neither reads nor answers cannot hold the service's stop. On two loaded cores a page's close
// exchange took more than 750 ms; the stop still ends within 2 s.
constexpr std::chrono::milliseconds kPagesCloseLimit{1500};
constexpr std::chrono::seconds kBindLogInterval{60};

Poco::Net::Context::Ptr makeContext(const certificates::ServerIdentity& identity)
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

// The framework's HTTP connection, counted by the handshake guard until it is upgraded or ends.
class GuardedConnection : public Poco::Net::HTTPServerConnection
{
public:
    GuardedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr factory, HandshakeGuard::Ptr guard,
                      Poco::Logger& logger)
        : HTTPServerConnection(socket, std::move(params), std::move(factory))
        , guard_(std::move(guard))
        , logger_(logger)
    {
    }

    void run() override
    {
        guard_->started(socket());
        try
        {
            HTTPServerConnection::run();
        }
        catch (const Poco::Exception& e)
        {
            LOG_INFO(logger_, "A connection ended: " << e.displayText());
        }
        catch (const std::exception& e)
        {
            LOG_INFO(logger_, "A connection ended: exception: " << e.what());
        }
        guard_->completed(socket());
    }

private:
    HandshakeGuard::Ptr guard_;
    Poco::Logger& logger_;
};

class GuardedConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    GuardedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                             HandshakeGuard::Ptr guard, Poco::Logger& logger)
        : params_(std::move(params))
        , factory_(std::move(factory))
        , guard_(std::move(guard))
        , logger_(logger)
    {
    }

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        return new GuardedConnection(socket, params_, factory_, guard_, logger_);
    }

private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
    HandshakeGuard::Ptr guard_;
    Poco::Logger& logger_;
};

// Each page holds a worker for its life: a user other than root keeps under half of them, so
// that two such users (the service's own and the session's) still leave one to root.
// Below three workers, no page of such a user is served.
std::size_t pagesPerUser(int threads)
{
    return static_cast<std::size_t>(std::max(0, (threads - 1) / 2));
}

// A worker is held by a page or by an unfinished connection: a user other than root, with all
// its pages, still leaves root one, whatever the two settings say (with one worker, it may not
// even connect).
int handshakesPerUser(int threads, int handshakesPerPeer)
{
    const int room = threads - 1 - static_cast<int>(pagesPerUser(threads));
    return std::max(0, std::min(handshakesPerPeer, room));
}

// The bridge's certificate, kept in the service's own certificate folder.
certificates::ServerIdentity serverIdentity(const certificates::BridgeSettings& settings, Poco::Logger& logger)
{
    const certificates::LocalCertificates certificates(platform::hostPath(settings.certificateFolder),
                                                       platform::hostPath(settings.caCertificate));
    return certificates.ensure(logger);
}

} // namespace

// What every server of one start shares.
struct Mediator::Setup
{
    certificates::BridgeSettings settings;
    Poco::Net::Context::Ptr context;
    std::shared_ptr<const common::OriginPolicy> policy;
};

struct Mediator::Server
{
    int port = 0;
    std::size_t order = 0; // place of the port in the configuration
    std::shared_ptr<PageConnections> connections = std::make_shared<PageConnections>();
    HandshakeGuard::Ptr guard;
    WSRequestHandlerFactory* factory = nullptr; // owned by the connections' factory
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::TCPServer> tcp;
};

Mediator::Mediator(Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration)
    : LogSource("Mediator")
    , configuration_(std::move(configuration))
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
    std::lock_guard<std::mutex> control(controlMutex_);
    stopRetrying();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopServers();
    }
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
    auto setup = std::make_shared<Setup>();
    setup->settings = certificates::BridgeSettings::read(*configuration_);
    const certificates::BridgeSettings& settings = setup->settings;
    for (const std::string& item : settings.ports.refused)
        LOG_ERROR(logger(), "Ignoring the websocket port \"" << item << "\": not a whole number from 1 to 65535");
    if (settings.ports.ports.empty())
    {
        LOG_ERROR(logger(), "No websocket ports are found in the confguration");
        return;
    }
    if (pagesPerUser(settings.threads) == 0)
        LOG_WARNING(logger(), "WsHTTPSServer.threads is " << settings.threads
                                                          << ": with fewer than 3, only root's pages are served");

    setup->context = makeContext(serverIdentity(settings, logger()));
    setup->policy = std::make_shared<const common::OriginPolicy>(settings.domains, settings.developmentSuffixes,
                                                                 settings.allowLoopbackOrigins);
    std::lock_guard<std::mutex> lock(mutex_);
    setup_ = setup;
    stopRetry_ = false;
    for (std::size_t order = 0; order < settings.ports.ports.size(); ++order)
    {
        const int port = settings.ports.ports[order];
        try
        {
            addServer(startServer(*setup, port, order));
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(logger(), "port " << port << ": " << e.displayText() << "; trying again every "
                                        << settings.bindRetrySeconds << " s");
            unbound_.push_back(Unbound{port, order, std::chrono::steady_clock::now()});
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "port " << port << ": exception: " << e.what() << "; trying again every "
                                        << settings.bindRetrySeconds << " s");
            unbound_.push_back(Unbound{port, order, std::chrono::steady_clock::now()});
        }
    }
    if (!unbound_.empty())
        retryThread_ = std::thread([this] { retryThreadEntry(); });
}

std::unique_ptr<Mediator::Server> Mediator::startServer(const Setup& setup, int port, std::size_t order)
{
    const certificates::BridgeSettings& settings = setup.settings;
    auto server = std::make_unique<Server>();
    server->port = port;
    server->order = order;
    Poco::Net::SecureServerSocket socket(setup.context);
    // Address reuse for a port left in TIME_WAIT; no port sharing, so a live listener refuses us.
    socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress("127.0.0.1"), static_cast<Poco::UInt16>(port)), true,
                false);
    socket.listen(kBacklog);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setTimeout(Poco::Timespan(settings.timeoutSeconds, 0));
    server->guard =
        new HandshakeGuard(std::chrono::seconds(settings.handshakeTimeoutSeconds), settings.handshakesPerPeer,
                           handshakesPerUser(settings.threads, settings.handshakesPerPeer), logger());
    server->pool = std::make_unique<Poco::ThreadPool>(1, settings.threads, 60);
    WSRequestHandler::Options pageOptions{settings.pendingLimit, settings.timeoutSeconds, server->connections,
                                          server->guard, pagesPerUser(settings.threads)};
    auto* factory = new WSRequestHandlerFactory(setup.policy, pageOptions);
    server->factory = factory;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers(factory);
    server->tcp = std::make_unique<Poco::Net::TCPServer>(
        new GuardedConnectionFactory(params, handlers, server->guard, logger()), *server->pool, socket, params);
    server->tcp->setConnectionFilter(server->guard);
    server->tcp->start();
    LOG_INFO(logger(), "HTTPServer started, port: " << port);
    return server;
}

// Called with mutex_ held; keeps the servers in the order of the configuration.
void Mediator::addServer(std::unique_ptr<Server> server)
{
    auto place = servers_.begin();
    while (place != servers_.end() && (*place)->order < server->order)
        ++place;
    servers_.insert(place, std::move(server));
}

void Mediator::retryThreadEntry()
{
    try
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto interval = std::chrono::seconds(setup_->settings.bindRetrySeconds);
        while (!unbound_.empty())
        {
            if (retryWake_.wait_for(lock, interval, [this] { return stopRetry_; }))
                return;
            // Only this thread changes the list until the stop has joined it.
            for (std::size_t index = 0; index < unbound_.size();)
            {
                const Unbound item = unbound_[index];
                const std::shared_ptr<const Setup> setup = setup_;
                // A server's start waits for its threads: the lock, which a seat switch takes on
                // the link's thread, is not held across it.
                lock.unlock();
                std::unique_ptr<Server> server;
                std::string failure;
                try
                {
                    server = startServer(*setup, item.port, item.order);
                }
                catch (const Poco::Exception& e)
                {
                    failure = e.displayText();
                }
                lock.lock();
                const bool started = server != nullptr;
                if (started)
                {
                    // A seat switch while it started did not see it: it is judged once it is seen.
                    server->guard->closeUsersNoLongerAllowed();
                    server->connections->closePagesOfUsersNoLongerAllowed();
                    // Kept even when the stop came meanwhile: the stop ends it with the others.
                    addServer(std::move(server));
                    unbound_.erase(unbound_.begin() + static_cast<std::ptrdiff_t>(index));
                }
                if (stopRetry_)
                    return;
                if (started)
                    continue;
                if (std::chrono::steady_clock::now() - item.lastLogged >= kBindLogInterval)
                {
                    LOG_WARNING(logger(), "port " << item.port << ": still cannot listen: " << failure);
                    unbound_[index].lastLogged = std::chrono::steady_clock::now();
                }
                ++index;
            }
        }
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception");
    }
}

void Mediator::stopRetrying()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRetry_ = true;
    }
    retryWake_.notify_all();
    if (retryThread_.joinable())
        retryThread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    unbound_.clear();
}

void Mediator::stop() noexcept
{
    try
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        LOG_INFO(logger(), "Stopping mediator...");
        stopRetrying();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopServers();
        }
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
    const auto closeDeadline = std::chrono::steady_clock::now() + kPagesCloseLimit;
    for (auto& server : servers_)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(closeDeadline - std::chrono::steady_clock::now());
        if (!server->connections->waitUntilEmpty(std::max(left, std::chrono::milliseconds(0))))
            LOG_WARNING(logger(), "port " << server->port << ": page connections did not close in time; aborting them");
        // Cuts the writes and waits of pages that are still open, so that their threads end.
        server->connections->abortAll();
        server->tcp->stop();
        server->factory->stopConnections(true);
        server->guard->stop();
        server->pool->joinAll();
        server->tcp.reset();
        LOG_INFO(logger(), "HTTPServer stopped");
    }
    // The servers held the TLS context; it goes with the last of them, after their threads.
    servers_.clear();
    setup_.reset();
}

void Mediator::closePagesOfUsersNoLongerAllowed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& server : servers_)
    {
        server->guard->closeUsersNoLongerAllowed();
        server->connections->closePagesOfUsersNoLongerAllowed();
    }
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
