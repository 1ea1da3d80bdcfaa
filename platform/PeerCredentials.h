// The user of the process at the other end of a TCP connection made on this host: the stand-in
// for asking Windows which process owns a loopback connection. The kernel keeps, for every
// socket, the user that created it; the other end of our connection is the socket whose local
// address is our remote one and whose remote address is our local one.
//
// Only an established socket counts: a socket its owner has closed (FIN_WAIT, TIME_WAIT, ...)
// no longer tells who made it, so it gives no answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// One end of a TCP connection. IPv4 addresses are kept as such; the IPv6 form of an IPv4
// address is the mapped one (::ffff:a.b.c.d).
struct TcpEndpoint
{
    bool v6 = false;
    std::array<std::uint8_t, 16> address{}; // IPv4: the first four bytes
    std::uint16_t port = 0;                 // host order
};

// The uid owning the other end of the connected TCP socket, when that end is an established
// socket of this host; nullopt otherwise (another host, closed, or the lookup failed).
// Asks the kernel's socket-diagnostics interface; where that cannot be asked, reads
// /proc/net/tcp and tcp6 instead.
std::optional<unsigned> loopbackPeerUid(int connectedSocket);

// The two lookups behind loopbackPeerUid, each on its own.
std::optional<unsigned> loopbackPeerUidByNetlink(int connectedSocket);
std::optional<unsigned> loopbackPeerUidByProcNet(int connectedSocket);

// The uid of the established row of a /proc/net/tcp or /proc/net/tcp6 table whose local
// address is local and whose remote address is remote (as procNetAddress writes them).
std::optional<unsigned> findEstablishedUid(const std::string& table, const std::string& local,
                                           const std::string& remote);
// An endpoint as the tables write it: "0100007F:1F90" in tcp, 32 hex digits and the port in
// tcp6. An IPv4 endpoint asked in the IPv6 form is written as its mapped address.
std::string procNetAddress(const TcpEndpoint& endpoint, bool v6Table);

// A new socket (as ::socket makes it) that the kernel records as made by uid, so that a peer
// asking who is at our end of it is told uid: the thread's file-system user is uid for the
// one call. -1 with errno set when the socket cannot be made, EPERM when uid cannot be taken.
int socketOfUser(unsigned uid, int domain, int type);

} // namespace platform
