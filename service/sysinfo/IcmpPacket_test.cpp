/*
 * Checks the packet code on datagrams built by hand, without a socket. The helpers make an IPv4
 * header and an ICMP header, join them into replies or router messages, and shorten or falsify
 * them. The tests feed these to read and check what the two matching functions make of the Reply,
 * along with the layout of built requests, the checksum and the run identifiers.
 */
#include "service/sysinfo/IcmpPacket.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using service::icmp::Reply;
using Bytes = std::vector<std::uint8_t>;

// Fills in just the fields that read looks at; total length and header checksum stay zero. The
// options size must be a multiple of 4, since the length field counts 4-byte words: 8 bytes of
// options give 28 / 4 = 7, so the first byte is 0x47.
Bytes ipv4Header(std::uint8_t ttl, std::uint32_t source, std::uint8_t protocol = 1, std::size_t options = 0)
{
    Bytes header(20 + options, 0);
    header[0] = static_cast<std::uint8_t>(0x40 | ((20 + options) / 4));
    header[8] = ttl;
    header[9] = protocol;
    for (int i = 0; i < 4; ++i)
        header[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
    return header;
}

Bytes icmpHeader(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence)
{
    return {type,
            0,
            0,
            0,
            static_cast<std::uint8_t>(identifier >> 8),
            static_cast<std::uint8_t>(identifier),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Drops count bytes from the end; count must not exceed the size, or the subtraction wraps to a
// huge length.
Bytes cut(Bytes bytes, std::size_t count)
{
    bytes.resize(bytes.size() - count);
    return bytes;
}

// A header length field of 60 bytes over a 20-byte header.
Bytes longHeaderField(Bytes bytes)
{
    bytes[0] = 0x4F;
    return bytes;
}

constexpr std::uint32_t kRouter = 0x0A020002; // 10.2.0.2

Bytes echoReply(std::uint16_t identifier, std::uint16_t sequence)
{
    // 20 + 8 + 4 = 32 bytes, which the cases below rely on when they cut it.
    return join({ipv4Header(62, kRouter), icmpHeader(0, identifier, sequence), {'p', 'i', 'n', 'g'}});
}

// A router's answer quoting the probe it got (its header and first 8 bytes).
Bytes quoting(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence)
{
    // 20 + 8 + 20 + 8 = 56 bytes. The outer ICMP header has identifier and sequence 0, so a match
    // can come only from the quoted request.
    return join({ipv4Header(64, kRouter), icmpHeader(type, 0, 0), ipv4Header(1, 0x0A010001),
                 icmpHeader(8, identifier, sequence)});
}

TEST(IcmpPacketTest, AnEchoRequestCarriesItsFieldsAndAValidChecksum)
{
    const std::string packet = service::icmp::echoRequest(0x1234, 0x0102, "ping");
    ASSERT_EQ(12u, packet.size());
    const Bytes bytes(packet.begin(), packet.end());
    EXPECT_EQ((Bytes{8, 0}), Bytes(bytes.begin(), bytes.begin() + 2));
    // Bytes 2 and 3 are left out of the comparison, as they hold the checksum, which the next
    // check covers.
    EXPECT_EQ((Bytes{0x12, 0x34, 0x01, 0x02, 'p', 'i', 'n', 'g'}), Bytes(bytes.begin() + 4, bytes.end()));
    // Summing a packet with its checksum gives 0.
    EXPECT_EQ(0, service::icmp::checksum(bytes.data(), bytes.size()));
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2.
    const Bytes example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(static_cast<std::uint16_t>(~0xddf2), service::icmp::checksum(example.data(), example.size()));
    const Bytes odd = {0x01};
    // A lone last byte counts as the high half of a word, so 01 is summed as 0x0100.
    EXPECT_EQ(static_cast<std::uint16_t>(~0x0100), service::icmp::checksum(odd.data(), odd.size()));
}

TEST(IcmpPacketTest, OnlyAnswersToTheRunsOwnProbeCount)
{
    struct Case
    {
        const char* what;
        Bytes datagram;
        bool answersProbe;
        bool isEchoReply;
    };
    // The id has bits set in both bytes, and id ^ 0x40 below changes the lowest process id bit, as
    // a neighbouring process would have it.
    const std::uint16_t id = 0x4242;
    const std::uint16_t seq = 3;
    // The cuts fall just short of a limit. The quoting message loses 2 of 56 bytes, leaving 26
    // after the outer headers where 28 are needed; the echo reply loses 5 of 32, leaving 27 where
    // 28 are needed. The overlong header field asks for 60 + 8 bytes from a datagram of 28.
    const Case cases[] = {
        {"echo reply to the probe", echoReply(id, seq), true, true},
        {"echo reply of another run", echoReply(id + 1, seq), false, false},
        {"echo reply to an earlier probe", echoReply(id, seq - 1), false, false},
        {"time exceeded quoting the probe", quoting(11, id, seq), true, false},
        {"unreachable quoting the probe", quoting(3, id, seq), true, false},
        {"time exceeded quoting another run's probe", quoting(11, id ^ 0x40, seq), false, false},
        {"time exceeded quoting an earlier probe", quoting(11, id, seq - 1), false, false},
        {"another machine's echo request", join({ipv4Header(64, kRouter), icmpHeader(8, id, seq)}), false, false},
        {"time exceeded cut before the quoted probe's sequence", cut(quoting(11, id, seq), 2), false, false},
        {"echo reply cut inside its ICMP header", cut(echoReply(id, seq), 5), false, false},
        {"only an IPv4 header", ipv4Header(64, kRouter), false, false},
        {"nothing", Bytes(), false, false},
        {"header length beyond the datagram", longHeaderField(join({ipv4Header(62, kRouter), icmpHeader(0, id, seq)})),
         false, false},
    };
    for (const Case& c : cases)
    {
        const Reply reply = service::icmp::read(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(c.answersProbe, service::icmp::answersProbe(reply, id, seq)) << c.what;
        EXPECT_EQ(c.isEchoReply, service::icmp::isEchoReply(reply, id, seq)) << c.what;
    }
}

TEST(IcmpPacketTest, AReplyGivesItsSourceAndTimeToLiveAfterHeaderOptions)
{
    // With 8 option bytes the ICMP header starts at byte 28; a reader assuming 20 would take its
    // fields from the options.
    const Bytes datagram = join({ipv4Header(57, kRouter, 1, 8), icmpHeader(0, 7, 9)});
    const Reply reply = service::icmp::read(datagram.data(), datagram.size());
    ASSERT_TRUE(reply.valid);
    EXPECT_EQ(57, reply.ttl);
    EXPECT_EQ(kRouter, reply.source);
    EXPECT_EQ(7, reply.identifier);
    EXPECT_EQ(9, reply.sequence);
}

TEST(IcmpPacketTest, RunsAtTheSameTimeGetIdentifiersOfTheirOwn)
{
    std::set<std::uint16_t> identifiers;
    // Eight calls stay well inside the 64 values of the run counter, so no identifier can come
    // round again.
    for (int run = 0; run < 8; ++run)
        identifiers.insert(service::icmp::nextRunIdentifier());
    EXPECT_EQ(8u, identifiers.size());
}

} // namespace
