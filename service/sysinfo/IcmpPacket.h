// ICMP echo requests as the network diagnostics send them, and the reading of what comes back
// on a raw IPv4 socket (an IPv4 header, then the ICMP message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace service {
namespace icmp {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestinationUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;

// RFC 1071 over the bytes.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size);

// An echo request: type 8, code 0, checksum, identifier and sequence big-endian, then the body.
std::string echoRequest(std::uint16_t identifier, std::uint16_t sequence, const std::string& body);

// One received datagram, read as far as it goes. A datagram shorter than its IPv4 header
// length plus the 8-byte ICMP header is not read (valid stays false).
struct Reply
{
    bool valid = false;
    std::uint8_t ttl = 0;
    std::uint32_t source = 0; // host order
    std::uint8_t type = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    // For time exceeded and unreachable: the echo request quoted after the ICMP header, when
    // the datagram holds its IPv4 header and first 8 bytes.
    bool quotesEcho = false;
    std::uint16_t quotedIdentifier = 0;
    std::uint16_t quotedSequence = 0;
};

Reply read(const std::uint8_t* data, std::size_t size);

// The probe (identifier, sequence) a datagram answers: an echo reply carrying them, or a time
// exceeded or unreachable message quoting such an echo request.
bool answersProbe(const Reply& reply, std::uint16_t identifier, std::uint16_t sequence);
// An echo reply carrying them.
bool isEchoReply(const Reply& reply, std::uint16_t identifier, std::uint16_t sequence);

// A fresh identifier for one run: low process id bits and a counter, so that runs of one
// process at the same time never share one.
std::uint16_t nextRunIdentifier();

} // namespace icmp
} // namespace service
