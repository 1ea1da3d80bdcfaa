/*
 * Runs a TCP client against a listening server in the same process and checks what reaches the
 * other end: the order of sends around the greeting, what happens to cached messages when a link
 * fails, the pace of reconnects and the clean-up afterwards. GreetingClient greets on connect and
 * completes the handshake on the service's answer, while ScriptedGreeter can hold that answer back
 * so that a test can act in between. Recorders on either side collect events from the network
 * threads, so the tests wait for a count before they compare anything. Counts of messages at the
 * server include the client's greeting, which is why many of them are one higher than the number
 * of sends.
 */
#include "common/network/TCPClient.h"

#include "common/network/ClientCommunicator.h"
#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

using namespace linktest;
using common::network::ClientCommunicator;
using common::network::Session;
using common::network::TCPClient;

// A client greeting as a plug-in, the way the programs' clients do.
class GreetingClient : public TCPClient
{
public:
    explicit GreetingClient(std::uint16_t port) : TCPClient("test.client")
    {
        // Only the endpoint is set here. No attempt starts before enableReconnect(), so a test can
        // first fill the cache, set limits or assign the plain members below.
        communicator()->setEndpoint("127.0.0.1", port);
    }
    // terminate() is called at this level and not left to a base: the callbacks below are
    // overrides of this class and use its members, which are gone by the time a base destructor
    // runs.
    ~GreetingClient() override { terminate(); }

    void onSessionConnected(const SessionPtr& session) override
    {
        // The greeting has to go round the cache, since send() holds messages back until the
        // handshake is complete. The event is recorded last, so a test that sees Connected knows
        // the greeting was handed over.
        communicator()->sendUnchecked("HELLO I AM PLUGIN");
        TCPClient::onSessionConnected(session);
        events.onSessionConnected(session);
    }
    void onConnectFailed(const SessionPtr& session) override
    {
        // The base goes first: tests read cachedCount() right after waiting for ConnectFailed, and
        // by then the base must have dropped the cache.
        TCPClient::onConnectFailed(session);
        events.onConnectFailed(session);
    }
    void onSessionClosed(const SessionPtr& session) override
    {
        // Same order as for a failed connect, so the dump of the cache is already in the log when
        // a test sees Closed.
        TCPClient::onSessionClosed(session);
        events.onSessionClosed(session);
    }
    void onMessageReceived(const SessionPtr& session, const std::string& text) override
    {
        // Only an answer that arrives before the handshake is complete counts as the service's
        // greeting; the same text later is an ordinary message. The event follows the handshake,
        // so after waiting for one Message a test can rely on send() going straight to the link.
        if (!session->isHandshakeComplete() && text == kServiceHello)
            allFirstSent = completeHandshake(session, firstMessages, beforeCache);
        events.onMessageReceived(session, text);
    }
    void setReconnectIntervalForTest(std::chrono::milliseconds interval) { setReconnectInterval(interval); }

    // Counts the questions and gives the answer the test has chosen. Both values are atomic
    // because the client asks from its own thread while the test reads or sets them.
    bool shouldReconnect() override
    {
        ++reconnectQuestions;
        return answer;
    }

    Recorder events;
    // Sent ahead of the cache once the service has answered. This and beforeCache have no lock, so
    // they are set before enableReconnect().
    std::vector<std::string> firstMessages;
    std::function<void()> beforeCache;
    // Starts as true, so only a handshake that could not send its first messages turns it false.
    std::atomic<bool> allFirstSent{true};
    std::atomic<int> reconnectQuestions{0};
    std::atomic<bool> answer{true};
};

// The service's greeting, held back until the test lets it go.
class ScriptedGreeter
{
public:
    // Only prepares the recorder; the test itself registers it with the server. The callback keeps
    // a pointer to this object, so the server must have stopped before the greeter goes.
    explicit ScriptedGreeter(RunningServer& running) : running_(running)
    {
        recorder.onMessage = [this](const SessionPtr& session, const std::string& text) {
            if (text != "HELLO I AM PLUGIN")
                return;
            // The greeting comes on a server thread and answerNow() on a test's thread, in either
            // order. If the greeting is first, the session waits here for answerNow(); if
            // answerNow() is first, answering_ is already set and the reply goes out at once.
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_ = session;
            if (answering_)
                answer();
        };
    }

