// common::network::ServerCommunicator: the listening end of the local link. It accepts TCP
// connections on 127.0.0.1 at one port, keeps each as a live session indexed by its id, tells
// its observers of every accepted and closed session and of every message, and sends texts to
// one session or to all handshaken sessions of one kind.
//
// Guarantees:
// - Only local processes of root, of this process's user or of the active session's user are
//   accepted; any other connection is closed at once, unheard, by the accepting thread
//   (LinkAcceptor), before the I/O thread sees it; refusals are logged without flooding the log.
// - Accepted connections send without waiting for the peer's acknowledgements (TCP_NODELAY).
// - A failed accept (no free descriptor, for instance) is logged, reported and retried after
//   a short delay, unless the server is stopping.
// - shutdown() may come from any thread: the I/O thread then closes the acceptor and every
//   session (each reported once through onSessionClosed) and start() returns.
// - A direct send to a session that has not completed its handshake reaches nobody.
// - Nothing is sent to a session whose user may not connect now: one judged under an older
//   generation of the standing is judged again first, and closed when left out.
//
// Threads: start() runs the I/O service on the calling thread, where every completion and
// observer call of the server happens; connections are accepted and judged on a thread of the
// server's own, which start() ends before it returns. send, sendAndCompleteHandshake, findSession,
// hasSession and shutdown may be called from any thread.
#pragma once

#include "common/network/Communicator.h"
#include "common/network/LinkUsers.h"
#include "common/network/OutgointMsgDestination.h"
#include "platform/Folders.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::network {

class ServerCommunicator : public Communicator
{
public:
    // port 0 listens on a free port chosen by the system (see localPort).
    explicit ServerCommunicator(int port);
    ~ServerCommunicator() override;

    // Under the sessions lock: moves the live session with the same id to the toDelete list.
    bool removeSession(const SessionPtr& session) override;

    // Opens 127.0.0.1:port and serves on the calling thread until shutdown. Throws
    // boost::system::system_error named after the failed step ("open", "set_option", "bind",
    // "listen"), std::system_error when the accepting thread cannot
    // start. Returns at once after a shutdown.
    virtual void start();
    // Stops serving; see the guarantees above. Any thread; never waits.
    virtual void shutdown();
    // Direct to session when it is given: sent only when its handshake is complete, otherwise
    // logged and dropped. Without a session: to every live handshaken session whose "type" is
    // type and, when user is not empty, whose "user" is user. A text over 65535 bytes is
    // refused with a logged error.
    virtual void send(const std::string& text, const SessionPtr& session, OutgointMsgDestination::Type type,
                      const std::string& user = std::string());
    // send() without a session, to those of the sessions that hear the asker's act only
    // (hearsActOf).
    void sendForAct(const std::string& text, OutgointMsgDestination::Type type, const Asker& asker);
    // The newest state of key to every live handshaken session of the type, as send(): one
    // that is behind and whose earlier state of the key still waits to be written gets this
    // one in its place (Session::sendState). With an asker, to those that hear its act only.
    void sendState(const std::string& key, const std::string& text, OutgointMsgDestination::Type type,
                   const Asker* asker = nullptr);
    // An admitted connection (error clear) or a failed accept, on the I/O thread; true when
    // accepting goes on.
    virtual bool onAccept(const SessionPtr& session, const boost::system::error_code& error);

    // The HELLO answer: queues text on the session and marks its handshake complete in one
    // step, so that no message of another thread can overtake the answer or miss the session.
    void sendAndCompleteHandshake(const std::string& text, const SessionPtr& session);
    // The live session with that id, or empty.
    SessionPtr findSession(int id) const;
    // Whether a live session (handshaken or not) has this "type" and exactly this "name".
    bool hasSession(OutgointMsgDestination::Type type, const std::wstring& name) const;

    // Closes every live session whose peer may no longer connect now (its user is none of root,
    // this process's user and the active session's user any more); each is reported closed as
    // any other. Any thread.
    void closeSessionsOfUsersNoLongerAllowed();
    // The user of the session's peer, as found when it was accepted; nullopt when not looked up.
    static std::optional<unsigned> peerUid(const Session& session);
    // Whether the session's peer may connect now (a session whose user was never looked up
    // may). Reads the active session; any thread.
    static bool mayStillConnect(const Session& session);
    // mayStillConnect, read afresh only when the standing's generation moved since the session
    // was last judged. Any thread.
    static bool mayStillHear(Session& session);

    // The link connections a user but root and this process's own may hold at once; past it a
    // new one of that user is refused. Any thread.
    void setLinkConnectionsPerUser(std::size_t count);

    // The port being listened on, 0 while not listening.
    std::uint16_t localPort() const { return localPort_; }
    bool isStopping() const { return stopping_; }

protected:
    // The port of the next start(); a derived class may move it between attempts.
    int port() const { return port_; }
    void setPort(int port) { port_ = port; }
    // The port listens: called by start() before localPort() tells it and before any handler
    // runs. What it throws fails the start.
    virtual void onListening(std::uint16_t /*port*/) {}
    // A copy of the live sessions, in id order.
    std::vector<SessionPtr> liveSessions() const;
    // Whether the session may be sent to now; closed, logged, when its user may no longer
    // connect. Every send asks it first.
    bool mayHear(const SessionPtr& session);

private:
    struct Listener;

    void listen();
    void stopAccepting();
    // On the I/O thread: an admitted connection of that user becomes a live session.
    // hold: kept with the session until it is removed.
    void adopt(platform::Descriptor socket, unsigned uid, std::shared_ptr<void> hold);
    void shutdownOnIoThread();
    void finishShutdown(int passesLeft);
    void sendToSession(const std::string& text, const SessionPtr& session);
    // The live handshaken sessions of the type (and user name, when not empty) that may hear
    // now and, with an asker, hear its act.
    std::vector<SessionPtr> audience(OutgointMsgDestination::Type type, const std::string& user, const Asker* asker);
    void broadcast(const std::string& text, OutgointMsgDestination::Type type, const std::string& user,
                   const Asker* asker);

    std::unique_ptr<Listener> listener_;
    std::map<int, SessionPtr> live_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> port_;
    std::atomic<std::uint16_t> localPort_{0};
};

} // namespace common::network
