#include "common/network/ServerCommunicator.h"

#include "common/network/LinkUsers.h"
#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace linktest;
using common::network::Session;

class ServerTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running{recorder};
    ServerCommunicator& server = running.server;

    // A raw client that greeted as a plug-in and got the answer.
    std::unique_ptr<RawClient> greetedClient(const char* hello = "HELLO I AM PLUGIN")
    {
        auto client = std::make_unique<RawClient>(running.port);
        client->sendFrame(hello);
        EXPECT_EQ(std::optional<std::string>(kServiceHello), client->readFrame());
        return client;
    }

    SessionPtr sessionNumber(std::size_t index)
    {
        EXPECT_TRUE(recorder.waitFor([&] { return recorder.sessions().size() > index; }));
        return recorder.sessions().at(index);
    }

    // Sends (send: whether it was queued) to the session of a peer that reads nothing until the
    // socket's buffers are full and frames wait in the session, or kWait passed; how many were sent.
    // A frame seen unwritten may only be in the middle of its write: it counts as waiting once it is
    // still unwritten 200 ms on, so what is sent next is queued behind it.
    static std::size_t sendUntilFramesWait(Session& session, const std::function<bool()>& send)
    {
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (!session.allQueuedWritten())
            {
                std::this_thread::sleep_for(200ms);
                if (!session.allQueuedWritten())
                    break;
                continue;
            }
            if (!send())
            {
                ADD_FAILURE() << "frame " << sent << " was not queued";
                break;
            }
            ++sent;
            std::this_thread::sleep_for(5ms);
        }
        return sent;
    }

    // uid is the active session's user on seat0.
    void putInFront(unsigned uid)
    {
        std::filesystem::create_directories(root.path() + "/run/systemd/sessions");
        std::filesystem::create_directories(root.path() + "/run/systemd/seats");
        std::ofstream(root.path() + "/run/systemd/sessions/2")
            << "UID=" << uid << "\nUSER=u\nSTATE=active\nCLASS=user\nSEAT=seat0\n";
        std::ofstream(root.path() + "/run/systemd/seats/seat0") << "ACTIVE=2\n";
        common::network::raiseStandingGeneration();
    }

    void SetUp() override { installGreeter(recorder, server); }
};

TEST_F(ServerTest, FramesArrivingByteByByteAreDeliveredWhole)
{
    RawClient client(running.port);
    const std::string bytes = frameOf("first") + frameOf("") + frameOf("third message");
    for (char byte : bytes)
    {
        client.sendBytes(std::string(1, byte));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 3));
    EXPECT_EQ((std::vector<std::string>{"first", "", "third message"}), recorder.messages());
}

TEST_F(ServerTest, TwoAndAHalfFramesInOneWriteThenTheRest)
{
    RawClient client(running.port);
    const std::string third = frameOf(std::string(5000, 'c'));
    client.sendBytes(frameOf("a") + frameOf(std::string(4000, 'b')) + third.substr(0, 2500));
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 2));
    client.sendBytes(third.substr(2500));
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 3));
    EXPECT_EQ((std::vector<std::string>{"a", std::string(4000, 'b'), std::string(5000, 'c')}), recorder.messages());
}

TEST_F(ServerTest, AFrameCutShortByAClosedConnectionIsDroppedAndServingGoesOn)
{
    {
        RawClient client(running.port);
        client.sendBytes(frameOf("whole") + frameOf("cut short").substr(0, 6));
        ASSERT_TRUE(recorder.waitForCount(Kind::Message, 1));
    }
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, 1));
    auto other = greetedClient();
    server.send("still serving", nullptr, OutgointMsgDestination::Plugin);
    EXPECT_EQ(std::optional<std::string>("still serving"), other->readFrame());
    EXPECT_EQ((std::vector<std::string>{"whole", "HELLO I AM PLUGIN"}), recorder.messages());
}

struct CloseCase
{
    const char* name;
    bool reset;
};

