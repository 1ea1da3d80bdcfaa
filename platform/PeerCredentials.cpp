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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

namespace {

constexpr int kEstablished = 1; // TCP_ESTABLISHED in the kernel's numbering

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
    bool answered = false;       // false: the interface could not be asked
    std::optional<unsigned> uid; // set for an established socket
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
    if (socketInfo->idiag_state == kEstablished)
        answer.uid = socketInfo->idiag_uid;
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
        if (answer.uid)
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

std::optional<unsigned> findEstablishedUid(const std::string& table, const std::string& local,
                                           const std::string& remote)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (localAddress != local || remoteAddress != remote)
            continue;
        if (std::strtol(state.c_str(), nullptr, 16) != kEstablished)
            return std::nullopt;
        try
        {
            return static_cast<unsigned>(std::stoul(uid));
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<unsigned> loopbackPeerUidByNetlink(int connectedSocket)
{
    return netlinkLookupOf(connectedSocket).uid;
}

std::optional<unsigned> loopbackPeerUidByProcNet(int connectedSocket)
{
    TcpEndpoint ours, theirs;
    if (!connectionEnds(connectedSocket, ours, theirs))
        return std::nullopt;
    if (isMappedV4(ours) && isMappedV4(theirs))
    {
        ours = asV4(ours);
        theirs = asV4(theirs);
    }
    if (!ours.v6)
    {
        if (auto uid = findEstablishedUid(readTable("/proc/net/tcp"), procNetAddress(theirs, false),
                                          procNetAddress(ours, false)))
            return uid;
    }
    return findEstablishedUid(readTable("/proc/net/tcp6"), procNetAddress(theirs, true), procNetAddress(ours, true));
}

std::optional<unsigned> loopbackPeerUid(int connectedSocket)
{
    const NetlinkAnswer answer = netlinkLookupOf(connectedSocket);
    if (answer.answered)
        return answer.uid;
    return loopbackPeerUidByProcNet(connectedSocket);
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
