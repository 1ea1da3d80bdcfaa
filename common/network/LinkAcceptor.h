// common::network::LinkAcceptor: the local link's accepting thread. It accepts on the listening
// socket and asks who made each connection: a process of any user but root, this process's own
// and the active session's is closed at once, unheard (its refusal told through a RefusalLog),
// and only an admitted connection is handed on, with TCP_NODELAY set (an answer of several frames
// never waits for the peer's delayed acknowledgement). So the thread that serves pages never sees
// another account's connections, and a storm of them costs it nothing.
// A failed accept (no descriptor left) is handed on as its error, and accepting rests briefly.
//
// Threads: start and stop from one thread, requestStop from any. The accepting thread waits only
// in its poll, which the stop wakes; admitted and failed are called on it.
#pragma once

#include "common/network/LinkUsers.h"
#include "common/network/WakeEvent.h"
#include "platform/Folders.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace Poco {
class Logger;
}

namespace common::network {

class LinkAcceptor
{
public:
    // The admitted connection's socket (non-blocking) and the user of its peer.
    using Admitted = std::function<void(platform::Descriptor socket, unsigned uid)>;
    // errno of the failed accept.
    using Failed = std::function<void(int error)>;

    // listeningSocket: bound and listening; borrowed, never closed here.
    LinkAcceptor(int listeningSocket, Poco::Logger& logger, Admitted admitted, Failed failed);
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
    const Admitted admitted_;
    const Failed failed_;
    RefusalLog refusals_;
    WakeEvent wake_;
    std::atomic<bool> stopping_{false};
    Clock::time_point pausedUntil_{}; // accepting thread only
    std::thread thread_;
};

} // namespace common::network
