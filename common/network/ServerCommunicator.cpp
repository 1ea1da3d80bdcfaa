#include "common/network/ServerCommunicator.h"

#include "common/Logging.h"
#include "common/PageThread.h"
#include "common/ScopedTrace.h"
#include "common/network/LinkUsers.h"
#include "common/network/Session.h"
#include "common/network/SessionTransport.h"
#include "common/network/SmartBuffer.h"
#include "platform/PeerCredentials.h"

#include <boost/any.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

namespace common::network {

namespace {

using boost::asio::ip::tcp;

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Passes of the I/O queue granted to closed sessions to report themselves at shutdown.
constexpr int kShutdownPasses = 1000;
// The session property that keeps the peer's user found at accept.
const char kPeerUidProperty[] = "peerUid";

void throwIf(const boost::system::error_code& error, const char* step)
{
    if (error)
        throw boost::system::system_error(error, step);
}

} // namespace

struct ServerCommunicator::Listener
{
    explicit Listener(boost::asio::io_context& io) : acceptor(io), retryTimer(io) {}

    tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
};

ServerCommunicator::ServerCommunicator(int port) : listener_(std::make_unique<Listener>(ioContext())), port_(port)
{
}

ServerCommunicator::~ServerCommunicator()
{
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        live_.clear();
    }
    listener_.reset();
}

void ServerCommunicator::start()
{
    if (stopping_)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        tcp::acceptor& acceptor = listener_->acceptor;
        boost::system::error_code error;
        if (acceptor.is_open())
        {
            acceptor.close(error);
            throwIf(error, "close");
        }
        const auto address = boost::asio::ip::make_address("127.0.0.1", error);
        throwIf(error, "make_address");
        const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port_ & 0xffff));
        acceptor.open(endpoint.protocol(), error);
        throwIf(error, "open");
        // On Linux this still refuses a port that a live listener holds.
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        throwIf(error, "set_option");
        acceptor.bind(endpoint, error);
        throwIf(error, "bind");
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
        throwIf(error, "listen");
        const std::uint16_t listening = acceptor.local_endpoint(error).port();
        throwIf(error, "local_endpoint");
        onListening(listening);
        localPort_ = listening;
        LOG_INFO(logger(), "Listen to the port " << localPort_);
        acceptNext();
    }
    // Every handler of a page runs here: none may wait.
    const PageThreadMark servingPages;
    ioContext().run();
    localPort_ = 0;
}

void ServerCommunicator::acceptNext()
{
    SessionPtr session = createSession();
    listener_->acceptor.async_accept(
        session->transport().socket,
        [this, session](const boost::system::error_code& error) { onAccept(session, error); });
}

bool ServerCommunicator::onAccept(const SessionPtr& session, const boost::system::error_code& error)
{
    if (stopping_)
        return false;
    if (error)
    {
        LOG_ERROR(logger(), "accept failed. code: " << error.value() << ", msg: " << error.message()
                                                    << "; accepting again shortly");
        notifyObservers("common::network::ServerCommunicator::onAccept", &CommunicatorObserver::onAcceptFailed,
                        session);
        retryAcceptLater();
        return true;
    }
    if (!isPeerAllowed(session))
    {
        // The session goes with this handler, closing its socket.
        acceptNext();
        return true;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        if (stopping_)
            return false;
        LOG_INFO(logger(), "connection ACCEPTED...");
        session->startReading();
        live_[session->id()] = session;
    }
    notifyObservers("common::network::ServerCommunicator::onAccept", &CommunicatorObserver::onSessionAccepted, session);
    if (stopping_)
        return false;
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    acceptNext();
    return true;
}

void ServerCommunicator::retryAcceptLater()
{
    listener_->retryTimer.expires_after(kAcceptRetryDelay);
    listener_->retryTimer.async_wait([this](const boost::system::error_code& error) {
        if (error || stopping_)
            return;
        acceptNext();
    });
}

bool ServerCommunicator::isPeerAllowed(const SessionPtr& session)
{
    const auto uid = platform::loopbackPeerUid(session->transport().socket.native_handle());
    if (!uid)
    {
        LOG_ERROR(logger(), "connection REFUSED: the user of the connecting process is unknown");
        return false;
    }
    if (!isAllowedLinkUser(*uid))
    {
        LOG_ERROR(logger(), "connection REFUSED: a process of user " << *uid << " may not connect");
        return false;
    }
    session->setProperty(kPeerUidProperty, *uid);
    return true;
}

