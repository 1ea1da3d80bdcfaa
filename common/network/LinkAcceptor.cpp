#include "common/network/LinkAcceptor.h"

#include "common/Log.h"
#include "platform/PageThread.h"
#include "platform/PeerCredentials.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace common::network {

namespace {

// How long accepting rests after a failure the next try would meet again (no descriptor left).
constexpr std::chrono::milliseconds kLinkAcceptPause{100};
// Accepted in one go at most: the stop and the refusals' counts are looked at in between.
constexpr int kLinkAcceptsPerStep = 64;
// The longest poll: the loop looks at its state at least this often.
constexpr int kLinkLongestPollMs = 1000;

// The descriptors kept for root and the service's own work: a quarter of the limit, at least this.
constexpr rlim_t kLeastReserve = 64;

bool isOwnOrRootUser(unsigned uid)
{
    return uid == 0 || uid == ::geteuid();
}

// Whether the descriptor just made leaves the reserve untouched. Descriptors are made lowest
// first, so every one below it is in use.
bool outsideReserve(int descriptor)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    const rlim_t reserve = std::max(kLeastReserve, limit.rlim_cur / 4);
    return limit.rlim_cur > reserve && static_cast<rlim_t>(descriptor) < limit.rlim_cur - reserve;
}

} // namespace

LinkHolds::LinkHolds(std::size_t perUser) : perUser_(perUser)
{
}

void LinkHolds::setPerUser(std::size_t perUser)
{
    std::lock_guard<std::mutex> lock(mutex_);
    perUser_ = perUser;
}

LinkHolds::Hold LinkHolds::take(unsigned uid)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t& held = held_[uid];
        if (held >= perUser_ && !isOwnOrRootUser(uid))
        {
            if (held == 0)
                held_.erase(uid);
            return nullptr;
        }
        ++held;
    }
    std::shared_ptr<LinkHolds> self = shared_from_this();
    // A non-null token whose end gives the connection back.
    return Hold(static_cast<void*>(this), [self, uid](void*) { self->release(uid); });
}

std::size_t LinkHolds::held(unsigned uid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held_.find(uid);
    return found == held_.end() ? 0 : found->second;
}

void LinkHolds::release(unsigned uid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held_.find(uid);
    if (found != held_.end() && --found->second == 0)
        held_.erase(found);
}

LinkAcceptor::LinkAcceptor(int listeningSocket, Poco::Logger& logger, std::shared_ptr<LinkHolds> holds,
                           Admitted admitted, Failed failed)
    : listening_(listeningSocket)
    , logger_(logger)
    , holds_(std::move(holds))
    , admitted_(std::move(admitted))
    , failed_(std::move(failed))
    , refusals_(logger)
{
}

LinkAcceptor::~LinkAcceptor()
{
    stop();
}

void LinkAcceptor::start()
{
    thread_ = std::thread([this] { run(); });
}

void LinkAcceptor::requestStop()
{
    stopping_ = true;
    try
    {
        wake_.raise();
    }
    catch (const std::exception& e)
    {
        // The loop still sees the stop within its longest poll.
        LOG_ERROR(logger_, "exception: " << e.what());
    }
}

void LinkAcceptor::stop()
{
    requestStop();
    if (thread_.joinable())
        thread_.join();
}

void LinkAcceptor::run() noexcept
{
    platform::nameThread("zelvo-accept");
    while (!stopping_)
    {
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger_, "exception: " << e.what());
            // What failed would fail again at once: a pause, not a spin.
            std::this_thread::sleep_for(kLinkAcceptPause);
        }
        catch (...)
        {
            LOG_ERROR(logger_, "unknown exception");
            std::this_thread::sleep_for(kLinkAcceptPause);
        }
    }
    refusals_.flushAll();
}

int LinkAcceptor::pollTimeout(Clock::time_point now) const
{
    Clock::time_point next = std::min(now + std::chrono::milliseconds(kLinkLongestPollMs), refusals_.nextDue());
    if (pausedUntil_ > now)
        next = std::min(next, pausedUntil_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, kLinkLongestPollMs));
}

void LinkAcceptor::step()
{
    const Clock::time_point now = Clock::now();
    const bool accepting = pausedUntil_ <= now;
    pollfd entries[] = {{wake_.descriptor(), POLLIN, 0}, {listening_, static_cast<short>(accepting ? POLLIN : 0), 0}};
    const int ready = ::poll(entries, accepting ? 2 : 1, pollTimeout(now));
    if (ready < 0 && errno != EINTR)
        throw std::runtime_error(std::string("the link's accepting thread cannot wait: ") + std::strerror(errno));
    if (stopping_)
        return;
    refusals_.flush();
    if (accepting && ready > 0 && entries[1].revents != 0)
        acceptSome();
}

void LinkAcceptor::acceptSome()
{
    for (int accepted = 0; accepted < kLinkAcceptsPerStep && !stopping_;)
    {
        platform::Descriptor socket(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (socket.get() >= 0)
        {
            ++accepted;
            judge(std::move(socket));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK)
        {
            pausedUntil_ = Clock::now() + kLinkAcceptPause;
            failed_(error);
        }
        return;
    }
}

void LinkAcceptor::judge(platform::Descriptor socket)
{
    // A peer that closed before it said a word has nothing to be served: it goes without the
    // lookup, which a storm of connect-close would otherwise pay for each time.
    char first = 0;
    if (::recv(socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
    {
        refusals_.refused(std::nullopt);
        return;
    }
    const auto uid = platform::loopbackPeerUid(socket.get());
    if (!uid || !isAllowedLinkUser(*uid))
    {
        refusals_.refused(uid);
        return; // closed unheard
    }
    const bool trusted = isOwnOrRootUser(*uid);
    if (!trusted && !outsideReserve(socket.get()))
    {
        refusals_.refused(uid);
        return;
    }
    LinkHolds::Hold hold = holds_->take(*uid);
    if (!hold)
    {
        refusals_.refused(uid);
        return;
    }
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        LOG_WARNING(logger_, "TCP_NODELAY not set on a link connection: " << std::strerror(errno));
    admitted_(std::move(socket), *uid, std::move(hold));
}

} // namespace common::network
