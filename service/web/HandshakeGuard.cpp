/*
 * Admits or refuses each new connection by its peer's user and by how many unfinished ones that
 * user holds, and shuts down those that outlive their deadline. accept() records an admitted
 * socket in entries_ and counts it in peers_; started() moves its deadline, and dropLocked() is
 * the one way out, taking the entry and its count away together. One mutex guards both maps and
 * stopping_, and changed_ wakes the watcher thread whenever its next deadline may have moved.
 */
#include "service/web/HandshakeGuard.h"

#include "common/Log.h"
#include "common/network/LinkUsers.h"
#include "platform/PeerCredentials.h"

#include <Poco/Logger.h>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace service {

// Any process may bind any of the loopback addresses: only root's count is kept apart by them.
HandshakeGuard::PeerKey HandshakeGuard::peerKey(unsigned uid, const std::string& peer)
{
    return PeerKey{uid, uid == 0 ? peer : std::string()};
}

HandshakeGuard::HandshakeGuard(std::chrono::milliseconds timeout, int perPeer, int perUser, Poco::Logger& logger)
    : HandshakeGuard(timeout, perPeer, perUser, logger, platform::loopbackPeerUid)
{
}

HandshakeGuard::HandshakeGuard(std::chrono::milliseconds timeout, int perPeer, int perUser, Poco::Logger& logger,
                               PeerUser peerUser)
    : timeout_(timeout)
    , perPeer_(perPeer)
    , perUser_(perUser)
    , logger_(logger)
    , peerUser_(std::move(peerUser))
    , refusals_(logger)
{
    // Started in the body, once every member is built, because watch() uses the mutex, the maps
    // and refusals_ at once.
    watcher_ = std::thread([this] { watch(); });
}

HandshakeGuard::~HandshakeGuard()
{
    stop();
}

bool HandshakeGuard::accept(const Poco::Net::StreamSocket& socket)
{
    try
    {
        unsigned uid = 0;
        // Comes before the lock: isUserAllowed() takes mutex_ itself on a refusal, and a
        // std::mutex cannot be locked twice by one thread.
        if (!isUserAllowed(socket, uid))
            return false;
        const std::string peer = socket.peerAddress().host().toString();
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return false;
        Peer& counts = peers_[peerKey(uid, peer)];
        // With a limit of 2, the counts 0 and 1 pass and 2 is refused; a limit of 0 refuses even
        // the first.
        if (counts.unfinished >= (uid == 0 ? perPeer_ : perUser_))
        {
            // Only the first of a run of refusals is logged; dropLocked() clears the flag when a
            // place is freed, so the next run is logged again.
            if (!counts.refusing)
                LOG_WARNING(logger_, "Refusing connections from " << peer << " of user " << uid << ": "
                                                                  << counts.unfinished
                                                                  << " of its handshakes are unfinished");
            counts.refusing = true;
            return false;
        }
        // Duplicated before anything is counted, so a failure here leaves no count behind. The
        // duplicate stays valid for shutdown() even after the worker has closed its own
        // descriptor.
        const int descriptor = ::dup(static_cast<int>(socket.impl()->sockfd()));
        if (descriptor < 0)
            return false;
        ++counts.unfinished;
        // The later of the two limits applies while the connection is queued: with a time-out of
        // 10 s it gets 60 s here, and started() then cuts that to 10 s from the worker's start.
        entries_[socket.impl()] = Entry{socket, descriptor, peer, uid,
                                        Clock::now() + std::max<std::chrono::milliseconds>(timeout_, kQueuedLimit)};
        changed_.notify_all();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        LOG_WARNING(logger_, "A connection was closed at accept: " << e.displayText());
        return false;
    }
}

// Asked of the raw accepted socket: its TLS handshake starts only when a worker first reads it.
bool HandshakeGuard::isUserAllowed(const Poco::Net::StreamSocket& socket, unsigned& uid)
{
    const auto found = peerUser_(static_cast<int>(socket.impl()->sockfd()));
    if (!found || !common::network::isAllowedLinkUser(*found))
    {
        if (refusals_.refused(found))
        {
            // The watcher tells the count when it is due; the lock keeps it from missing the news.
            {
                std::lock_guard<std::mutex> lock(mutex_);
            }
            changed_.notify_all();
        }
        return false;
    }
    uid = *found;
    return true;
}

std::optional<unsigned> HandshakeGuard::peerUid(const Poco::Net::Socket& socket) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(socket.impl());
    if (entry == entries_.end())
        return std::nullopt;
    return entry->second.uid;
}

void HandshakeGuard::started(const Poco::Net::Socket& socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(socket.impl());
    if (entry == entries_.end())
        return;
    // This may be earlier than the time the watcher is sleeping towards, so it has to be woken to
    // work out its wait again.
    entry->second.deadline = Clock::now() + timeout_;
    changed_.notify_all();
}

void HandshakeGuard::completed(const Poco::Net::Socket& socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(socket.impl());
    if (entry != entries_.end())
        dropLocked(entry, false);
}

// Needs mutex_ held, and leaves the given iterator invalid.
void HandshakeGuard::dropLocked(std::map<const Poco::Net::SocketImpl*, Entry>::iterator entry, bool shutDown)
{
    // shutdown() acts on the connection itself, so it also ends a worker's blocked read through
    // another descriptor; close() alone would only release the duplicate. A completed connection
    // skips it and lives on.
    if (shutDown)
        ::shutdown(entry->second.descriptor, SHUT_RDWR);
    ::close(entry->second.descriptor);
    const auto peer = peers_.find(peerKey(entry->second.uid, entry->second.peer));
    if (peer != peers_.end() && --peer->second.unfinished <= 0)
        peers_.erase(peer);
    else if (peer != peers_.end())
        peer->second.refusing = false;
    entries_.erase(entry);
}

void HandshakeGuard::closeUsersNoLongerAllowed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();)
    {
        // Steps on before the drop, since erasing from a map invalidates only the iterator of the
        // erased element.
        auto current = entry++;
        if (common::network::isAllowedLinkUser(current->second.uid))
            continue;
        LOG_WARNING(logger_, "A connection from " << current->second.peer << " is closed: a process of user "
                                                  << current->second.uid << " may no longer connect");
        dropLocked(current, true);
    }
}

void HandshakeGuard::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        while (!entries_.empty())
            dropLocked(entries_.begin(), true);
        changed_.notify_all();
    }
    // Joined after the lock is released, because the watcher must take mutex_ again to leave its
    // wait. A second call finds nothing to join, and the watcher itself never waits for its own
    // end.
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id())
        watcher_.join();
}

std::size_t HandshakeGuard::unfinished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void HandshakeGuard::watch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_)
    {
        auto next = std::min(Clock::now() + std::chrono::hours(1), refusals_.nextDue());
        for (const auto& entry : entries_)
            next = std::min(next, entry.second.deadline);
        // The wait releases mutex_. It needs no predicate: after an early or spurious wake the
        // deadlines are simply compared with the clock again, and the loop condition sees a stop.
        changed_.wait_until(lock, next);
        const auto now = Clock::now();
        refusals_.flush(now);
        for (auto entry = entries_.begin(); entry != entries_.end();)
        {
            auto current = entry++;
            if (current->second.deadline > now)
                continue;
            LOG_INFO(logger_, "A connection from " << current->second.peer << " did not complete its handshake in "
                                                   << timeout_.count() << " ms; closing it");
            dropLocked(current, true);
        }
    }
    refusals_.flushAll();
}

} // namespace service
