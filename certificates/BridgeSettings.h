// The web bridge's settings, read once from the service configuration when the bridge starts.
// Every key lives under "WsHTTPSServer."; lists are separated by ";", items trimmed, empty
// items ignored.
//
//   ports                 TCP ports of the secure servers (no default: nothing listens)
//   threads               worker threads per port, so open pages per port (default 16)
//   domains               the platform's web domains (default "zelvo.com;zelvo-test.com")
//   developmentSuffixes   host suffixes of development pages (default empty, as in production)
//   allowLoopbackOrigins  development: pages on 127.0.0.1, localhost or ::1, http allowed
//                         (default false)
//   certificateFolder     private folder of the server certificate and key
//                         (default "<ProgramData>\zelvo\WebBridge")
//   caCertificate         where the certificate installer takes the CA certificate from
//                         (default "<ProgramData>\zelvo\zelvo-ca.pem")
//   pendingLimit          page texts kept while the service has not greeted back (default 256)
//   timeout               seconds a page may stay silent or leave a frame unfinished (3600)
//   handshakeTimeout      seconds from a connection's accept to its WebSocket upgrade (10)
//   handshakesPerPeer     unfinished connections allowed per user (root: per peer address) (8)
//   bindRetrySeconds      seconds between attempts on a port that could not be bound (5)
#pragma once

#include <string>
#include <vector>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace certificates {

struct PortList
{
    std::vector<int> ports;           // whole numbers 1..65535, in the order given
    std::vector<std::string> refused; // every other item, as written
};

// Splits a ";" list, trims the items and drops empty ones.
std::vector<std::string> splitList(const std::string& value);

// Only whole decimal numbers 1..65535 are ports; "9443x", "-1", "0", "70000" are refused.
PortList parsePorts(const std::string& value);

struct BridgeSettings
{
    PortList ports;
    int threads = 16;
    std::vector<std::string> domains;
    std::vector<std::string> developmentSuffixes;
    bool allowLoopbackOrigins = false;
    std::string certificateFolder; // Windows path
    std::string caCertificate;     // Windows path
    int pendingLimit = 256;
    int timeoutSeconds = 3600;
    int handshakeTimeoutSeconds = 10;
    int handshakesPerPeer = 8;
    int bindRetrySeconds = 5;

    static BridgeSettings read(const Poco::Util::AbstractConfiguration& configuration);
};

} // namespace certificates
