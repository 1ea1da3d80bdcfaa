// The user of the process at the other end of a TCP connection made on this host: the stand-in
// for asking Windows which process owns a loopback connection. The kernel keeps, for every
// socket, the user that created it; the other end of our connection is the socket whose local
// address is our remote one and whose remote address is our local one.
//
// That socket tells who made it while a process holds it: established and accepted, or
// half-closed (FIN_WAIT, CLOSE_WAIT, CLOSING, LAST_ACK) and still held. One no process holds
// tells nothing: still waiting in its listener's queue, or whose handshake the kernel is still
// completing, it is "not yet"; closed by its owner (an orphan, TIME_WAIT), no answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

// What the kernel tells of the socket at the other end of a connection.
struct PeerAnswer
{
    std::optional<unsigned> uid; // its owner, when it tells (see above)
    bool notYet = false;         // no process holds that end yet: handshaking, or not accepted
};

// The uid owning the other end of the connected TCP socket, when that end is a socket of this
// host that tells (see above); nullopt otherwise (another host, closed, or the lookup failed).
// Asks the kernel's socket-diagnostics interface; where that cannot be asked, reads
// /proc/net/tcp and tcp6 instead.
std::optional<unsigned> loopbackPeerUid(int connectedSocket);
// The same lookup, telling also an end no process holds yet.
PeerAnswer loopbackPeer(int connectedSocket);

// The two lookups behind loopbackPeerUid, each on its own.
std::optional<unsigned> loopbackPeerUidByNetlink(int connectedSocket);
std::optional<unsigned> loopbackPeerUidByProcNet(int connectedSocket);
PeerAnswer loopbackPeerByNetlink(int connectedSocket);
PeerAnswer loopbackPeerByProcNet(int connectedSocket);

// The row of a /proc/net/tcp or /proc/net/tcp6 table whose local address is local and whose
// remote address is remote (as procNetAddress writes them), judged as above.
PeerAnswer findPeerRow(const std::string& table, const std::string& local, const std::string& remote);
// An endpoint as the tables write it: "0100007F:1F90" in tcp, 32 hex digits and the port in
// tcp6. An IPv4 endpoint asked in the IPv6 form is written as its mapped address.
std::string procNetAddress(const TcpEndpoint& endpoint, bool v6Table);

// Whether a socket of uid may be the service at the other end of a connection this process
// made: root's, which the service runs as, or this process's own effective user's (a service
// run by the same account, as in development; no other account can make a socket of ours).
bool isServiceUser(unsigned uid);

// The other end of a connection this process made to the service, as a client judges it
// before it sends a byte.
struct ServiceEnd
{
    bool isService = false;
    std::string why; // when not: for the log
};
// Looks the other end of connectedSocket up (loopbackPeer) and judges its owner by
// isServiceUser. An end no process holds yet is looked at again until one does, for at most
// patience or until givenUp (when given) answers true; one that stays so is no service.
ServiceEnd checkServiceEnd(int connectedSocket, std::chrono::milliseconds patience = std::chrono::seconds(2),
                           const std::function<bool()>& givenUp = std::function<bool()>());

// A new socket (as ::socket makes it) that the kernel records as made by uid, so that a peer
// asking who is at our end of it is told uid: the thread's file-system user is uid for the
// one call. -1 with errno set when the socket cannot be made, EPERM when uid cannot be taken.
int socketOfUser(unsigned uid, int domain, int type);

} // namespace platform
