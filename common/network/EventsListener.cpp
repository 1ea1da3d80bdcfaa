#include "common/network/EventsListener.h"

#include "common/Log.h"
#include "common/network/EventsConnection.h"
#include "common/network/EventsHub.h"
#include "common/network/LinkUsers.h"
#include "common/network/StringPackerUnpacker.h"
#include "platform/PageThread.h"
#include "platform/PeerCredentials.h"

#include <Poco/Net/SocketImpl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace common::network {

namespace {

// How long the thread rests after a failure the next try would meet again (no descriptor left).
constexpr std::chrono::milliseconds kAcceptPause{100};
// Accepted in one go at most: a flood of connections does not keep the waiting ones unread.
constexpr int kAcceptsPerStep = 64;
// The longest poll: the loop looks at its state at least this often.
constexpr int kLongestPollMs = 1000;
// A peer whose user is not known any more has closed its end (an updater that sent its last
// events and ended): what it sent is read if it comes within this time, nothing is waited for.
constexpr std::chrono::milliseconds kClosedPeerWait{250};

bool makeBlocking(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

EventsListener::EventsListener(Poco::Net::ServerSocket socket, std::shared_ptr<EventsHub> hub)
    : socket_(std::move(socket))
    , hub_(std::move(hub))
    , refusals_(getIPCLogger())
{
    socket_.setBlocking(false);
}

EventsListener::~EventsListener()
{
    stop();
}

bool EventsListener::start()
{
    try
    {
        thread_ = std::thread([this] { run(); });
        return true;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(getIPCLogger(), "the events listener's thread cannot start: " << e.what());
        return false;
    }
}

void EventsListener::stop()
{
    stopping_ = true;
    if (thread_.joinable())
    {
        try
        {
            wake_.raise();
        }
        catch (const std::exception& e)
        {
            // The loop still sees the stop within its longest poll.
            LOG_ERROR(getIPCLogger(), "exception: " << e.what());
        }
        thread_.join();
    }
    socket_.close();
}

void EventsListener::run() noexcept
{
    platform::nameThread("zelvo-events");
    while (!stopping_)
    {
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(getIPCLogger(), "exception: " << e.what());
            // What failed would fail again at once: a pause, not a spin.
            std::this_thread::sleep_for(kAcceptPause);
        }
        catch (...)
        {
            LOG_ERROR(getIPCLogger(), "unknown exception");
            std::this_thread::sleep_for(kAcceptPause);
        }
    }
    waiting_.clear();
    refusals_.flushAll();
}

void EventsListener::closeUsersNoLongerAllowed()
{
    judging_ = true;
    wake_.raise();
}

void EventsListener::closeWhomTheSessionLeavesOut()
{
    for (auto it = waiting_.begin(); it != waiting_.end();)
    {
        if (!it->peerUid || isAllowedLinkUser(*it->peerUid))
        {
            ++it;
            continue;
        }
        LOG_WARNING(getIPCLogger(),
                    "a connection is closed: a process of user " << *it->peerUid << " may no longer connect");
        it = waiting_.erase(it);
    }
    // The hub's lock may be held by a send to a slow updater: waited for here, not by the caller.
    hub_->closeConnectionsOfUsersNoLongerAllowed();
}

int EventsListener::pollTimeout(Clock::time_point now) const
{
    Clock::time_point next = std::min(now + std::chrono::milliseconds(kLongestPollMs), refusals_.nextDue());
    if (acceptPausedUntil_ > now)
        next = std::min(next, acceptPausedUntil_);
    for (const Waiting& waiting : waiting_)
        next = std::min(next, waiting.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, kLongestPollMs));
}

void EventsListener::step()
{
    if (judging_.exchange(false))
        closeWhomTheSessionLeavesOut();
    const Clock::time_point now = Clock::now();
    const bool accepting = acceptPausedUntil_ <= now;
    std::vector<pollfd> entries;
    entries.push_back(pollfd{wake_.descriptor(), POLLIN, 0});
    if (accepting)
        entries.push_back(pollfd{socket_.impl()->sockfd(), POLLIN, 0});
    const std::size_t firstWaiting = entries.size();
    for (const Waiting& waiting : waiting_)
        entries.push_back(pollfd{waiting.socket.get(), POLLIN, 0});
    const int ready = ::poll(entries.data(), entries.size(), pollTimeout(now));
    if (ready < 0 && errno != EINTR)
        throw Poco::IOException("the events listener cannot wait", std::strerror(errno));
    if (stopping_)
        return;
    // Raised by a request to judge the connections, which the next step serves.
    if (ready > 0 && entries[0].revents != 0)
        wake_.clear();
    // The waiting connections first: those accepted now are not in the poll's answer.
    auto entry = entries.begin() + static_cast<std::ptrdiff_t>(firstWaiting);
    const Clock::time_point later = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++entry)
    {
        const bool keep = ready > 0 && entry->revents != 0 ? readRegistration(*it) : true;
        if (keep && it->deadline <= later)
        {
            if (it->peerUid)
                LOG_ERROR(getIPCLogger(), "ERROR: the connection did not register in time, closing it.");
            else
                refusals_.refused(std::nullopt, later);
        }
        it = keep && it->deadline > later ? std::next(it) : waiting_.erase(it);
    }
    refusals_.flush(later);
    if (accepting && ready > 0 && entries[1].revents != 0)
        acceptAll();
}

