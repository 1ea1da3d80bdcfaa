/*
 * Runs an EventsServer on real local sockets, with RawClient as the updater's end and Subscriber
 * as the game's end. The usual path is start, subscribe, prepareRun for a token, then a client
 * frame carrying id and token; after that server.send shows up in the client's readFrame and the
 * client's frames show up in the Subscriber's record. Subscriber calls arrive on another thread
 * than the test's, so cases wait for a recorded call before they check what follows from it. The
 * fixtures differ in their limits; the last cases need no connection and check port choice, id
 * parsing and the command texts.
 */
#include "common/network/EventsServer.h"

#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/Logger.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using namespace common::network;

using namespace linktest;

// A game manager's side: records what its updater reports.
class Subscriber final : public MessagesObserver
{
public:
    void onConnected() override { record("connected"); }
    void onDisconnected() override { record("disconnected"); }
    void onMessage(const std::string& text) override
    {
        // The hook runs before the call is recorded, so a waitFor on "message:..." succeeds only
        // after the hook has returned and no longer uses what it captured.
        if (onText)
            onText(text);
        record("message:" + text);
    }

    // Read without the mutex on the calling thread: set it before sending the frame that triggers
    // it. Left empty, messages are just recorded.
    std::function<void(const std::string&)> onText;

    // Returns a copy made under the lock, so a caller can compare it while further calls are still
    // being recorded.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Counts over the whole record, not from the moment of the call: a call recorded earlier
    // satisfies it at once. To wait for a second "connected", pass times = 2. Returns false when
    // the limit passes first.
    bool waitFor(const std::string& call, std::chrono::milliseconds limit = kWait, std::size_t times = 1) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= times;
        });
    }

private:
    void record(const std::string& call)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex still held here.
        changed_.notify_all();
    }

    // Mutable because the const readers, calls and waitFor, must lock and wait too.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The token is put in unescaped, so it must hold no quote or backslash. registration(7, "ab")
// gives {"registration_id": 7, "registration_token": "ab"}.
std::string registration(int id, const std::string& token)
{
    return "{\"registration_id\": " + std::to_string(id) + ", \"registration_token\": \"" + token + "\"}";
}

// Short limits, because some cases wait them out in full: a silent connection lasts 500 ms, and a
// stop held up by a blocked subscriber gives up after 2 s.
EventsServer::Limits testLimits()
{
    EventsServer::Limits limits;
    limits.registrationTimeout = std::chrono::milliseconds(500);
    limits.stopTimeout = std::chrono::milliseconds(2000);
    return limits;
}

class EventsServerTest : public ::testing::Test
{
protected:
    // The server takes its limits at construction, so a derived fixture hands its own up through
    // here; SetUp would be too late.
    explicit EventsServerTest(const EventsServer::Limits& limits = testLimits()) : server(limits) {}

    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so test processes running side by side do not
        // collide; clients ask server.port() for the result. A failed assertion here skips the
        // test body.
        ASSERT_TRUE(server.start({0}));
        server.subscribe(7, &subscriber);
        token = server.prepareRun(7);
    }
    void TearDown() override
    {
        // Stop comes first, so links still open are shut down while the subscriber is registered
        // and alive.
        server.stop();
        server.unsubscribe(7, &subscriber);
    }

    // Registers with the current token, so a case that prepares a new run must store the new token
    // first. Returns once "connected" is recorded; since that wait also accepts an older record, a
    // second link on the same subscriber needs a count of 2 instead.
    std::unique_ptr<RawClient> registeredUpdater()
    {
        auto updater = std::make_unique<RawClient>(server.port());
        updater->sendFrame(registration(7, token));
        EXPECT_TRUE(subscriber.waitFor("connected"));
        return updater;
    }

    // Declared before the server and so destroyed after it: the server is given this object's
    // address.
    Subscriber subscriber;
    EventsServer server;
    std::string token;
};

