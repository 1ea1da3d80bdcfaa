/*
 * Accepts link connections on the loopback address, makes each one a session, and sends text to
 * one session or to all that match a type, a user or an asker. A separate thread accepts and posts
 * each socket to the I/O loop, which start() runs on its caller's thread; there the session is
 * registered in live_ and begins reading. Before text goes out the peer's user is judged again,
 * and a session whose user is no longer allowed is closed instead. The recursive sessions lock
 * guards live_ and the acceptor; broadcasts work on a copied list, so they do not send under that
 * lock.
 */
#include "common/network/ServerCommunicator.h"

#include "common/Logging.h"
#include "common/PageThread.h"
#include "common/ScopedTrace.h"
#include "common/network/LinkAcceptor.h"
#include "common/network/LinkUsers.h"
#include "common/network/Session.h"
#include "common/network/SessionTransport.h"
#include "common/network/SmartBuffer.h"

#include <boost/any.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace common::network {

namespace {

using boost::asio::ip::tcp;

// What the kernel holds of a link connection's unsent frames (it doubles it): ample for loopback.
constexpr int kLinkSendBuffer = 64 * 1024;

// Passes of the I/O queue granted to closed sessions to report themselves at shutdown.
constexpr int kShutdownPasses = 1000;
// The session property that keeps the peer's user found at accept.
const char kPeerUidProperty[] = "peerUid";
// The standing's generation at which the session's user was last found allowed.
const char kJudgedProperty[] = "standingJudged";
// The session's share of its user's bound of link connections.
const char kHoldProperty[] = "linkHold";

// Names the failed step in the exception, e.g. "bind", so the caller of start() can tell a taken
// port from another failure.
void throwIf(const boost::system::error_code& error, const char* step)
{
    if (error)
        throw boost::system::system_error(error, step);
}

} // namespace

struct ServerCommunicator::Listener
{
    explicit Listener(boost::asio::io_context& io) : socket(io) {}

    tcp::acceptor socket;
    // Belongs to the listener rather than to the acceptor, so the per-user bound can be set before
    // start() and outlasts any one acceptor.
    const std::shared_ptr<LinkHolds> holds = std::make_shared<LinkHolds>();
    // Guarded by the sessions lock; made by start().
    std::unique_ptr<LinkAcceptor> accepting;
};

// Only remembers the port; nothing is opened until start().
ServerCommunicator::ServerCommunicator(int port) : listener_(std::make_unique<Listener>(ioContext())), port_(port)
{
    setWriteGate(&ServerCommunicator::mayStillHear);
}

// The acceptor goes first, because its callbacks capture this object. The socket goes last, while
// the I/O context it was built on still exists.
ServerCommunicator::~ServerCommunicator()
{
    stopAccepting();
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        live_.clear();
    }
    listener_.reset();
}

// Blocks until the I/O context is stopped. After a shutdown() it returns at once without opening
// the port.
void ServerCommunicator::start()
{
    if (stopping_)
        return;
    listen();
    try
    {
        // Kept busy without a session: accepting happens on a thread of its own.
        const auto work = boost::asio::make_work_guard(ioContext());
        // Every handler of a page runs here: none may wait.
        const PageThreadMark servingPages;
        // An exception thrown by a handler comes out of run(), so the catch below closes the port
        // before passing it on.
        ioContext().run();
    }
    catch (...)
    {
        stopAccepting();
        localPort_ = 0;
        throw;
    }
    stopAccepting();
    localPort_ = 0;
}

