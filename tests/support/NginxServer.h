// testsupport::NginxServer: Debian's nginx serving a folder on free loopback ports, with a
// private configuration, pid file, logs and temporary paths in its own work folder. HTTP
// always; HTTPS as well when a certificate is given. Extra directives go into every server
// block (serverDirectives: "max_ranges 0;", "limit_rate 64k;", "location /r { return 301 /a; }")
// or into the http block (httpDirectives: "gzip on;").
//
// Started in the constructor (throws std::runtime_error with nginx's error log when it does
// not come up within 30 s), stopped in the destructor (SIGTERM, then SIGKILL), and with the
// test process however that ends (a crash, SIGKILL): its master stays in the foreground and
// gets SIGTERM then (see ChildProcess), which stops the workers too. As root, its workers run
// as nobody: the served folder and its parents must be world-readable (TempFolder makes them
// so).
//
// accessLog() parses the access log: method, request URI, status, body bytes sent, the Range
// and If-Range request headers ("-" when absent), the connection serial number and the
// request's number on its connection, the scheme (both servers share one log) and the TLS
// server name (SNI) the client sent.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TestCertificates.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct NginxOptions
{
    std::string root;                   // the folder served at "/"
    TestCertificates::Pair certificate; // empty: no HTTPS
    std::string serverDirectives;
    std::string httpDirectives;
};

class NginxServer
{
public:
    struct LogEntry
    {
        std::string method;
        std::string uri;
        int status = 0;
        std::int64_t bytesSent = 0;
        std::string range;
        std::string ifRange;
        long connection = 0;
        long connectionRequest = 0;
        std::string scheme;     // "http" or "https"
        std::string serverName; // the TLS server name (SNI) the client sent, "-" when none
    };

    NginxServer(const NginxOptions& options, const std::string& workFolder);
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t httpPort() const { return httpPort_; }
    std::uint16_t httpsPort() const { return httpsPort_; }
    // "http://127.0.0.1:<port>" + path (path starts with '/').
    std::string httpUrl(const std::string& path) const;
    std::string httpsUrl(const std::string& path) const;

    std::vector<LogEntry> accessLog() const;
    // The entries whose request URI (without query) equals uri, of one scheme when given.
    std::vector<LogEntry> accessLog(const std::string& uri, const std::string& scheme = "") const;
    // nginx writes an entry once a request has ended, a moment after the client saw the
    // answer: waits (up to 30 s) until uri has at least count entries, and returns them.
    std::vector<LogEntry> waitForEntries(const std::string& uri, std::size_t count,
                                         const std::string& scheme = "") const;
    std::string errorLog() const;

private:
    // One try on new free ports; false when nginx did not come up (its error log says why).
    bool start(const NginxOptions& options);
    std::string configuration(const NginxOptions& options) const;

    std::string workFolder_;
    std::uint16_t httpPort_ = 0;
    std::uint16_t httpsPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace testsupport
