// service::Mediator: the service's secure WebSocket servers on 127.0.0.1, one per port of
// "WsHTTPSServer.ports", through which web pages reach the local link as plug-in sessions
// (see WSRequestHandler). Settings: certificates/BridgeSettings.h.
//
// What the controller does with it:
//   - construct it in the controller's constructor with the application's configuration
//     (before the local TCP server);
//   - call start() in run(), just before the local server's loop; it returns at once with
//     every usable port listening (a bad port item is logged and skipped, never thrown);
//   - call stop() after that loop has ended, and on every other way out of run() (an
//     exception included): stop() is idempotent and never throws; the destructor calls it
//     too, so a forgotten stop cannot leave a thread running.
// start() after stop() starts the servers again with the settings read anew.
//
// Guarantees:
// - The TLS context is built in memory from the local CA's server certificate and key
//   (certificates/LocalCertificates.h); no key is written anywhere but the private folder.
//   TLS 1.2 or later, the TLS library's default ciphers, no client certificate asked for.
// - Each port has its own pool of "WsHTTPSServer.threads" worker threads. A connection that
//   has not completed its WebSocket upgrade within "WsHTTPSServer.handshakeTimeout" is shut
//   down, so it frees its worker; each user has at most "WsHTTPSServer.handshakesPerPeer" such
//   connections, from all its peer addresses together (root: from each; HandshakeGuard), and a
//   user other than root fewer if it would otherwise leave root no worker with its pages. A user other than root holds fewer
//   than half the workers with its pages (one more is refused with 503); root's pages are never
//   refused for it. HTTP keep-alive is on.
// - A port that cannot be bound (held by another listener, say) is tried again every
//   "WsHTTPSServer.bindRetrySeconds" until it binds or the bridge stops, with a log line a
//   minute. The listening sockets reuse the address (TIME_WAIT), never the port.
// - A page has the standing its user has now: when the active session's user changes, the
//   pages of a user who may no longer connect are closed (closePagesOfUsersNoLongerAllowed),
//   and a page is judged again as it is upgraded.
// - stop() first closes every open page connection (close frame "going away", the page's
//   link to the service closed), waits for them at most 1.5 s in all and aborts those left
//   (a write or wait under way on them is cut), stops the servers, joins their threads and
//   only then releases the TLS context.
//
// Threads: start, stop and destruction from the service's thread (serialised internally).
#pragma once

#include "common/LogSource.h"

#include <Poco/AutoPtr.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace service {

class Mediator : public LogSource
{
public:
    // Throws std::invalid_argument for a null configuration.
    explicit Mediator(Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration);
    ~Mediator();

    Mediator(const Mediator&) = delete;
    Mediator& operator=(const Mediator&) = delete;

    void start();
    void stop() noexcept;

    // The active session's user changed: every page, and every connection not yet upgraded, of
    // a user who may no longer connect is closed (a page with a close frame, 1008). Never waits
    // for them; any thread.
    void closePagesOfUsersNoLongerAllowed();

    // The ports that listen now, in the order of the configuration.
    std::vector<int> listeningPorts() const;

private:
    struct Server;

    struct Setup;
    struct Unbound
    {
        int port = 0;
        std::size_t order = 0;
        std::chrono::steady_clock::time_point lastLogged;
    };

    void startServers();
    void stopServers();
    // Creates and starts the server of one port; throws when the port cannot be bound.
    std::unique_ptr<Server> startServer(const Setup& setup, int port, std::size_t order);
    void addServer(std::unique_ptr<Server> server);
    void retryThreadEntry();
    void stopRetrying();

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration_;
    std::mutex controlMutex_;  // serialises start and stop
    mutable std::mutex mutex_; // the fields below
    std::vector<std::unique_ptr<Server>> servers_;
    std::shared_ptr<const Setup> setup_;
    std::vector<Unbound> unbound_;
    bool stopRetry_ = false;
    std::condition_variable retryWake_;
    std::thread retryThread_;
};

} // namespace service