class ServerCloseTest : public ServerTest, public ::testing::WithParamInterface<CloseCase>
{};

TEST_P(ServerCloseTest, APeerGoingAwayIsReportedExactlyOnceAndIsNoError)
{
    LogCapture sessionLog(Poco::Logger::get("common.session"));
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    server.send("pending", session, OutgointMsgDestination::Plugin);
    if (GetParam().reset)
        client->reset();
    else
        client->close();
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, 1));
    // A send after the end reaches nothing and reports nothing more.
    server.send("after the end", session, OutgointMsgDestination::Plugin);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, recorder.count(Kind::Closed));
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(sessionLog.texts(Poco::Message::PRIO_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerCloseTest, ::testing::Values(CloseCase{"Clean", false}, CloseCase{"Reset", true}),
                         [](const ::testing::TestParamInfo<CloseCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(ServerTest, EightThreadsSendingOnOneSessionArriveWholeAndInPerThreadOrder)
{
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    constexpr int kThreads = 8;
    constexpr int kSends = 1000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
    {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i)
                server.send(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i % 97, 'p'), session,
                            OutgointMsgDestination::Plugin);
        });
    }
    std::map<int, int> next;
    for (int received = 0; received < kThreads * kSends; ++received)
    {
        const auto text = client->readFrame();
        ASSERT_TRUE(text) << "after " << received << " messages";
        const auto first = text->find(':');
        const auto second = text->find(':', first + 1);
        const int thread = std::stoi(text->substr(0, first));
        const int index = std::stoi(text->substr(first + 1, second - first - 1));
        ASSERT_EQ(next[thread], index) << "thread " << thread;
        ASSERT_EQ(std::string(index % 97, 'p'), text->substr(second + 1));
        ++next[thread];
    }
    for (std::thread& sender : senders)
        sender.join();
}

TEST_F(ServerTest, TheLargestMessageGoesBothWaysAndALongerOneIsRefused)
{
    LogCapture log(Poco::Logger::get("common.cmtr"));
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    const std::string largest(65535, 'L');
    client->sendFrame(largest);
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 2));
    EXPECT_EQ(largest, recorder.messages().back());

    server.send(std::string(65536, 'X'), session, OutgointMsgDestination::Plugin);
    server.send(largest, session, OutgointMsgDestination::Plugin);
    EXPECT_EQ(std::optional<std::string>(largest), client->readFrame());
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_FALSE(session->isClosed());
}

