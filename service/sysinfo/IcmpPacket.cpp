/*
 * Builds ICMP echo requests and picks the fields out of raw IPv4 datagrams, so that a sender can
 * tell which answers belong to its own probes. A sender takes an identifier from
 * nextRunIdentifier, sends what echoRequest builds, passes what it receives through read and hands
 * the Reply to isEchoReply or answersProbe. Multi-byte fields are put together byte by byte, so
 * neither alignment nor the machine's byte order matters.
 */
#include "service/sysinfo/IcmpPacket.h"

#include <unistd.h>

#include <atomic>

namespace service {
namespace icmp {

namespace {

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16)
           | (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Header length of an IPv4 header at p, 0 when it is not one.
std::size_t ipv4HeaderLength(const std::uint8_t* p, std::size_t size)
{
    // The size test comes first, so p is not read when there are fewer than 20 bytes, not even a
    // null p with size 0.
    if (size < 20 || (p[0] >> 4) != 4)
        return 0;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x47 gives 28. The result may
    // exceed size, so callers compare the two.
    const std::size_t length = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    return length < 20 ? 0 : length;
}

constexpr unsigned kRunCounterBits = 6;

} // namespace

std::uint16_t checksum(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < size; i += 2)
        sum += be16(data + i);
    if (i < size)
        sum += static_cast<std::uint32_t>(data[i]) << 8;
    // Carries are folded back in: 0x2DDF0 becomes 0xDDF0 + 2 = 0xDDF2.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::string echoRequest(std::uint16_t identifier, std::uint16_t sequence, const std::string& body)
{
    std::string packet(8, '\0');
    packet[0] = static_cast<char>(kEchoRequest);
    packet[4] = static_cast<char>(identifier >> 8);
    packet[5] = static_cast<char>(identifier & 0xFF);
    packet[6] = static_cast<char>(sequence >> 8);
    packet[7] = static_cast<char>(sequence & 0xFF);
    packet += body;
    // The checksum bytes must still be zero and the body already appended here, as the sum covers
    // the whole packet.
    const std::uint16_t sum = checksum(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
    packet[2] = static_cast<char>(sum >> 8);
    packet[3] = static_cast<char>(sum & 0xFF);
    return packet;
}

Reply read(const std::uint8_t* data, std::size_t size)
{
    Reply reply;
    const std::size_t header = ipv4HeaderLength(data, size);
    if (header == 0 || size < header + 8)
        return reply;
    reply.valid = true;
    reply.ttl = data[8];
    reply.source = be32(data + 12);
    const std::uint8_t* message = data + header;
    reply.type = message[0];
    reply.identifier = be16(message + 4);
    reply.sequence = be16(message + 6);
    if (reply.type == kTimeExceeded || reply.type == kDestinationUnreachable)
    {
        const std::uint8_t* quoted = message + 8;
        // Cannot wrap below zero, as size is at least header + 8 by the check above.
        const std::size_t rest = size - header - 8;
        const std::size_t quotedHeader = ipv4HeaderLength(quoted, rest);
        // Protocol 1: the quoted datagram was ICMP.
        if (quotedHeader != 0 && rest >= quotedHeader + 8 && quoted[9] == 1 && quoted[quotedHeader] == kEchoRequest)
        {
            reply.quotesEcho = true;
            reply.quotedIdentifier = be16(quoted + quotedHeader + 4);
            reply.quotedSequence = be16(quoted + quotedHeader + 6);
        }
    }
    return reply;
}

bool isEchoReply(const Reply& reply, std::uint16_t identifier, std::uint16_t sequence)
{
    // An unread Reply has type 0, which equals kEchoReply; without the valid test it would match
    // identifier 0, sequence 0.
    return reply.valid && reply.type == kEchoReply && reply.identifier == identifier && reply.sequence == sequence;
}

bool answersProbe(const Reply& reply, std::uint16_t identifier, std::uint16_t sequence)
{
    if (isEchoReply(reply, identifier, sequence))
        return true;
    return reply.valid && reply.quotesEcho && reply.quotedIdentifier == identifier && reply.quotedSequence == sequence;
}

std::uint16_t nextRunIdentifier()
{
    static std::atomic<unsigned> counter{0};
    // The counter wraps after 64 calls. With process id 1234 and run 5 the result is (1234 * 64 +
    // 5) cut to 16 bits, 13445.
    const unsigned run = counter.fetch_add(1) & ((1u << kRunCounterBits) - 1);
    const unsigned pid = static_cast<unsigned>(::getpid());
    return static_cast<std::uint16_t>((pid << kRunCounterBits) | run);
}

} // namespace icmp
} // namespace service