    // The server reports to this greeter until it stops.
    ~ScriptedGreeter() { running_.stop(); }

    void answerNow()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answering_ = true;
        if (waiting_)
            answer();
    }

    Recorder recorder;

private:
    // Called with mutex_ held and waiting_ set. Clearing waiting_ afterwards keeps a second
    // answerNow() from answering the same session again.
    void answer()
    {
        running_.server.sendAndCompleteHandshake(kServiceHello, waiting_);
        waiting_.reset();
    }

    RunningServer& running_;
    std::mutex mutex_;
    SessionPtr waiting_;
    bool answering_ = false;
};

// The order of the members matters: they are destroyed in reverse, so the server goes before the
// recorder it reports to, and the test root goes last.
class TCPClientTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running{recorder};
};

TEST_F(TCPClientTest, CachedSendsGoOutInOrderRightAfterTheGreetingIsAnswered)
{
    ScriptedGreeter greeter(running);
    running.server.removeObserver(&recorder);
    running.server.addObserver(&greeter.recorder);
    // Declared after the greeter, so the client is destroyed first, while the server is still
    // running.
    GreetingClient client(running.port);
    client.send("cached before connecting");
    client.enableReconnect();
    // Once the greeting is at the server and unanswered, the next send is sure to fall into the
    // handshake. It joins the earlier one in the cache, which makes two.
    ASSERT_TRUE(greeter.recorder.waitForCount(Kind::Message, 1));
    client.send("cached while greeting");
    EXPECT_EQ(2u, client.cachedCount());
    greeter.answerNow();
    // This one message is the service's answer, recorded after the cache was sent. The server then
    // gets four in all: the greeting, two from the cache and one sent directly.
    ASSERT_TRUE(client.events.waitForCount(Kind::Message, 1));
    client.send("sent after the answer");
    ASSERT_TRUE(greeter.recorder.waitForCount(Kind::Message, 4));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM PLUGIN", "cached before connecting", "cached while greeting",
                                        "sent after the answer"}),
              greeter.recorder.messages());
    EXPECT_EQ(0u, client.cachedCount());
}

TEST_F(TCPClientTest, NothingSentWhileTheGreetingCompletesIsLostOrReordered)
{
    ScriptedGreeter greeter(running);
    running.server.removeObserver(&recorder);
    running.server.addObserver(&greeter.recorder);
    GreetingClient client(running.port);
    client.enableReconnect();
    ASSERT_TRUE(greeter.recorder.waitForCount(Kind::Message, 1));
    constexpr int kThreads = 4;
    constexpr int kSends = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
    {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i)
            {
                client.send(std::to_string(t) + ":" + std::to_string(i));
                // Thread 0 lets the answer go after its send number 250, the 251st, so that the
                // switch from cache to link happens while the senders are still at work.
                if (t == 0 && i == kSends / 2)
                    greeter.answerNow();
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(greeter.recorder.waitForCount(Kind::Message, 1 + kThreads * kSends));
    // The next number expected from each thread, starting at 0 by the map's default. A text such
    // as "3:17" is right only if 17 messages of thread 3 came before it. The loop starts at 1 to
    // pass over the greeting, and order between threads is not checked.
    std::map<int, int> next;
    const auto texts = greeter.recorder.messages();
    for (std::size_t i = 1; i < texts.size(); ++i)
    {
        const auto colon = texts[i].find(':');
        const int thread = std::stoi(texts[i].substr(0, colon));
        EXPECT_EQ(next[thread]++, std::stoi(texts[i].substr(colon + 1))) << texts[i];
    }
}

TEST_F(TCPClientTest, AStepBetweenTheFirstMessagesAndTheCacheHoldsItsOwnSendsBehindTheCache)
{
    installGreeter(recorder, running.server);
    GreetingClient client(running.port);
    client.firstMessages = {"first"};
    // Runs while the handshake is still open, so this send is cached behind the message already
    // waiting there instead of overtaking it.
    client.beforeCache = [&] { client.send("sent between"); };
    client.send("cached before connecting");
    client.enableReconnect();
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 4));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM PLUGIN", "first", "cached before connecting", "sent between"}),
              recorder.messages());
    EXPECT_TRUE(client.allFirstSent);
    // Once the greeting is done, sends go out at once again.
    client.send("later");
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 5));
    EXPECT_EQ(0u, client.cachedCount());
}

