/*
 * Routes texts between updaters' connections and subscribers by id. An id needs subscribe() and
 * prepareRun() before its updater connects; admit() then reserves it, registerAdmitted() binds the
 * connection and writes the texts that waited, and onMessage() and send() carry the traffic until
 * closeLink() or onConnectionClosed() unbinds it. mutex_ guards the tables, but observers are
 * called and frames written outside it, so records of the calls and sends in progress keep their
 * targets alive, and changed_ wakes whoever waits for those to end.
 */
#include "common/network/EventsHub.h"

#include "common/Log.h"
#include "common/network/EventsConnection.h"
#include "common/network/LinkUsers.h"
#include "common/network/SmartBuffer.h"
#include "platform/PageThread.h"

#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace common::network {

namespace {

// Turns 16 random bytes into 32 hex digits, a byte of 10 becoming "0a". Throws rather than return
// a token that is not fully random.
std::string randomToken()
{
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof(bytes))
    {
        const ssize_t n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random bytes for the registration token");
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string token;
    char hex[3];
    for (unsigned char byte : bytes)
    {
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        token += hex;
    }
    return token;
}

// Same time whatever the first difference.
bool equalInConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // Differences are gathered with OR instead of leaving at the first one: 'a' against 'b' sets
    // the value 3, and later equal characters cannot clear it.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

EventsHub::EventsHub(const EventsServer::Limits& limits, Parser parser) : limits_(limits), parser_(std::move(parser))
{
}

// Shares the lock with stopConnections(), so a connection is either in the set when all are
// stopped or turned away here.
bool EventsHub::attach(EventsConnection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    connections_.insert(connection);
    return true;
}

bool EventsHub::isBound(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionOf(id) != nullptr;
}

// The caller holds mutex_. registrableId() refuses a second connection for a bound id, so the
// first match is the only one.
EventsConnection* EventsHub::connectionOf(int id) const
{
    for (const auto& binding : bound_)
    {
        if (binding.second == id)
            return binding.first;
    }
    return nullptr;
}

// The caller holds mutex_. Recording this thread before the lock goes makes an unsubscribe() on
// another thread wait for the call, and the shared pointer keeps the subscription alive once it
// has left the map. A non-null result needs one endCall().
EventsHub::SubscriptionPtr EventsHub::beginCall(int id)
{
    auto found = subscribers_.find(id);
    if (found == subscribers_.end())
        return nullptr;
    found->second->callers.insert(std::this_thread::get_id());
    return found->second;
}

void EventsHub::endCall(const SubscriptionPtr& subscription)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erasing through the iterator removes one entry; erasing by value would also drop that of
        // an outer call on the same thread.
        subscription->callers.erase(subscription->callers.find(std::this_thread::get_id()));
    }
    changed_.notify_all();
}

// Runs without mutex_, so the observer may call back into the hub. Exceptions end here because
// endCall() must be reached, or unsubscribe() would wait for ever.
template<class Call>
void EventsHub::callSubscriber(const SubscriptionPtr& subscription, Call call)
{
    if (!subscription)
        return;
    try
    {
        call(*subscription->observer);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(getIPCLogger(), "exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(getIPCLogger(), "unknown exception");
    }
    endCall(subscription);
}

int EventsHub::admit(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !parser_)
        return 0;
    const int id = registrableId(text);
    if (id != 0)
        admitted_.insert(id);
    return id;
}

void EventsHub::release(int admittedId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    admitted_.erase(admittedId);
}

// The caller holds mutex_ and has checked that parser_ is set. Returns 0 for a refusal. A reserved
// id counts as taken just like a bound one, so two connections racing with the same token cannot
// both get in.
int EventsHub::registrableId(const std::string& text) const
{
    const int id = parser_(text);
    if (id == 0 || subscribers_.count(id) == 0 || !tokenMatches(id, EventsServer::parseRegistrationToken(text)))
    {
        LOG_ERROR(getIPCLogger(), "ERROR: unauthorized connection.");
        return 0;
    }
    if (connectionOf(id) || admitted_.count(id))
    {
        LOG_ERROR(getIPCLogger(), "ERROR: connection with id " << id << " is already exists");
        return 0;
    }
    return id;
}

