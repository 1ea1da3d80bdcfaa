// common::lookUpName: the addresses of a host name, looked up so that the caller can give the
// lookup up. The C library's own threads run it (getaddrinfo_a): none of our code runs there, so
// a library that is unloaded leaves nothing of its own behind. The caller's wait is taken in
// steps of a tenth of a second, each ended at once by the lookup's end, and giveUp() is asked
// between them: a resolver that never answers holds the caller at most a step after giveUp()
// turns true. A lookup given up that the C library cannot cancel is kept until it has ended.
//
// Edges: a numeric address is taken as it is, with no lookup; an empty host is not found; a
// lookup that cannot even be queued is not found, with the C library's code.
// In test builds a lookup on the thread that serves pages ends the process (common::assertMayWait).
//
// The C library runs its lookups on a fixed number of threads and queues the rest: a lookup
// asked in a LookupShare counts against the share's bound until the C library has ended it,
// given up or not, and one asked beyond the bound is not queued but ends Busy at once. So the
// callers of a share (lookups of names the pages give) never hold the others' lookups behind
// theirs, however many they give up. A lookup asked in no share is never busy.
// Threads: any; lookups of different threads are independent.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace common {

struct FoundAddress
{
    sockaddr_storage address{};
    socklen_t length = 0;
};

enum class LookupEnd
{
    Found,
    NotFound,
    GivenUp,
    // Its share's bound was reached: not asked at all.
    Busy
};

class LookupShare
{
public:
    // bound: the lookups of the share the C library may hold at once (at least one).
    explicit LookupShare(int bound);

    // The share's lookups the C library holds: those under way and those given up it still runs.
    // Those given up are counted until the next lookup of any share looks at them.
    int held() const { return held_.load(); }

private:
    friend class LookupSlot;

    const int bound_;
    std::atomic<int> held_{0};
};

struct LookupResult
{
    LookupEnd end = LookupEnd::NotFound;
    // The C library's EAI_ code when not found.
    int error = 0;
    // With the port; IPv4 ones first, each family in the resolver's order.
    std::vector<FoundAddress> addresses;
};

// family: AF_INET, AF_INET6 or AF_UNSPEC; flags: getaddrinfo's (AI_ADDRCONFIG, or 0). giveUp may
// be empty (never); share too (none).
LookupResult lookUpName(const std::string& host, std::uint16_t port, int family, int flags,
                        const std::function<bool()>& giveUp, const std::shared_ptr<LookupShare>& share = nullptr);

// A line saying why a lookup found nothing ("Host not found: <host> (<the C library's text>)").
std::string lookupFailureText(const std::string& host, const LookupResult& result);

} // namespace common