void EventsListener::acceptAll()
{
    for (int accepted = 0; accepted < kAcceptsPerStep;)
    {
        platform::Descriptor socket(
            ::accept4(socket_.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (socket.get() >= 0)
        {
            ++accepted;
            takeConnection(std::move(socket));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            LOG_ERROR(getIPCLogger(), "the events listener cannot accept: " << std::strerror(errno));
            acceptPausedUntil_ = Clock::now() + kAcceptPause;
        }
        return;
    }
}

void EventsListener::takeConnection(platform::Descriptor socket)
{
    // Only an established peer tells its user: one that has closed its end already holds
    // nothing, and only what it sent before is read.
    const auto uid = platform::loopbackPeerUid(socket.get());
    if (uid && !mayReachUpdaters(*uid))
    {
        refusals_.refused(uid);
        return; // closed unheard
    }
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        LOG_WARNING(getIPCLogger(), "TCP_NODELAY not set on an events connection: " << std::strerror(errno));
    if (waiting_.size() >= std::max<std::size_t>(hub_->limits().pendingMaxConnections, 1))
    {
        // One of a user not known goes first: anyone may make those, but not the others.
        // Told at most once an interval: anyone may make a crowd.
        const Clock::time_point now = Clock::now();
        if (now - crowdTold_ >= RefusalLog::kInterval)
        {
            LOG_WARNING(getIPCLogger(), "too many connections wait for their registration, closing the oldest");
            crowdTold_ = now;
        }
        const auto unknown =
            std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& waiting) { return !waiting.peerUid; });
        waiting_.erase(unknown != waiting_.end() ? unknown : waiting_.begin());
    }
    const auto wait = uid ? hub_->limits().registrationTimeout
                          : std::min<std::chrono::milliseconds>(hub_->limits().registrationTimeout, kClosedPeerWait);
    waiting_.push_back(Waiting{std::move(socket), Clock::now() + wait, std::make_unique<SmartBuffer<>>(), uid});
}

bool EventsListener::readRegistration(Waiting& waiting)
{
    SmartBuffer<>& buffer = *waiting.received;
    ssize_t received = 0;
    do
        received = ::recv(waiting.socket.get(), buffer.tail(), buffer.freeTail(), 0);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    if (received == 0)
        return false; // closed before it registered
    buffer.commit(static_cast<std::size_t>(received));
    std::string registration;
    bool more = false;
    try
    {
        if (!StringPackerUnpacker::unpack(buffer, registration, more))
            return true;
    }
    catch (const std::logic_error& e)
    {
        LOG_ERROR(getIPCLogger(), "EventsConnection: " << e.what());
        return false;
    }
    // Judged again as it registers: the active session's user may have changed since the accept.
    if (waiting.peerUid && !mayReachUpdaters(*waiting.peerUid))
    {
        LOG_ERROR(getIPCLogger(),
                  "registration REFUSED: a process of user " << *waiting.peerUid << " may no longer connect");
        return false;
    }
    if (const int id = hub_->admit(registration))
        startConnection(waiting, id, std::move(registration));
    return false;
}

void EventsListener::startConnection(Waiting& waiting, int admittedId, std::string registration)
{
    if (!makeBlocking(waiting.socket.get()))
    {
        LOG_ERROR(getIPCLogger(), "EventsConnection: " << std::strerror(errno));
        hub_->release(admittedId);
        return;
    }
    auto connection =
        std::make_unique<EventsConnection>(std::move(waiting.socket), hub_, admittedId, std::move(registration),
                                           std::move(waiting.received), waiting.peerUid);
    try
    {
        std::thread([served = std::move(connection)]() noexcept { served->run(); }).detach();
    }
    catch (const std::exception& e)
    {
        // The connection, left with the failed start, closes and frees its id.
        LOG_ERROR(getIPCLogger(), "no thread for an updater's connection: " << e.what());
    }
}

} // namespace common::network