void EventsHub::registerAdmitted(EventsConnection* connection, int admittedId, const std::string& text)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Given up before the check below, which would otherwise find the id reserved by this very
    // connection and refuse it.
    admitted_.erase(admittedId);
    if (!parser_ || connection->stopping())
        return;
    // Checked again: a new run or an unsubscribe may have come since the admission.
    const int id = registrableId(text);
    if (id == 0 || id != admittedId)
    {
        connection->stop();
        return;
    }
    bound_[connection] = id;
    dropExpired(id);
    std::deque<Pending> waiting;
    const auto found = pending_.find(id);
    if (found != pending_.end())
    {
        waiting.swap(found->second);
        pending_.erase(found);
    }
    // Nobody sent to it before the binding: its send lock is free, and held, later sends to the
    // id come after the waiting texts.
    std::unique_lock<std::mutex> sends = connection->lockSends();
    beginSend(connection);
    lock.unlock();
    try
    {
        while (!waiting.empty())
        {
            // A text leaves the queue only after its write returned: if A goes out and B throws, B
            // and C are put back, ahead of texts queued meanwhile.
            connection->write(waiting.front().text);
            waiting.pop_front();
        }
    }
    catch (...)
    {
        sends.unlock();
        // The texts not written stay for the next registration.
        {
            std::lock_guard<std::mutex> relock(mutex_);
            // With the binding gone, the destructor reports no onDisconnected() for a connection
            // that never had its onConnected().
            bound_.erase(connection);
            auto& kept = pending_[id];
            kept.insert(kept.begin(), waiting.begin(), waiting.end());
            if (kept.empty())
                pending_.erase(id);
        }
        endSend(connection);
        throw;
    }
    sends.unlock();
    endSend(connection);
    lock.lock();
    // The lock was free during the writes, so closeLink() may have unbound the connection, which
    // then gets no onConnected().
    SubscriptionPtr subscription = bound_.count(connection) ? beginCall(id) : nullptr;
    lock.unlock();
    callSubscriber(subscription, [](MessagesObserver& observer) { observer.onConnected(); });
}

void EventsHub::onMessage(EventsConnection* connection, const std::string& text)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!parser_ || connection->stopping())
        return;
    // Only a registered connection is heard; one whose link was closed is not any more.
    auto binding = bound_.find(connection);
    if (binding == bound_.end())
        return;
    // A subscriber gone meanwhile: the event has nobody to go to.
    SubscriptionPtr subscription = beginCall(binding->second);
    lock.unlock();
    callSubscriber(subscription, [&text](MessagesObserver& observer) { observer.onMessage(text); });
}

bool EventsHub::tokenMatches(int id, const std::string& token) const
{
    auto expected = tokens_.find(id);
    return expected != tokens_.end() && !token.empty() && equalInConstantTime(expected->second, token);
}

// The caller holds mutex_. While the count stands, onConnectionClosed() does not return, which
// keeps the connection alive for a sender working outside the lock.
void EventsHub::beginSend(EventsConnection* connection)
{
    ++sending_[connection];
}

void EventsHub::endSend(EventsConnection* connection)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = sending_.find(connection);
        // Two senders make the count 2; the entry goes with the last of them, and its absence is
        // what the closing thread waits for.
        if (found != sending_.end() && --found->second == 0)
            sending_.erase(found);
    }
    changed_.notify_all();
}

void EventsHub::onConnectionClosed(EventsConnection* connection)
{
    SubscriptionPtr subscription;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        connections_.erase(connection);
        auto binding = bound_.find(connection);
        if (binding != bound_.end())
        {
            // After detachParser() the end of a connection is no longer reported.
            if (parser_)
                subscription = beginCall(binding->second);
            bound_.erase(binding);
        }
        // Unknown now, so no send starts; its socket is shut down, so one under way ends at once.
        changed_.wait(lock, [&] { return sending_.count(connection) == 0; });
    }
    // Meant for waitForConnections(), whose condition the erase from connections_ changed.
    changed_.notify_all();
    callSubscriber(subscription, [](MessagesObserver& observer) { observer.onDisconnected(); });
}

void EventsHub::subscribe(int id, MessagesObserver* observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (subscribers_.count(id))
    {
        LOG_ERROR(getIPCLogger(), "Already subscribed with id: " << id);
        return;
    }
    subscribers_[id] = std::make_shared<Subscription>(Subscription{observer, {}});
}

void EventsHub::unsubscribe(int id, MessagesObserver* observer)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = subscribers_.find(id);
    if (found == subscribers_.end())
        return;
    if (found->second->observer != observer)
    {
        LOG_ERROR(getIPCLogger(), "Unsubscribe can't be initiated by the third party. id = " << id);
        return;
    }
    SubscriptionPtr subscription = found->second;
    // Erased before the wait, so no new call can begin while the earlier ones finish. On return no
    // other thread is inside the observer.
    subscribers_.erase(found);
    platform::assertMayWait("an updater's events delivered to their game");
    // A call in progress on this very thread is the caller itself: not waited for.
    const auto self = std::this_thread::get_id();
    // With two calls under way, one of them on this thread, 2 and 1 differ and it waits; when the
    // other ends, 1 equals 1.
    changed_.wait(lock, [&] { return subscription->callers.size() == subscription->callers.count(self); });
}

