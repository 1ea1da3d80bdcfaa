// PluginClient: the plug-in's link to the service, one per connected script object. A
// reconnecting client of the local link (common::network::TCPClient) that greets as a plug-in,
// tells the service its version after every handshake, hands every service message to its
// observer unchanged, and reports the link's state with the page notices 710, 711 and 802.
// When the service cannot be reached (no port, or a failed attempt) it starts a respawner
// thread; one respawner in the machine wins the election "Global\zelvoPluginUniqueGuard",
// reports 713 (801 while the service updates itself, then 714 when that lasts too long),
// waits for a service that had been connected to come back, and starts the service program
// beside the module ("zelvo-service -s"), at most twice (712 when both fail). The started
// program is held by its pidfd (platform::Process), waited for in 300 ms steps and its exit
// code logged; one that the browser collected counts as ended, and one still running when the
// client goes is ended by its record.
//
// Threads: the link callbacks and shouldReconnect on the base's reconnect thread; the
// respawner on its own thread; construction, destruction and sends on the browser's thread.
// The observer is called from the reconnect and respawner threads only; the destructor joins
// both before it returns, so no call reaches the observer afterwards.
#pragma once

#include "common/UnicastNotifier.h"
#include "common/network/TCPClient.h"
#include "plugin/PluginMessagesObserver.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace common {
enum class PageNotice;
}

class PluginClient : public common::network::TCPClient, public UnicastNotifier<PluginMessagesObserver>
{
public:
    struct Waits
    {
        std::chrono::milliseconds autoUpdate{60000}; // for "auto_updating" to clear
        std::chrono::milliseconds comeBack{30000};   // for a service that was connected
        // The defaults, or ZELVO_PLUGIN_UPDATE_WAIT_MS / ZELVO_PLUGIN_RESTART_WAIT_MS (tests).
        static Waits fromEnvironment();
    };

    explicit PluginClient(const std::string& pluginVersion, Waits waits = Waits::fromEnvironment());
    ~PluginClient() override;

    // Reads the registry port and points the communicator at 127.0.0.1 and it; the port.
    int setServiceEndpoint();
    bool shouldReconnect() override;
    // Starts a respawner unless one runs or the client is going away.
    void startRespawner();

    void onMessageReceived(const common::network::SessionPtr& session, const std::string& text) override;
    void onSessionConnected(const common::network::SessionPtr& session) override;
    void onConnectFailed(const common::network::SessionPtr& session) override;
    void onSessionClosed(const common::network::SessionPtr& session) override;

private:
    void serviceRespawnerThreadEntry();
    void respawn();
    // One 300 ms step; false once the client is going away.
    bool sleepStep();
    bool startServiceAndWait();
    void notifyPage(common::PageNotice notice);

    std::int64_t nextFailWarn_ = 0;
    int failWarnFactor_ = 1;
    const std::string pluginVersion_;
    const Waits waits_;
    std::atomic<bool> wasConnected_{false};
    std::atomic<bool> terminate_{false};
    std::atomic<int> respawnerActive_{0};
    std::mutex respawnerMutex_; // respawnerThread_ and the start against destruction
    std::thread respawnerThread_;
    // The last handling of a zero port by this client's reconnect thread (seconds).
    std::int64_t lastPortZeroCheck_ = 0;
};
