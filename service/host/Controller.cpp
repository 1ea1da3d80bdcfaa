#include "service/host/Controller.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/ScopedTrace.h"
#include "platform/Registry.h"
#include "platform/RegistryStore.h"
#include "service/host/CommunicatorZelvo.h"
#include "service/host/ServerLogic.h"
#include "service/settings/SettingsFactory.h"
#include "service/web/Mediator.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace service {

namespace {

constexpr char kUnsentLimitKey[] = "mainServer.session.maxUnsentBytes";
constexpr std::size_t kDefaultUnsentLimit = 4 * 1024 * 1024;
// One frame of the largest size must always fit.
constexpr std::size_t kSmallestUnsentLimit = 65537;

Poco::Util::AbstractConfiguration* required(Poco::Util::AbstractConfiguration* configuration)
{
    if (configuration == nullptr)
        throw std::invalid_argument("Configuration is not specified!");
    return configuration;
}

// The unsent bytes a session of the local server may hold before it is closed.
std::size_t unsentLimit(const Poco::Util::AbstractConfiguration& configuration, Poco::Logger& logger)
{
    if (!configuration.hasProperty(kUnsentLimitKey))
        return kDefaultUnsentLimit;
    const std::string text = Poco::trim(configuration.getString(kUnsentLimitKey));
    std::uint64_t bytes = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result parsed = std::from_chars(text.data(), end, bytes);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || bytes < kSmallestUnsentLimit
        || bytes > std::numeric_limits<std::size_t>::max())
    {
        LOG_ERROR(logger, kUnsentLimitKey << ": \"" << text << "\" is not a number of bytes (" << kSmallestUnsentLimit
                                          << " or more); " << kDefaultUnsentLimit << " is used");
        return kDefaultUnsentLimit;
    }
    return static_cast<std::size_t>(bytes);
}

} // namespace

struct Controller::WaitingDeadline
{
    explicit WaitingDeadline(boost::asio::io_context& io) : timer(io) {}

    boost::asio::steady_timer timer;
    bool pending = false;
};

Controller::Controller(Poco::Util::AbstractConfiguration* configuration, bool shared)
    : LogSource("service.ctrl")
    , _configuration(required(configuration), shared)
{
    _settingsFactory = std::make_unique<setting::SettingsFactory>(_configuration.get());
    _mediator = std::make_unique<Mediator>(_configuration);
    int port = _configuration->getInt("mainServer.port", kDefaultPort);
    if (port < 1 || port > 65535)
    {
        LOG_ERROR(logger(), "mainServer.port " << port << " is not a port (1..65535); using " << kDefaultPort);
        port = kDefaultPort;
    }
    _communicator = std::make_shared<CommunicatorZelvo>(*_settingsFactory, port);
    _communicator->setUnsentLimit(unsentLimit(*_configuration, logger()));
    _waitingDeadline = std::make_unique<WaitingDeadline>(_communicator->ioContext());
    _communicator->addObserver(this);
    _communicator->setSessionUserChange([this] { onSessionUserChanged(); });
}

Controller::~Controller()
{
    ScopedTrace trace(logger(), "service::Controller::~Controller");
    releaseServerLogic();
    _communicator->removeObserver(this);
    // Before the I/O it waits on.
    _waitingDeadline.reset();
    _communicator.reset();
    _settingsFactory.reset();
    _configuration.reset();
    // Last of all: the web bridge (stopped by run) relays to the local server, which goes first.
    _mediator.reset();
}

void Controller::setLogicSetup(std::function<void(ServerLogic&)> setup)
{
    _logicSetup = std::move(setup);
}

std::shared_ptr<ServerLogic> Controller::serverLogic() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _serverLogic;
}

void Controller::run()
{
    try
    {
        serve();
    }
    catch (...)
    {
        LOG_ERROR(logger(),
                  common::currentExceptionText({"", "exception: ", "unknown exception at: service::Controller::run"}));
    }
    // Whatever ended the run: nothing it started stays running. The games and the pages end
    // side by side, within one stop's time.
    _communicator->shutdown();
    if (const std::shared_ptr<ServerLogic> logic = serverLogic())
        logic->beginGamesStop();
    _mediator->stop();
    releaseServerLogic();
}

