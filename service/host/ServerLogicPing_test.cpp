#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "service/host/testing/HostTestSupport.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace hosttest;
using linktest::RawClient;

bool canOpenRawSockets()
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A served controller whose diagnostics take about a second per run (ten requests 100 ms
// apart to the loopback), at most one at a time, and a greeted page.
class PingStatTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!canOpenRawSockets())
            GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
        environment.configuration->setInt("diagnostics.max-runs", 1);
        environment.configuration->setInt("diagnostics.send-gap", sendGap());
        PortRange ports;
        environment.configuration->setInt("mainServer.port", ports.base);
        running = std::make_unique<RunningController>(*environment.configuration);
        port = static_cast<std::uint16_t>(running->waitServing());
        ASSERT_NE(0, port);
        logic = running->controller.serverLogic();
        ASSERT_NE(nullptr, logic);
        page = std::make_unique<RawClient>(port);
        page->sendFrame("HELLO I AM PLUGIN");
        ASSERT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), page->readFrame());
    }

    virtual int sendGap() const { return 100; }

    void TearDown() override
    {
        page.reset();
        logic.reset();
        running.reset();
    }

    void request(const std::string& ip)
    {
        page->sendFrame("{\"name\": \"getPingStat\", \"data\": {\"ip\": \"" + ip + "\"}}");
    }

    // The "connection" records the page hears: until one more than expected comes, or a
    // moment after the expected number came, or the wait ends.
    std::vector<Json::Value> records(std::size_t expected, std::chrono::milliseconds wait)
    {
        std::vector<Json::Value> result;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline && result.size() <= expected)
        {
            const auto frame = page->readFrame(std::chrono::milliseconds(100));
            if (!frame)
                continue;
            Json::Value message;
            EXPECT_TRUE(common::parseJson(*frame, message)) << *frame;
            if (message["name"].asString() == "sendStat" && message["data"]["type"].asString() == "connection")
            {
                result.push_back(message["data"]["data"]);
                if (result.size() == expected)
                    deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
            }
        }
        return result;
    }

    ServiceEnvironment environment;
    std::unique_ptr<RunningController> running;
    std::shared_ptr<service::ServerLogic> logic;
    std::unique_ptr<RawClient> page;
    std::uint16_t port = 0;
};

TEST_F(PingStatTest, ARequestBeyondTheLimitIsDroppedAndAFinishedRunMakesRoom)
{
    request("127.0.0.1");
    request("127.0.0.1");
    std::vector<Json::Value> heard = records(1, std::chrono::seconds(10));
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ("1: 127.0.0.1", heard[0]["tracert"].asString());
    const std::string pings = heard[0]["ping"].asString();
    EXPECT_EQ(10, std::count(pings.begin(), pings.end(), ':')) << pings;
    // The finished run makes room for the next request, which runs.
    request("127.0.0.1");
    ASSERT_TRUE(linktest::eventually([&] { return logic->pingThreadCount() == 1; }));
    EXPECT_EQ(1u, records(1, std::chrono::seconds(10)).size());
}

TEST_F(PingStatTest, AnEmptyHostSendsNothing)
{
    request("");
    EXPECT_TRUE(records(0, std::chrono::milliseconds(500)).empty());
}

TEST_F(PingStatTest, AnEnvironmentChangeEndsTheRunUnderWayWithoutItsRecord)
{
    request("127.0.0.1");
    ASSERT_TRUE(linktest::eventually([&] { return logic->pingThreadCount() == 1; }));
    page->sendFrame(R"({"name": "setEnvironment", "data": {"name": "qa1"}})");
    // The change stops the run before it answers; nothing comes of the run.
    EXPECT_TRUE(records(0, std::chrono::milliseconds(1500)).empty());
    EXPECT_EQ(0u, logic->pingThreadCount());
}

TEST_F(PingStatTest, ARequestDuringARestartRunsAndIsSent)
{
    // The restart's first half: the runs then under way are stopped, the ones asked after are not.
    logic->destroyConfigurationSensitiveObjects();
    request("127.0.0.1");
    EXPECT_EQ(1u, records(1, std::chrono::seconds(10)).size());
}

// Runs of ten seconds (ten requests a second apart), so that only a stop ends one soon.
class LongPingStatTest : public PingStatTest
{
protected:
    int sendGap() const override { return 1000; }
};

TEST_F(LongPingStatTest, ThePagesGoingEndsTheRunItAsked)
{
    request("127.0.0.1");
    ASSERT_TRUE(linktest::eventually([&] { return logic->pingThreadCount() == 1; }));
    page.reset();
    EXPECT_TRUE(linktest::eventually([&] { return logic->pingThreadCount() == 0; }, std::chrono::seconds(3)));
}

} // namespace
