// EventsHub: the routing state of the events listener (connections, bindings, subscribers,
// waiting texts, registration tokens) under one lock. Shared by the listener and its
// connections, so a connection that outlives a stop still finds it; once stopped it routes
// nothing.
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

    // A connection's life: attach on its thread's start (false: stopping, end at once),
    // messages, detach from its destructor.
    bool attach(EventsConnection* connection);
    void onMessage(EventsConnection* connection, const std::string& text);
    void onConnectionClosed(EventsConnection* connection);
    bool isBound(EventsConnection* connection) const;

    void subscribe(int id, MessagesObserver* observer);
    void unsubscribe(int id, MessagesObserver* observer);
    void send(int id, const std::string& text);
    std::string prepareRun(int id);
    void clearPending(int id);
    std::size_t pendingCount(int id) const;
    bool isBound(int id) const;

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

    void registerConnection(EventsConnection* connection, const std::string& text, std::unique_lock<std::mutex>& lock);
    bool tokenMatches(int id, const std::string& token) const;
    void dropExpired(int id);
    EventsConnection* connectionOf(int id) const;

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
};

} // namespace common::network
