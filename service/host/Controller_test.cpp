/*
 * Builds service::Controller from a test configuration and checks how it reads its settings, how a
 * run ends and what is released afterwards. Some tests call run on their own thread, where it must
 * return by itself; others use RunningController to stop it while it serves. The outcome shows in
 * the controller's state, captured log lines, the published port and the GDownloader singleton.
 * The last tests watch the configuration's reference count during destruction and the limit of one
 * runner per process.
 */
#include "service/host/Controller.h"

#include "common/Singleton.h"
#include "common/testing/LogCapture.h"
#include "downloader/GDownloader.h"
#include "service/host/Runners.h"
#include "service/host/ServerLogic.h"
#include "service/host/testing/HostTestSupport.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <stdexcept>
#include <vector>

namespace {

using namespace hosttest;

class ControllerTest : public ::testing::Test
{
protected:
    ServiceEnvironment environment;
};

TEST_F(ControllerTest, ANullConfigurationIsRefused)
{
    // A try block is used instead of EXPECT_THROW so that the text can be compared too. The check
    // runs in the controller's initializer list, before any other part is made.
    try
    {
        service::Controller controller(nullptr, true);
        FAIL() << "accepted";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ("Configuration is not specified!", e.what());
    }
}

struct BasePortCase
{
    const char* configured; // nullptr: not configured
    int basePort;
    // Whether the value must leave one error line. It tells a refused value from an accepted one
    // when both end in the default.
    bool refused;
};

class BasePortTest : public ControllerTest, public ::testing::WithParamInterface<BasePortCase>
{};

TEST_P(BasePortTest, ComesFromTheConfigurationWhenItIsAPort)
{
    if (GetParam().configured)
        environment.configuration->setString("mainServer.port", GetParam().configured);
    // Opened before the controller, because the port is read and refused in its constructor.
    LogCapture log(Poco::Logger::get("service.ctrl"));
    service::Controller controller(environment.configuration.get(), true);
    EXPECT_EQ(GetParam().basePort, controller.communicator().basePort());
    EXPECT_EQ(GetParam().refused ? 1u : 0u, log.texts(Poco::Message::PRIO_ERROR).size());
}

// The cases sit on both edges of 1..65535. 109799 is 65536 + 44263, so cut to 16 bits it would
// equal the default, and only the expected log line shows that it was refused.
INSTANTIATE_TEST_SUITE_P(Ports, BasePortTest,
                         ::testing::Values(BasePortCase{nullptr, 44263, false}, BasePortCase{"45000", 45000, false},
                                           BasePortCase{"65535", 65535, false}, BasePortCase{"0", 44263, true},
                                           BasePortCase{"65536", 44263, true}, BasePortCase{"109799", 44263, true},
                                           BasePortCase{"-1", 44263, true}));

struct UnsentLimitCase
{
    const char* configured; // nullptr: not configured
    std::size_t limit;
    bool refused;
};

class UnsentLimitTest : public ControllerTest, public ::testing::WithParamInterface<UnsentLimitCase>
{};

TEST_P(UnsentLimitTest, ComesFromTheConfigurationWhenOneLargestFrameFits)
{
    if (GetParam().configured)
        environment.configuration->setString("mainServer.session.maxUnsentBytes", GetParam().configured);
    // The limit is also read in the constructor, so the capture has to be there first.
    LogCapture log(Poco::Logger::get("service.ctrl"));
    service::Controller controller(environment.configuration.get(), true);
    EXPECT_EQ(GetParam().limit, controller.communicator().unsentLimit());
    EXPECT_EQ(GetParam().refused ? 1u : 0u, log.texts(Poco::Message::PRIO_ERROR).size());
}

// Spaces around a number are trimmed, so " 262144 " is accepted. 65537 is the smallest limit and
// 65536 falls one short. "4 MiB" stops parsing after the 4, and "-1" fails because an unsigned
// parse takes no minus sign; both give 4 * 1024 * 1024 = 4194304.
INSTANTIATE_TEST_SUITE_P(
    Limits, UnsentLimitTest,
    ::testing::Values(UnsentLimitCase{nullptr, 4194304, false}, UnsentLimitCase{" 262144 ", 262144, false},
                      UnsentLimitCase{"65537", 65537, false}, UnsentLimitCase{"65536", 4194304, true},
                      UnsentLimitCase{"4 MiB", 4194304, true}, UnsentLimitCase{"-1", 4194304, true}));

TEST_F(ControllerTest, ARunThatEndsOnItsOwnReleasesEverything)
{
    // The message logic cannot be made: the run ends without a stop.
    environment.configuration->setString("gueServer.ports", "not a port");
    RunningController running(*environment.configuration);
    ASSERT_TRUE(running.waitEnded());
    // Nobody called stop, and this flag is how an owner tells such an end from a requested one.
    EXPECT_FALSE(running.controller.isStopRequested());
    EXPECT_FALSE(running.controller.serverLogic());
    EXPECT_FALSE(Singleton<GDownloader>::exists());
    const std::string published = environment.publishedPort();
    // serve throws while it makes the logic, before it reaches the communicator's start, so no
    // real port may appear here.
    EXPECT_TRUE(published.empty() || published == "0") << published;
}

TEST_F(ControllerTest, WithEveryPortOfTheRangeHeldTheRunServesOnAPortTheSystemGives)
{
    PortRange ports;
    for (int offset = 0; offset <= 10; ++offset)
        ASSERT_TRUE(ports.hold(offset));
    // The controller hands this port to its communicator as the base, so all eleven ports it tries
    // are the held ones.
    environment.configuration->setInt("mainServer.port", ports.base);
    RunningController running(*environment.configuration);
    const int port = running.waitServing();
    ASSERT_NE(0, port);
    EXPECT_TRUE(port < ports.base || port > ports.base + 10) << port;
    EXPECT_TRUE(linktest::eventually([&] { return environment.publishedPort() == std::to_string(port); }));
    running.stop();
    EXPECT_EQ("0", environment.publishedPort());
}

TEST_F(ControllerTest, AStopBeforeTheRunMakesItReturnAtOnce)
{
    service::Controller controller(environment.configuration.get(), true);
    controller.stop();
    // run does not look at the stop flag: it makes the logic and starts the web bridge as usual,
    // then returns because the communicator was already shut down. It runs on the test's thread,
    // so a run that kept serving would hang here.
    controller.run();
    EXPECT_TRUE(controller.isStopRequested());
    EXPECT_FALSE(controller.serverLogic());
}

TEST_F(ControllerTest, AMessageLogicThatCannotBeMadeEndsTheRunWithALogLine)
{
    environment.configuration->setString("gueServer.ports", "not a port");
    service::Controller controller(environment.configuration.get(), true);
    // Opened after construction, so the single error expected below can only come from the run.
    LogCapture log(Poco::Logger::get("service.ctrl"));
    controller.run();
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_EQ(0u, log.texts(Poco::Message::PRIO_ERROR)[0].find("exception: "));
    // run shuts the communicator down even when serve failed before starting it.
    EXPECT_TRUE(controller.communicator().isStopping());
    EXPECT_FALSE(Singleton<GDownloader>::exists());
}

TEST_F(ControllerTest, AStopWhileServingEndsTheRunAndReleasesTheLogic)
{
    PortRange ports;
    environment.configuration->setInt("mainServer.port", ports.base);
    RunningController running(*environment.configuration);
    ASSERT_EQ(ports.base, running.waitServing());
    // serve stores the logic before it starts the communicator, so the logic is there once a port
    // is being served.
    EXPECT_TRUE(running.controller.serverLogic());
    EXPECT_EQ(std::to_string(ports.base), environment.publishedPort());
    running.stop();
    EXPECT_TRUE(running.controller.isStopRequested());
    EXPECT_FALSE(running.controller.serverLogic());
    EXPECT_FALSE(Singleton<GDownloader>::exists());
    EXPECT_EQ("0", environment.publishedPort());
}

// Counts the configuration's references at the moment the web bridge says it stops.
class BridgeStopWitness : public Poco::Channel
{
public:
    explicit BridgeStopWitness(const Poco::Util::AbstractConfiguration& configuration) : _configuration(configuration)
    {
    }
    // Only this exact text is counted. Nothing is passed on, so the bridge's log output goes
    // nowhere while the witness is installed.
    void log(const Poco::Message& message) override
    {
        if (message.getText() == "Stopping mediator...")
            references.push_back(_configuration.referenceCount());
    }
    std::vector<int> references;

private:
    // A plain reference, so the witness does not change the count it measures.
    const Poco::Util::AbstractConfiguration& _configuration;
};

TEST_F(ControllerTest, DestructionReleasesTheWebBridgeAfterEverythingElse)
{
    Poco::Logger& bridgeLogger = Poco::Logger::get("Mediator");
    Poco::AutoPtr<BridgeStopWitness> witness(new BridgeStopWitness(*environment.configuration));
    // Takes a reference of its own, since setChannel makes the logger give up the one it holds and
    // the old channel must survive to be put back.
    Poco::AutoPtr<Poco::Channel> previousChannel(bridgeLogger.getChannel(), true);
    const int previousLevel = bridgeLogger.getLevel();
    bridgeLogger.setChannel(witness);
    // A logger drops messages less urgent than its level, so information messages have to be let
    // through to reach the witness.
    bridgeLogger.setLevel(Poco::Message::PRIO_INFORMATION);
    // The baseline is taken before the controller exists. If it is 1, the bridge's stop during
    // destruction must see 2, and the count must be 1 again at the end.
    const int before = environment.configuration->referenceCount();
    {
        service::Controller controller(environment.configuration.get(), true);
        controller.stop();
        controller.run();
        // run stops the bridge as well, so its record is dropped and only the stop made by the
        // destructor is left to count.
        witness->references.clear();
    }
    // Loggers belong to the whole process, so later tests would otherwise keep writing to the
    // witness.
    bridgeLogger.setChannel(previousChannel);
    bridgeLogger.setLevel(previousLevel);
    // Only the bridge's own reference is left when it goes: the controller's, the settings
    // factory's and the local server's were all released before it.
    EXPECT_EQ(std::vector<int>{before + 1}, witness->references);
    EXPECT_EQ(before, environment.configuration->referenceCount());
}

TEST_F(ControllerTest, RunnersAreOnePerProcessAndNeedAController)
{
    service::Controller controller(environment.configuration.get(), true);
    {
        service::Console console(&controller);
        // Braces are needed: with parentheses the statement would declare a reference named
        // controller instead of making a runner.
        EXPECT_THROW(service::Console{&controller}, std::logic_error);
    }
    // The first console is gone, so its place must be free again. This temporary gives the place
    // up at the end of the statement.
    EXPECT_NO_THROW(service::Console{&controller});
    EXPECT_THROW(service::Console{nullptr}, std::invalid_argument);
    {
        service::WindowsService runner(&controller, "zelvo-service");
        EXPECT_THROW(service::WindowsService(&controller, "zelvo-service"), std::logic_error);
    }
    // Checked with no other runner alive, so the refusal can only be about the argument.
    // std::invalid_argument derives from std::logic_error, so the type expected here is the
    // narrower one.
    EXPECT_THROW(service::WindowsService(&controller, ""), std::invalid_argument);
    EXPECT_THROW(service::WindowsService(nullptr, "zelvo-service"), std::invalid_argument);
}

} // namespace
