#include "service/host/CommunicatorZelvo.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "common/network/LinkUsers.h"
#include "common/network/Session.h"
#include "platform/LoginStateWatch.h"
#include "platform/Session.h"
#include "service/settings/Settings.h"
#include "service/settings/SettingsFactory.h"

#include <Poco/Exception.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace service {

namespace {

constexpr int kFurtherPorts = 10;
constexpr int kHighestPort = 65535;

// The uid alone: the look runs on the link's thread, where no user-database lookup may wait.
std::optional<unsigned> activeSessionUid()
{
    return platform::activeSessionUid();
}

std::string userText(const std::optional<unsigned>& uid)
{
    return uid ? std::to_string(*uid) : std::string("none");
}

} // namespace

struct CommunicatorZelvo::SessionCheck
{
    SessionCheck(boost::asio::io_context& io, std::function<void()> changed) : timer(io), watch(std::move(changed)) {}

    boost::asio::steady_timer timer;
    std::optional<unsigned> uid; // the active session's user as last seen
    // Its thread only hands the news to the serving thread, which never waits for it.
    platform::LoginStateWatch watch;
};

CommunicatorZelvo::CommunicatorZelvo(const setting::SettingsFactory& settingsFactory, int basePort)
    : ServerCommunicator(basePort)
    , _settings(settingsFactory.createSettings())
    , _basePort(basePort)
    , _sessionCheck(std::make_unique<SessionCheck>(ioContext(), [this] {
        common::network::raiseStandingGeneration();
        noteWhoTheWatchSawLeave();
        // One look for the changes that come before it runs.
        if (_lookPosted.exchange(true))
            return;
        boost::asio::post(ioContext(), [this] {
            _lookPosted = false;
            if (!isStopping())
                checkSessionUser(true);
        });
    }))
{
}

CommunicatorZelvo::~CommunicatorZelvo()
{
    _sessionCheck->watch.stop();
}

void CommunicatorZelvo::start()
{
    if (isStopping())
        return;
    _sessionCheck->uid = activeSessionUid();
    _watchedUid = _sessionCheck->uid ? static_cast<std::int64_t>(*_sessionCheck->uid) : -1;
    common::network::setServedSessionUser(_sessionCheck->uid);
    armSessionCheck();
    if (!_sessionCheck->watch.start())
        LOG_INFO(logger(), "logind's state is not watched; the active session is looked at every "
                               << kSessionCheckPeriod.count() << " ms");
    common::network::watchStandingChanges(_sessionCheck->watch.descriptor());
    // The watch ends with the serving, however that ends.
    struct WatchEnd
    {
        platform::LoginStateWatch& watch;
        ~WatchEnd()
        {
            common::network::watchStandingChanges(-1);
            watch.stop();
        }
    } watchEnd{_sessionCheck->watch};
    const int first = port();
    const int limit = std::min(first + kFurtherPorts, kHighestPort);
    for (int next = first; next <= limit && !_done && !isStopping(); ++next)
        serveOn(next);
    if (_done || isStopping())
        return;
    // Another account may hold the whole range: the pages find the port the registry names.
    LOG_WARNING(logger(), "no port of " << first << "-" << limit << " can be listened on; taking one the system gives");
    serveOn(0);
    _done = true;
}

void CommunicatorZelvo::serveOn(int port)
{
    try
    {
        setPort(port);
        ServerCommunicator::start();
        _done = true;
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    // No port is named to clients once this one is let go; at the stop, a store another process
    // holds may keep it (the store names what it did not commit).
    try
    {
        _settings->setInt("config.port", 0);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), e.displayText());
    }
}

// Published once it listens: a port that failed to bind is never named to clients.
void CommunicatorZelvo::onListening(std::uint16_t port)
{
    // Not waited for: another process holding the store must not keep the pages from being
    // greeted; the clients that read the port find it once it is committed.
    Poco::Logger& log = logger();
    _settings->setString("config.port", std::to_string(port), [&log, port](std::exception_ptr failed) {
        if (!failed)
            return;
        try
        {
            std::rethrow_exception(failed);
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(log, "the port " << port << " is not stored: " << e.displayText());
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(log, "the port " << port << " is not stored: " << e.what());
        }
    });
}