TEST_F(ServerTest, FramesCountAsWrittenOnceTheSocketTookThemAndNeverAfterALoss)
{
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    ASSERT_TRUE(session->send("small"));
    EXPECT_EQ(std::optional<std::string>("small"), client->readFrame());
    const auto eventually = [](const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!condition() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return condition();
    };
    EXPECT_TRUE(eventually([&] { return session->allQueuedWritten(); }));

    // A peer that reads nothing: the socket's buffers fill and frames wait in the session.
    const std::string block(60000, 'B');
    sendUntilFramesWait(*session, [&] { return session->send(block); });
    const bool waiting = !session->allQueuedWritten();
    ASSERT_TRUE(waiting) << "the peer's buffers never filled";
    client->reset();
    ASSERT_TRUE(eventually([&] { return session->isClosed(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(session->allQueuedWritten());
}

// Frames queued for a peer before its user left the seat are not written after: each write
// judges the peer again under the new generation, and the session is closed.
TEST_F(ServerTest, FramesQueuedBeforeItsUserLeftTheSeatAreNotWrittenAfter)
{
    constexpr unsigned kUser = 4242;
    const auto inFront = [this](unsigned uid) {
        std::filesystem::create_directories(root.path() + "/run/systemd/sessions");
        std::filesystem::create_directories(root.path() + "/run/systemd/seats");
        std::ofstream(root.path() + "/run/systemd/sessions/2")
            << "UID=" << uid << "\nUSER=u\nSTATE=active\nCLASS=user\nSEAT=seat0\n";
        std::ofstream(root.path() + "/run/systemd/seats/seat0") << "ACTIVE=2\n";
    };
    inFront(kUser);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    session->setProperty("peerUid", kUser);
    // The peer reads nothing: once the socket's buffers are full, what is sent waits in the session.
    const std::string block(60000, 'B');
    std::size_t blocks = sendUntilFramesWait(*session, [&] { return session->send(block); });
    const bool stuck = !session->allQueuedWritten();
    ASSERT_TRUE(stuck) << "the peer's buffers never filled";
    for (int more = 0; more < 20; ++more, ++blocks)
        ASSERT_TRUE(session->send(block));

    inFront(kUser + 1);
    common::network::raiseStandingGeneration();
    std::size_t read = 0;
    while (client->readFrame() == std::optional<std::string>(block))
        ++read;
    EXPECT_LT(read, blocks) << "every queued frame was written after the switch";
    // The socket is closed first; the session counts as closed once its read hears of it.
    EXPECT_TRUE(eventually([&] { return session->isClosed(); }));
}

// One user's flood of connections takes no more than its bound: past it that user's new
// connections are refused unheard, root's are still served, and a connection that went gives
// its place back.
TEST_F(ServerTest, AUserHoldsNoMoreLinkConnectionsThanItsBoundAndRootIsStillServed)
{
    constexpr unsigned kUser = 4242;
    constexpr std::size_t kBound = 3;
    putInFront(kUser);
    LogCapture log(Poco::Logger::get("common.cmtr"));
    server.setLinkConnectionsPerUser(kBound);

    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < kBound; ++i)
    {
        held.push_back(std::make_unique<RawClient>(running.port, kUser));
        held.back()->sendFrame("HELLO I AM PLUGIN");
        ASSERT_EQ(std::optional<std::string>(kServiceHello), held.back()->readFrame()) << "connection " << i;
    }
    for (int i = 0; i < 2; ++i)
    {
        RawClient over(running.port, kUser);
        over.sendFrame("HELLO I AM PLUGIN");
        EXPECT_EQ(std::nullopt, over.readFrame()) << "a connection past the bound was served";
    }
    const auto refusals = log.texts(Poco::Message::PRIO_ERROR);
    EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [](const std::string& text) {
        return text.find("connection REFUSED: a process of user 4242") != std::string::npos;
    }));
    for (std::size_t i = 0; i < kBound + 2; ++i)
        greetedClient(); // root's, past the other user's count

    held.front().reset();
    const std::size_t closed = kBound + 2 + 1;
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, closed));
    RawClient again(running.port, kUser);
    again.sendFrame("HELLO I AM PLUGIN");
    EXPECT_EQ(std::optional<std::string>(kServiceHello), again.readFrame()) << "the place given back was not taken";
}

// Near the descriptor limit the session's user is refused before the descriptors root and the
// service's own work need are gone; root is still served from what is kept.
TEST_F(ServerTest, NearTheDescriptorLimitOnlyRootIsStillServed)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a lowered descriptor limit under the sanitizers";
#endif
    constexpr unsigned kUser = 4242;
    putInFront(kUser);
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit lowered = saved;
    // Every free descriptor below the limit lies in the reserve kept for root.
    lowered.rlim_cur = openDescriptorCount() + 32;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    std::optional<std::string> users;
    std::optional<std::string> roots;
    {
        RawClient user(running.port, kUser);
        user.sendFrame("HELLO I AM PLUGIN");
        users = user.readFrame();
        RawClient rootClient(running.port);
        rootClient.sendFrame("HELLO I AM PLUGIN");
        roots = rootClient.readFrame();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(std::nullopt, users) << "a connection of the session's user was served inside the reserve";
    EXPECT_EQ(std::optional<std::string>(kServiceHello), roots);
}

