// service::Controller: the active object the runners run. It owns the settings factory and the
// local server (service::CommunicatorZelvo, on "mainServer.port", default 44263) and, while it
// runs, the message logic (service::ServerLogic), to which it forwards the server's session
// events one at a time.
//
// Guarantees:
// - run() returns only when the local server has stopped serving; on every way out of run the
//   server is shut down and the message logic (with everything it started) is released.
// - Session events that come when no message logic exists are dropped.
// - When the active session's user changes, the pages, link sessions and updater links of a user
//   who may no longer connect are closed and the work such a user asked for is cancelled.
// - A "mainServer.port" outside 1..65535 is refused with a log line; the default is used.
// - A session of the local server whose unsent messages pass "mainServer.session.maxUnsentBytes"
//   (default 4 MiB; less than one largest frame, 65537, or not a number: logged, the default)
//   is closed with a log line.
// - The settings the server's thread reads are read into memory before it serves (a hive that
//   cannot be read is logged), and the requests that wait for settings another process changed
//   are served once they are read again.
//
// Threads: run() and every forwarded event on the service thread (or the console's main
// thread); stop() from any thread, also before run(). The owner destroys the controller only
// after run() has returned.
#pragma once

#include "common/LogSource.h"
#include "common/network/CommunicatorObserver.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace setting {
class SettingsFactory;
}

namespace service {

class CommunicatorZelvo;
class Mediator;
class ServerLogic;

class Controller : public LogSource, public common::network::CommunicatorObserver
{
public:
    static constexpr int kDefaultPort = 44263;

    // shared: take an extra reference to the configuration; otherwise adopt the caller's.
    // A null configuration throws std::invalid_argument "Configuration is not specified!";
    // failures of the settings factory and of the local server propagate.
    Controller(Poco::Util::AbstractConfiguration* configuration, bool shared);
    virtual ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Creates the message logic and serves until stop(); failures are logged, not thrown.
    void run();
    // Asks the local server to shut down, which makes run() return. Any thread.
    void stop();
    // Whether stop() was asked for: a run that ended without it ended on its own.
    bool isStopRequested() const { return _stopRequested; }

    // Called on the run thread with the new message logic, before the server serves; where
    // parts that arrive later, and tests, add their handlers.
    void setLogicSetup(std::function<void(ServerLogic&)> setup);

    CommunicatorZelvo& communicator() { return *_communicator; }
    Poco::Util::AbstractConfiguration& configuration() { return *_configuration; }
    setting::SettingsFactory& settingsFactory() { return *_settingsFactory; }
    // The message logic while run() has one, else empty.
    std::shared_ptr<ServerLogic> serverLogic() const;

    // The message logic's serveWaitingRequests under the controller's mutex, unless no logic
    // serves: at once (run thread), soon on the run thread (any thread; one such turn waits at a
    // time, however often it is asked), or on the run thread at
    // the given time (from the run thread; an earlier time asked later wins, a later one is
    // ignored while the earlier is pending).
    void serveWaitingRequests();
    void postWaitingRequests();
    void serveWaitingRequestsAt(std::chrono::steady_clock::time_point at);
    // The call with the message logic, soon on the run thread under the controller's mutex
    // (any thread); dropped when no logic serves then. What it throws is logged.
    void postToLogic(std::function<void(ServerLogic&)> call);

    // CommunicatorObserver: forwarded to the message logic under the controller's mutex.
    void onMessageReceived(const common::network::SessionPtr& session, const std::string& text) override;
    void onSessionAccepted(const common::network::SessionPtr& session) override;
    void onAcceptFailed(const common::network::SessionPtr& session) override;
    void onSessionConnected(const common::network::SessionPtr& session) override;
    void onConnectFailed(const common::network::SessionPtr& session) override;
    void onSessionClosed(const common::network::SessionPtr& session) override;

private:
    struct WaitingDeadline;

    void serve();
    void keepSettingsForTheLink();
    void releaseServerLogic();
    // On the run thread, after the local server closed its sessions of users left out.
    void onSessionUserChanged();

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _configuration;
    std::unique_ptr<setting::SettingsFactory> _settingsFactory;
    // The web pages' secure WebSocket bridge to the local link.
    std::unique_ptr<Mediator> _mediator;
    std::shared_ptr<CommunicatorZelvo> _communicator;
    std::shared_ptr<ServerLogic> _serverLogic;
    std::function<void(ServerLogic&)> _logicSetup;
    // The time the message logic's waiting requests are due; on the communicator's I/O.
    std::unique_ptr<WaitingDeadline> _waitingDeadline;
    // Recursive: a forwarded call may lead to another event on the same thread.
    mutable std::recursive_mutex _mutex;
    std::atomic<bool> _stopRequested{false};
    // A turn of the waiting requests is posted and has not run yet.
    std::atomic<bool> _waitingTurnPosted{false};
};

} // namespace service
