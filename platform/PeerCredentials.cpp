#include "platform/PeerCredentials.h"

#include "platform/Folders.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {

namespace {

// TCP states in the kernel's numbering.
constexpr int kEstablished = 1;
constexpr int kSynReceived = 3;
constexpr int kFinWait1 = 4;
constexpr int kFinWait2 = 5;
constexpr int kCloseWait = 8;
constexpr int kLastAck = 9;
constexpr int kClosing = 11;
constexpr int kNewSynReceived = 12;

// What a socket of the connection in `state`, with the owner uid and socket inode the kernel
// gives, tells of who made it. Only a socket a process holds (inode set) tells: one still in its
// listener's queue, or orphaned, has no inode, and older kernels read its owner as root (from
// the missing inode), so it is only "not yet", as is a handshake the kernel has not finished.
// A half-closed one tells while its owner holds it; once closed (and in TIME_WAIT, whose rows
// read uid 0) it tells nothing.
PeerAnswer judgeSocket(int state, unsigned uid, unsigned long long inode)
{
    PeerAnswer answer;
    switch (state)
    {
    case kEstablished:
        if (inode != 0)
            answer.uid = uid;
        else
            answer.notYet = true;
        break;
    case kFinWait1:
    case kFinWait2:
    case kCloseWait:
    case kLastAck:
    case kClosing:
        if (inode != 0)
            answer.uid = uid;
        break;
    case kSynReceived:
    case kNewSynReceived:
        answer.notYet = true;
        break;
    default:
        break;
    }
    return answer;
}

std::optional<TcpEndpoint> toEndpoint(const sockaddr_storage& storage)
{
    TcpEndpoint endpoint;
    if (storage.ss_family == AF_INET)
    {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(endpoint.address.data(), &in.sin_addr, 4);
        endpoint.port = ntohs(in.sin_port);
        return endpoint;
    }
    if (storage.ss_family == AF_INET6)
    {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        endpoint.v6 = true;
        std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
        endpoint.port = ntohs(in6.sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

// Our end and the other end of a connected socket.
bool connectionEnds(int socketFd, TcpEndpoint& local, TcpEndpoint& remote)
{
    sockaddr_storage localAddress{};
    sockaddr_storage remoteAddress{};
    socklen_t localLength = sizeof(localAddress);
    socklen_t remoteLength = sizeof(remoteAddress);
    if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&localAddress), &localLength) != 0
        || ::getpeername(socketFd, reinterpret_cast<sockaddr*>(&remoteAddress), &remoteLength) != 0)
        return false;
    auto ours = toEndpoint(localAddress);
    auto theirs = toEndpoint(remoteAddress);
    if (!ours || !theirs)
        return false;
    local = *ours;
    remote = *theirs;
    return true;
}

// The 16-byte form of an endpoint's address (IPv4 as ::ffff:a.b.c.d).
std::array<std::uint8_t, 16> sixteenBytes(const TcpEndpoint& endpoint)
{
    if (endpoint.v6)
        return endpoint.address;
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, endpoint.address.data(), 4);
    return mapped;
}

bool isMappedV4(const TcpEndpoint& endpoint)
{
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return endpoint.v6 && std::memcmp(endpoint.address.data(), prefix, 12) == 0;
}

TcpEndpoint asV4(const TcpEndpoint& mapped)
{
    TcpEndpoint endpoint;
    std::memcpy(endpoint.address.data(), mapped.address.data() + 12, 4);
    endpoint.port = mapped.port;
    return endpoint;
}

// What the kernel said about one socket.
struct NetlinkAnswer
{
    bool answered = false; // false: the interface could not be asked
    PeerAnswer peer;
};

// Asks the kernel for the one socket whose local end is `theirs` and remote end `ours`.
NetlinkAnswer netlinkLookup(const TcpEndpoint& theirs, const TcpEndpoint& ours)
{
    NetlinkAnswer answer;
    Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return answer;
    timeval timeout{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = theirs.v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(theirs.port);
    message.request.id.idiag_dport = htons(ours.port);
    std::memcpy(message.request.id.idiag_src, theirs.address.data(), theirs.v6 ? 16 : 4);
    std::memcpy(message.request.id.idiag_dst, ours.address.data(), ours.v6 ? 16 : 4);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return answer;

    alignas(nlmsghdr) char reply[8192];
    const ssize_t received = ::recv(fd.get(), reply, sizeof(reply), 0);
    if (received <= 0)
        return answer;
    int remaining = static_cast<int>(received);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, remaining))
        return answer;
    if (header->nlmsg_type == NLMSG_ERROR)
    {
        // ENOENT: there is no such socket. Anything else: the interface is not usable here.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        answer.answered = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
        return answer;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return answer;
    answer.answered = true;
    const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // With no socket of the exact pair the kernel answers with the listener of the port.
    if (socketInfo->id.idiag_sport != htons(theirs.port) || socketInfo->id.idiag_dport != htons(ours.port))
        return answer;
    answer.peer = judgeSocket(socketInfo->idiag_state, socketInfo->idiag_uid, socketInfo->idiag_inode);
    return answer;
}