TEST_F(ServerTest, APeerSlowToTakeItsAnswersIsReadNoFurtherAndItsStatesMerge)
{
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    server.setUnsentLimit(kLimit);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    // The peer reads nothing: once the socket's buffers are full, what is sent waits in the
    // session, here three quarters of the limit (whatever more the socket's buffers take).
    const std::string block(60000, 'B');
    std::size_t blocks = sendUntilFramesWait(*session, [&] { return session->send(block); });
    ASSERT_FALSE(session->allQueuedWritten()) << "the peer's buffers never filled";
    for (std::size_t more = 0; more < kLimit / 4 * 3 / block.size(); ++more, ++blocks)
        ASSERT_TRUE(session->send(block));
    for (const char* state : {"s1", "s2"})
        ASSERT_TRUE(session->sendState("game 1", state));
    ASSERT_TRUE(session->sendState("game 2", "t1"));
    ASSERT_TRUE(session->sendState("game 1", "s3"));

    client->sendFrame("asked while held");
    std::this_thread::sleep_for(300ms);
    const auto asked = [&] {
        const auto texts = recorder.messages(session->id());
        return std::count(texts.begin(), texts.end(), "asked while held") == 1;
    };
    EXPECT_FALSE(asked()) << "read while its answers wait";

    for (std::size_t read = 0; read < blocks; ++read)
        ASSERT_EQ(std::optional<std::string>(block), client->readFrame()) << read;
    // The newest of each state, in the place of its first.
    EXPECT_EQ(std::optional<std::string>("s3"), client->readFrame());
    EXPECT_EQ(std::optional<std::string>("t1"), client->readFrame());
    EXPECT_EQ(std::nullopt, client->readFrame(200ms));
    EXPECT_TRUE(recorder.waitFor(asked));
    EXPECT_FALSE(session->isClosed());
}

TEST_F(ServerTest, WhatEveryPageIsToldNeitherHoldsNorClosesAPageBehindOnIt)
{
    constexpr std::size_t kLimit = 1024 * 1024;
    server.setUnsentLimit(kLimit);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    // The peer reads nothing while others' news pile up: once the socket's buffers are full,
    // more until some are left out. The socket's buffers may grow meanwhile, so the bound is far
    // above the limit.
    const std::string block(60000, 'N');
    std::size_t queued = sendUntilFramesWait(*session, [&] { return session->sendShared(block); });
    ASSERT_FALSE(session->allQueuedWritten()) << "the peer's buffers never filled";
    const std::size_t most = 64 * kLimit / block.size();
    std::size_t left = 0;
    for (std::size_t sent = 0; sent < most && left < 4; ++sent)
    {
        const bool taken = session->sendShared(block);
        queued += taken ? 1 : 0;
        left += taken ? 0 : 1;
    }
    ASSERT_GT(left, 0u) << "nothing was left out";
    EXPECT_FALSE(session->isClosed());
    // A game's state is kept however far behind: it is the newest of its kind.
    for (const char* state : {"s1", "s2"})
        EXPECT_TRUE(session->sendState("game 1", state));

    client->sendFrame("asked while behind");
    EXPECT_TRUE(recorder.waitFor([&] {
        const auto texts = recorder.messages(session->id());
        return std::count(texts.begin(), texts.end(), "asked while behind") == 1;
    })) << "its own request waited for what others were told";
    EXPECT_TRUE(session->send("its answer"));

    for (std::size_t read = 0; read < queued; ++read)
        ASSERT_EQ(std::optional<std::string>(block), client->readFrame()) << read;
    EXPECT_EQ(std::optional<std::string>("s2"), client->readFrame());
    EXPECT_EQ(std::optional<std::string>("its answer"), client->readFrame());
    EXPECT_FALSE(session->isClosed());
}

