#include "common/network/WSClient.h"

#include "common/testing/LogCapture.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class RecordingObserver : public common::network::WSClientObserver
{
public:
    void onConnected() override { record("connected"); }
    void onDisconnected() override { record("disconnected"); }
    void onError(int, const std::string& text) override { record("error " + text); }
    void onMessageReceived(const std::string& text) override { record("message " + text); }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

struct BadAddressCase
{
    const char* name;
    const char* url;
    const char* error; // the start of the error's text
};

class BadAddressTest : public ::testing::TestWithParam<BadAddressCase>
{};

// An address that cannot be opened is an attempt like any other: it is logged as one, and
// fails through onError and onDisconnected (or a throw in the synchronous mode).
TEST_P(BadAddressTest, IsAnAttemptThatFails)
{
    LogCapture log(Poco::Logger::get("wsclient"));
    RecordingObserver observer;
    {
        common::network::WSClient client;
        client.setMode(1);
        client.setObserver(&observer);
        client.connect(GetParam().url);
        EXPECT_FALSE(client.isConnected());
        client.setObserver(nullptr);
    }
    EXPECT_EQ(std::vector<std::string>{"WSClient connecting..."}, log.texts(Poco::Message::PRIO_INFORMATION));
    const std::vector<std::string> events = observer.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0u, events[0].find(std::string("error ") + GetParam().error)) << events[0];
    EXPECT_EQ("disconnected", events[1]);

    LogCapture again(Poco::Logger::get("wsclient"));
    common::network::WSClient synchronous;
    EXPECT_THROW(synchronous.connect(GetParam().url), Poco::Exception);
    EXPECT_EQ(std::vector<std::string>{"WSClient connecting..."}, again.texts(Poco::Message::PRIO_INFORMATION));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BadAddressTest,
    ::testing::Values(BadAddressCase{"PortZero", "wss://127.0.0.1:0/ws", "Bad URI syntax"},
                      BadAddressCase{"NotAWebSocket", "http://127.0.0.1:8080/ws", "Invalid argument"},
                      BadAddressCase{"PlainToAnotherHost", "ws://192.0.2.1:8080/ws", "Invalid argument"}),
    [](const ::testing::TestParamInfo<BadAddressCase>& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
