// EventsListener: the events listener's one accepting thread. It accepts on the listening
// socket and closes at once, unheard, a peer that is a process of any user but root, the
// service's own user and the active session's user (or the one the service still serves as
// the session's, see mayReachUpdaters). Every other connection waits without a
// thread of its own for its registration: at most Limits::pendingMaxConnections of them (to make
// room, the oldest whose user is not known goes first, else the oldest), each for at most the
// registration time-out, or a quarter of a second when its user is not known (it closed its end
// already, so it holds nothing and only what it sent before is read). Refusals are logged through
// a RefusalLog, so that a storm of them cannot flood the log. Accepted connections send without
// waiting for the peer's acknowledgements (TCP_NODELAY). The registration goes to
// the hub, and only a connection it admits is given a thread (EventsConnection). Whatever fails
// inside the thread (a connection's thread that cannot start, an exception) is logged and the
// thread goes on.
//
// Threads: start and stop from one thread (the listener's owner); the accepting thread does
// nothing that waits but its poll, which the stop wakes.
#pragma once

#include "common/network/EventsServer.h"
#include "common/network/LinkUsers.h"
#include "common/network/SmartBuffer.h"
#include "common/network/WakeEvent.h"
#include "platform/Folders.h"

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <thread>

namespace common::network {

class EventsHub;

class EventsListener
{
public:
    // socket: bound and listening.
    EventsListener(Poco::Net::ServerSocket socket, std::shared_ptr<EventsHub> hub);
    // Stops.
    ~EventsListener();

    EventsListener(const EventsListener&) = delete;
    EventsListener& operator=(const EventsListener&) = delete;

    // Starts the accepting thread; false (logged) when it cannot be started.
    bool start();
    // Ends the accepting thread, closes the listening socket and every connection that has not
    // registered. Connections that have their own threads are the hub's to stop.
    void stop();
    // Has the accepting thread close every connection, waiting or registered, whose user may no
    // longer connect. Any thread; never waits.
    void closeUsersNoLongerAllowed();

private:
    using Clock = std::chrono::steady_clock;

    struct Waiting
    {
        platform::Descriptor socket;
        Clock::time_point deadline;
        std::unique_ptr<SmartBuffer<>> received;
        std::optional<unsigned> peerUid;
    };

    void run() noexcept;
    void step();
    void closeWhomTheSessionLeavesOut();
    void acceptAll();
    void takeConnection(platform::Descriptor socket);
    // Reads what came; true while the connection still waits for its registration.
    bool readRegistration(Waiting& waiting);
    void startConnection(Waiting& waiting, int admittedId, std::string registration);
    int pollTimeout(Clock::time_point now) const;

    Poco::Net::ServerSocket socket_;
    std::shared_ptr<EventsHub> hub_;
    WakeEvent wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> judging_{false};
    std::thread thread_;
    // Accepting thread only.
    std::list<Waiting> waiting_;
    Clock::time_point acceptPausedUntil_{};
    Clock::time_point crowdTold_{};
    RefusalLog refusals_;
};

} // namespace common::network