std::optional<unsigned> ServerCommunicator::peerUid(const Session& session)
{
    boost::any value;
    if (!session.getProperty(kPeerUidProperty, value))
        return std::nullopt;
    const unsigned* uid = boost::any_cast<unsigned>(&value);
    return uid ? std::optional<unsigned>(*uid) : std::nullopt;
}

bool ServerCommunicator::mayStillConnect(const Session& session)
{
    const std::optional<unsigned> uid = peerUid(session);
    return !uid || isAllowedLinkUser(*uid);
}

void ServerCommunicator::closeSessionsOfUsersNoLongerAllowed()
{
    for (const SessionPtr& session : liveSessions())
    {
        if (mayStillConnect(*session))
            continue;
        LOG_WARNING(logger(), session->describe() << ". closed: a process of user " << peerUid(*session).value_or(0)
                                                  << " may no longer connect");
        session->close();
    }
}

void ServerCommunicator::shutdown()
{
    ScopedTrace trace(logger(), "common::network::ServerCommunicator::shutdown");
    stopping_ = true;
    boost::asio::post(ioContext(), [this] { shutdownOnIoThread(); });
}

void ServerCommunicator::shutdownOnIoThread()
{
    boost::system::error_code ignored;
    listener_->retryTimer.cancel();
    listener_->acceptor.close(ignored);
    for (const SessionPtr& session : liveSessions())
        session->close();
    // The closed sessions' failed reads are queued now; stop once they have been reported.
    boost::asio::post(ioContext(), [this] { finishShutdown(kShutdownPasses); });
}

void ServerCommunicator::finishShutdown(int passesLeft)
{
    bool sessionsLeft = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        sessionsLeft = !live_.empty();
    }
    if (sessionsLeft && passesLeft > 0)
    {
        boost::asio::post(ioContext(), [this, passesLeft] { finishShutdown(passesLeft - 1); });
        return;
    }
    ioContext().stop();
}

void ServerCommunicator::send(const std::string& text, const SessionPtr& session, OutgointMsgDestination::Type type,
                              const std::string& user)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(logger(), "Failed to send message with size "
                                << text.size() << ": message size is too big for packing with single call");
        return;
    }
    if (session)
    {
        sendToSession(text, session);
        return;
    }
    const std::vector<SessionPtr> sessions = liveSessions();
    LOG_INFO(logger(), "S[ ]: msg SENT: " << text);
    for (const SessionPtr& candidate : sessions)
    {
        if (candidate->isHandshakeComplete() && getSessionType(*candidate) == type
            && (user.empty() || sessionUser(*candidate) == user))
            candidate->send(text);
    }
}

void ServerCommunicator::sendToSession(const std::string& text, const SessionPtr& session)
{
    if (!session->isHandshakeComplete())
    {
        LOG_ERROR(logger(), session->describe() << ". msg NOT SENT, handshake not complete: " << text);
        return;
    }
    LOG_INFO(logger(), session->describe() << ". msg SENT: " << text);
    session->send(text);
}

void ServerCommunicator::sendAndCompleteHandshake(const std::string& text, const SessionPtr& session)
{
    if (!session)
        return;
    LOG_INFO(logger(), session->describe() << ". msg SENT: " << text);
    session->sendAndCompleteHandshake(text);
}

SessionPtr ServerCommunicator::findSession(int id) const
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    auto found = live_.find(id);
    return found == live_.end() ? SessionPtr() : found->second;
}

bool ServerCommunicator::hasSession(OutgointMsgDestination::Type type, const std::wstring& name) const
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    for (const auto& entry : live_)
    {
        if (getSessionType(*entry.second) == type && sessionName(*entry.second) == name)
            return true;
    }
    return false;
}

bool ServerCommunicator::removeSession(const SessionPtr& session)
{
    if (!session)
        return false;
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    auto found = live_.find(session->id());
    if (found == live_.end())
        return false;
    retire(found->second);
    live_.erase(found);
    return true;
}

std::vector<SessionPtr> ServerCommunicator::liveSessions() const
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    std::vector<SessionPtr> sessions;
    sessions.reserve(live_.size());
    for (const auto& entry : live_)
        sessions.push_back(entry.second);
    return sessions;
}

} // namespace common::network
