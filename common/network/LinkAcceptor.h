// common::network::LinkAcceptor: the local link's accepting thread. It accepts on the listening
// socket and asks who made each connection: a process of any user but root, this process's own
// and the active session's is closed at once, unheard (its refusal told through a RefusalLog),
// and only an admitted connection is handed on, with TCP_NODELAY set (an answer of several frames
// never waits for the peer's delayed acknowledgement). So the thread that serves pages never sees
// another account's connections, and a storm of them costs it nothing.
// A failed accept (no descriptor left) is handed on as its error, and accepting rests briefly.
// Descriptors are shared with the service's own work: a user but root and this process's own
// holds at most a bound of connections at once (LinkHolds), and none is admitted for such a
// user while the descriptors in use come near the limit, so one account's flood of connections
// never takes what root's pages and the service's own files need. Both are refusals as above.
//
// Threads: start and stop from one thread, requestStop from any. The accepting thread waits only
// in its poll, which the stop wakes; admitted and failed are called on it.
#pragma once

#include "common/network/LinkUsers.h"
#include "common/network/WakeEvent.h"
#include "platform/Folders.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Poco {
class Logger;
}

namespace common::network {

// The link connections each user holds at once. Any thread; one lock of its own.
class LinkHolds : public std::enable_shared_from_this<LinkHolds>
{
public:
    using Hold = std::shared_ptr<void>;
    static constexpr std::size_t kDefaultPerUser = 256;

    explicit LinkHolds(std::size_t perUser = kDefaultPerUser);

    void setPerUser(std::size_t perUser);
    // One more connection of uid, held until the last copy of the hold goes; empty when uid
    // holds its bound already. Root's and this process's own user are counted, never bounded.
    Hold take(unsigned uid);
    std::size_t held(unsigned uid) const;

private:
    void release(unsigned uid);

    mutable std::mutex mutex_;
    std::size_t perUser_;
    std::map<unsigned, std::size_t> held_;
};

class LinkAcceptor
{
public:
    // The admitted connection's socket (non-blocking), the user of its peer and its hold (to be
    // kept as long as the connection is).
    using Admitted = std::function<void(platform::Descriptor socket, unsigned uid, LinkHolds::Hold hold)>;
    // errno of the failed accept.
    using Failed = std::function<void(int error)>;

    // listeningSocket: bound and listening; borrowed, never closed here.
    LinkAcceptor(int listeningSocket, Poco::Logger& logger, std::shared_ptr<LinkHolds> holds, Admitted admitted,
                 Failed failed);
    // Stops.
    ~LinkAcceptor();

    LinkAcceptor(const LinkAcceptor&) = delete;
    LinkAcceptor& operator=(const LinkAcceptor&) = delete;

    // Starts the thread; throws std::system_error when it cannot start.
    void start();
    // Asks the thread to end; never waits.
    void requestStop();
    // Ends the thread and waits for it.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    void run() noexcept;
    void step();
    void acceptSome();
    void judge(platform::Descriptor socket);
    int pollTimeout(Clock::time_point now) const;

    const int listening_;
    Poco::Logger& logger_;
    const std::shared_ptr<LinkHolds> holds_;
    const Admitted admitted_;
    const Failed failed_;
    RefusalLog refusals_;
    WakeEvent wake_;
    std::atomic<bool> stopping_{false};
    Clock::time_point pausedUntil_{}; // accepting thread only
    std::thread thread_;
};

} // namespace common::network
