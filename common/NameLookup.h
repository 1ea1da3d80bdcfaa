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
// Threads: any; lookups of different threads are independent.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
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
    GivenUp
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
// be empty (never).
LookupResult lookUpName(const std::string& host, std::uint16_t port, int family, int flags,
                        const std::function<bool()>& giveUp);

// A line saying why a lookup found nothing ("Host not found: <host> (<the C library's text>)").
std::string lookupFailureText(const std::string& host, const LookupResult& result);

} // namespace common