TEST_F(EventsServerTest, ARegisteredUpdaterGetsTheWaitingTextsInOrderThenLaterOnesAtOnce)
{
    server.send(7, makePauseMessage());
    server.send(7, makeResumeMessage());
    EXPECT_EQ(2u, server.pendingCount(7));
    auto updater = registeredUpdater();
    EXPECT_EQ(std::optional<std::string>("{\"name\": \"pause\"}"), updater->readFrame());
    EXPECT_EQ(std::optional<std::string>("{\"name\": \"resume\"}"), updater->readFrame());
    // Checked after both frames were read, when the queue must have been drained; the stop text
    // below then goes straight to the link.
    EXPECT_EQ(0u, server.pendingCount(7));
    server.send(7, makeStopMessage());
    EXPECT_EQ(std::optional<std::string>("{\"name\": \"stop\"}"), updater->readFrame());

    updater->sendFrame("{\"name\": \"exit\", \"code\": 0}");
    ASSERT_TRUE(subscriber.waitFor("message:{\"name\": \"exit\", \"code\": 0}"));
    updater->close();
    ASSERT_TRUE(subscriber.waitFor("disconnected"));
    EXPECT_EQ((std::vector<std::string>{"connected", "message:{\"name\": \"exit\", \"code\": 0}", "disconnected"}),
              subscriber.calls());
    // No further wait after "disconnected": the id must already be free when the subscriber hears
    // of it.
    EXPECT_FALSE(server.isBound(7));
}

struct RefusedCase
{
    const char* name;
    // Receives the run's real token, so a case can pair a right token with a wrong id and be
    // refused for the id alone.
    std::function<std::string(const std::string& token)> message;
};

class EventsRefusedRegistrationTest : public EventsServerTest, public ::testing::WithParamInterface<RefusedCase>
{};

TEST_P(EventsRefusedRegistrationTest, IsClosedAndNeverReachesTheSubscriber)
{
    LogCapture log(getIPCLogger());
    // The same subscriber also listens on id 8, so a registration wrongly bound to 8 would show in
    // its calls as well.
    server.subscribe(8, &subscriber);
    server.send(7, "for the right updater only");
    RawClient updater(server.port());
    updater.sendFrame(GetParam().message(token));
    EXPECT_TRUE(updater.waitClosedByPeer());
    EXPECT_TRUE(subscriber.calls().empty());
    // The text queued for id 7 must still be waiting: a refused connection may neither receive it
    // nor use it up.
    EXPECT_EQ(1u, server.pendingCount(7));
    EXPECT_EQ(std::vector<std::string>{"ERROR: unauthorized connection."}, log.texts(Poco::Message::PRIO_ERROR));
    server.unsubscribe(8, &subscriber);
}