// Opens the port and starts the acceptor on its native handle. Each step throws on failure; a
// socket left open by that is closed by the next call or by the destructor.
void ServerCommunicator::listen()
{
    // What a failed attempt left (its thread, its socket) goes first.
    stopAccepting();
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    tcp::acceptor& acceptor = listener_->socket;
    boost::system::error_code error;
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
    // A connection can vanish between being reported and being accepted; a non-blocking handle
    // then returns an error instead of holding the accepting thread.
    acceptor.native_non_blocking(true, error);
    throwIf(error, "set_option");
    // Read back from the socket because a configured port of 0 lets the system choose one.
    const std::uint16_t listening = acceptor.local_endpoint(error).port();
    throwIf(error, "local_endpoint");
    onListening(listening);
    localPort_ = listening;
    LOG_INFO(logger(), "Listen to the port " << localPort_);
    listener_->accepting = std::make_unique<LinkAcceptor>(
        acceptor.native_handle(), logger(), listener_->holds,
        [this](platform::Descriptor socket, unsigned uid, LinkHolds::Hold hold) {
            // The shared pointer keeps the handler copyable while the descriptor has one owner. If
            // the handler is destroyed without running, the descriptor is closed with it.
            auto admitted = std::make_shared<platform::Descriptor>(std::move(socket));
            boost::asio::post(ioContext(), [this, admitted, uid, hold] { adopt(std::move(*admitted), uid, hold); });
        },
        [this](int failure) {
            // Takes the same way to the I/O thread as a success. The session made here only gives
            // the observers something to be told about; it never enters live_.
            boost::asio::post(ioContext(), [this, failure] {
                onAccept(createSession(), boost::system::error_code(failure, boost::system::system_category()));
            });
        });
    listener_->accepting->start();
}

// Can be called repeatedly: a second call finds no acceptor, and closing a closed socket does no
// harm.
void ServerCommunicator::stopAccepting()
{
    std::unique_ptr<LinkAcceptor> accepting;
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        // Taken out under the lock but stopped after its release, so stop() does not keep other
        // threads from the sessions. The socket is closed only afterwards, because the acceptor
        // works on its handle.
        accepting = std::move(listener_->accepting);
    }
    if (accepting)
        accepting->stop();
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    boost::system::error_code ignored;
    listener_->socket.close(ignored);
}

void ServerCommunicator::setLinkConnectionsPerUser(std::size_t count)
{
    listener_->holds->setPerUser(count);
}

// Runs on the I/O thread. The properties are set before onAccept(), so the observers and the first
// read already find the peer's user.
void ServerCommunicator::adopt(platform::Descriptor socket, unsigned uid, std::shared_ptr<void> hold)
{
    if (stopping_)
        return; // closed with the descriptor
    SessionPtr session = createSession();
    boost::system::error_code error;
    session->transport().socket.assign(tcp::v4(), socket.get(), error);
    if (error)
    {
        LOG_ERROR(logger(), "a link connection cannot be served: " << error.message());
        return;
    }
    // Only now does the session's socket own the handle. Released earlier, a failed assign would
    // leak it; not released, it would be closed twice.
    socket.release();
    // A fixed buffer in the kernel: left to grow, a peer that reads nothing takes megabytes of
    // copies there, made on the link's thread, before its frames wait where the limit sees them.
    boost::system::error_code unsized;
    session->transport().socket.set_option(boost::asio::socket_base::send_buffer_size(kLinkSendBuffer), unsized);
    if (unsized)
        LOG_WARNING(logger(), "a link connection keeps its own send buffer: " << unsized.message());
    // Stored as exactly unsigned: peerUid() casts to that type, and a value of another type would
    // read as no known user.
    session->setProperty(kPeerUidProperty, uid);
    session->setProperty(kHoldProperty, std::move(hold));
    onAccept(session, error);
}

// Whether accepting may go on: true after a failed accept as well, false once shutdown has begun.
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
        return true;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        // shutdown() may have set the flag since the first check; a session dropped here is
        // neither read nor registered.
        if (stopping_)
            return false;
        LOG_INFO(logger(), "connection ACCEPTED...");
        // The lock covers both steps, so another thread that reacts to an early read failure
        // cannot look for the session before it is in live_.
        session->startReading();
        live_[session->id()] = session;
    }
    // Outside the lock, so an observer does not hold up other threads that need the sessions.
    notifyObservers("common::network::ServerCommunicator::onAccept", &CommunicatorObserver::onSessionAccepted, session);
    return !stopping_;
}

