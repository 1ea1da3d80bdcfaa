#include "common/network/ClientCommunicator.h"

#include "common/Logging.h"
#include "common/network/Session.h"
#include "common/network/SessionTransport.h"
#include "platform/PeerCredentials.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace common::network {

using boost::asio::ip::tcp;

namespace {
constexpr std::chrono::milliseconds kHandshakePatience{2000};
} // namespace

ClientCommunicator::ClientCommunicator() = default;

ClientCommunicator::~ClientCommunicator()
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    current_.reset();
    connecting_.reset();
}

void ClientCommunicator::setEndpoint(const std::string& host, int port)
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    host_ = host;
    port_ = port;
}

std::pair<std::string, int> ClientCommunicator::endpoint() const
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    return {host_, port_};
}

void ClientCommunicator::setSocketUser(std::optional<unsigned> uid)
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    socketUser_ = uid;
}

// Called with the sessions lock held. An unset user leaves the socket to the connect.
boost::system::error_code ClientCommunicator::openAsSocketUser(const SessionPtr& session)
{
    boost::system::error_code error;
    if (!socketUser_)
        return error;
    const int made = platform::socketOfUser(*socketUser_, AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
    if (made < 0)
    {
        LOG_ERROR(logger(), "cannot make a socket as user " << *socketUser_ << ": " << std::strerror(errno));
        return boost::asio::error::access_denied;
    }
    session->transport().socket.assign(tcp::v4(), made, error);
    if (error)
        ::close(made);
    return error;
}

void ClientCommunicator::connect()
{
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        if (disconnected_)
            return;
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(host_, error);
        if (error)
            throw std::invalid_argument("not a numeric address: '" + host_ + "'");
        const tcp::endpoint target(address, static_cast<std::uint16_t>(port_ & 0xffff));
        ioContext().restart();
        running_ = true;
        ++generation_;
        SessionPtr session = createSession();
        connecting_ = session;
        if (const auto refused = openAsSocketUser(session))
            boost::asio::post(ioContext(), [this, session, refused] { onConnect(session, refused); });
        else
            session->transport().socket.async_connect(
                target, [this, session](const boost::system::error_code& result) { onConnect(session, result); });
    }
    try
    {
        ioContext().run();
    }
    catch (...)
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        running_ = false;
        connecting_.reset();
        throw;
    }
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    running_ = false;
    connecting_.reset();
}

void ClientCommunicator::onConnect(const SessionPtr& session, const boost::system::error_code& error)
{
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        if (connecting_ == session)
            connecting_.reset();
    }
    if (error || !isServiceAtOtherEnd(session))
    {
        notifyObservers("common::network::ClientCommunicator::onConnect", &CommunicatorObserver::onConnectFailed,
                        session);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        if (ioContext().stopped() || disconnected_)
            return; // the session goes with this handler, closing its socket
        if (current_)
            removeSession(current_);
        current_ = session;
    }
    notifyObservers("common::network::ClientCommunicator::onConnect", &CommunicatorObserver::onSessionConnected,
                    session);
    LOG_INFO(logger(), "connected to endpoint.");
    // Outside the lock: a session its observer closed already is retired and reported here.
    session->startReading();
}

// Before a byte goes out: a port the registry still names after the service died may be held
// by another account, which must hear nothing (a page's password among it).
bool ClientCommunicator::isServiceAtOtherEnd(const SessionPtr& session)
{
    const int port = endpoint().second;
    const platform::ServiceEnd end =
        platform::checkServiceEnd(session->transport().socket.native_handle(), kHandshakePatience, [this] {
            std::lock_guard<std::recursive_mutex> lock(sessionsLock());
            return disconnected_;
        });
    if (end.isService)
        return true;
    LOG_ERROR(logger(), "not the service at port " << port << ", nothing is sent: " << end.why);
    session->close();
    return false;
}

void ClientCommunicator::disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    disconnected_ = true;
    if (!running_)
        return;
    const unsigned generation = generation_;
    boost::asio::post(ioContext(), [this, generation] { closeConnectionOnIoThread(generation); });
}

void ClientCommunicator::closeConnectionOnIoThread(unsigned generation)
{
    SessionPtr current;
    SessionPtr connecting;
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        if (generation != generation_)
            return;
        current = current_;
        connecting = connecting_;
    }
    // Their failed completions are queued now and run before the stop below.
    if (current)
        current->close();
    if (connecting)
        connecting->close();
    boost::asio::post(ioContext(), [this] { ioContext().stop(); });
}

void ClientCommunicator::allowConnect()
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    disconnected_ = false;
}

bool ClientCommunicator::send(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    if (!current_ || !current_->isHandshakeComplete())
    {
        LOG_WARNING(logger(), "First need to complete handshake.");
        return false;
    }
    LOG_INFO(logger(), current_->describe() << ". msg SENT: " << text);
    return current_->send(text);
}

void ClientCommunicator::sendUnchecked(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    if (current_)
        current_->send(text);
}

bool ClientCommunicator::removeSession(const SessionPtr& session)
{
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    if (!session || !current_ || current_->id() != session->id())
        return false;
    retire(current_);
    current_.reset();
    return true;
}

} // namespace common::network
