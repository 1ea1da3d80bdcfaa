/*
 * Runs a real link server and checks which port it takes, what it publishes in the settings and
 * who receives what it sends. ServingCommunicator runs start on its own thread; the tests wait for
 * the port, connect RawClient peers and judge the outcome by frames, log lines and the published
 * setting. Checks on what serving leaves behind come after stop, which joins that thread. One
 * broadcast scenario is repeated over a table of destinations.
 */
#include "service/host/CommunicatorZelvo.h"

#include "common/testing/LogCapture.h"
#include "service/host/testing/HostTestSupport.h"
#include "service/settings/SettingsFactory.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace hosttest;
using common::network::OutgointMsgDestination;
using linktest::RawClient;

// A CommunicatorZelvo served on its own thread, with the recorder and greeter of the link's
// tests as observer.
class ServingCommunicator
{
public:
    // The observer and the greeter are in place before the thread starts, so no session can arrive
    // unrecorded. The thread is started in the body because it uses communicator and _returned,
    // which must exist by then.
    ServingCommunicator(const setting::SettingsFactory& factory, int basePort) : communicator(factory, basePort)
    {
        communicator.addObserver(&recorder);
        linktest::installGreeter(recorder, communicator);
        _thread = std::thread([this] {
            communicator.start();
            _returned = true;
        });
    }
    ~ServingCommunicator() { stop(); }

    // Returns only when start has returned, so the caller then reads the settings as start left
    // them. After the join the thread is no longer joinable, which makes the destructor's call
    // after an explicit stop do nothing.
    void stop()
    {
        if (!_thread.joinable())
            return;
        communicator.shutdown();
        _thread.join();
    }
    int waitServing()
    {
        // A start that returns early also ends the wait, so a server that cannot serve fails its
        // test quickly.
        linktest::eventually([this] { return communicator.localPort() != 0 || _returned; });
        return communicator.localPort();
    }
    bool waitReturned()
    {
        return linktest::eventually([this] { return _returned.load(); });
    }

    // Declared before the communicator that is given its address, so it is destroyed after it.
    linktest::Recorder recorder;
    service::CommunicatorZelvo communicator;

private:
    std::atomic<bool> _returned{false};
    std::thread _thread;
};

class CommunicatorZelvoTest : public ::testing::Test
{
protected:
    // The factory below is built from this configuration, so the environment has to stay declared
    // first.
    ServiceEnvironment environment;
    setting::SettingsFactory factory{environment.configuration.get()};
    PortRange ports;
};

TEST_F(CommunicatorZelvoTest, ServesOnTheBasePortAndPublishesItUntilShutdown)
{
    ServingCommunicator serving(factory, ports.base);
    ASSERT_EQ(ports.base, serving.waitServing());
    EXPECT_EQ(std::to_string(ports.base), environment.publishedPort());
    serving.stop();
    EXPECT_EQ("0", environment.publishedPort());
}

TEST_F(CommunicatorZelvoTest, TakesTheFirstFreePortAfterTwoHeldOnes)
{
    ASSERT_TRUE(ports.hold(0));
    ASSERT_TRUE(ports.hold(1));
    // Opened before the server because the failed binds are logged while start looks for a port.
    // Declared first, it also outlives the serving thread.
    LogCapture log(Poco::Logger::get("common.cmtr"));
    ServingCommunicator serving(factory, ports.base);
    ASSERT_EQ(ports.base + 2, serving.waitServing());
    EXPECT_EQ(std::to_string(ports.base + 2), environment.publishedPort());
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    // One error for each held port: base and base + 1 fail, base + 2 succeeds and adds none.
    ASSERT_EQ(2u, errors.size());
    for (const auto& error : errors)
        EXPECT_EQ(0u, error.find("exception: bind")) << error;

    // A shutdown while serving leaves 0 and tries no further port.
    serving.stop();
    EXPECT_EQ("0", environment.publishedPort());
    EXPECT_EQ(2u, log.texts(Poco::Message::PRIO_ERROR).size());
}

TEST_F(CommunicatorZelvoTest, WithAllElevenPortsHeldItServesOnAPortTheSystemGivesAndPublishesIt)
{
    // Offsets 0 to 10 inclusive are eleven ports, and each failed bind must leave one error line
    // below.
    for (int offset = 0; offset <= 10; ++offset)
        ASSERT_TRUE(ports.hold(offset));
    LogCapture log(Poco::Logger::get("common.cmtr"));
    ServingCommunicator serving(factory, ports.base);
    const int port = serving.waitServing();
    ASSERT_NE(0, port);
    EXPECT_TRUE(port < ports.base || port > ports.base + 10) << port;
    // waitServing returns on localPort alone, so the published value is polled for.
    EXPECT_TRUE(linktest::eventually([&] { return environment.publishedPort() == std::to_string(port); }))
        << environment.publishedPort();
    EXPECT_EQ(11u, log.texts(Poco::Message::PRIO_ERROR).size());

    // It is a link like any other: greeted and answered.
    RawClient client(static_cast<std::uint16_t>(port));
    client.sendFrame("HELLO I AM PLUGIN");
    EXPECT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), client.readFrame());
    serving.stop();
    EXPECT_EQ("0", environment.publishedPort());
}

