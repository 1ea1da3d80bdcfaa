// Asks every connection who made it, at accept, before its TLS handshake and before a worker
// takes it up: only a process of root, of the service's own user or of the active session's user
// is served; any other, and one whose user cannot be read, is closed unheard, its refusal logged
// through a RefusalLog (told by the watcher when due), so that a storm cannot flood the log.
// The user found stays with the connection (peerUid) until it is upgraded or ends.
//
// Also keeps connections that have not yet become page connections from holding the secure
// server's workers: from its accept, a connection has the handshake time-out for the TLS
// handshake and the HTTP requests up to its WebSocket upgrade; when the time runs out its
// socket is shut down, which ends whatever its worker waits for. Each user other than root may
// have at most perUser such unfinished connections from all its peer addresses together, root
// perPeer from each; one more is closed at accept. The bound is the user's own: one user's
// silent connections never refuse another user's, and a user binding its connections to other
// loopback addresses gains no more workers.
//
// The time-out counts from when a worker takes the connection up (started()), so that a
// connection queued behind stalled ones gets its full time; a connection still queued after
// kQueuedLimit is shut down too.
//
// The server calls accept() (as its connection filter) on its acceptor thread; a connection
// calls started() when a worker takes it, and completed() when it is upgraded and when it
// ends, whichever comes first.
// Threads: every operation from any thread; one watcher thread of its own.
#pragma once

#include "common/network/LinkUsers.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace Poco {
class Logger;
}

namespace service {

class HandshakeGuard : public Poco::Net::TCPServerConnectionFilter
{
public:
    using Ptr = Poco::AutoPtr<HandshakeGuard>;
    static constexpr std::chrono::seconds kQueuedLimit{60};

    // The user of the process at the far end of a connected socket; nullopt when unknown.
    using PeerUser = std::function<std::optional<unsigned>(int descriptor)>;

    HandshakeGuard(std::chrono::milliseconds timeout, int perPeer, int perUser, Poco::Logger& logger);
    HandshakeGuard(std::chrono::milliseconds timeout, int perPeer, int perUser, Poco::Logger& logger,
                   PeerUser peerUser);

    bool accept(const Poco::Net::StreamSocket& socket) override;
    // The user of the peer accepted on the socket, while the connection is unfinished.
    std::optional<unsigned> peerUid(const Poco::Net::Socket& socket) const;
    void started(const Poco::Net::Socket& socket);
    // Idempotent; unknown sockets are ignored.
    void completed(const Poco::Net::Socket& socket);
    // Shuts down every unfinished connection whose user may no longer connect (logged).
    void closeUsersNoLongerAllowed();
    // Shuts every unfinished connection down and ends the watcher.
    void stop();

    std::size_t unfinished() const;

protected:
    ~HandshakeGuard() override;

private:
    using Clock = std::chrono::steady_clock;

    struct Entry
    {
        Poco::Net::StreamSocket socket; // keeps the socket object, so its key stays unique
        int descriptor = -1;            // our own duplicate, shut down at the deadline
        std::string peer;
        unsigned uid = 0;
        Clock::time_point deadline;
    };

    // One user (root: at one peer address).
    using PeerKey = std::pair<unsigned, std::string>;
    static PeerKey peerKey(unsigned uid, const std::string& peer);
    struct Peer
    {
        int unfinished = 0;
        bool refusing = false;
    };

    bool isUserAllowed(const Poco::Net::StreamSocket& socket, unsigned& uid);
    void watch();
    void dropLocked(std::map<const Poco::Net::SocketImpl*, Entry>::iterator entry, bool shutDown);

    const std::chrono::milliseconds timeout_;
    const int perPeer_;
    const int perUser_;
    Poco::Logger& logger_;
    const PeerUser peerUser_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const Poco::Net::SocketImpl*, Entry> entries_;
    std::map<PeerKey, Peer> peers_;
    bool stopping_ = false;
    common::network::RefusalLog refusals_;
    std::thread watcher_;
};

} // namespace service