void Controller::serve()
{
    auto logic = std::make_shared<ServerLogic>(this);
    if (_logicSetup)
        _logicSetup(*logic);
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _serverLogic = std::move(logic);
    }
    _mediator->start();
    keepSettingsForTheLink();
    // A request that waits for settings another process changed goes on once they are read again.
    platform::whenRegistryReloaded([this] { postWaitingRequests(); });
    struct ReloadCallEnd
    {
        ~ReloadCallEnd() { platform::whenRegistryReloaded(nullptr); }
    } const reloadCallEnd;
    // Named while it serves the link, so that it can be watched from outside; the name it had
    // comes back after.
    char former[16] = {};
    ::pthread_getname_np(::pthread_self(), former, sizeof former);
    ::pthread_setname_np(::pthread_self(), "zelvo-link");
    // Threads it makes name themselves for their work; this line tells which thread it is.
    LOG_INFO(logger(), "The link is served on thread " << ::gettid());
    _communicator->start();
    ::pthread_setname_np(::pthread_self(), former);
}

void Controller::keepSettingsForTheLink()
{
    // Read here, before it serves: the link's thread reads the settings in memory and opens no
    // database.
    try
    {
        platform::keepRegistryForPageThread();
    }
    catch (...)
    {
        LOG_ERROR(logger(), common::currentExceptionText({"", "exception: ",
                                                          "unknown exception at: "
                                                          "service::Controller::keepSettingsForTheLink"}));
    }
}

void Controller::releaseServerLogic()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _serverLogic.reset();
}

void Controller::stop()
{
    _stopRequested = true;
    if (_communicator)
        _communicator->shutdown();
}

void Controller::serveWaitingRequests()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_serverLogic)
        return;
    try
    {
        _serverLogic->serveWaitingRequests();
    }
    catch (...)
    {
        LOG_ERROR(logger(), common::currentExceptionText({"", "exception: ",
                                                          "unknown exception at: "
                                                          "service::Controller::serveWaitingRequests"}));
    }
}

void Controller::postWaitingRequests()
{
    // One turn waits to be served at a time, however many callers ask for one: each turn asks for
    // the next, and more than one chain of turns would take the thread from the other pages.
    if (_waitingTurnPosted.exchange(true))
        return;
    try
    {
        boost::asio::post(_communicator->ioContext(), [this] {
            _waitingTurnPosted = false;
            serveWaitingRequests();
        });
    }
    catch (...)
    {
        _waitingTurnPosted = false;
        throw;
    }
}

void Controller::postToLogic(std::function<void(ServerLogic&)> call)
{
    boost::asio::post(_communicator->ioContext(), [this, call = std::move(call)] {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (!_serverLogic)
            return;
        try
        {
            call(*_serverLogic);
        }
        catch (...)
        {
            LOG_ERROR(logger(), common::currentExceptionText(
                                    {"", "exception: ", "unknown exception at: service::Controller::postToLogic"}));
        }
    });
}

void Controller::serveWaitingRequestsAt(std::chrono::steady_clock::time_point at)
{
    WaitingDeadline& deadline = *_waitingDeadline;
    if (deadline.pending && deadline.timer.expiry() <= at)
        return;
    // A new expiry cancels the wait pending: its call sees the cancellation and does nothing.
    deadline.timer.expires_at(at);
    deadline.pending = true;
    deadline.timer.async_wait([this](const boost::system::error_code& error) {
        if (error)
            return;
        _waitingDeadline->pending = false;
        serveWaitingRequests();
    });
}

void Controller::onMessageReceived(const common::network::SessionPtr& session, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_serverLogic)
        _serverLogic->onMessage(session, text);
}

void Controller::onSessionAccepted(const common::network::SessionPtr& session)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_serverLogic)
        _serverLogic->onSessionOpened(session);
}

void Controller::onSessionUserChanged()
{
    _mediator->closePagesOfUsersNoLongerAllowed();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_serverLogic)
        _serverLogic->endWorkOfUsersNoLongerAllowed();
}

void Controller::onAcceptFailed(const common::network::SessionPtr&)
{
    LOG_ERROR(logger(), "service::Controller::onAcceptFailed");
}

void Controller::onSessionConnected(const common::network::SessionPtr&)
{
    LOG_ERROR(logger(), "unreachable code: service::Controller::onSessionConnected");
}

void Controller::onConnectFailed(const common::network::SessionPtr&)
{
    LOG_ERROR(logger(), "unreachable code: service::Controller::onConnectFailed");
}

void Controller::onSessionClosed(const common::network::SessionPtr& session)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_serverLogic)
        _serverLogic->onSessionClosed(session);
}

} // namespace service
