/*
 * Tests the pool, the recovery wrapper and the pooled session without a network. FakeFactory makes
 * FakeSession objects, whose transfers take their failures from a queue and whose calls are
 * tallied in a shared Counters. The fixtures give the pool a clock the test can move, so that idle
 * time passes without waiting. Most tests script the fake through the factory's prepare hook, act
 * through the pool or a wrapper, then check the tallies and the pool's size.
 */
#include "downloader/PooledSession.h"
#include "downloader/RecoverableSession.h"
#include "downloader/SessionFactory.h"
#include "downloader/SessionPool.h"
#include "downloader/VAVException.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace {

// What a fake session did; outlives the session.
struct Counters
{
    int connects = 0;
    int closes = 0;
    int transfers = 0;
    int delivered = 0;
};

// A session whose transfers fail as scripted; it counts connects and closes.
class FakeSession : public vav::Session
{
public:
    explicit FakeSession(const vav::Endpoint& endpoint, int number,
                         std::shared_ptr<Counters> sharedCounters = std::make_shared<Counters>())
        : counters(std::move(sharedCounters))
        , endpoint_(endpoint)
        , name_("fake-" + std::to_string(number))
    {
    }

    const std::string& name() const override { return name_; }
    const vav::Endpoint& endpoint() const override { return endpoint_; }
    void connect() override
    {
        // Runs before the count, so a hook that throws leaves connects and connected as they were.
        if (connectHook)
            connectHook();
        ++counters->connects;
        connected = true;
    }
    void close() override
    {
        ++counters->closes;
        connected = false;
    }
    // The comma operator runs next first, so a scripted failure is thrown before 0 can be
    // returned.
    std::int64_t detect_length(const std::string&) override { return next(), 0; }
    void download(const std::string&, const vav::DataSink& sink) override
    {
        next();
        sink("x", 1);
        ++counters->delivered; // touches the session after the sink returned
    }
    void download_partially(const std::string&, std::int64_t, std::int64_t, const vav::DataSink& sink,
                            const vav::RangeCondition&) override
    {
        // A scripted failure strikes before the sink is called, so a repeated transfer delivers
        // its piece once.
        next();
        sink("y", 1);
    }
    bool download_if_modified(const std::string&, std::string&, const vav::DataSink&) override { return next(), true; }
    void obtain_headers(const std::string&, std::string&, std::int64_t&, std::string&, std::string&) override
    {
        next();
    }
    bool isReusable() const override { return connected && reusable; }

    // Failures for the next transfers, in order; an empty function succeeds.
    std::deque<std::function<void()>> failures;
    std::function<void()> connectHook;
    std::shared_ptr<Counters> counters;
    bool connected = false;
    // Cleared by a test to make a connected session unfit for the pool.
    bool reusable = true;

private:
    void next()
    {
        ++counters->transfers;
        if (failures.empty())
            return;
        auto failure = failures.front();
        // Removed before it is called: a failure that throws is used up, and the repeat meets the
        // next entry.
        failures.pop_front();
        if (failure)
            failure();
    }

    vav::Endpoint endpoint_;
    std::string name_;
};

class FakeFactory : public vav::SessionFactory
{
public:
    Poco::SharedPtr<vav::Session> create(const vav::Endpoint& endpoint) override
    {
        counters.push_back(std::make_shared<Counters>());
        // The number is raised before use, so the first session is named fake-1.
        auto* session = new FakeSession(endpoint, ++created, counters.back());
        // Runs before the pool receives the session, so that hooks and failures are in place when
        // borrow connects it.
        if (prepare)
            prepare(*session);
        made.push_back(session);
        return Poco::SharedPtr<vav::Session>(session);
    }

    std::function<void(FakeSession&)> prepare;
    std::vector<FakeSession*> made; // borrowed views; alive while the pool or a holder keeps them
    // Shares ownership with the sessions, so the tallies stay readable after a session is
    // destroyed; made holds plain pointers that do not.
    std::vector<std::shared_ptr<Counters>> counters;
    // Atomic because one test borrows from two threads at once.
    std::atomic<int> created{0};
};

const vav::Endpoint kHttp{"http", "example.test", 80};