void CommunicatorZelvo::noteWhoTheWatchSawLeave()
{
    const std::optional<unsigned> now = activeSessionUid();
    const std::int64_t seen = now ? static_cast<std::int64_t>(*now) : -1;
    const std::int64_t before = _watchedUid.exchange(seen);
    // Its work queued and under way is ended by the look, also when the user is back by then.
    if (before >= 0 && before != seen)
        common::network::noteLeftOut(static_cast<unsigned>(before));
}

void CommunicatorZelvo::armSessionCheck()
{
    _sessionCheck->timer.expires_after(kSessionCheckPeriod);
    _sessionCheck->timer.async_wait([this](const boost::system::error_code& error) {
        if (error || isStopping())
            return;
        checkSessionUser();
        armSessionCheck();
    });
}

void CommunicatorZelvo::checkSessionUser(bool stateChanged)
{
    const std::optional<unsigned> now = activeSessionUid();
    const bool userChanged = now != _sessionCheck->uid;
    if (!userChanged && !stateChanged)
        return;
    if (userChanged)
    {
        LOG_WARNING(logger(), "the active session's user changed from " << userText(_sessionCheck->uid) << " to "
                                                                        << userText(now));
        // A change the watch missed is a new generation too.
        common::network::raiseStandingGeneration();
        if (_sessionCheck->uid)
            common::network::noteLeftOut(*_sessionCheck->uid);
        _sessionCheck->uid = now;
    }
    // Also when the user is the same again: whoever connected in between may not now.
    closeSessionsOfUsersNoLongerAllowed();
    try
    {
        if (_sessionUserChanged)
            _sessionUserChanged();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what());
    }
    // Only now: the work of whom the change left out has been ended, so their updaters, told
    // to stop, may be refused from here on.
    if (userChanged)
        common::network::setServedSessionUser(now);
}

void CommunicatorZelvo::onMessageReceived(const common::network::SessionPtr& session, const std::string& text)
{
    if (session && !mayStillConnect(*session))
    {
        LOG_WARNING(logger(), session->describe() << ". msg REFUSED: a process of user "
                                                  << peerUid(*session).value_or(0) << " may no longer connect");
        // Whoever else the change leaves out is closed now, not at the next look.
        checkSessionUser();
        session->close();
        return;
    }
    ServerCommunicator::onMessageReceived(session, text);
}

bool CommunicatorZelvo::onAccept(const common::network::SessionPtr& session, const boost::system::error_code& error)
{
    const bool accepting = ServerCommunicator::onAccept(session, error);
    if (!accepting)
        _done = true;
    return accepting;
}

void CommunicatorZelvo::send(const std::string& text, const common::network::SessionPtr& session,
                             common::network::OutgointMsgDestination::Type type)
{
    using common::network::OutgointMsgDestination;
    if (session)
    {
        // Meant for that peer only: one that has not greeted gets nothing, and nobody else
        // gets it in its place.
        if (!session->isHandshakeComplete())
        {
            LOG_ERROR(logger(), session->describe() << ". msg NOT SENT, handshake not complete: " << text);
            return;
        }
        if (!mayHear(session))
            return;
        LOG_INFO(logger(), session->describe() << ". msg SENT: " << text);
        session->send(text);
        return;
    }
    const std::vector<common::network::SessionPtr> sessions = liveSessions();
    const char* label = type == OutgointMsgDestination::Tray     ? "to TRAY"
                        : type == OutgointMsgDestination::Plugin ? "to PLUGINS"
                                                                 : "to ALL";
    LOG_INFO(logger(), label << ". msg SENT: " << text);
    for (const auto& candidate : sessions)
    {
        if (candidate->isHandshakeComplete()
            && (type == OutgointMsgDestination::None || common::network::getSessionType(*candidate) == type)
            && mayHear(candidate))
            candidate->send(text);
    }
}

void CommunicatorZelvo::sendToTraysOf(const std::string& text, unsigned uid)
{
    LOG_INFO(logger(), "to TRAY of user " << uid << ". msg SENT: " << text);
    for (const auto& candidate : liveSessions())
    {
        const std::optional<unsigned> peer = peerUid(*candidate);
        if (candidate->isHandshakeComplete()
            && common::network::getSessionType(*candidate) == common::network::OutgointMsgDestination::Tray
            && (!peer || *peer == uid || common::network::isOwnOrRoot(*peer)) && mayHear(candidate))
            candidate->send(text);
    }
}

void CommunicatorZelvo::send(const std::string& text, const common::network::SessionPtr& session,
                             common::network::OutgointMsgDestination::Type type, const std::string& user)
{
    ServerCommunicator::send(text, session, type, user);
}

} // namespace service
