// EventsServer: the listener for the updater processes' progress events. A small TCP server on
// 127.0.0.1 that takes the first free port of a list, identifies each incoming connection by
// the registration message its updater sends first, and routes texts both ways between that
// connection and the one subscriber of the id (the game's manager). Frames are those of the
// local link.
//
// Registration is authenticated. Before starting an updater run for a game the service calls
// prepareRun(id), which returns a fresh random token, and passes that token to the updater
// process in the environment variable ZELVO_UPDATER_TOKEN (kTokenVariable; never on the
// command line). The updater's first message is a JSON object
//     {"registration_id": <id>, "registration_token": "<token>"}
// (other members are ignored). A registration without a subscriber, without the id's current
// token, or for an id that already has a connection is refused and the connection closed.
// A connection that does not register within the registration time-out is closed.
//
// Peers and threads (EventsListener): a connection from a process of any user but root, the
// service's own and the active session's is closed at once, unheard. One thread accepts and
// reads registrations; a connection gets a thread of its own only once its registration is
// admitted, and an id has at most one, so the listener has at most one thread per subscribed
// id (one per game, each running at most one updater) beside its accepting one, none from a
// shared pool.
//
// Texts sent to an id with no registered updater wait for it and go out, in order, on
// registration; they are capped in age and in number per id, and prepareRun() (a new run)
// clears them.
//
// Threads: every public operation may be called from any thread. Subscriber calls come from
// the connection's thread without the listener's lock; unsubscribe() returns only when no call
// to that subscriber is in progress on another thread. stop() shuts every connection's
// socket and waits for them a bounded time.
#pragma once

#include "common/network/MessagesObserver.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Logger;
} // namespace Poco

namespace common::network {

class EventsHub;
class EventsListener;

class EventsServer
{
public:
    static constexpr const char* kTokenVariable = "ZELVO_UPDATER_TOKEN";

    struct Limits
    {
        std::chrono::milliseconds registrationTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds pendingMaxAge{std::chrono::minutes(10)};
        std::size_t pendingMaxCount = 100;
        // Connections that wait for their registration, without a thread; the oldest is closed
        // to make room.
        std::size_t pendingMaxConnections = 64;
        std::chrono::milliseconds sendTimeout{std::chrono::seconds(5)};
        std::chrono::milliseconds stopTimeout{std::chrono::seconds(10)};
    };

    EventsServer();
    explicit EventsServer(const Limits& limits);
    // Stops. A class that overrides parseRegistrationId calls stop() in its own destructor.
    virtual ~EventsServer();

    EventsServer(const EventsServer&) = delete;
    EventsServer& operator=(const EventsServer&) = delete;

    // Listens on 127.0.0.1 at the first port of the list that binds (0: any free port);
    // false, logged, when none does. A running listener is stopped first.
    bool start(const std::vector<std::uint16_t>& ports);
    // Stops accepting, shuts every connection down and waits for them, at most the stop
    // time-out (logged when they outlive it).
    void stop();
    // The port being listened on; 0 when not running.
    std::uint16_t port() const;

    // At most one subscriber per id: a second one is refused (logged).
    void subscribe(int id, MessagesObserver* observer);
    // Only the subscriber itself may unsubscribe; waits for its calls in progress on other
    // threads (a wait as platform::assertMayWait checks it). Pending texts and a registered
    // connection are left alone.
    void unsubscribe(int id, MessagesObserver* observer);

    // Sends text to the updater registered with id, or keeps it until one registers. A text
    // over 65535 bytes is refused (logged). Socket errors reach the caller.
    void send(int id, const std::string& text);
    // A new updater run for id: its waiting texts are dropped and a new registration token is
    // made and returned (for kTokenVariable of the updater's environment).
    std::string prepareRun(int id);
    // Closes the link of the updater registered with id at once: the id may register again
    // from now on, whatever the old updater's process still holds (one its user traces at its
    // exit). The subscriber hears no onDisconnected of it. False when no link was bound to id.
    bool closeLink(int id);
    // Closes the links of updaters whose user may no longer connect (the active session's user
    // changed), and their connections that wait for their registration; subscribers hear them
    // close as any other. Done on the accepting thread: the caller never waits for a send.
    void closeConnectionsOfUsersNoLongerAllowed();
    // Drops the texts waiting for id.
    void clearPending(int id);
    std::size_t pendingCount(int id) const;
    bool isBound(int id) const;

    // The registration id of a registration message: its "registration_id" when that is a
    // whole number within the 32-bit range; 0 otherwise (not JSON, not an object, missing, a
    // string, a fraction).
    virtual int parseRegistrationId(const std::string& text) const;
    // Its "registration_token" when that is a string; empty otherwise.
    static std::string parseRegistrationToken(const std::string& text);

private:
    const Limits limits_;
    std::shared_ptr<EventsHub> hub_;
    mutable std::mutex serverMutex_;
    std::unique_ptr<EventsListener> listener_;
    std::uint16_t port_ = 0;
};

// The commands to an updater: {"name": "pause"}, {"name": "resume"}, {"name": "stop"}.
std::string makePauseMessage();
std::string makeResumeMessage();
std::string makeStopMessage();

// The logger of the events link, "IPCLogger".
Poco::Logger& getIPCLogger();

} // namespace common::network