NetlinkAnswer netlinkLookupOf(int connectedSocket)
{
    TcpEndpoint ours, theirs;
    if (!connectionEnds(connectedSocket, ours, theirs))
        return NetlinkAnswer{true, std::nullopt}; // not a connected TCP socket: nothing to find
    if (isMappedV4(ours) && isMappedV4(theirs))
    {
        // A dual-stack socket talking IPv4: the other end is found by its IPv4 addresses.
        NetlinkAnswer answer = netlinkLookup(asV4(theirs), asV4(ours));
        if (answer.peer.uid || answer.peer.notYet)
            return answer;
    }
    return netlinkLookup(theirs, ours);
}

std::string readTable(const char* path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::string procNetAddress(const TcpEndpoint& endpoint, bool v6Table)
{
    char text[48];
    if (!v6Table)
    {
        std::uint32_t word = 0;
        std::memcpy(&word, endpoint.address.data(), 4);
        std::snprintf(text, sizeof(text), "%08X:%04X", word, endpoint.port);
        return text;
    }
    const auto bytes = sixteenBytes(endpoint);
    std::uint32_t words[4];
    std::memcpy(words, bytes.data(), 16);
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], endpoint.port);
    return text;
}

PeerAnswer findPeerRow(const std::string& table, const std::string& local, const std::string& remote)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid
              >> timeout >> inode))
            continue;
        if (localAddress != local || remoteAddress != remote)
            continue;
        try
        {
            return judgeSocket(static_cast<int>(std::stol(state, nullptr, 16)), static_cast<unsigned>(std::stoul(uid)),
                               std::stoull(inode));
        }
        catch (const std::exception&)
        {
            return PeerAnswer();
        }
    }
    return PeerAnswer();
}

PeerAnswer loopbackPeerByNetlink(int connectedSocket)
{
    return netlinkLookupOf(connectedSocket).peer;
}

std::optional<unsigned> loopbackPeerUidByNetlink(int connectedSocket)
{
    return loopbackPeerByNetlink(connectedSocket).uid;
}

PeerAnswer loopbackPeerByProcNet(int connectedSocket)
{
    TcpEndpoint ours, theirs;
    if (!connectionEnds(connectedSocket, ours, theirs))
        return PeerAnswer();
    if (isMappedV4(ours) && isMappedV4(theirs))
    {
        ours = asV4(ours);
        theirs = asV4(theirs);
    }
    if (!ours.v6)
    {
        const PeerAnswer answer =
            findPeerRow(readTable("/proc/net/tcp"), procNetAddress(theirs, false), procNetAddress(ours, false));
        if (answer.uid || answer.notYet)
            return answer;
    }
    return findPeerRow(readTable("/proc/net/tcp6"), procNetAddress(theirs, true), procNetAddress(ours, true));
}

std::optional<unsigned> loopbackPeerUidByProcNet(int connectedSocket)
{
    return loopbackPeerByProcNet(connectedSocket).uid;
}

PeerAnswer loopbackPeer(int connectedSocket)
{
    const NetlinkAnswer answer = netlinkLookupOf(connectedSocket);
    if (answer.answered)
        return answer.peer;
    return loopbackPeerByProcNet(connectedSocket);
}

std::optional<unsigned> loopbackPeerUid(int connectedSocket)
{
    return loopbackPeer(connectedSocket).uid;
}

bool isServiceUser(unsigned uid)
{
    return uid == 0 || uid == static_cast<unsigned>(::geteuid());
}

ServiceEnd checkServiceEnd(int connectedSocket, std::chrono::milliseconds patience,
                           const std::function<bool()>& givenUp)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    PeerAnswer peer = loopbackPeer(connectedSocket);
    // On loopback the kernel finishes the other end's handshake a moment after our connect, and
    // the service accepts it a moment after that.
    while (peer.notYet && std::chrono::steady_clock::now() < deadline && !(givenUp && givenUp()))
    {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
        peer = loopbackPeer(connectedSocket);
    }
    ServiceEnd end;
    if (peer.uid && isServiceUser(*peer.uid))
    {
        end.isService = true;
        return end;
    }
    if (peer.uid)
        end.why = "the other end belongs to user " + std::to_string(*peer.uid) + ", not to the service's";
    else if (peer.notYet)
        end.why = "no process took the other end of the connection within " + std::to_string(patience.count()) + " ms";
    else
        end.why = "who holds the other end cannot be told";
    return end;
}

int socketOfUser(unsigned uid, int domain, int type)
{
    // setfsuid answers the user it had; asking with an invalid one changes nothing. It is the
    // calling thread's alone, so no other thread touches a file as uid meanwhile.
    const auto own = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1)));
    if (own == uid)
        return ::socket(domain, type, 0);
    ::setfsuid(static_cast<uid_t>(uid));
    const bool taken = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))) == uid;
    const int made = taken ? ::socket(domain, type, 0) : -1;
    const int error = taken ? errno : EPERM;
    ::setfsuid(static_cast<uid_t>(own));
    errno = error;
    return made;
}

} // namespace platform