TEST_F(ServerTest, APageThatTakesNothingWhileWhatEveryPageIsToldIsLeftOutIsClosed)
{
    constexpr std::size_t kLimit = 1024 * 1024;
    server.setUnsentLimit(kLimit);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    const std::string block(60000, 'N');
    while (session->sendShared(block))
        ;
    EXPECT_FALSE(session->isClosed()) << "closed at its first news left out";
    const auto deadline = std::chrono::steady_clock::now() + 4 * Session::kHeldWithoutProgress;
    while (!session->isClosed() && std::chrono::steady_clock::now() < deadline)
    {
        session->sendShared(block);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(session->isClosed()) << "a peer that reads nothing is kept";
}

// The act carried on the page's own request, or on another thread's (a run's, a launch's) that
// names the page only as its asker.
struct AskingPageCase
{
    const char* name;
    bool keyedByThePage;
};

void PrintTo(const AskingPageCase& act, std::ostream* out)
{
    *out << act.name;
}

class AskingPageTest : public ServerTest, public ::testing::WithParamInterface<AskingPageCase>
{};

TEST_P(AskingPageTest, TheAskingPagesCopyOfWhatItsActTellsIsItsOwnAnswer)
{
    // Far more than the socket's buffers may grow to take meanwhile.
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    server.setUnsentLimit(kLimit);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    common::network::Asker asker;
    asker.page = session->id();
    const int otherThreadsKey = 0;
    const common::network::ActScope act(
        GetParam().keyedByThePage ? static_cast<const void*>(session.get()) : &otherThreadsKey, asker);
    const std::string block(60000, 'A');
    // Sent to every page as answers of this page's act: they hold its reading at half the limit.
    const auto sendForAct = [&] {
        server.sendForAct(block, OutgointMsgDestination::Plugin, asker);
        return true;
    };
    sendUntilFramesWait(*session, sendForAct);
    ASSERT_FALSE(session->allQueuedWritten()) << "the peer's buffers never filled";
    for (std::size_t more = 0; more < kLimit / 4 * 3 / block.size(); ++more)
        sendForAct();
    client->sendFrame("asked while held");
    std::this_thread::sleep_for(300ms);
    const auto texts = recorder.messages(session->id());
    EXPECT_EQ(0, std::count(texts.begin(), texts.end(), "asked while held")) << "read while its answers wait";
}

INSTANTIATE_TEST_SUITE_P(Acts, AskingPageTest,
                         ::testing::Values(AskingPageCase{"OnItsRequest", true},
                                           AskingPageCase{"OnAnotherThread", false}),
                         [](const ::testing::TestParamInfo<AskingPageCase>& act) { return act.param.name; });

TEST_F(ServerTest, APageThatReadsSteadilyWhileWhatEveryPageIsToldIsLeftOutIsKept)
{
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    server.setUnsentLimit(kLimit);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    // Behind until some are left out: its backlog then goes out as one long write.
    const std::string block(60000, 'N');
    while (session->sendShared(block))
        ;
    // From now on it reads steadily, far slower than the backlog would take in one go.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && client->readFrame(2s))
            std::this_thread::sleep_for(60ms);
    });
    const auto end = std::chrono::steady_clock::now() + 3 * Session::kHeldWithoutProgress;
    while (std::chrono::steady_clock::now() < end && !session->isClosed())
    {
        session->sendShared(block);
        std::this_thread::sleep_for(200ms);
    }
    const bool closed = session->isClosed();
    stop = true;
    reader.join();
    EXPECT_FALSE(closed) << "a page that takes its frames was closed as one that takes nothing";
}