class PoolFixture : public ::testing::Test
{
protected:
    // The idle limit is 60 seconds, and the clock reads now_ at each call, so changing now_ ages
    // the idle sessions.
    PoolFixture()
        : factory_(std::make_shared<FakeFactory>())
        , pool_(std::make_shared<vav::SessionPool>(factory_, 60, [this]() { return now_.load(); }))
    {
    }

    std::shared_ptr<FakeFactory> factory_;
    // Declared before pool_ and therefore destroyed after it, since the pool's clock refers to
    // this member.
    std::atomic<std::int64_t> now_{1000000};
    std::shared_ptr<vav::SessionPool> pool_;
};

TEST_F(PoolFixture, AGivenBackSessionIsLentAgainToTheSameEndpoint)
{
    auto first = pool_->borrow(kHttp);
    pool_->giveBack(first);
    auto second = pool_->borrow(kHttp);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(1, factory_->created.load());
}

struct IdleCase
{
    std::int64_t secondsIdle;
    bool reused;
};

class IdleLimitTest : public PoolFixture, public ::testing::WithParamInterface<IdleCase>
{};

TEST_P(IdleLimitTest, DropsSessionsIdleLongerThanTheLimit)
{
    auto first = pool_->borrow(kHttp);
    pool_->giveBack(first);
    // Gives up the test's own reference, leaving the pool's entry as the last owner, so that an
    // expired session is really destroyed at the next borrow.
    first = nullptr;
    now_ += GetParam().secondsIdle;
    pool_->borrow(kHttp);
    EXPECT_EQ(GetParam().reused ? 1 : 2, factory_->created.load());
}

// The limit itself still counts as fresh: 60 > 60 is false and the session is reused, 61 > 60
// drops it. An age of -3600, from a clock set back, keeps it.
INSTANTIATE_TEST_SUITE_P(Ages, IdleLimitTest,
                         ::testing::Values(IdleCase{60, true}, IdleCase{61, false}, IdleCase{-3600, true}));

TEST_F(PoolFixture, ConcurrentBorrowsGetTheirOwnSessionsAndTheOldestComesBackFirst)
{
    auto first = pool_->borrow(kHttp);
    auto second = pool_->borrow(kHttp);
    EXPECT_NE(first.get(), second.get());
    // Given back in the reverse order of creation, to show that the place in the list decides
    // which is lent, not the time of return.
    pool_->giveBack(second);
    pool_->giveBack(first);
    EXPECT_EQ(first.get(), pool_->borrow(kHttp).get());
}

TEST_F(PoolFixture, EndpointsThatDifferInSchemeOrPortNeverShare)
{
    auto plain = pool_->borrow(kHttp);
    pool_->giveBack(plain);
    // An idle session for the same host is waiting during both borrows. This one differs from it
    // in the scheme alone, the next in the port alone, so each needs a new session and the total
    // is 3.
    pool_->borrow(vav::Endpoint{"https", "example.test", 80});
    pool_->borrow(vav::Endpoint{"http", "example.test", 8080});
    EXPECT_EQ(3, factory_->created.load());
}

TEST_F(PoolFixture, AFailedConnectAddsNothingAndALaterBorrowTriesAgain)
{
    factory_->prepare = [](FakeSession& session) {
        session.connectHook = []() { throw Poco::Net::ConnectionRefusedException("refused"); };
    };
    // The hook throws inside connect, before borrow reaches the line that adds the entry, so the
    // size stays 0.
    EXPECT_THROW(pool_->borrow(kHttp), Poco::Net::ConnectionRefusedException);
    EXPECT_EQ(0u, pool_->size());
    // Sessions made from here on have no hook, so the next connect succeeds.
    factory_->prepare = nullptr;
    EXPECT_NO_THROW(pool_->borrow(kHttp));
    EXPECT_EQ(1u, pool_->size());
}

TEST_F(PoolFixture, AConnectInProgressDoesNotHoldUpBorrowersOfOtherEndpoints)
{
    std::promise<void> release;
    // A shared_future can be copied, which std::function requires of the lambda that captures it.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> connecting;
    factory_->prepare = [&](FakeSession& session) {
        if (session.endpoint().host == "slow.test")
            session.connectHook = [&connecting, released]() {
                connecting.set_value();
                released.wait();
            };
    };
    auto slow = std::async(std::launch::async, [this]() {
        return pool_->borrow(vav::Endpoint{"http", "slow.test", 80});
    });
    // Waits until the slow connect is under way; otherwise the quick borrow might finish before
    // the two overlap.
    connecting.get_future().wait();
    auto quick = std::async(std::launch::async, [this]() { return pool_->borrow(kHttp); });
    // The 30 seconds bound the wait if the quick borrow is held up. The result is stored and
    // checked after the release, so that the slow connect can end in either case.
    const bool quickDone = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    slow.get();
    EXPECT_TRUE(quickDone);
}