// Empty when the session carries no user, as when it did not come through adopt().
std::optional<unsigned> ServerCommunicator::peerUid(const Session& session)
{
    boost::any value;
    if (!session.getProperty(kPeerUidProperty, value))
        return std::nullopt;
    const unsigned* uid = boost::any_cast<unsigned>(&value);
    return uid ? std::optional<unsigned>(*uid) : std::nullopt;
}

// A session without a known user passes. This asks about the user afresh each time, whereas
// mayStillHear() remembers the generation already judged.
bool ServerCommunicator::mayStillConnect(const Session& session)
{
    const std::optional<unsigned> uid = peerUid(session);
    return !uid || isAllowedLinkUser(*uid);
}

// Cheap enough for every send: the session keeps the generation of its last approval, 0 if there
// was none, and stillAllowed() starts from it.
bool ServerCommunicator::mayStillHear(Session& session)
{
    const std::optional<unsigned> uid = peerUid(session);
    if (!uid)
        return true;
    boost::any value;
    std::uint64_t judged = 0;
    if (session.getProperty(kJudgedProperty, value))
    {
        if (const std::uint64_t* kept = boost::any_cast<std::uint64_t>(&value))
            judged = *kept;
    }
    const std::uint64_t before = judged;
    if (!stillAllowed(*uid, judged))
        return false;
    // Written back only when the generation moved, which spares a property update on most sends. A
    // refusal is not recorded.
    if (judged != before)
        session.setProperty(kJudgedProperty, judged);
    return true;
}

// More than a test: a refused session is closed here, so ask only about a session that is really
// about to be sent something.
bool ServerCommunicator::mayHear(const SessionPtr& session)
{
    if (mayStillHear(*session))
        return true;
    LOG_WARNING(logger(), session->describe() << ". closed, nothing sent: a process of user "
                                              << peerUid(*session).value_or(0) << " may no longer connect");
    session->close();
    return false;
}

void ServerCommunicator::closeSessionsOfUsersNoLongerAllowed()
{
    // Walks a copy, so live_ may change while sessions are being closed.
    for (const SessionPtr& session : liveSessions())
    {
        if (session->isClosed() || mayStillConnect(*session))
            continue;
        LOG_WARNING(logger(), session->describe() << ". closed: a process of user " << peerUid(*session).value_or(0)
                                                  << " may no longer connect");
        session->close();
    }
}

// Returns without waiting. The flag is set first, so sockets already posted to adopt() are
// dropped; the acceptor is only asked to stop, and start() finishes that once its loop has ended.
void ServerCommunicator::shutdown()
{
    ScopedTrace trace(logger(), "common::network::ServerCommunicator::shutdown");
    stopping_ = true;
    {
        std::lock_guard<std::recursive_mutex> lock(sessionsLock());
        if (listener_->accepting)
            listener_->accepting->requestStop();
    }
    boost::asio::post(ioContext(), [this] { shutdownOnIoThread(); });
}

void ServerCommunicator::shutdownOnIoThread()
{
    for (const SessionPtr& session : liveSessions())
        session->close();
    // The closed sessions' failed reads are queued now; stop once they have been reported.
    boost::asio::post(ioContext(), [this] { finishShutdown(kShutdownPasses); });
}

// Each pass posts itself behind the handlers already queued, giving the closed sessions a turn to
// report and be removed. If one never leaves live_, the passes count down from 1000 to 0 and the
// loop stops anyway.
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
    // Needed even with no session left, because the work guard in start() would keep run() going.
    ioContext().stop();
}

// With a session given, the type and user are ignored; without one, the text is broadcast. A text
// of exactly kMaxFramePayload bytes still goes out.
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
    broadcast(text, type, user, nullptr);
}

void ServerCommunicator::sendForAct(const std::string& text, OutgointMsgDestination::Type type, const Asker& asker)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(logger(), "Failed to send message with size "
                                << text.size() << ": message size is too big for packing with single call");
        return;
    }
    broadcast(text, type, std::string(), &asker);
}

