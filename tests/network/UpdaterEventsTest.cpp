// The events listener with a scripted updater process: registration with and without the
// run's token, a command waiting for the updater, and the two ways a run is stopped.
#include "PeerProcess.h"
#include "common/network/EventsServer.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace common::network;
using namespace nettest;

// Keeps connects, disconnects and message texts in one list, in order of arrival, so a test can
// check how they follow one another.
class GameManagerStandIn final : public MessagesObserver
{
public:
    void onConnected() override { record("connected"); }
    void onDisconnected() override { record("disconnected"); }
    void onMessage(const std::string& text) override { record(text); }

    // Searches the whole record for the exact text, so a call that came before the wait counts
    // too. Gives false when 20 seconds pass without it.
    bool waitFor(const std::string& call)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s,
                                 [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    }
    std::vector<std::string> calls()
    {
        // The copy is taken under the lock, so a test can index it while further calls are
        // recorded.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void record(const std::string& call)
    {
        {
            // The lock ends before the notification, so a woken waiter need not wait for this
            // thread to release it.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class UpdaterEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::unsetenv(EventsServer::kTokenVariable);
        ASSERT_TRUE(server.start({0}));
        server.subscribe(kGameId, &manager);
    }
    void TearDown() override
    {
        // Stopping comes first, while the manager is still subscribed. A test may have stopped the
        // server already, so this can be a second stop.
        server.stop();
        server.unsubscribe(kGameId, &manager);
    }

    std::unique_ptr<PeerProcess> startUpdater(const std::string& token)
    {
        Poco::Process::Env environment;
        // With an empty token the variable is left out of the map, not set to an empty value.
        if (!token.empty())
            environment[EventsServer::kTokenVariable] = token;
        return std::make_unique<PeerProcess>(kPython,
                                             std::vector<std::string>{peerScript("fake_updater.py"), "--port",
                                                                      std::to_string(server.port()), "--game-id",
                                                                      std::to_string(kGameId)},
                                             environment);
    }

    static constexpr int kGameId = 42;
    platform::test::TestRoot root;
    GameManagerStandIn manager;
    // Declared after the manager, so it is destroyed first and its subscriber outlives it.
    EventsServer server;
};

TEST_F(UpdaterEventsTest, AnUpdaterWithTheRunsTokenGetsTheWaitingPauseAndObeysStop)
{
    const std::string token = server.prepareRun(kGameId);
    // Sent before the updater is started, so the command has to wait for the registration.
    server.send(kGameId, makePauseMessage());
    auto updater = startUpdater(token);
    EXPECT_EQ(std::optional<std::string>("pause"), updater->readLine());
    ASSERT_TRUE(manager.waitFor("{\"name\": \"progress\", \"percent\": \"0.00\", \"paused\": true}"));
    server.send(kGameId, makeStopMessage());
    EXPECT_EQ(std::optional<std::string>("stop"), updater->readLine());
    EXPECT_EQ(std::optional<int>(0), updater->waitExit());
    // The process can exit before the manager hears of it; waiting for the last call makes the
    // copy below complete.
    ASSERT_TRUE(manager.waitFor("disconnected"));
    const auto calls = manager.calls();
    // The paused progress awaited above must be calls[2]: the other four of the five entries are
    // checked at 0, 1, 3 and 4.
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ("connected", calls[0]);
    EXPECT_EQ("{\"name\": \"progress\", \"percent\": \"0.00\", \"stage\": 1}", calls[1]);
    EXPECT_EQ("{\"name\": \"exit\", \"code\": 0}", calls[3]);
    EXPECT_EQ("disconnected", calls[4]);
}

TEST_F(UpdaterEventsTest, AnUpdaterWithoutTheTokenIsClosedAndTheCommandKeepsWaiting)
{
    server.prepareRun(kGameId);
    server.send(kGameId, makePauseMessage());
    auto updater = startUpdater("");
    EXPECT_EQ(std::optional<std::string>("closed"), updater->readLine());
    EXPECT_EQ(std::optional<int>(3), updater->waitExit());
    EXPECT_TRUE(manager.calls().empty());
    // The refused connection did not use up the pause.
    EXPECT_EQ(1u, server.pendingCount(kGameId));
}

TEST_F(UpdaterEventsTest, StoppingTheListenerEndsARegisteredUpdatersConnection)
{
    auto updater = startUpdater(server.prepareRun(kGameId));
    // Without this wait the stop could come before the registration.
    ASSERT_TRUE(manager.waitFor("connected"));
    server.stop();
    EXPECT_EQ(std::optional<std::string>("closed"), updater->readLine());
    EXPECT_EQ(std::optional<int>(3), updater->waitExit());
    EXPECT_TRUE(manager.waitFor("disconnected"));
}

} // namespace