TEST_F(ServerTest, APeerBehindEndsOnTheNewestStateOfAKey)
{
    constexpr std::size_t kLimit = 4 * 1024 * 1024;
    server.setUnsentLimit(kLimit);
    auto client = greetedClient();
    const SessionPtr session = sessionNumber(0);
    const std::string block(60000, 'B');
    sendUntilFramesWait(*session, [&] { return session->send(block); });
    ASSERT_FALSE(session->allQueuedWritten()) << "the peer's buffers never filled";
    // Two states queued while it keeps up, then it falls behind, then the newest.
    for (const char* state : {"installing", "installing 50%"})
        ASSERT_TRUE(session->sendState("game 1", state));
    for (std::size_t news = 0; news < kLimit / 2 / block.size() + 2; ++news)
        ASSERT_TRUE(session->sendShared(block));
    ASSERT_TRUE(session->sendState("game 1", "installed"));

    std::vector<std::string> states;
    while (const std::optional<std::string> frame = client->readFrame(500ms))
    {
        if (frame->rfind("install", 0) == 0)
            states.push_back(*frame);
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ("installed", states.back()) << ::testing::PrintToString(states);
}

TEST_F(ServerTest, ADirectSendToASessionNotYetGreetedReachesNobody)
{
    LogCapture log(Poco::Logger::get("common.cmtr"));
    auto greeted = greetedClient();
    RawClient silent(running.port);
    const SessionPtr notGreeted = sessionNumber(1);
    server.send("secret for one", notGreeted, OutgointMsgDestination::Plugin);
    server.send("marker", nullptr, OutgointMsgDestination::Plugin);
    EXPECT_EQ(std::optional<std::string>("marker"), greeted->readFrame());
    EXPECT_EQ(std::nullopt, silent.readFrame(300ms));
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_NE(std::string::npos, log.texts(Poco::Message::PRIO_ERROR)[0].find("NOT SENT"));
}

struct BroadcastCase
{
    OutgointMsgDestination::Type type;
    const char* user;
    std::vector<int> receivers; // indexes of the clients below
};

class ServerBroadcastTest : public ServerTest, public ::testing::WithParamInterface<BroadcastCase>
{};

TEST_P(ServerBroadcastTest, ReachesTheGreetedSessionsOfTheKindAndUser)
{
    // 0: plug-in of anna, 1: plug-in of bob, 2: tray, 3: plug-in not yet greeted.
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.push_back(greetedClient());
    clients.push_back(greetedClient());
    clients.push_back(greetedClient("HELLO I AM TRAY"));
    clients.push_back(std::make_unique<RawClient>(running.port));
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.sessions().size() == 4; }));
    const auto sessions = recorder.sessions();
    sessions[0]->setProperty("user", std::string("anna"));
    sessions[1]->setProperty("user", std::string("bob"));
    sessions[3]->setProperty("type", OutgointMsgDestination::Plugin);

    server.send("news", nullptr, GetParam().type, GetParam().user);
    for (int index = 0; index < 4; ++index)
    {
        const bool expected =
            std::find(GetParam().receivers.begin(), GetParam().receivers.end(), index) != GetParam().receivers.end();
        const auto text = clients[index]->readFrame(expected ? kWait : std::chrono::milliseconds(200));
        EXPECT_EQ(expected, text.has_value()) << "client " << index;
        EXPECT_EQ(expected ? "news" : "", text.value_or(""));
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, ServerBroadcastTest,
                         ::testing::Values(BroadcastCase{OutgointMsgDestination::Plugin, "", {0, 1}},
                                           BroadcastCase{OutgointMsgDestination::Plugin, "anna", {0}},
                                           BroadcastCase{OutgointMsgDestination::Plugin, "nobody", {}},
                                           BroadcastCase{OutgointMsgDestination::Tray, "", {2}},
                                           BroadcastCase{OutgointMsgDestination::UI, "", {}}));

TEST_F(ServerTest, FindsAndRetiresLiveSessions)
{
    auto client = greetedClient("HELLO I AM TRAY");
    const SessionPtr session = sessionNumber(0);
    session->setProperty("name", std::wstring(L"Anna"));
    EXPECT_EQ(session, server.findSession(session->id()));
    EXPECT_TRUE(server.hasSession(OutgointMsgDestination::Tray, L"Anna"));
    EXPECT_FALSE(server.hasSession(OutgointMsgDestination::Tray, L"anna"));
    EXPECT_FALSE(server.hasSession(OutgointMsgDestination::Plugin, L"Anna"));
    EXPECT_TRUE(server.removeSession(session));
    EXPECT_EQ(nullptr, server.findSession(session->id()));
    EXPECT_FALSE(server.removeSession(session));
}

