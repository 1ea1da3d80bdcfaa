#include "common/network/WSClient.h"

#include "common/network/testing/WebSocketPeers.h"
#include "common/testing/LogCapture.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::network::WSClient;
using Clock = std::chrono::steady_clock;

// Generous: every wait ends as soon as what it waits for has happened.
constexpr auto kClientWait = 20s;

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

    bool waitFor(const std::string& event)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kClientWait,
                                 [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }

private:
    void record(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Runs the work on a thread of its own; whether it ended within the wait. Work that waits on
// the server is set free by the server dropping its connections, so that the test ends cleanly.
template<class Work>
bool endsInTime(wstest::StalledWebSocketServer& server, Work work)
{
    std::future<void> done = std::async(std::launch::async, work);
    if (done.wait_for(kClientWait) == std::future_status::ready)
        return true;
    server.dropConnections();
    done.wait();
    return false;
}

enum class Scheme
{
    Ws,
    Wss,
};

std::string schemeName(Scheme scheme)
{
    return scheme == Scheme::Ws ? "Ws" : "Wss";
}

const wstest::TlsServerContext* serverContext(Scheme scheme)
{
    return scheme == Scheme::Wss ? &wstest::tlsPeer().context : nullptr;
}

void connectTo(WSClient& client, const wstest::StalledWebSocketServer& server, Scheme scheme)
{
    if (scheme == Scheme::Ws)
    {
        client.connect("127.0.0.1", server.port);
        return;
    }
    client.setTrustedCertificates(wstest::tlsPeer().certificates.caPath());
    client.connect("wss://127.0.0.1:" + std::to_string(server.port) + "/ws");
}

void sendMany(WSClient& client)
{
    // Far more than the kernel holds for a server that does not read.
    const std::string message(4096, 'm');
    for (int i = 0; i < 2500; ++i)
        client.send(message);
}

// Connects the client (mode 1, a queue without a bound that matters) to the stalled server
// and sends more than the kernel holds: its writer is then blocked for good, with frames
// waiting behind it. Whether it got there.
bool blockWrites(WSClient& client, RecordingObserver& observer, wstest::StalledWebSocketServer& server, Scheme scheme,
                 std::chrono::milliseconds closeTimeout)
{
    client.setMode(1);
    client.setObserver(&observer);
    client.setSendLimits(100000, 64 << 20);
    client.setSendTimeout(60s);
    client.setCloseTimeout(closeTimeout);
    connectTo(client, server, scheme);
    return observer.waitFor("connected") && endsInTime(server, [&] { sendMany(client); });
}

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
        WSClient client;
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
    WSClient synchronous;
    EXPECT_THROW(synchronous.connect(GetParam().url), Poco::Exception);
    EXPECT_EQ(std::vector<std::string>{"WSClient connecting..."}, again.texts(Poco::Message::PRIO_INFORMATION));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BadAddressTest,
    ::testing::Values(BadAddressCase{"PortZero", "wss://127.0.0.1:0/ws", "Bad URI syntax"},
                      BadAddressCase{"NotAWebSocket", "http://127.0.0.1:8080/ws", "Invalid argument"},
                      BadAddressCase{"PlainToAnotherHost", "ws://192.0.2.1:8080/ws", "Invalid argument"}),
    [](const ::testing::TestParamInfo<BadAddressCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct ClientGiveUpCase
{
    const char* name;
    std::size_t messages;
    std::size_t bytes;
    std::chrono::milliseconds sendTimeout;
    const char* reason; // the start of the error's text
};

class WSClientGiveUpTest : public ::testing::TestWithParam<std::tuple<ClientGiveUpCase, Scheme>>
{};

// A server that stops reading: sends go on without waiting, and the connection is given up
// (reported, logged and ended as any failed connection is) when the queue is full or the
// frame being written does not go out in time.
TEST_P(WSClientGiveUpTest, AServerThatStopsReadingNeverHoldsASenderAndTheConnectionIsGivenUp)
{
    const auto& [cause, scheme] = GetParam();
    LogCapture log(Poco::Logger::get("wsclient"));
    wstest::StalledWebSocketServer server(serverContext(scheme));
    RecordingObserver observer;
    WSClient client;
    client.setMode(1);
    client.setObserver(&observer);
    client.setSendLimits(cause.messages, cause.bytes);
    client.setSendTimeout(cause.sendTimeout);
    connectTo(client, server, scheme);
    ASSERT_TRUE(observer.waitFor("connected"));

    EXPECT_TRUE(endsInTime(server, [&] { sendMany(client); })) << "a send waited for the server";
    ASSERT_TRUE(observer.waitFor("disconnected"));
    const std::vector<std::string> events = observer.events();
    ASSERT_EQ(3u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(0u, events[1].find(std::string("error ") + cause.reason)) << events[1];
    client.disconnect();
    client.setObserver(nullptr);

    const std::vector<std::string> warnings = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(events[1].substr(6) + ": the connection is given up", warnings.front());
    EXPECT_EQ(0u, warnings.back().find("messages not sent: ")) << warnings.back();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WSClientGiveUpTest,
    ::testing::Combine(
        ::testing::Values(ClientGiveUpCase{"QueueFull", 64, 1 << 20, 60s, "the outgoing queue is full (64 messages, "},
                          ClientGiveUpCase{"SendTimeOut", 100000, 64 << 20, 300ms, "nothing could be sent for 300 ms"}),
        ::testing::Values(Scheme::Ws, Scheme::Wss)),
    [](const ::testing::TestParamInfo<std::tuple<ClientGiveUpCase, Scheme>>& paramInfo) {
        return std::string(std::get<0>(paramInfo.param).name) + schemeName(std::get<1>(paramInfo.param));
    });

class WSClientServerCloseTest : public ::testing::TestWithParam<Scheme>
{};

// The server closes while our writes to it are blocked: the answer to its close cannot go out,
// and the connection ends at the close time-out. Meanwhile every send (as from the service's
// message thread) returns at once.
TEST_P(WSClientServerCloseTest, AServerCloseWhileWritesAreBlockedHoldsNoSender)
{
    constexpr auto kCloseTimeout = 1000ms;
    LogCapture log(Poco::Logger::get("wsclient"));
    wstest::StalledWebSocketServer server(serverContext(GetParam()));
    RecordingObserver observer;
    WSClient client;
    ASSERT_TRUE(blockWrites(client, observer, server, GetParam(), kCloseTimeout));

    std::atomic<bool> sending{true};
    Clock::duration longest{};
    std::thread sender([&] {
        while (sending)
        {
            const auto began = Clock::now();
            client.send("{\"name\":\"subscribe\"}");
            longest = std::max(longest, Clock::now() - began);
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool closeSent = server.sendClose();
    const bool ended = observer.waitFor("disconnected");
    // The connection is let go after the end is reported: sends go on across that.
    std::this_thread::sleep_for(kCloseTimeout / 2);
    sending = false;
    sender.join();
    ASSERT_TRUE(closeSent);
    ASSERT_TRUE(ended);
    EXPECT_LT(longest, kCloseTimeout / 5)
        << "a send waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";

    const auto began = Clock::now();
    client.disconnect();
    EXPECT_LT(Clock::now() - began, kCloseTimeout * 3);
    EXPECT_EQ((std::vector<std::string>{"connected", "disconnected"}), observer.events());
    client.setObserver(nullptr);
    const std::vector<std::string> warnings = log.texts(Poco::Message::PRIO_WARNING);
    EXPECT_NE(warnings.end(), std::find(warnings.begin(), warnings.end(),
                                        "the close frame did not go out in time; closing the connection"))
        << ::testing::PrintToString(warnings);
}

INSTANTIATE_TEST_SUITE_P(Schemes, WSClientServerCloseTest, ::testing::Values(Scheme::Ws, Scheme::Wss),
                         [](const ::testing::TestParamInfo<Scheme>& paramInfo) { return schemeName(paramInfo.param); });

class WSClientStopTest : public ::testing::TestWithParam<Scheme>
{};

TEST_P(WSClientStopTest, DisconnectEndsAtTheCloseTimeOutWhileAWriteIsBlocked)
{
    wstest::StalledWebSocketServer server(serverContext(GetParam()));
    RecordingObserver observer;
    WSClient client;
    ASSERT_TRUE(blockWrites(client, observer, server, GetParam(), 300ms));

    const auto began = Clock::now();
    EXPECT_TRUE(endsInTime(server, [&] { client.disconnect(); }));
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ((std::vector<std::string>{"connected", "disconnected"}), observer.events());
    client.setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Schemes, WSClientStopTest, ::testing::Values(Scheme::Ws, Scheme::Wss),
                         [](const ::testing::TestParamInfo<Scheme>& paramInfo) { return schemeName(paramInfo.param); });

// Where a cancel comes from while the name is being looked up.
enum class CancelFrom
{
    TheTest,   // while the lookup has not ended
    TheLookup, // just before the lookup returns the address
};

struct CancelCase
{
    const char* name;
    CancelFrom from;
};

class WSClientCancelTest : public ::testing::TestWithParam<CancelCase>
{};

// The lookup's side of the test. The lookup runs on a thread that the attempt may leave
// behind: what it uses is shared, and the test waits for it before its locals go.
struct LookupScript
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::promise<void> done;
};

// The address the lookup gives is a listener that never answers a connect: an attempt that did
// not see the cancel would wait for its minute.
TEST_P(WSClientCancelTest, ACancelDuringTheNameLookupEndsTheAttemptAtOnce)
{
    wstest::UnansweredListener unanswered;
    auto script = std::make_shared<LookupScript>();
    RecordingObserver observer;
    WSClient client;
    client.setMode(1);
    client.setObserver(&observer);
    client.setConnectTimeout(60s);
    client.setLookup(
        [script, port = unanswered.port, from = GetParam().from, &client](const std::string&, std::uint16_t) {
            script->entered.set_value();
            if (from == CancelFrom::TheLookup)
                client.cancelAttempts();
            else
                script->released.wait();
            script->done.set_value();
            return Poco::Net::SocketAddress("127.0.0.1", port);
        });

    std::future<void> connecting =
        std::async(std::launch::async, [&] { client.connect("wss://notifications.test/ws"); });
    const bool entered = script->entered.get_future().wait_for(kClientWait) == std::future_status::ready;
    if (GetParam().from == CancelFrom::TheTest)
        client.cancelAttempts();
    const bool ended = connecting.wait_for(kClientWait) == std::future_status::ready;
    script->release.set_value();
    connecting.wait();
    EXPECT_EQ(std::future_status::ready, script->done.get_future().wait_for(kClientWait));
    ASSERT_TRUE(entered);
    EXPECT_TRUE(ended) << "the attempt went on after the cancel";
    EXPECT_EQ((std::vector<std::string>{"error Exception: the connection attempt was cancelled", "disconnected"}),
              observer.events());
    client.setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Moments, WSClientCancelTest,
                         ::testing::Values(CancelCase{"WhileTheLookupRuns", CancelFrom::TheTest},
                                           CancelCase{"AsTheLookupEnds", CancelFrom::TheLookup}),
                         [](const ::testing::TestParamInfo<CancelCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

} // namespace
