#include "common/NameLookup.h"

#include "common/PageThread.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>

#include <netdb.h>

namespace common {

// A place in a share, held while the C library holds the lookup; an empty one for no share.
class LookupSlot
{
public:
    LookupSlot() = default;
    // Empty when the share is at its bound.
    static LookupSlot take(const std::shared_ptr<LookupShare>& share)
    {
        LookupSlot slot;
        int held = share->held_.load();
        do
        {
            if (held >= share->bound_)
                return slot;
        } while (!share->held_.compare_exchange_weak(held, held + 1));
        slot.share_ = share;
        return slot;
    }
    ~LookupSlot()
    {
        if (share_)
            --share_->held_;
    }
    LookupSlot(LookupSlot&& other) noexcept : share_(std::move(other.share_)) { other.share_.reset(); }
    LookupSlot& operator=(LookupSlot&&) = delete;
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;

    bool taken() const { return share_ != nullptr; }

private:
    std::shared_ptr<LookupShare> share_;
};

LookupShare::LookupShare(int bound) : bound_(std::max(1, bound))
{
}

namespace {

constexpr long kStepNanoseconds = 100L * 1000 * 1000;

// What one lookup reads and writes while the C library's thread runs it.
struct PendingLookup
{
    PendingLookup(const std::string& name, std::uint16_t port, int family, int flags, LookupSlot place)
        : slot(std::move(place))
        , host(name)
        , service(std::to_string(port))
    {
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = flags;
        request.ar_name = host.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
    }
    ~PendingLookup()
    {
        if (request.ar_result)
            ::freeaddrinfo(request.ar_result);
    }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

    bool done() { return ::gai_error(&request) != EAI_INPROGRESS; }

    // Freed with the lookup, once the C library has ended it.
    const LookupSlot slot;
    const std::string host;
    const std::string service;
    addrinfo hints{};
    gaicb request{};
};

// The lookups given up that the C library could not cancel: kept until it has finished them.
// Never destroyed, as the C library may finish one after the statics have gone.
class GivenUpLookups
{
public:
    static GivenUpLookups& instance()
    {
        static GivenUpLookups& lookups = *new GivenUpLookups;
        return lookups;
    }

    void keep(std::unique_ptr<PendingLookup> lookup)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lookups_.push_back(std::move(lookup));
    }

    void dropFinished()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lookups_.erase(
            std::remove_if(lookups_.begin(), lookups_.end(), [](const auto& lookup) { return lookup->done(); }),
            lookups_.end());
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<PendingLookup>> lookups_;
};

std::vector<FoundAddress> addressesOf(const addrinfo* list)
{
    std::vector<FoundAddress> found;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
    {
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        FoundAddress address;
        std::copy_n(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen,
                    reinterpret_cast<char*>(&address.address));
        address.length = entry->ai_addrlen;
        found.push_back(address);
    }
    std::stable_partition(found.begin(), found.end(),
                          [](const FoundAddress& address) { return address.address.ss_family == AF_INET; });
    return found;
}

LookupResult notFound(int error)
{
    LookupResult result;
    result.error = error;
    return result;
}

LookupResult busy()
{
    LookupResult result;
    result.end = LookupEnd::Busy;
    return result;
}

LookupResult givenUp()
{
    LookupResult result;
    result.end = LookupEnd::GivenUp;
    return result;
}

// The numeric form needs no resolver: the C library answers it at once, on this thread.
bool numericAddress(const std::string& host, std::uint16_t port, int family, LookupResult& result)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
        return false;
    result.end = LookupEnd::Found;
    result.addresses = addressesOf(list);
    ::freeaddrinfo(list);
    return true;
}

} // namespace

LookupResult lookUpName(const std::string& host, std::uint16_t port, int family, int flags,
                        const std::function<bool()>& giveUp, const std::shared_ptr<LookupShare>& share)
{
    // Asked before the numeric shortcut: tests name their hosts by address, and the check must
    // still find a lookup on the thread that serves pages.
    assertMayWait("a name lookup");
    if (host.empty())
        return notFound(EAI_NONAME);
    LookupResult result;
    if (numericAddress(host, port, family, result))
        return result;
    const auto wanted = [&giveUp] { return !giveUp || !giveUp(); };
    if (!wanted())
        return givenUp();
    // The share's lookups given up that have ended since free their places first.
    GivenUpLookups::instance().dropFinished();
    LookupSlot slot = share ? LookupSlot::take(share) : LookupSlot();
    if (share && !slot.taken())
        return busy();
    auto lookup = std::make_unique<PendingLookup>(host, port, family, flags, std::move(slot));
    gaicb* list[] = {&lookup->request};
    sigevent quiet{};
    quiet.sigev_notify = SIGEV_NONE;
    if (const int queued = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &quiet); queued != 0)
        return notFound(queued);
    // The C library tells no one when a lookup ends: its wait is taken in steps, each ended at
    // once by the lookup's end, and giveUp is asked between them.
    while (!lookup->done() && wanted())
    {
        const timespec step{0, kStepNanoseconds};
        ::gai_suspend(list, 1, &step);
    }
    if (!lookup->done())
    {
        if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED)
            GivenUpLookups::instance().keep(std::move(lookup));
        return givenUp();
    }
    if (!wanted())
        return givenUp();
    const int error = ::gai_error(&lookup->request);
    if (error != 0)
        return notFound(error);
    result.addresses = addressesOf(lookup->request.ar_result);
    if (result.addresses.empty())
        return notFound(EAI_NODATA);
    result.end = LookupEnd::Found;
    return result;
}

std::string lookupFailureText(const std::string& host, const LookupResult& result)
{
    if (result.end == LookupEnd::GivenUp)
        return "The lookup of " + host + " was given up";
    if (result.end == LookupEnd::Busy)
        return "The lookup of " + host + " was not asked: too many lookups of its kind are under way";
    return "Host not found: " + host + " (" + ::gai_strerror(result.error) + ")";
}

} // namespace common