TEST_F(TCPClientTest, AFirstMessageTheLinkRefusesIsLoggedAndReported)
{
    installGreeter(recorder, running.server);
    LogCapture log(Poco::Logger::get("test.client"));
    GreetingClient client(running.port);
    // The greeting fits; the first message passes the limit, so the link is closed.
    client.communicator()->setUnsentLimit(64);
    // 200 characters against a limit of 64, while the greeting has 17.
    const std::string first(200, 'f');
    client.firstMessages = {first};
    client.enableReconnect();
    ASSERT_TRUE(client.events.waitForCount(Kind::Closed, 1));
    EXPECT_FALSE(client.allFirstSent);
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    EXPECT_NE(warnings.end(),
              std::find(warnings.begin(), warnings.end(), "first message not sent, the link is gone: " + first));
}

TEST_F(TCPClientTest, EightThreadsSendingThroughTheClientArriveInPerThreadOrder)
{
    installGreeter(recorder, running.server);
    GreetingClient client(running.port);
    client.enableReconnect();
    // The handshake is over before the threads start, so these sends compete for the link itself
    // and not for the cache.
    ASSERT_TRUE(client.events.waitForCount(Kind::Message, 1));
    constexpr int kThreads = 8;
    constexpr int kSends = 1000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
    {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i)
                client.send(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 1 + kThreads * kSends, 60s));
    std::map<int, int> next;
    const auto texts = recorder.messages();
    for (std::size_t i = 1; i < texts.size(); ++i)
    {
        const auto colon = texts[i].find(':');
        const int thread = std::stoi(texts[i].substr(0, colon));
        // An assertion that ends the test, since one misplaced message would put the counter off
        // for the ones after it from the same thread.
        ASSERT_EQ(next[thread]++, std::stoi(texts[i].substr(colon + 1))) << texts[i];
    }
}

TEST_F(TCPClientTest, TheLargestMessageGoesOutAndALongerOneIsRefusedNotCached)
{
    installGreeter(recorder, running.server);
    LogCapture log(Poco::Logger::get("test.client"));
    GreetingClient client(running.port);
    client.enableReconnect();
    ASSERT_TRUE(client.events.waitForCount(Kind::Message, 1));
    // The message that is too long goes first. When the shorter one then arrives as the second
    // message after the greeting, the long one was dropped and is not waiting ahead of it.
    client.send(std::string(65536, 'x'));
    client.send(std::string(65535, 'y'));
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 2));
    EXPECT_EQ(std::string(65535, 'y'), recorder.messages().back());
    EXPECT_EQ(0u, client.cachedCount());
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
}

// The server closes at the client's greeting, before it answers: the client knows by then that
// the service holds the other end (a close right at the accept may come before the client looks,
// and that attempt fails as a connect does).
TEST_F(TCPClientTest, AServerClosingBeforeItAnswersDiscardsTheCacheAndReconnectsLater)
{
    LogCapture log(Poco::Logger::get("test.client"));
    // Set before the client exists, so no server thread can be using the callback while it is
    // assigned.
    recorder.onMessage = [](const SessionPtr& session, const std::string&) { session->close(); };
    GreetingClient client(running.port);
    client.send("never answered");
    client.enableReconnect();
    ASSERT_TRUE(client.events.waitForCount(Kind::Closed, 1));
    EXPECT_GE(client.events.count(Kind::Connected), 1u);
    EXPECT_EQ(0u, client.cachedCount());
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_GE(warnings.size(), 3u);
    EXPECT_EQ("++++++++++++ Dumping cached messages... ++++++++++++", warnings[0]);
    // rfind() with position 0 can match only at the start, so the result 0 means "begins with".
    // What follows "at " is left out of the comparison.
    EXPECT_EQ(0u, warnings[1].rfind("++ never answered ++ at ", 0)) << warnings[1];
    EXPECT_EQ("---------------- Dumping completed. ----------------", warnings[2]);
    // The next attempt comes after the interval.
    ASSERT_TRUE(client.events.waitForCount(Kind::Closed, 2));
    const auto events = client.events.events();
    std::vector<std::chrono::steady_clock::time_point> connects;
    for (const Event& event : events)
        if (event.kind == Kind::Connected)
            connects.push_back(event.time);
    ASSERT_GE(connects.size(), 2u);
    // Only a lower bound: a busy machine can stretch the gap between two attempts but not shorten
    // it.
    EXPECT_GE(connects[1] - connects[0], 2500ms);
}

