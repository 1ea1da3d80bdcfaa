// EventsHub: the routing state of the events listener (connections, bindings, subscribers,
// waiting texts, registration tokens, ids admitted and not yet registered) under one lock. No
// send to a connection happens under it: a peer that does not read (the updater is its user's,
// who may stop it) holds only its own sends, never another game's or a subscription.
// Shared by the listener and its connections, so a connection that outlives a stop still finds
// it; once stopped it routes nothing.
//
// A thread is given only to a registration the hub admits, and an admitted id stays reserved
// until its connection registers or ends: every connection's thread holds a distinct id that
// has a subscriber, so there are never more of them than ids subscribed (one per game, as many
// as the updaters the service can run at once).
#pragma once

#include "common/network/EventsServer.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace common::network {

class EventsConnection;

class EventsHub
{
public:
    using Parser = std::function<int(const std::string&)>;

    EventsHub(const EventsServer::Limits& limits, Parser parser);

    const EventsServer::Limits& limits() const { return limits_; }

    // The check of a registration message before a thread is given to its connection: the id
    // it names when that id has a subscriber, the text carries the id's current token, and no
    // connection holds or is admitted for it; the id is then reserved. 0 otherwise (logged).
    int admit(const std::string& text);
    // Frees an admitted id whose connection never registered.
    void release(int admittedId);

    // A connection's life: attach on its thread's start (false: stopping, end at once), the
    // registration of its admitted id, messages, detach from its destructor.
    bool attach(EventsConnection* connection);
    void registerAdmitted(EventsConnection* connection, int admittedId, const std::string& text);
    void onMessage(EventsConnection* connection, const std::string& text);
    void onConnectionClosed(EventsConnection* connection);

    void subscribe(int id, MessagesObserver* observer);
    void unsubscribe(int id, MessagesObserver* observer);
    void send(int id, const std::string& text);
    std::string prepareRun(int id);
    bool closeLink(int id);
    void clearPending(int id);
    std::size_t pendingCount(int id) const;
    bool isBound(int id) const;

    // Shuts down every connection whose updater's user may not connect now (see
    // isAllowedLinkUser); a connection whose user was not known is left alone.
    void closeConnectionsOfUsersNoLongerAllowed();
    // Refuses new connections and shuts every connection down.
    void stopConnections();
    // Waits until every connection has gone; false when the limit passed first.
    bool waitForConnections(std::chrono::milliseconds limit);
    // No routing after this: the listener is going away.
    void detachParser();
    // Lets connections in again after a stop (a listener started anew).
    void reopen(Parser parser);

private:
    struct Subscription
    {
        MessagesObserver* observer;
        std::multiset<std::thread::id> callers; // threads inside a call to it
    };
    using SubscriptionPtr = std::shared_ptr<Subscription>;

    struct Pending
    {
        std::string text;
        std::chrono::steady_clock::time_point time;
    };

    // Marks a call to the subscription in progress on this thread; ended by endCall().
    SubscriptionPtr beginCall(int id);
    void endCall(const SubscriptionPtr& subscription);
    template<class Call>
    void callSubscriber(const SubscriptionPtr& subscription, Call call);

    bool tokenMatches(int id, const std::string& token) const;
    // Under the lock: 0 (logged) unless the text may register now.
    int registrableId(const std::string& text) const;
    void dropExpired(int id);
    EventsConnection* connectionOf(int id) const;
    // Marks a send to the connection under way (under the lock); the connection is not
    // forgotten while one is. Ended by endSend(), which takes the lock.
    void beginSend(EventsConnection* connection);
    void endSend(EventsConnection* connection);

    const EventsServer::Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Parser parser_;
    bool stopping_ = false;
    std::set<EventsConnection*> connections_;
    std::map<EventsConnection*, int> bound_;
    std::map<int, SubscriptionPtr> subscribers_;
    std::map<int, std::deque<Pending>> pending_;
    std::map<int, std::string> tokens_;
    std::set<int> admitted_;
    std::map<EventsConnection*, int> sending_; // sends under way outside the lock
};

} // namespace common::network