// TokenOfAnotherId sends id 7's token for id 8, which has a subscriber but no prepared run;
// NoSubscriber uses 9, which has neither. IdAsText and Fraction carry the right token and fail on
// the form of the id.
INSTANTIATE_TEST_SUITE_P(
    Registrations, EventsRefusedRegistrationTest,
    ::testing::Values(
        RefusedCase{"NoToken", [](const std::string&) { return std::string("{\"registration_id\": 7}"); }},
        RefusedCase{"WrongToken",
                    [](const std::string&) { return registration(7, "0123456789abcdef0123456789abcdef"); }},
        RefusedCase{"EmptyToken", [](const std::string&) { return registration(7, ""); }},
        RefusedCase{"TokenOfAnotherId", [](const std::string& token) { return registration(8, token); }},
        RefusedCase{"IdAsText",
                    [](const std::string& token) {
                        return "{\"registration_id\": \"7\", \"registration_token\": \"" + token + "\"}";
                    }},
        RefusedCase{"Fraction",
                    [](const std::string& token) {
                        return "{\"registration_id\": 7.5, \"registration_token\": \"" + token + "\"}";
                    }},
        RefusedCase{"NoSubscriber", [](const std::string& token) { return registration(9, token); }},
        RefusedCase{"NotJson", [](const std::string&) { return std::string("HELLO I AM UPDATER"); }},
        RefusedCase{"NotAnObject", [](const std::string&) { return std::string("[7]"); }}),
    [](const ::testing::TestParamInfo<RefusedCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(EventsServerTest, ExtraMembersDoNotDisturbTheRegistration)
{
    RawClient updater(server.port());
    // 7.0 counts as the whole number 7, and the nested registration_id of 9 must not replace the
    // outer one.
    updater.sendFrame("{\"version\": \"2.1\", \"registration_id\": 7.0, \"nested\": {\"registration_id\": 9},"
                      " \"registration_token\": \""
                      + token + "\", \"extra\": [1, 2]}");
    EXPECT_TRUE(subscriber.waitFor("connected"));
}

TEST_F(EventsServerTest, ASecondUpdaterForABoundIdIsClosedAndTheFirstKeepsWorking)
{
    LogCapture log(getIPCLogger());
    auto first = registeredUpdater();
    RawClient second(server.port());
    // The token is the right one, so what gets this client closed is that id 7 is already bound.
    second.sendFrame(registration(7, token));
    EXPECT_TRUE(second.waitClosedByPeer());
    server.send(7, "still first");
    EXPECT_EQ(std::optional<std::string>("still first"), first->readFrame());
    EXPECT_EQ(std::vector<std::string>{"ERROR: connection with id 7 is already exists"},
              log.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(EventsServerTest, AConnectionThatNeverRegistersIsClosedAfterTheTimeOut)
{
    RawClient silent(server.port());
    EXPECT_TRUE(silent.waitClosedByPeer());
    // A registered one is not bound by that time-out.
    auto updater = registeredUpdater();
    // Twice the 500 ms registration time-out, so a timer still running for the registered link
    // would have closed it by now.
    std::this_thread::sleep_for(1s);
    server.send(7, "after a quiet second");
    EXPECT_EQ(std::optional<std::string>("after a quiet second"), updater->readFrame());
}

TEST_F(EventsServerTest, ANewRunDropsTheWaitingTextsAndTheOldToken)
{
    server.send(7, makeStopMessage());
    const std::string oldToken = token;
    // Stored in the fixture's member because registeredUpdater registers with it.
    token = server.prepareRun(7);
    EXPECT_NE(oldToken, token);
    EXPECT_EQ(0u, server.pendingCount(7));
    RawClient stale(server.port());
    stale.sendFrame(registration(7, oldToken));
    EXPECT_TRUE(stale.waitClosedByPeer());

    // Sent after the new run was prepared. The updater's first frame must be this pause; a
    // surviving stop text would arrive ahead of it.
    server.send(7, makePauseMessage());
    auto updater = registeredUpdater();
    EXPECT_EQ(std::optional<std::string>(makePauseMessage()), updater->readFrame());
}

TEST_F(EventsServerTest, SubscriberCallsRunWithoutTheListenersLock)
{
    auto updater = registeredUpdater();
    // Another thread sends to the updater and is waited for from inside the call.
    subscriber.onText = [this](const std::string& text) {
        if (text != "progress")
            return;
        // The get() blocks the subscriber's call until the other thread is done. If the server
        // held its lock during the call, that thread's send would wait for the lock and neither
        // side could go on.
        std::async(std::launch::async, [this] {
            server.send(7, "answer from another thread");
            return server.isBound(7);
        }).get();
    };
    updater->sendFrame("progress");
    EXPECT_EQ(std::optional<std::string>("answer from another thread"), updater->readFrame());
}

TEST_F(EventsServerTest, UnsubscribeWaitsForACallInProgress)
{
    auto updater = registeredUpdater();
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> callEnded{false};
    // Good for one message: a second set_value on entered or a second get_future on release would
    // throw, so the case sends a single frame.
    subscriber.onText = [&](const std::string&) {
        entered.set_value();
        release.get_future().wait();
        callEnded = true;
    };
    updater->sendFrame("progress");
    entered.get_future().wait();
    auto unsubscribed = std::async(std::launch::async, [&] {
        server.unsubscribe(7, &subscriber);
        return callEnded.load();
    });
    // Still blocked after 200 ms, while the subscriber's call is held open by the unfulfilled
    // promise.
    EXPECT_EQ(std::future_status::timeout, unsubscribed.wait_for(200ms));
    release.set_value();
    // True means callEnded was set before unsubscribe returned, so a subscriber may be destroyed
    // right after unsubscribing.
    EXPECT_TRUE(unsubscribed.get());
    server.subscribe(7, &subscriber);
}

TEST_F(EventsServerTest, ASubscriberMayUnsubscribeFromInsideItsOwnCall)
{
    auto updater = registeredUpdater();
    // Here unsubscribe runs on the thread making the call; waiting for the call in progress would
    // be waiting for itself.
    subscriber.onText = [this](const std::string&) { server.unsubscribe(7, &subscriber); };
    updater->sendFrame("last words");
    ASSERT_TRUE(subscriber.waitFor("message:last words"));
    updater->sendFrame("nobody listens");
    updater->close();
    // Nothing signals that a call did not happen, so the case leaves 200 ms for a wrong message or
    // "disconnected" to turn up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ((std::vector<std::string>{"connected", "message:last words"}), subscriber.calls());
    server.subscribe(7, &subscriber);
}

TEST_F(EventsServerTest, StopShutsEveryConnectionDown)
{
    auto updater = registeredUpdater();
    RawClient unregistered(server.port());
    // Gives the server time to accept the second connection, so the stop meets one that is
    // accepted but not registered.
    std::this_thread::sleep_for(50ms);
    server.stop();
    EXPECT_TRUE(updater->waitClosedByPeer());
    EXPECT_TRUE(unregistered.waitClosedByPeer());
    EXPECT_TRUE(subscriber.waitFor("disconnected"));
    EXPECT_EQ(0, server.port());
}

TEST_F(EventsServerTest, StopDoesNotWaitForeverForABlockedSubscriber)
{
    auto updater = registeredUpdater();
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future, copied into the hook, keeps the subscriber's call blocked right through
    // stop().
    std::shared_future<void> released = release.get_future().share();
    subscriber.onText = [&, released](const std::string&) {
        entered.set_value();
        released.wait();
    };
    updater->sendFrame("progress");
    entered.get_future().wait();
    server.stop(); // returns after the stop time-out
    EXPECT_TRUE(updater->waitClosedByPeer());
    release.set_value();
    // Also keeps the promises alive until the hook is through with them, as the message is
    // recorded after the hook returns.
    EXPECT_TRUE(subscriber.waitFor("message:progress"));
}

TEST_F(EventsServerTest, TheLargestMessagesGoWholeBothWaysAndALongerOneIsRefused)
{
    LogCapture log(getIPCLogger());
    auto updater = std::make_unique<RawClient>(server.port());
    // A small receive window makes the listener's sends partial.
    int small = 4096;
    ::setsockopt(updater->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    updater->sendFrame(registration(7, token));
    ASSERT_TRUE(subscriber.waitFor("connected"));
    const std::string largest(65535, 'e');
    updater->sendFrame(largest);
    ASSERT_TRUE(subscriber.waitFor("message:" + largest));
    // One byte over the largest size and sent first: were it let through, it would spoil the first
    // readFrame below. Its refusal is the one error expected in the log.
    server.send(7, std::string(65536, 'x'));
    for (int i = 0; i < 4; ++i)
        server.send(7, largest);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::optional<std::string>(largest), updater->readFrame());
    EXPECT_EQ(1u, log.texts(Poco::Message::PRIO_ERROR).size());
}

TEST_F(EventsServerTest, AClosedLinkFreesItsIdAtOnceWhateverItsPeerStillHolds)
{
    auto held = registeredUpdater();
    EXPECT_TRUE(server.closeLink(7));
    EXPECT_FALSE(server.isBound(7));
    EXPECT_TRUE(held->waitClosedByPeer());
    // The next run registers while the old peer keeps its socket open.
    token = server.prepareRun(7);
    RawClient next(server.port());
    next.sendFrame(registration(7, token));
    // The first run's "connected" is still in the record, so the second one is asked for by count.
    ASSERT_TRUE(subscriber.waitFor("connected", kWait, 2));
    server.send(7, "to the new run");
    EXPECT_EQ(std::optional<std::string>("to the new run"), next.readFrame());
    EXPECT_FALSE(server.closeLink(8));
}

// An updater that does not read (its user may stop it) holds only its own sends: a send to
// another game's updater and a subscription go on at once while a send to it waits out its
// time-out.
TEST_F(EventsServerTest, AnUpdaterThatDoesNotReadHoldsNoOtherGamesSendsNorSubscriptions)
{
    auto stalled = std::make_unique<RawClient>(server.port());
    int small = 4096;
    ::setsockopt(stalled->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    stalled->sendFrame(registration(7, token));
    ASSERT_TRUE(subscriber.waitFor("connected"));
    Subscriber other;
    server.subscribe(8, &other);
    RawClient reader(server.port());
    reader.sendFrame(registration(8, server.prepareRun(8)));
    ASSERT_TRUE(other.waitFor("connected"));

    // Sends to the stalled updater until one waits for its socket.
    std::atomic<int> sent{0};
    // sent rises after a send returns, so it counts finished sends. The catch is needed because an
    // exception leaving a std::thread ends the process.
    std::thread filler([&] {
        try
        {
            for (int i = 0; i < 1000; ++i, ++sent)
                server.send(7, std::string(65535, 'f'));
        }
        catch (const std::exception&)
        {
        }
    });
    int seen = -1;
    // Leaves the loop once the count has stood still for 300 ms, the sign that a send is waiting
    // for the full socket. Starting at -1 makes the first pass certain.
    while (seen != sent.load())
    {
        seen = sent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    const auto start = std::chrono::steady_clock::now();
    server.send(8, "to the other game");
    Subscriber third;
    server.subscribe(9, &third);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(std::optional<std::string>("to the other game"), reader.readFrame());
    EXPECT_LT(took, 1000) << "ms; a send's time-out is 5000 ms";
    // Guards the measurement: had all 1000 sends gone through, nothing was blocked and the time
    // above would prove nothing.
    EXPECT_LT(sent.load(), 1000) << "the stalled updater took every text";

    server.stop();
    filler.join();
    // other and third live in this body, so both are unsubscribed before they go out of scope.
    server.unsubscribe(8, &other);
    server.unsubscribe(9, &third);
}

// The threads of this process.
std::size_t threadCount()
{
    // Linux lists one entry per thread in this directory; names starting with a dot ("." and "..")
    // are not threads. The count stays 0 when the directory cannot be opened.
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

class EventsThreadsTest : public EventsServerTest
{
protected:
    // Connections that never register would otherwise be waited for longer than any case runs.
    static EventsServer::Limits limits()
    {
        EventsServer::Limits limits = testLimits();
        limits.registrationTimeout = std::chrono::minutes(5);
        return limits;
    }
    // limits() is static because it is called before the base object exists.
    EventsThreadsTest() : EventsServerTest(limits()) {}
};

TEST_F(EventsThreadsTest, ConnectionsThatDoNotRegisterTakeNoThreadAndKeepNoUpdaterOut)
{
    // Taken with the server already running, so its own threads are part of the baseline.
    const std::size_t before = threadCount();
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 40; ++i)
    {
        others.push_back(std::make_unique<RawClient>(server.port()));
        if (i % 2)
            others.back()->sendBytes(std::string(1, 'x')); // half a frame's length
    }
    // Refused registrations are closed at once, without a thread either.
    for (int i = 0; i < 10; ++i)
    {
        RawClient refused(server.port());
        refused.sendFrame(registration(7, "0123456789abcdef0123456789abcdef"));
        EXPECT_TRUE(refused.waitClosedByPeer());
    }
    auto updater = registeredUpdater();
    server.send(7, "served");
    EXPECT_EQ(std::optional<std::string>("served"), updater->readFrame());
    // One thread more is allowed, for the registered updater, while the forty unregistered
    // connections in others are still open.
    EXPECT_LE(threadCount(), before + 1);
}

TEST_F(EventsThreadsTest, AnUpdaterOfEverySubscribedIdIsServedAtOnce)
{
    // More than any default pool holds.
    constexpr int kGames = 40;
    // Held by pointer, so a subscriber's address, which the server was given, stays valid when the
    // vector grows.
    std::vector<std::unique_ptr<Subscriber>> games;
    std::vector<std::unique_ptr<RawClient>> updaters;
    for (int id = 100; id < 100 + kGames; ++id)
    {
        games.push_back(std::make_unique<Subscriber>());
        server.subscribe(id, games.back().get());
        updaters.push_back(std::make_unique<RawClient>(server.port()));
        updaters.back()->sendFrame(registration(id, server.prepareRun(id)));
    }
    // Starts after all forty registrations were sent, so the links are open side by side; an id's
    // place in the vectors is id - 100, as 139 is at 39.
    for (int id = 100; id < 100 + kGames; ++id)
    {
        EXPECT_TRUE(games[id - 100]->waitFor("connected")) << id;
        server.send(id, "to " + std::to_string(id));
        EXPECT_EQ(std::optional<std::string>("to " + std::to_string(id)), updaters[id - 100]->readFrame());
    }
    server.stop();
    for (int id = 100; id < 100 + kGames; ++id)
        server.unsubscribe(id, games[id - 100].get());
}

class EventsPendingLimitsTest : public EventsServerTest
{
protected:
    static EventsServer::Limits limits()
    {
        EventsServer::Limits limits = testLimits();
        limits.pendingMaxCount = 3;
        limits.pendingMaxAge = std::chrono::milliseconds(300);
        return limits;
    }
    EventsPendingLimitsTest() : EventsServerTest(limits()) {}
};

TEST_F(EventsPendingLimitsTest, OnlyTheNewestTextsWaitUpToTheCap)
{
    for (int i = 1; i <= 5; ++i)
        server.send(7, "text " + std::to_string(i));
    // Five texts against a cap of 3: "text 1" and "text 2" are dropped, and 3 to 5 are read in
    // order.
    EXPECT_EQ(3u, server.pendingCount(7));
    auto updater = registeredUpdater();
    for (int i = 3; i <= 5; ++i)
        EXPECT_EQ(std::optional<std::string>("text " + std::to_string(i)), updater->readFrame());
}

TEST_F(EventsPendingLimitsTest, TextsOlderThanTheAgeLimitAreDropped)
{
    server.send(7, "stale");
    // Twice the 300 ms age limit, so "stale" has expired before the updater registers; "fresh"
    // must then be its first frame.
    std::this_thread::sleep_for(600ms);
    auto updater = registeredUpdater();
    server.send(7, "fresh");
    EXPECT_EQ(std::optional<std::string>("fresh"), updater->readFrame());
}

TEST(EventsServerStartTest, TakesTheFirstPortThatBinds)
{
    EventsServer holder;
    ASSERT_TRUE(holder.start({0}));
    EventsServer server;
    EXPECT_EQ(0, server.port());
    // holder still listens on the first port, so binding it fails and the list's next entry, 0,
    // yields a free one.
    ASSERT_TRUE(server.start({holder.port(), 0}));
    EXPECT_NE(0, server.port());
    EXPECT_NE(holder.port(), server.port());
}

TEST(EventsServerStartTest, AnEmptyListFailsWithTheListInTheLog)
{
    LogCapture log(getIPCLogger());
    EventsServer server;
    EXPECT_FALSE(server.start({}));
    EXPECT_EQ(std::vector<std::string>{"Failed to find suitable port for events listening in the {} list."},
              log.texts(Poco::Message::PRIO_ERROR));
}

struct ParseCase
{
    const char* text;
    // The expected result; 0 stands for a text without a usable id.
    int id;
};

class ParseRegistrationIdTest : public ::testing::TestWithParam<ParseCase>
{};

TEST_P(ParseRegistrationIdTest, TakesAWholeNumberOnly)
{
    EXPECT_EQ(GetParam().id, EventsServer().parseRegistrationId(GetParam().text));
}

// Negative whole numbers pass, as -3 shows. 2147483648 is one more than a 32-bit int holds and
// must give 0, not a wrapped value. The last text breaks off in mid-object and gives 0 too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRegistrationIdTest,
    ::testing::Values(ParseCase{"{\"registration_id\": 7}", 7},
                      ParseCase{"{\"registration_id\": 7.0, \"other\": true}", 7},
                      ParseCase{"{\"registration_id\": -3}", -3}, ParseCase{"{\"registration_id\": 2147483648}", 0},
                      ParseCase{"{\"registration_id\": 7.5}", 0}, ParseCase{"{\"registration_id\": \"7\"}", 0},
                      ParseCase{"{\"registration_id\": true}", 0}, ParseCase{"{\"id\": 7}", 0}, ParseCase{"[7]", 0},
                      ParseCase{"", 0}, ParseCase{"{\"registration_id\": ", 0}));

TEST(UpdaterCommandsTest, AreTheNameObjectsWithOneBlankAfterTheColon)
{
    EXPECT_EQ("{\"name\": \"pause\"}", makePauseMessage());
    EXPECT_EQ("{\"name\": \"resume\"}", makeResumeMessage());
    EXPECT_EQ("{\"name\": \"stop\"}", makeStopMessage());
}

} // namespace