TEST(TCPClientReconnectTest, WithNoServerItTriesEveryThreeToFourSecondsAndDiscardsTheCache)
{
    platform::test::TestRoot root;
    std::uint16_t freePort = 0;
    {
        Recorder recorder;
        RunningServer gone(recorder);
        // A server is started just to get a port, then destroyed at the end of the block, which
        // leaves a port with nobody listening.
        freePort = gone.port;
    }
    GreetingClient client(freePort);
    client.send("lost");
    client.enableReconnect();
    ASSERT_TRUE(client.events.waitForCount(Kind::ConnectFailed, 1));
    EXPECT_EQ(0u, client.cachedCount());
    // Cached between two attempts, to show that a later failure drops the cache too and not just
    // the first one.
    client.send("lost too");
    ASSERT_TRUE(client.events.waitForCount(Kind::ConnectFailed, 3, 30s));
    EXPECT_EQ(0u, client.cachedCount());
    EXPECT_GE(client.failures(), 3);
    std::vector<std::chrono::steady_clock::time_point> failures;
    // No filter by kind is needed, because without a listener the client has only failed connects
    // to report.
    for (const Event& event : client.events.events())
        failures.push_back(event.time);
    for (std::size_t i = 1; i < 3; ++i)
    {
        // Two gaps are checked, from the first failure to the second and on to the third. The
        // upper bound is loose to allow for a slow machine.
        EXPECT_GE(failures[i] - failures[i - 1], 2500ms);
        EXPECT_LE(failures[i] - failures[i - 1], 8s);
    }
}

TEST(TCPClientReconnectTest, AClientThatShouldNotReconnectNeverConnects)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running(recorder);
    GreetingClient client(running.port);
    client.answer = false;
    client.enableReconnect();
    std::this_thread::sleep_for(1500ms);
    // At least one question shows that the missing connection is due to the answer and not to a
    // client that never got that far; at most six in 1.5 seconds shows that it does not ask in a
    // tight loop.
    EXPECT_GE(client.reconnectQuestions, 1);
    EXPECT_LE(client.reconnectQuestions, 6);
    EXPECT_EQ(0u, recorder.count(Kind::Accepted));
}

TEST(TCPClientReconnectTest, AnExceptionInAConnectAttemptIsLoggedAndTheClientGoesOn)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running(recorder);
    installGreeter(recorder, running.server);
    LogCapture log(Poco::Logger::get("test.client"));
    GreetingClient client(running.port);
    // The host name where the other tests give a numeric address is what makes the attempt throw.
    client.communicator()->setEndpoint("localhost", running.port);
    client.setReconnectIntervalForTest(std::chrono::milliseconds(200));
    client.enableReconnect();
    ASSERT_TRUE(eventually([&] { return !log.texts(Poco::Message::PRIO_ERROR).empty(); }));
    EXPECT_EQ(0u, log.texts(Poco::Message::PRIO_ERROR)[0].rfind("exception: ", 0));
    // Corrected while the client keeps trying. The service's answer can only arrive if the
    // reconnect loop survived the exception.
    client.communicator()->setEndpoint("127.0.0.1", running.port);
    EXPECT_TRUE(client.events.waitForCount(Kind::Message, 1));
}

// A port the registry still names after the service died, held by another account: the client
// sends nothing there, not even its greeting, says why, and goes on as with nobody listening.
TEST(TCPClientForeignPortTest, NothingGoesToAnotherUsersListenerAndItCountsAsNoService)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root";
    platform::test::TestRoot root;
    ForeignListener other;
    LogCapture log(Poco::Logger::get("common.cmtr"));
    GreetingClient client(other.port);
    client.setReconnectIntervalForTest(200ms);
    client.send("{\"name\":\"signIn\",\"data\":{\"password\":\"secret\"}}");
    client.enableReconnect();
    ASSERT_TRUE(client.events.waitForCount(Kind::ConnectFailed, 2));
    // Stops the client before the counts are read, so that no further attempt changes them during
    // the checks.
    client.stopAndWait();
    EXPECT_EQ(0u, client.events.count(Kind::Connected));
    EXPECT_EQ(0u, client.cachedCount()) << "what waited for the link is dropped as with no service";
    const ForeignListener::Heard heard = other.heard();
    // The attempts do reach the listener, since the holder of the port is judged after the
    // connect; what counts is that not one byte follows.
    EXPECT_GE(heard.connections, 2u);
    EXPECT_EQ(0u, heard.bytes);
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(std::string::npos, errors[0].find("user 4242")) << errors[0];
}

