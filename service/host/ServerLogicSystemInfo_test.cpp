/*
 * Drives a served controller over a fixture PC to check when a tick collects system information
 * and what a page gets for getAppIdentity. The collection test gives sys-info.dat a text and an
 * age before start(), because ticks run from then on, and afterwards watches both the file and the
 * logic's pending event. The identity test asks over a raw link client and compares the answer
 * with the logic's own facts.
 */
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/testing/LogCapture.h"
#include "service/host/testing/HostTestSupport.h"
#include "service/sysinfo/testing/ProbeTree.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace hosttest;

// A served controller whose configuration timer ticks every second over a fixture PC.
class SystemInfoCheckTest : public ::testing::Test
{
protected:
    // With check.config.freq at 1, the 2.5 s the first test sleeps holds about two ticks.
    void start()
    {
        environment.configuration->setInt("check.config.freq", 1);
        environment.configuration->setInt("mainServer.port", ports.base);
        running = std::make_unique<RunningController>(*environment.configuration);
        ASSERT_NE(0, running->waitServing());
        logic = running->controller.serverLogic();
        ASSERT_NE(nullptr, logic);
    }

    void TearDown() override
    {
        // The test's shared reference goes first, so it cannot keep the logic alive past its
        // controller.
        logic.reset();
        running.reset();
    }

    void writeFile(const std::string& text, long age) const
    {
        // The unnamed stream closes at the end of this statement. Only then may the stamp follow,
        // since a later write would set the file's time back to now. The age is in seconds.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        tree.stamp("sys-info.dat", std::time(nullptr) - age);
    }

    std::string fileText() const
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ServiceEnvironment environment;
    // Built from the environment's root, so it has to stay declared after it; the running
    // controller, declared later still, is destroyed before both.
    sysinfotest::ProbeTree tree{environment.root.path()};
    std::string file = environment.root.path() + "/sys-info.dat";
    PortRange ports;
    std::unique_ptr<RunningController> running;
    std::shared_ptr<service::ServerLogic> logic;
};

TEST_F(SystemInfoCheckTest, ATickCollectsOnlyOnceTheLastCollectionIsAWeekOld)
{
    const long day = 86400;
    // 6 days are 518400 s, under the 604800 s of the period, so ticks must leave the file alone.
    writeFile("os_name old\r\n", 6 * day);
    start();
    // A few ticks pass without a collection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ("os_name old\r\n", fileText());
    EXPECT_EQ("", logic->pendingSystemInfoEvent());

    // 8 days are 691200 s, past the period: the next tick collects without a restart.
    writeFile("os_name old\r\n", 8 * day);
    ASSERT_TRUE(linktest::eventually([this] { return !logic->pendingSystemInfoEvent().empty(); }));
    Json::Value event;
    std::istringstream in(logic->pendingSystemInfoEvent());
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, &errors));
    const Json::Value& extra = event[0]["extra"];
    // The value holds quotes and a backslash, which must survive the JSON escaping here and stand
    // unescaped in the file below.
    EXPECT_EQ("Fixture \"Edge\" C:\\Linux 12", extra["os_name"].asString());
    EXPECT_EQ(service::ServerLogic::sha1Hex(logic->hardwareInfo().hardwareId()), extra["hwid"].asString());
    EXPECT_EQ(logic->applicationGuid(), extra["client_app_id"].asString());
    // The line ends on both sides make this match a whole line, not a part of one.
    EXPECT_NE(std::string::npos, fileText().find("\r\nos_name Fixture \"Edge\" C:\\Linux 12\r\n"));
}

// The link's thread only reads and answers: even with info logging off, which logs no hardware
// identifier at the start, the first page asking does not have the facts built there (the test
// build ends the process at the join of their query thread on the link's thread).
TEST_F(SystemInfoCheckTest, AppIdentityIsServedWithTheFactsBuiltAtTheStartWhateverTheLogging)
{
    // In place before start(), so that the start itself runs without info logging.
    LogCapture quiet(Poco::Logger::get("service.logic"), Poco::Message::PRIO_WARNING);
    start();
    linktest::RawClient page(static_cast<std::uint16_t>(running->waitServing()));
    page.sendFrame("HELLO I AM PLUGIN");
    ASSERT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), page.readFrame());
    page.sendFrame(R"({"name": "getAppIdentity", "data": {}})");
    Json::Value identity;
    // Frames with other names may come first; they are skipped until the identity arrives.
    ASSERT_TRUE(linktest::eventually([&] {
        const auto frame = page.readFrame(std::chrono::milliseconds(100));
        Json::Value message;
        if (!frame || !common::parseJson(*frame, message) || message["name"].asString() != "appIdentity")
            return false;
        identity = message["data"];
        return true;
    }));
    EXPECT_EQ(service::ServerLogic::sha1Hex(logic->hardwareInfo().hardwareId()), identity["hwId"].asString());
}

} // namespace
