/*
 * Runs a name lookup that can be given up and turns its outcome into one socket address, an empty
 * optional or an exception.
 */
#include "downloader/HostAddress.h"

#include "common/NameLookup.h"

#include <Poco/Net/NetException.h>

#include <netdb.h>

namespace vav {

std::optional<Poco::Net::SocketAddress> hostAddress(const std::string& host, std::uint16_t port,
                                                    const std::function<bool()>& giveUp)
{
    const common::LookupResult found = common::lookUpName(host, port, AF_UNSPEC, AI_ADDRCONFIG, giveUp);
    // Tested before the general failure check, which would otherwise report a caller's own stop as
    // an unknown host.
    if (found.end == common::LookupEnd::GivenUp)
        return std::nullopt;
    if (found.end != common::LookupEnd::Found)
        throw Poco::Net::HostNotFoundException(common::lookupFailureText(host, found));
    const common::FoundAddress& first = found.addresses.front();
    return Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&first.address), first.length);
}

} // namespace vav