void EventsHub::send(int id, const std::string& text)
{
    if (text.size() > kMaxFramePayload)
    {
        LOG_ERROR(getIPCLogger(), "Failed to pack message with size "
                                      << text.size() << ": message size is too big for packing with single call");
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (EventsConnection* connection = connectionOf(id))
    {
        // Counted under the lock but sent outside it, so a slow peer holds up neither the hub nor
        // other ids.
        beginSend(connection);
        lock.unlock();
        try
        {
            connection->send(text);
        }
        catch (...)
        {
            endSend(connection);
            throw;
        }
        endSend(connection);
        return;
    }
    // Must come before the reference below is taken, as it may erase the queue of this id.
    dropExpired(id);
    auto& waiting = pending_[id];
    // With a limit of 3, a fourth text pushes out the first and the queue stays at 3.
    if (waiting.size() >= limits_.pendingMaxCount)
    {
        LOG_WARNING(getIPCLogger(),
                    "too many texts wait for id " << id << ", dropping the oldest: " << waiting.front().text);
        waiting.pop_front();
    }
    waiting.push_back(Pending{text, std::chrono::steady_clock::now()});
}

// The caller holds mutex_. Texts stand in order of arrival, so the scan stops at the first one
// young enough: with a limit of 5 seconds, ages 9, 6 and 2 lose the first two. An emptied queue is
// removed from the map.
void EventsHub::dropExpired(int id)
{
    auto waiting = pending_.find(id);
    if (waiting == pending_.end())
        return;
    const auto oldest = std::chrono::steady_clock::now() - limits_.pendingMaxAge;
    auto& texts = waiting->second;
    while (!texts.empty() && texts.front().time < oldest)
    {
        LOG_WARNING(getIPCLogger(), "dropping a text that waited too long for id " << id << ": " << texts.front().text);
        texts.pop_front();
    }
    if (texts.empty())
        pending_.erase(waiting);
}

// The new token replaces the old one, so a process of an earlier run can no longer register, and
// texts still waiting for it are dropped. A connection already bound stays bound until closeLink()
// or its own end.
std::string EventsHub::prepareRun(int id)
{
    std::string token = randomToken();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
    tokens_[id] = token;
    return token;
}

bool EventsHub::closeLink(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    EventsConnection* connection = connectionOf(id);
    if (!connection)
        return false;
    // Unbound first: the id may register again at once, whatever the old peer still holds.
    bound_.erase(connection);
    // The pointer is valid while mutex_ is held, since the destructor has to pass through
    // onConnectionClosed(), which takes it. With the binding gone, the subscriber gets no
    // onDisconnected() for this link.
    connection->stop();
    return true;
}

void EventsHub::clearPending(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
}

std::size_t EventsHub::pendingCount(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto waiting = pending_.find(id);
    return waiting == pending_.end() ? 0 : waiting->second.size();
}

void EventsHub::closeConnectionsOfUsersNoLongerAllowed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (EventsConnection* connection : connections_)
    {
        const std::optional<unsigned>& uid = connection->peerUid();
        // A connection whose user was not known at accept is left alone.
        if (!uid || isAllowedLinkUser(*uid))
            continue;
        LOG_WARNING(getIPCLogger(),
                    "an updater's link is closed: a process of user " << *uid << " may no longer connect");
        // Stopped but not unbound, unlike in closeLink(): the id stays taken until the connection
        // is destroyed, and the subscriber then hears onDisconnected().
        connection->stop();
    }
}

void EventsHub::stopConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (EventsConnection* connection : connections_)
        connection->stop();
}

bool EventsHub::waitForConnections(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // False when some connections remain at the limit. True means that all have left the set; a
    // last onDisconnected() may still be running.
    return changed_.wait_for(lock, limit, [this] { return connections_.empty(); });
}

// From here on admissions, registrations and messages are turned away; a subscriber call that had
// already begun runs to its end.
void EventsHub::detachParser()
{
    std::lock_guard<std::mutex> lock(mutex_);
    parser_ = nullptr;
}

// Resets only the stop flag, the parser and the reservations; subscriptions, tokens and waiting
// texts carry over.
void EventsHub::reopen(Parser parser)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    parser_ = std::move(parser);
    admitted_.clear();
}

} // namespace common::network