TEST_F(CommunicatorZelvoTest, ARestartServesOnTheBasePortAgain)
{
    {
        // The block ends the first server, thread joined, before the second one binds. The greeted
        // client makes sure the port has carried a real connection by then.
        ServingCommunicator first(factory, ports.base);
        ASSERT_EQ(ports.base, first.waitServing());
        RawClient client(static_cast<std::uint16_t>(ports.base));
        client.sendFrame("HELLO I AM PLUGIN");
        ASSERT_TRUE(client.readFrame());
    }
    ServingCommunicator second(factory, ports.base);
    EXPECT_EQ(ports.base, second.waitServing());
    EXPECT_EQ(std::to_string(ports.base), environment.publishedPort());
}

TEST_F(CommunicatorZelvoTest, AShutdownBeforeStartReturnsAtOnceWithoutTouchingTheSetting)
{
    service::CommunicatorZelvo communicator(factory, ports.base);
    communicator.shutdown();
    // Runs on the test's own thread, so a start that went on to serve would hang the test here.
    communicator.start();
    EXPECT_EQ("", environment.publishedPort());
}

TEST_F(CommunicatorZelvoTest, AFactoryThatCannotMakeAStoreEndsTheConstruction)
{
    // The fixture has already built the factory, so the type must still take effect when the
    // communicator's constructor uses it.
    environment.configuration->setString("settings.type", "file");
    EXPECT_THROW(service::CommunicatorZelvo(factory, ports.base), std::logic_error);
}

struct BroadcastCase
{
    OutgointMsgDestination::Type type;
    const char* label;
    // Keys of the test's client map. The client "silent" is in no case, as it never greets.
    std::vector<std::string> receivers;
};

class CommunicatorBroadcastTest : public CommunicatorZelvoTest, public ::testing::WithParamInterface<BroadcastCase>
{};

TEST_P(CommunicatorBroadcastTest, ReachesTheGreetedSessionsOfTheKindWithItsLabel)
{
    ServingCommunicator serving(factory, ports.base);
    const auto port = static_cast<std::uint16_t>(serving.waitServing());
    std::map<std::string, std::unique_ptr<RawClient>> clients;
    for (const char* kind : {"PLUGIN", "TRAY", "UI"})
    {
        clients[kind] = std::make_unique<RawClient>(port);
        clients[kind]->sendFrame(std::string("HELLO I AM ") + kind);
        ASSERT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), clients[kind]->readFrame());
    }
    clients["silent"] = std::make_unique<RawClient>(port);
    // The silent client gets no reply to wait for, so the recorder's fourth session shows that the
    // server has accepted it.
    ASSERT_TRUE(serving.recorder.waitFor([&] { return serving.recorder.sessions().size() == 4; }));

    // Opened after the greetings, so that infos[0] is the line of the send.
    LogCapture log(Poco::Logger::get("common.cmtr"));
    // The null session makes this a broadcast, narrowed only by the destination type.
    serving.communicator.send("{\"password\": \"secret\"}", nullptr, GetParam().type);
    for (auto& client : clients)
    {
        const bool expected = std::find(GetParam().receivers.begin(), GetParam().receivers.end(), client.first)
                              != GetParam().receivers.end();
        // A receiver gets the full wait, while the others are watched for 300 ms. For Tray, that
        // is one frame for "TRAY" and three short waits without one.
        const auto frame = client.second->readFrame(expected ? linktest::kWait : 300ms);
        EXPECT_EQ(expected, frame.has_value()) << client.first;
    }
    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    ASSERT_FALSE(infos.empty());
    // The password is masked and the space after the colon is gone, so the log holds rewritten
    // JSON, not the text sent.
    EXPECT_EQ(std::string(GetParam().label) + ". msg SENT: {\"password\":\"******\"}", infos[0]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommunicatorBroadcastTest,
                         ::testing::Values(BroadcastCase{OutgointMsgDestination::Plugin, "to PLUGINS", {"PLUGIN"}},
                                           BroadcastCase{OutgointMsgDestination::Tray, "to TRAY", {"TRAY"}},
                                           BroadcastCase{OutgointMsgDestination::UI, "to ALL", {"UI"}},
                                           BroadcastCase{
                                               OutgointMsgDestination::None, "to ALL", {"PLUGIN", "TRAY", "UI"}}));

TEST_F(CommunicatorZelvoTest, ADirectSendToASessionThatHasNotGreetedReachesNobodyAndIsLogged)
{
    ServingCommunicator serving(factory, ports.base);
    const auto port = static_cast<std::uint16_t>(serving.waitServing());
    RawClient greeted(port);
    greeted.sendFrame("HELLO I AM PLUGIN");
    ASSERT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), greeted.readFrame());
    RawClient silent(port);
    ASSERT_TRUE(serving.recorder.waitFor([&] { return serving.recorder.sessions().size() == 2; }));
    // Index 1 is the silent client: the greeted one had its reply before the silent one connected,
    // so its session was recorded first.
    const common::network::SessionPtr notGreeted = serving.recorder.sessions()[1];
    ASSERT_FALSE(notGreeted->isHandshakeComplete());

    LogCapture log(Poco::Logger::get("common.cmtr"));
    // The greeted client is a plugin, so it would receive either message if a refused direct send
    // fell back to a broadcast.
    for (const auto type : {OutgointMsgDestination::Plugin, OutgointMsgDestination::None})
        serving.communicator.send("{\"password\": \"secret\"}", notGreeted, type);
    EXPECT_FALSE(greeted.readFrame(300ms).has_value());
    EXPECT_FALSE(silent.readFrame(300ms).has_value());
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(notGreeted->describe() + ". msg NOT SENT, handshake not complete: {\"password\":\"******\"}", errors[0]);
    EXPECT_TRUE(log.texts(Poco::Message::PRIO_INFORMATION).empty());
}

} // namespace