TEST_F(TCPClientTest, StopAndWaitEndsTheConnectionAndNoLaterAttemptConnects)
{
    installGreeter(recorder, running.server);
    GreetingClient client(running.port);
    client.enableReconnect();
    ASSERT_TRUE(client.events.waitForCount(Kind::Message, 1));
    client.stopAndWait();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(1u, client.events.count(Kind::Closed));
    // A connect that starts after the stop returns at once.
    client.communicator()->connect();
    // Leaves time for a stray attempt to show up at the server; the count of accepted connections
    // must stay at the first one.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1u, recorder.count(Kind::Accepted));
}

TEST_F(TCPClientTest, DestroyingAClientWithCachedMessagesLogsThemAndSendsNothing)
{
    // Outlives the client's block, because the lines to check are written while the client is
    // destroyed.
    LogCapture log(Poco::Logger::get("test.client"));
    {
        GreetingClient client(running.port);
        client.send("one");
        client.send("two");
    }
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    // An opening line, one line for each of the two messages and a closing line.
    ASSERT_EQ(4u, warnings.size());
    EXPECT_EQ(0u, warnings[1].rfind("++ one ++ at ", 0));
    EXPECT_EQ(0u, warnings[2].rfind("++ two ++ at ", 0));
    EXPECT_EQ(0u, recorder.count(Kind::Accepted));
}

TEST_F(TCPClientTest, ConnectDisconnectCyclesLeakNoDescriptorOrSession)
{
    // The cleaners let go of a retired session after it leaves their lists: the counts are taken
    // once the first cycle's sessions are gone, not merely off the lists.
    const long sessions = Session::instances();
    // Used without a TCPClient, so the test itself decides when to connect and no reconnect comes
    // in between.
    ClientCommunicator communicator;
    // Greets, and disconnects on the answer.
    struct Disconnector : Recorder
    {
        ClientCommunicator* communicator = nullptr;
        void onSessionConnected(const SessionPtr& session) override
        {
            Recorder::onSessionConnected(session);
            communicator->sendUnchecked("HELLO I AM UI");
        }
        void onMessageReceived(const SessionPtr& session, const std::string& text) override
        {
            Recorder::onMessageReceived(session, text);
            communicator->disconnect();
        }
    } disconnector;
    installGreeter(recorder, running.server);
    disconnector.communicator = &communicator;
    communicator.addObserver(&disconnector);
    communicator.setEndpoint("127.0.0.1", running.port);
    communicator.connect();
    communicator.allowConnect();
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, 1));
    // The recorder may still hold sessions it has noted, and those would keep the instance count
    // above its starting value.
    recorder.forgetSessions();
    ASSERT_TRUE(eventually([&] {
        return communicator.retiredCount() == 0 && running.server.retiredCount() == 0
               && Session::instances() == sessions;
    })) << Session::instances()
        << " sessions, " << sessions << " before";
    // Taken after one full cycle, so descriptors that are opened once and then kept do not look
    // like a leak.
    const std::size_t descriptors = openDescriptorCount();

    constexpr std::size_t kCycles = 10000;
    for (std::size_t i = 0; i < kCycles; ++i)
    {
        // connect() returns when the session is over, closed from within its own callback.
        // allowConnect() then lifts the stop that the disconnect left behind, ready for the next
        // round.
        communicator.connect();
        communicator.allowConnect();
    }
    // The client's side needs no wait, as its callbacks have run by the time connect() returns.
    // The server sees the closes on threads of its own, so its count is waited for. Both are 10001
    // with the first cycle.
    EXPECT_EQ(kCycles + 1, disconnector.count(Kind::Closed));
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, kCycles + 1, 120s));
    recorder.forgetSessions();
    EXPECT_TRUE(eventually([&] {
        return communicator.retiredCount() == 0 && running.server.retiredCount() == 0
               && Session::instances() == sessions;
    })) << Session::instances()
        << " sessions, " << sessions << " before";
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptors; }))
        << openDescriptorCount() << " descriptors, " << descriptors << " before";
}

} // namespace
