/*
 * Keeps the link to the service and gets the service started when it cannot be reached. A zero
 * port in shouldReconnect() or a failed attempt leads to startRespawner(), which allows one
 * respawner thread per client; respawn() then has to win the machine's election before it waits or
 * starts anything. The link callbacks and the respawner share wasConnected_ and terminate_ as
 * atomics, while respawnerMutex_ guards the thread object. Once terminate_ is set under that mutex
 * no new respawner starts, and a running one leaves its waits at the next check.
 */
#include "plugin/PluginClient.h"

#include "common/Log.h"
#include "common/PageNotices.h"
#include "common/PlatformUtilities.h"
#include "common/ScopedTrace.h"
#include "common/Utilities.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "platform/Process.h"
#include "plugin/MachineElection.h"
#include "plugin/ServiceStart.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

constexpr std::chrono::milliseconds kStep{300};
constexpr int kStartTries = 2;
const char kPluginGreeting[] = "HELLO I AM PLUGIN";
const char kServiceGreeting[] = "HELLO I AM SERVICE";
const char kElectionName[] = "Global\\zelvoPluginUniqueGuard";

// The whole text must be a number: "500" gives 500 ms and "0" turns the wait off, while "500ms",
// "-1" and an empty value give the fallback.
std::chrono::milliseconds environmentWait(const char* name, std::chrono::milliseconds fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    char* end = nullptr;
    const long long milliseconds = std::strtoll(value, &end, 10);
    return end != nullptr && *end == '\0' && milliseconds >= 0 ? std::chrono::milliseconds(milliseconds) : fallback;
}

std::string threadId()
{
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

} // namespace

PluginClient::Waits PluginClient::Waits::fromEnvironment()
{
    Waits waits;
    waits.autoUpdate = environmentWait("ZELVO_PLUGIN_UPDATE_WAIT_MS", waits.autoUpdate);
    waits.comeBack = environmentWait("ZELVO_PLUGIN_RESTART_WAIT_MS", waits.comeBack);
    return waits;
}

PluginClient::PluginClient(const std::string& pluginVersion, Waits waits)
    : TCPClient("PluginClient")
    , pluginVersion_(pluginVersion)
    , waits_(waits)
{
}

PluginClient::~PluginClient()
{
    ScopedTrace trace(logger(), "PluginClient::~PluginClient");
    std::thread respawner;
    {
        // The thread is moved out so that it is joined without the mutex. The reconnect thread
        // takes the same mutex in startRespawner() and could otherwise block while this destructor
        // waits for it.
        std::lock_guard<std::mutex> lock(respawnerMutex_);
        terminate_ = true;
        respawner = std::move(respawnerThread_);
    }
    terminate();
    if (respawner.joinable())
        respawner.join();
    // A respawner started by the reconnect thread before it ended.
    std::lock_guard<std::mutex> lock(respawnerMutex_);
    if (respawnerThread_.joinable())
        respawnerThread_.join();
}

void PluginClient::notifyPage(common::PageNotice notice)
{
    notify(&PluginMessagesObserver::onDataAvailable, common::pageNoticeText(notice));
}

int PluginClient::setServiceEndpoint()
{
    const int port = common::readServicePort();
    communicator()->setEndpoint("127.0.0.1", port);
    return port;
}

bool PluginClient::shouldReconnect()
{
    if (setServiceEndpoint() != 0)
        return true;
    const std::int64_t current = Utilities::nowSeconds();
    // With the last handling at 100, a call up to 107 does nothing, one from 108 to 110 starts a
    // respawner without a notice, and from 111 the page is told too, unless an update runs. The
    // first call finds 0 here and so passes both limits.
    if (current <= lastPortZeroCheck_ + 7)
        return false;
    if (current > lastPortZeroCheck_ + 10 && !common::readAutoUpdating())
        notifyPage(common::PageNotice::ServiceNotRunning);
    startRespawner();
    lastPortZeroCheck_ = current;
    return false;
}

void PluginClient::onSessionConnected(const common::network::SessionPtr& session)
{
    failWarnFactor_ = 1;
    nextFailWarn_ = 0;
    LOG_INFO(logger(), "PLUGIN CONNECTED");
    communicator()->sendUnchecked(kPluginGreeting);
    TCPClient::onSessionConnected(session);
}

void PluginClient::onMessageReceived(const common::network::SessionPtr& session, const std::string& text)
{
    LOG_INFO(logger(), session->describe() << ". msg RCVD: " << text);
    if (session->isHandshakeComplete())
    {
        notify(&PluginMessagesObserver::onDataAvailable, text);
        return;
    }
    // Before the handshake the only accepted text is the greeting, which is not handed to the
    // page.
    if (text != kServiceGreeting)
    {
        LOG_ERROR(logger(), "HANDSHAKE ERROR");
        session->close();
        return;
    }
    // The page hears 802 before the requests it sent while the link was down go out.
    completeHandshake(session, {"{\"name\":\"pluginVersion\",\"data\":{\"version\":\"" + pluginVersion_ + "\"}}"},
                      [this] {
                          // Set only after the handshake, so a peer that merely accepted the
                          // connection does not bring the comeBack wait in respawn().
                          wasConnected_ = true;
                          notifyPage(common::PageNotice::ServiceStarted);
                      });
}

void PluginClient::onConnectFailed(const common::network::SessionPtr& session)
{
    const std::int64_t current = Utilities::nowSeconds();
    // The gap between warnings doubles: a failure at 100 sets the next limit to 102, a warning at
    // 103 sets 107, and one at 108 sets 116. Attempts in between still call startRespawner().
    if (current > nextFailWarn_)
    {
        LOG_WARNING(logger(), "PLUGIN FAILED TO CONNECT, PORT: " << communicator()->endpoint().second);
        failWarnFactor_ *= 2;
        nextFailWarn_ = current + failWarnFactor_;
    }
    startRespawner();
    TCPClient::onConnectFailed(session);
}