// The recovery decorator: one repeat on a fresh connection for ordinary failures.
struct RecoveryCase
{
    const char* name;
    std::function<void()> firstFailure;
    bool repeated;
};

void PrintTo(const RecoveryCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase>
{};

TEST_P(RecoveryTest, RepeatsOnlyOrdinaryFailures)
{
    // The wrapper's SharedPtr owns the fake, so this pointer stays valid for the checks while
    // session lives.
    auto* inner = new FakeSession(kHttp, 1);
    // One failure is queued, so a second attempt, if made, succeeds.
    inner->failures.push_back(GetParam().firstFailure);
    vav::RecoverableSession session{Poco::SharedPtr<vav::Session>(inner)};
    session.connect();
    std::string received;
    const auto call = [&]() {
        session.download_partially("/f", 0, 1, [&](const char* d, std::int64_t n) { received.append(d, n); });
    };
    if (GetParam().repeated)
    {
        EXPECT_NO_THROW(call());
        EXPECT_EQ(2, inner->counters->transfers);
        // One connect comes from the test and one from the recovery, which opens a fresh
        // connection before the repeat.
        EXPECT_EQ(2, inner->counters->connects);
        // A single "y" shows that the failed attempt delivered nothing and the repeat delivered
        // the piece once.
        EXPECT_EQ("y", received);
    }
    else
    {
        EXPECT_ANY_THROW(call());
        // One transfer and one connect mean that the failure went straight to the caller, with no
        // second attempt.
        EXPECT_EQ(1, inner->counters->transfers);
        EXPECT_EQ(1, inner->counters->connects);
    }
}

// The first three failures leave a repeat worthwhile. The others must pass through at once,
// including the int, which no handler for std::exception would catch.
INSTANTIATE_TEST_SUITE_P(
    Failures, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"protocol error", []() { throw vav::ProtocolException("Bad Gateway", 502); }, true},
        RecoveryCase{"stale connection", []() { throw Poco::IOException("Unexpected end of data"); }, true},
        RecoveryCase{"standard exception", []() { throw std::runtime_error("x"); }, true},
        RecoveryCase{"remote interruption", []() { throw vav::DownloadInterruptedRemotelyException(); }, false},
        RecoveryCase{"local interruption", []() { throw vav::DownloadInterruptedLocallyException(); }, false},
        RecoveryCase{"range not honoured", []() { throw vav::RangeNotHonouredException("whole", 200); }, false},
        RecoveryCase{"resource changed", []() { throw vav::ResourceChangedException("changed", 200); }, false},
        RecoveryCase{"outside the standard family", []() { throw 42; }, false}));

TEST(RecoverableSession, AnEmptyWrapperRefusesEverything)
{
    // The null pointer is accepted at construction; the refusal comes with the first operation.
    vav::RecoverableSession session{Poco::SharedPtr<vav::Session>()};
    EXPECT_THROW(session.connect(), Poco::NullPointerException);
    EXPECT_THROW(session.name(), Poco::NullPointerException);
}

// The pooled session: borrow at connect, give back or drop at close.
class PooledFixture : public PoolFixture
{
protected:
    // Only while the session is alive.
    FakeSession& fake(std::size_t index) { return *factory_->made.at(index); }
    Counters& counters(std::size_t index) { return *factory_->counters.at(index); }
};

TEST_F(PooledFixture, NameBeforeConnectAndEndpointAlways)
{
    vav::PooledSession session(pool_, kHttp);
    EXPECT_EQ("pooled-session-not-initialized", session.name());
    EXPECT_EQ(kHttp, session.endpoint());
    session.connect();
    EXPECT_EQ("fake-1", session.name());
}

