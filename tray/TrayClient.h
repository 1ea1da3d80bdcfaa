// tray::TrayClient: the tray's side of the local link. It connects to the service at the
// port the service published (no attempt while that is 0), greets as the tray, asks for every
// game's status once the service answers, and turns "trayIconStatus", "trayStatus" and
// "trayNotification" into calls on the tray's user interface. Other messages, text that is not
// a JSON object, and data that is neither an object nor a string holding one are ignored.
//
// The installer's install request is kept by the client itself, not in the base's cache: a
// failed attempt or a dropped link does not lose it. It goes out right after "getAllStatuses"
// on the first link that completes the greeting, or at once when it is handed over on a
// greeted link; it is kept until it has reached the socket, so a link lost before that sends
// it again on the next one (logged).
//
// Connect failures are logged with a growing spacing (1, 2, 4, ... s); a link that was up, or
// went down, starts the spacing again.
//
// Threads: the link callbacks, the handlers and so the interface calls run on the base's
// reconnect thread; setInstallRequest from any thread.
#pragma once

#include "common/network/TCPClient.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class CCommandToGui;

namespace tray {

class TrayClient : public common::network::TCPClient
{
public:
    static constexpr const char* kGreeting = "HELLO I AM TRAY";
    static constexpr const char* kStatusRequest = "{\"name\": \"getAllStatuses\", \"data\": {}}";

    explicit TrayClient(CCommandToGui& gui);
    ~TrayClient() override;

    // Sent at once on a greeted link, else after the next completed greeting; kept until written.
    void setInstallRequest(const std::string& text);
    // True while the request has not been written.
    bool hasInstallRequest() const;

    bool shouldReconnect() override;
    void onMessageReceived(const common::network::SessionPtr& session, const std::string& text) override;
    void onSessionConnected(const common::network::SessionPtr& session) override;
    void onConnectFailed(const common::network::SessionPtr& session) override;
    void onSessionClosed(const common::network::SessionPtr& session) override;

    void dispatchMessage(const std::string& text);

    // For tests: the clock of the warning spacing (seconds) and the attempt interval.
    void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
    void setAttemptInterval(std::chrono::milliseconds interval) { setReconnectInterval(interval); }

private:
    using Handler = void (TrayClient::*)(const Json::Value&);

    void processTrayIconStatus(const Json::Value& data);
    void processStatus(const Json::Value& data);
    void processTrayNotif(const Json::Value& data);
    void resetWarnings();
    // Under installMutex_: queues the request on the greeted link when it is not queued yet.
    void sendInstallRequestLocked();
    // Under installMutex_: true once the link it was queued on has written it.
    bool installWrittenLocked() const;

    CCommandToGui& gui_;
    std::map<std::string, Handler> handlers_;
    std::int32_t warningInterval_ = 1;
    std::int64_t nextWarningTime_ = 0;
    std::function<std::int64_t()> clock_;
    mutable std::mutex installMutex_;
    std::string installRequest_;                  // "" when there is none or it was written
    common::network::SessionPtr greeted_;         // the link whose greeting completed
    common::network::SessionPtr installQueuedOn_; // the link the request was queued on
};

} // namespace tray