// An empty user or a null asker leaves that filter out.
std::vector<SessionPtr> ServerCommunicator::audience(OutgointMsgDestination::Type type, const std::string& user,
                                                     const Asker* asker)
{
    std::vector<SessionPtr> hearing;
    for (SessionPtr& candidate : liveSessions())
    {
        // mayHear() stands last because it may close the session: those that the other filters
        // exclude are left alone.
        if (candidate->isHandshakeComplete() && getSessionType(*candidate) == type
            && (user.empty() || sessionUser(*candidate) == user) && (!asker || hearsActOf(peerUid(*candidate), *asker))
            && mayHear(candidate))
            hearing.push_back(std::move(candidate));
    }
    return hearing;
}

void ServerCommunicator::broadcast(const std::string& text, OutgointMsgDestination::Type type, const std::string& user,
                                   const Asker* asker)
{
    const std::vector<SessionPtr> hearing = audience(type, user, asker);
    LOG_INFO(logger(), "S[ ]: msg SENT: " << text);
    // One frame for every page: what many pages are told costs one copy, however many they are.
    const Session::Frame frame = hearing.empty() ? nullptr : Session::frameOf(text);
    // The asking page's copy is its own answer: it holds that page's reading as any answer does.
    const ActScope* act = ActScope::current();
    for (const SessionPtr& session : hearing)
    {
        // The asking page is known by the act's key or by its page number. Page 0 counts as no
        // page, so it is never matched against a session id.
        if (act && (act->key() == session.get() || (act->asker().page != 0 && act->asker().page == session->id())))
            session->send(text);
        else
            session->sendShared(frame);
    }
}

void ServerCommunicator::sendState(const std::string& key, const std::string& text, OutgointMsgDestination::Type type,
                                   const Asker* asker)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(logger(), "Failed to send message with size "
                                << text.size() << ": message size is too big for packing with single call");
        return;
    }
    const std::vector<SessionPtr> hearing = audience(type, std::string(), asker);
    LOG_INFO(logger(), "S[ ]: msg SENT: " << text);
    const Session::Frame frame = hearing.empty() ? nullptr : Session::frameOf(text);
    // Every session gets the shared frame together with its key, the asking page included, unlike
    // in broadcast(). The frame is null only when nobody hears, and then this loop does not run.
    for (const SessionPtr& session : hearing)
        session->sendState(key, frame);
}

// A text for a session still in its handshake is logged and dropped, not kept for later.
void ServerCommunicator::sendToSession(const std::string& text, const SessionPtr& session)
{
    if (!session->isHandshakeComplete())
    {
        LOG_ERROR(logger(), session->describe() << ". msg NOT SENT, handshake not complete: " << text);
        return;
    }
    if (!mayHear(session))
        return;
    LOG_INFO(logger(), session->describe() << ". msg SENT: " << text);
    session->send(text);
}

// Does not require a completed handshake, since this is the message that completes it; the user is
// still judged first.
void ServerCommunicator::sendAndCompleteHandshake(const std::string& text, const SessionPtr& session)
{
    if (!session || !mayHear(session))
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

// Counts a session as soon as it is registered, even before its handshake is complete, unlike
// audience().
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

// Looks the session up by id, so a second removal finds nothing, returns false and does not retire
// it again.
bool ServerCommunicator::removeSession(const SessionPtr& session)
{
    if (!session)
        return false;
    std::lock_guard<std::recursive_mutex> lock(sessionsLock());
    auto found = live_.find(session->id());
    if (found == live_.end())
        return false;
    retire(found->second);
    // Gives back the user's share of connections now; other holders of the session pointer would
    // otherwise keep it taken.
    found->second->setProperty(kHoldProperty, boost::any());
    live_.erase(found);
    return true;
}

// The copied pointers keep the sessions alive while a caller walks them, even if they are removed
// meanwhile.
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