TEST_F(PooledFixture, ConnectTwiceBorrowsOnceAndCloseOnNothingDoesNothing)
{
    vav::PooledSession session(pool_, kHttp);
    // Closing before any connect has no session to return and must not throw.
    session.close();
    session.connect();
    session.connect();
    EXPECT_EQ(1, factory_->created.load());
    // A second borrow would have shown up as a second session, and a second connect of the
    // borrowed one as a count of 2.
    EXPECT_EQ(1, counters(0).connects);
}

TEST_F(PooledFixture, ASessionThatRecoveredStaysInThePool)
{
    // With one failure queued, the first attempt throws and the repeat inside the wrapper
    // succeeds, so the pooled session sees no error and gives its session back at close.
    factory_->prepare = [](FakeSession& s) { s.failures.push_back([]() { throw vav::ProtocolException("x", 500); }); };
    vav::PooledSession session(pool_, kHttp);
    session.connect();
    session.download_partially("/f", 0, 1, [](const char*, std::int64_t) {});
    session.close();
    EXPECT_EQ(1u, pool_->idleCount());
}

TEST_F(PooledFixture, ASessionThatFailedTwiceLeavesThePoolAtOnceAndIsClosedAtClose)
{
    factory_->prepare = [](FakeSession& s) {
        // Two failures use up the first attempt and its one repeat, so the second exception
        // reaches the caller.
        for (int i = 0; i < 2; ++i)
            s.failures.push_back([]() { throw vav::ProtocolException("x", 500); });
    };
    vav::PooledSession session(pool_, kHttp);
    session.connect();
    EXPECT_THROW(session.download_partially("/f", 0, 1, [](const char*, std::int64_t) {}), vav::ProtocolException);
    // The entry is gone before close is called, so no other borrower can be lent the failed
    // session.
    EXPECT_EQ(0u, pool_->size());
    // The recovery may already have closed the connection between its attempts, so the check
    // compares with the count taken here instead of a fixed number.
    const int closesBefore = counters(0).closes;
    session.close();
    EXPECT_EQ(closesBefore + 1, counters(0).closes);
}

TEST_F(PooledFixture, ARemoteInterruptionIsNotRepeatedAndDropsTheSession)
{
    factory_->prepare = [](FakeSession& s) {
        s.failures.push_back([]() { throw vav::DownloadInterruptedRemotelyException(); });
    };
    vav::PooledSession session(pool_, kHttp);
    session.connect();
    EXPECT_THROW(session.download("/f", [](const char*, std::int64_t) {}), vav::DownloadInterruptedRemotelyException);
    // A count of 1 rules out a repeat, which could hand the caller the start of the body twice.
    EXPECT_EQ(1, counters(0).transfers);
    EXPECT_EQ(0u, pool_->size());
}

TEST_F(PooledFixture, ASessionWithAnUnreadBodyIsNeverGivenBack)
{
    vav::PooledSession session(pool_, kHttp);
    session.connect();
    session.download("/f", [](const char*, std::int64_t) {});
    // Leaves the fake connected but not reusable, the state after an exchange whose body was not
    // read to its end.
    fake(0).reusable = false;
    session.close();
    EXPECT_EQ(0u, pool_->size());
    // The transfer succeeded and needed no recovery, so this one close comes from session.close.
    // The tally is read through the shared Counters because the session itself may be gone.
    EXPECT_EQ(1, counters(0).closes);
}

TEST_F(PooledFixture, ASinkThatClosesItsSessionDoesNotDestroyItUnderTheRunningCall)
{
    vav::PooledSession session(pool_, kHttp);
    session.connect();
    // The pool lets go of it too: only the running call keeps the session alive now.
    session.download("/f", [&](const char*, std::int64_t) {
        session.close();
        // The close gave the session back as idle, so borrow lends that same one and remove takes
        // it out of the list. When the sink returns, FakeSession::download still raises a counter
        // through its own member, which needs the object alive.
        pool_->remove(pool_->borrow(kHttp));
    });
    EXPECT_EQ("pooled-session-not-initialized", session.name());
}

TEST_F(PooledFixture, ATransferWithoutASessionIsRefused)
{
    // Without a connect nothing has been borrowed, so the transfer has no session to run on and
    // must throw instead of connecting by itself.
    vav::PooledSession session(pool_, kHttp);
    EXPECT_THROW(session.download("/f", [](const char*, std::int64_t) {}), Poco::NullPointerException);
}

} // namespace
