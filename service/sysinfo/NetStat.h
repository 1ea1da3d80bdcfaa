// TNetStat: the network diagnostics of one "getPingStat" request. Traces the route to a host
// with ICMP echo requests of rising time-to-live (1 to 30), then pings it a number of times;
// keeps the two result texts. Raw IPv4 ICMP sockets, so the process needs CAP_NET_RAW (the
// service runs as root); without it the run logs "TNetStat::Run " and both texts stay empty.
//
// Guarantees:
// - Only answers to this run's own probes count: every run has its own identifier, and a
//   datagram counts when it is an echo reply carrying the identifier and the current
//   sequence number, or (tracer) a time-exceeded or unreachable message quoting such a probe.
//   Datagrams shorter than their IPv4 header plus 8 bytes are ignored.
// - A run always ends: after the last probe or request is answered or timed out, or within
//   the poll period of the stop flag being set; the host's lookup (common::lookUpName) is given
//   up within a tenth of a second of it, whatever the resolver holds; a lookup its share has
//   no room for fails at once.
// Threads: Run works on the calling thread only; runs on several threads share nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace common {
class LookupShare;
}

class TNetStat
{
public:
    struct Options
    {
        // How long a probe or request waits for its answer.
        std::chrono::milliseconds replyWait{5000};
        // The pause before the next probe (after the answer or time-out) and the least time
        // between two echo requests.
        std::chrono::milliseconds sendGap{1000};
        // When set, the run under way ends (its results so far kept) and nothing more starts.
        const std::atomic<bool>* stop = nullptr;
        // The share of the C library's lookup threads the host's lookup is asked in (none:
        // unbounded); beyond its bound the run ends as with a name that does not resolve.
        std::shared_ptr<common::LookupShare> lookups;
    };

    TNetStat() = default;
    explicit TNetStat(const Options& options) : _options(options) {}

    // Traces the route to the host, then sends count echo requests. Every failure (a name that
    // does not resolve, a socket that cannot be opened, a failed send) is logged by the logger
    // "TNetStat" as "TNetStat::Run " + text; the texts made before it stay.
    void Run(const std::string& host, int count);

    // "n: a.b.c.d" for each hop that answered probe n, joined by "; ".
    const std::string& tracert() const { return _tracert; }
    // "n:ttl,ms" for each echo reply, "n:-1" for a request without one, joined by "; ".
    const std::string& ping() const { return _ping; }

    class Tracer;
    class Pinger;

private:
    bool stopRequested() const { return _options.stop && _options.stop->load(); }

    Options _options;
    std::string _tracert;
    std::string _ping;
};