TEST_F(ServerTest, ShutdownClosesEverySessionAndStartReturns)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(greetedClient());
    // Traffic in flight while stopping.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending)
            server.send(std::string(3000, 'm'), nullptr, OutgointMsgDestination::Plugin);
    });
    running.stop();
    sending = false;
    sender.join();
    EXPECT_EQ(5u, recorder.count(Kind::Closed));
    for (auto& client : clients)
        EXPECT_TRUE(client->waitClosedByPeer());
    EXPECT_THROW(RawClient late(running.port), std::runtime_error);
}

TEST_F(ServerTest, ConnectCloseCyclesLeakNoDescriptorOrSession)
{
    // The cleaner lets go of a retired session after it leaves the list: the counts are taken
    // once the first session is gone, not merely off the list.
    const long sessions = Session::instances();
    auto first = greetedClient();
    first.reset();
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, 1));
    recorder.forgetSessions();
    ASSERT_TRUE(eventually([&] { return server.retiredCount() == 0 && Session::instances() == sessions; }))
        << Session::instances() << " sessions, " << sessions << " before";
    const std::size_t descriptors = openDescriptorCount();

    // Each client is greeted before it goes: a process that has already closed its end by the
    // time the server looks at it is refused rather than served.
    constexpr std::size_t kCycles = 10000;
    for (std::size_t i = 0; i < kCycles; ++i)
    {
        RawClient client(running.port);
        client.sendFrame("HELLO I AM UI");
        ASSERT_EQ(std::optional<std::string>(kServiceHello), client.readFrame()) << "cycle " << i;
        if (i % 2)
            client.reset();
    }
    ASSERT_TRUE(recorder.waitForCount(Kind::Closed, kCycles + 1, 120s));
    recorder.forgetSessions();
    EXPECT_TRUE(eventually([&] { return server.retiredCount() == 0 && Session::instances() == sessions; }))
        << Session::instances() << " sessions, " << sessions << " before, " << server.retiredCount() << " retired";
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptors; }))
        << openDescriptorCount() << " descriptors, " << descriptors << " before";
}

// Leaves this process no free descriptor until released; the limit comes back at the end.
class DescriptorStarvation
{
public:
    DescriptorStarvation()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = openDescriptorCount() + 64;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int fd = null; fd >= 0; fd = ::dup(null))
            fillers_.push_back(fd);
    }
    ~DescriptorStarvation() { release(); }
    void release()
    {
        for (int fd : fillers_)
            ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

TEST_F(ServerTest, AFailedAcceptIsLoggedAndAcceptingResumes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers need descriptors of their own (type checks probe memory through a pipe,
    // reports read the binary), which the starvation denies them. The normal build runs this case.
    GTEST_SKIP() << "descriptor starvation under the sanitizers";
#endif
    LogCapture log(Poco::Logger::get("common.cmtr"));
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(running.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        DescriptorStarvation starvation;
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_TRUE(recorder.waitForCount(Kind::AcceptFailed, 1));
    }
    ASSERT_TRUE(recorder.waitForCount(Kind::Accepted, 1));
    ::close(client);
    EXPECT_FALSE(log.texts(Poco::Message::PRIO_ERROR).empty());
}

TEST(ServerStartTest, APortHeldByAnotherListenerFailsTheBind)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer holder(recorder);
    ServerCommunicator second(holder.port);
    try
    {
        second.start();
        FAIL() << "the second server started";
    }
    catch (const boost::system::system_error& e)
    {
        EXPECT_EQ(0, std::string(e.what()).rfind("bind", 0)) << e.what();
    }
}

TEST(ServerStartTest, StartAfterShutdownReturnsAtOnce)
{
    ServerCommunicator server(0);
    server.shutdown();
    server.start();
    EXPECT_EQ(0, server.localPort());
}

} // namespace