void PluginClient::onSessionClosed(const common::network::SessionPtr& session)
{
    failWarnFactor_ = 1;
    nextFailWarn_ = 0;
    if (!common::readAutoUpdating())
        notifyPage(common::PageNotice::ServiceDisconnected);
    LOG_INFO(logger(), "PLUGIN DISCONNECTED");
    TCPClient::onSessionClosed(session);
}

void PluginClient::startRespawner()
{
    int expected = 0;
    if (!respawnerActive_.compare_exchange_strong(expected, 1))
    {
        LOG_INFO(logger(), "respawner thread is active");
        return;
    }
    std::lock_guard<std::mutex> lock(respawnerMutex_);
    if (terminate_)
    {
        LOG_INFO(logger(), "respawner thread will not be created due to termination request");
        return;
    }
    // A finished thread stays joinable, and assigning over it would end the process. The flag was
    // 0, so that thread has passed its last statement and the join is short.
    if (respawnerThread_.joinable())
        respawnerThread_.join();
    respawnerThread_ = std::thread([this] { serviceRespawnerThreadEntry(); });
}

bool PluginClient::sleepStep()
{
    if (terminate_)
        return false;
    std::this_thread::sleep_for(kStep);
    return !terminate_;
}

void PluginClient::serviceRespawnerThreadEntry()
{
    ScopedTrace trace(logger(), "PluginClient::serviceRespawnerThreadEntry");
    // An exception that left the thread function would end the whole process.
    try
    {
        respawn();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "PluginClient::serviceRespawnerThreadEntry respawner has caught exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "PluginClient::serviceRespawnerThreadEntry respawner has caught exception");
    }
    // Cleared last, after either catch as well; left at 1 it would keep later respawners from
    // starting.
    respawnerActive_.exchange(0);
}

void PluginClient::respawn()
{
    // As a local it lets the name go on every return, so another client's respawner can win after
    // this one.
    MachineElection election(kElectionName);
    switch (election.outcome())
    {
    case MachineElection::Outcome::Failed:
        LOG_ERROR(logger(), "CreateMutex error: " << election.errorText());
        return;
    // Losing is normal: this respawner ends without a notice and leaves the start to the holder.
    case MachineElection::Outcome::Taken:
        LOG_INFO(logger(), "CreateMutex opened an existing mutex");
        return;
    case MachineElection::Outcome::Won:
        LOG_INFO(logger(), "CreateMutex created a new mutex");
        LOG_TRACE(logger(), "PluginClient::serviceRespawnerThreadEntry respawner started, tid = " << threadId());
        break;
    }

    // Remembered, since the flag may clear during the wait; only a respawner that announced the
    // update reports that it failed.
    const bool updating = common::readAutoUpdating();
    notifyPage(updating ? common::PageNotice::AutoUpdating : common::PageNotice::CantConnectRestarting);
    // Counts steps, not clock time: the default 60000 ms makes 200 steps of 300 ms.
    for (auto waited = std::chrono::milliseconds(0); waited < waits_.autoUpdate && common::readAutoUpdating();
         waited += kStep)
    {
        if (!sleepStep())
            break;
    }
    if (updating && common::readAutoUpdating() && !terminate_)
    {
        notifyPage(common::PageNotice::AutoUpdateFailed);
        return;
    }
    if (wasConnected_)
    {
        LOG_TRACE(logger(), "respawner will wait " << waits_.comeBack.count() << " mls");
        for (auto waited = std::chrono::milliseconds(0); waited < waits_.comeBack && !isConnected(); waited += kStep)
        {
            if (!sleepStep())
                break;
        }
    }
    LOG_TRACE(logger(), "respawner begin tries to start service");
    bool started = false;
    for (int attempt = 0; attempt < kStartTries && !terminate_ && !started; ++attempt)
    {
        // A link that came back by itself counts as started, so the program is not run again.
        started = isConnected() || startServiceAndWait();
        if (!started)
        {
            LOG_INFO(logger(), "PluginClient::serviceRespawnerThreadEntry respawner: another try to start service");
            sleepStep();
        }
    }
    if (started)
    {
        LOG_INFO(logger(), "PluginClient::serviceRespawnerThreadEntry respawner has successfully respawned service");
        return;
    }
    if (!terminate_)
        notifyPage(common::PageNotice::ServiceCantStart);
    LOG_ERROR(logger(),
              "PluginClient::serviceRespawnerThreadEntry respawner has NOT successfully respawned service after tries");
}

// True means the program could be started and is over; its exit code is logged but does not change
// the result.
bool PluginClient::startServiceAndWait()
{
    platform::Process process;
    if (!Helper::StartZelvoService(process))
        return false;
    // The record holds it by its pidfd: the browser may collect its own children, and then the
    // pid may be given again. Never handed to the keeper by pid: ended by the record instead
    // when the client goes first (the service manager goes on with the start by itself).
    constexpr std::uint32_t kUnknown = ~0u;
    // Stays at kUnknown when wait() ends without giving a code; no exit status from 0 to 255
    // equals it.
    std::uint32_t exitCode = kUnknown;
    while (!process.wait(kStep, exitCode))
    {
        if (terminate_)
        {
            exitCode = process.end();
            LOG_INFO(logger(), "zelvo-service -s was still running; ended with exit code " << exitCode);
            return true;
        }
    }
    if (exitCode == kUnknown)
        LOG_INFO(logger(), "zelvo-service -s ended; the browser collected it, its exit code is unknown");
    else
        LOG_INFO(logger(), "zelvo-service -s ended with exit code " << exitCode);
    return true;
}
