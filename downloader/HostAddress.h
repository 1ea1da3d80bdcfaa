// vav::hostAddress: the address a connection to host:port goes to, with a name lookup that the
// caller can give up (common::lookUpName): IPv4 before IPv6, as the framework prefers, and only
// families the machine has an address of. A numeric host needs no lookup.
//
// Edges: nullopt once giveUp() holds before the lookup has ended (asked every tenth of a
// second, whatever the resolver holds); Poco::Net::HostNotFoundException for a name without
// an address, with the resolver's reason.
// Threads: any.
#pragma once

#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vav {

std::optional<Poco::Net::SocketAddress> hostAddress(const std::string& host, std::uint16_t port,
                                                    const std::function<bool()>& giveUp);

} // namespace vav
