/*
 * Drives service::AuthorizationManager through its public calls and checks what it stores, sends,
 * delivers, logs and saves. Each manager gets a scripted link and a recording host, which only
 * write into records shared with the fixture; a test acts on the manager, then empties a record
 * and compares it with the exact texts it expects. Most tests turn the clock by hand and keep the
 * extension thread off, so time moves only when a test says so, while one small fixture runs the
 * real thread on the system clock. The credentials tests destroy the manager to make it save,
 * change or replace the file if needed, and then build a new manager that loads it; that order
 * matters, because saving and loading use the same path.
 */
#include "service/web/AuthorizationManager.h"

#include "common/JsonText.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/DataProtection.h"
#include "platform/Paths.h"
#include "platform/testing/TestEnvironment.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using common::network::OutgointMsgDestination;
using common::network::Session;
using common::network::SessionPtr;
using service::AuthorizationManager;

// Milliseconds since the Unix epoch, the unit of every expiry and extension time here. Expected
// times are written as offsets from it, so 10 * kMinute means 600000 ms ahead of the test clock.
constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kMinute = 60000;

// What the scripted link was asked to do.
struct LinkRecord
{
    // Guards the fields below, because with the extension thread running the manager may send from
    // that thread while the test reads the record.
    std::mutex mutex;
    std::vector<std::string> sent;
    int connects = 0;
    int stops = 0;

    // Swapping hands the texts over and leaves the record empty in one locked step, so each call
    // returns just what was sent since the call before. Tests call it and ignore the result to
    // forget their set-up traffic.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        result.swap(sent);
        return result;
    }
};

class ScriptedLink : public service::NotificationServerLink
{
public:
    explicit ScriptedLink(std::shared_ptr<LinkRecord> record) : record_(std::move(record)) {}
    // Only counts. The link does not report back that it is connected, so a test has to call
    // onConnected() on the manager itself before any request is expected in the record.
    void connect() override
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        ++record_->connects;
    }
    void send(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->sent.push_back(text);
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        ++record_->stops;
    }

private:
    // Shared with the fixture, since the manager owns the link: the record can still be read after
    // the manager has destroyed it.
    std::shared_ptr<LinkRecord> record_;
};

struct Delivery
{
    std::string text;
    SessionPtr session;
};

struct HostRecord
{
    std::mutex mutex;
    std::vector<Delivery> deliveries;
};

class RecordingHost : public AuthorizationManager::Host
{
public:
    explicit RecordingHost(std::shared_ptr<HostRecord> record) : record_(std::move(record)) {}
    void sendToSession(const std::string& text, const SessionPtr& session) override
    {
        std::lock_guard<std::mutex> lock(record_->mutex);
        // Keeps the session pointer beside the text, so a test can tell which session was meant
        // and not just how many texts went out. Holding it also keeps the session alive until the
        // deliveries are taken.
        record_->deliveries.push_back({text, session});
    }
    const Poco::Util::AbstractConfiguration& configuration() const override { return *configuration_; }
    // The same text as the default name in session() of the fixture below, which makes a tray
    // session with that default name the console user's tray. A tray made with another name, such
    // as "someone", is not.
    std::wstring consoleUserName() const override { return L"console"; }

private:
    std::shared_ptr<HostRecord> record_;
    // Poco configurations are reference counted; AutoPtr takes over the reference that new created
    // and releases it with the host. The configuration has no keys, so a lookup finds nothing set.
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration_{new Poco::Util::MapConfiguration};
};

Json::Value signInData(const std::string& userId, const std::string& token, std::int64_t expiresAt)
{
    Json::Value data(Json::objectValue);
    data["userId"] = userId;
    data["accessToken"] = token;
    data["expiresAt"] = Json::Int64(expiresAt);
    data["isPersistent"] = true;
    return data;
}

Json::Value userData(const std::string& userId)
{
    Json::Value data(Json::objectValue);
    data["userId"] = userId;
    return data;
}

// Builds the request text by hand with its members in alphabetical order, as jsoncpp writes
// objects, because the tests compare whole strings. Nothing is escaped, so it fits only tokens and
// user ids without quotes or backslashes.
std::string request(const std::string& name, const std::string& token, const std::string& userId)
{
    return "{\"accessToken\":\"" + token + "\",\"name\":\"" + name + "\",\"userId\":\"" + userId + "\"}";
}

// Base fixture for every test with a hand-set clock. The members have their initializers, so link,
// host and clock exist before the constructor body builds the manager that uses them.
class AuthorizationManagerTest : public ::testing::Test
{
protected:
    AuthorizationManagerTest()
    {
        AuthorizationManager::Options options;
        // Captures the fixture and reads its link member only when the manager asks for a link.
        // The record that is current at that moment is the one the new link writes to.
        options.makeLink = [this](const Poco::Util::AbstractConfiguration&) {
            return std::make_unique<ScriptedLink>(link);
        };
        options.clock = [this] { return clock.load(); };
        // Without the thread nothing is extended or purged by itself; tests call extendToken() and
        // purgeExpiredTokens() directly and get the same result on each run.
        options.runExtensionThread = false;
        manager = std::make_unique<AuthorizationManager>(std::make_unique<RecordingHost>(host), options);
        manager->onConnected(); // the server's connection is up unless a test says otherwise
    }

    // Makes a session that looks like a connected client and attaches it. Type, user and name are
    // set before attachSession(), so the manager sees a complete session from the start; other
    // properties, such as a peer uid, are added by the caller afterwards.
    SessionPtr session(OutgointMsgDestination::Type type, const std::string& user,
                       const std::wstring& name = L"console")
    {
        SessionPtr made = std::make_shared<Session>(communicator);
        made->setProperty("type", type);
        made->setProperty("user", user);
        made->setProperty("name", name);
        made->setHandshakeComplete();
        manager->attachSession(made);
        return made;
    }

    std::vector<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        std::vector<Delivery> result;
        // Empties the host's record in the same way as LinkRecord::take(), so deliveries of an
        // earlier message do not count towards a later one.
        result.swap(host->deliveries);
        return result;
    }

    TestMachineRoot root;
    std::atomic<std::int64_t> clock{kNow};
    std::shared_ptr<LinkRecord> link = std::make_shared<LinkRecord>();
    std::shared_ptr<HostRecord> host = std::make_shared<HostRecord>();
    common::network::ClientCommunicator communicator;
    // Declared last and therefore destroyed first. The clock function it holds reads the fixture's
    // clock through a captured pointer, so the manager has to go while the other members still
    // exist.
    std::unique_ptr<AuthorizationManager> manager;
};

TEST_F(AuthorizationManagerTest, SignInStoresTheTokenSubscribesItAndNamesTheSessionsUser)
{
    const SessionPtr page = session(OutgointMsgDestination::Plugin, "anonymous");
    manager->signIn(signInData("u1", "t1", kNow + 10 * kMinute), page);

    const AuthorizationManager::AuthData data = manager->authData("t1");
    EXPECT_EQ("u1", data.userId);
    EXPECT_EQ(kNow + 10 * kMinute, data.expiresAt);
    // The extension falls halfway between the sign-in and the expiry: signed in at 0 and expiring
    // at 10 minutes gives 5 minutes.
    EXPECT_EQ(kNow + 5 * kMinute, data.extendAt);
    EXPECT_TRUE(data.isPersistent);
    EXPECT_EQ("u1", common::network::sessionUser(page));
    EXPECT_EQ("t1", manager->currentToken("u1"));
    EXPECT_EQ(std::vector<std::string>{request("subscribe", "t1", "u1")}, link->take());
    EXPECT_EQ(1, link->connects);
}

TEST_F(AuthorizationManagerTest, ASecondSignInOfATokenKeepsItsExtensionTimeAndJoinsTheNewUser)
{
    manager->signIn(signInData("u1", "t1", kNow + 10 * kMinute), nullptr);
    manager->signIn(signInData("u2", "t1", kNow + 30 * kMinute), nullptr);

    const AuthorizationManager::AuthData data = manager->authData("t1");
    EXPECT_EQ("u2", data.userId);
    EXPECT_EQ(kNow + 30 * kMinute, data.expiresAt);
    // Halfway to the new expiry would be 15 minutes, but the token keeps the 5 minutes from its
    // first sign-in. Only the owner and the expiry are taken from the second one.
    EXPECT_EQ(kNow + 5 * kMinute, data.extendAt);
    // The token's record now names u2, yet u1's set still holds it, and it is the current token of
    // both accounts. Later tests on freed accounts build on this sharing.
    EXPECT_EQ(std::set<std::string>{"t1"}, manager->userTokens("u1"));
    EXPECT_EQ(std::set<std::string>{"t1"}, manager->userTokens("u2"));
    EXPECT_EQ("t1", manager->currentToken("u1"));
    EXPECT_EQ("t1", manager->currentToken("u2"));
}

struct IncompleteSignIn
{
    const char* name;
    const char* userId;
    const char* token;
    const char* warning;
};

// Runs the base fixture once for each incomplete sign-in. The parameter interface is a second base
// class, which is how googletest adds values to an existing fixture.
class IncompleteSignInTest : public AuthorizationManagerTest, public ::testing::WithParamInterface<IncompleteSignIn>
{};

TEST_P(IncompleteSignInTest, StoresAndSendsNothingAndLeavesTheSessionAnonymous)
{
    LogCapture log(Poco::Logger::get("auth"));
    const SessionPtr page = session(OutgointMsgDestination::Plugin, "anonymous");
    manager->signIn(signInData(GetParam().userId, GetParam().token, kNow + kMinute), page);

    EXPECT_EQ("anonymous", common::network::sessionUser(page));
    // An empty answer means that no token is stored at all, so this one call shows that the
    // refused sign-in left nothing behind for either member.
    EXPECT_EQ("", manager->nextTokenToExtend());
    EXPECT_TRUE(link->take().empty());
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    EXPECT_EQ(std::vector<std::string>{GetParam().warning}, warnings);
}

INSTANTIATE_TEST_SUITE_P(Members, IncompleteSignInTest,
                         ::testing::Values(IncompleteSignIn{"NoUser", "", "t1", "Empty userId"},
                                           IncompleteSignIn{"NoToken", "u1", "", "Empty accessToken"},
                                           IncompleteSignIn{"Neither", "", "", "Empty userId"}),
                         [](const ::testing::TestParamInfo<IncompleteSignIn>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST_F(AuthorizationManagerTest, AMemberOfTheWrongTypeThrowsBeforeAnythingChanges)
{
    const SessionPtr page = session(OutgointMsgDestination::Plugin, "anonymous");
    Json::Value data = signInData("u1", "t1", 0);
    // A text where a number belongs makes the JSON conversion throw. All members have to be read
    // before the first change, or the session would already be named u1, or the account stored,
    // when the exception leaves signIn().
    data["expiresAt"] = "tomorrow";
    EXPECT_THROW(manager->signIn(data, page), Json::Exception);
    EXPECT_EQ("anonymous", common::network::sessionUser(page));
    EXPECT_FALSE(manager->hasUser("u1"));
    EXPECT_TRUE(link->take().empty());
}

TEST_F(AuthorizationManagerTest, TheNextTokenHasTheEarliestExtensionAndTheFirstInOrderWinsATie)
{
    EXPECT_EQ("", manager->nextTokenToExtend());
    // With a 20 minute expiry the tokens tb, tc and ta all get the same extension time, 10 minutes
    // ahead. The tie goes to the first in text order, so ta wins although it is signed in last;
    // tz, due at 5 minutes, then beats them all.
    manager->signIn(signInData("u1", "tb", kNow + 20 * kMinute), nullptr);
    manager->signIn(signInData("u2", "tc", kNow + 20 * kMinute), nullptr);
    EXPECT_EQ("tb", manager->nextTokenToExtend());
    manager->signIn(signInData("u3", "ta", kNow + 20 * kMinute), nullptr);
    EXPECT_EQ("ta", manager->nextTokenToExtend());
    manager->signIn(signInData("u4", "tz", kNow + 10 * kMinute), nullptr);
    EXPECT_EQ("tz", manager->nextTokenToExtend());
    // Far ahead or far behind: still chosen by order, never lost to overflow.
    manager->signIn(signInData("u5", "tmax", std::numeric_limits<std::int64_t>::max()), nullptr);
    // The midpoint for this token lies far in the past and the one for tmax far in the future. A
    // wrapped sum or difference could swap them and return tmax as the next token.
    manager->signIn(signInData("u6", "tmin", std::numeric_limits<std::int64_t>::min()), nullptr);
    EXPECT_EQ("tmin", manager->nextTokenToExtend());
}

TEST_F(AuthorizationManagerTest, AnUnansweredExtensionIsSentAgainAfterAnHour)
{
    manager->signIn(signInData("u1", "t1", kNow + 10 * kMinute), nullptr);
    link->take();

    manager->extendToken("t1");
    EXPECT_TRUE(link->take().empty()) << "not due yet";

    // The extension time is kNow + 5 minutes, and one millisecond past it is surely due. The exact
    // moment itself is left untested.
    clock = kNow + 5 * kMinute + 1;
    manager->extendToken("t1");
    EXPECT_EQ(std::vector<std::string>{request("extend", "t1", "u1")}, link->take());
    // Sending does not wait for an answer; it moves the extension time ahead by kRetryAfter from
    // the time of sending. That stops the same request from going out on every pass and still
    // repeats it if no acknowledgment comes.
    EXPECT_EQ(clock + AuthorizationManager::kRetryAfter, manager->authData("t1").extendAt);

    clock = clock + AuthorizationManager::kRetryAfter - 1;
    manager->extendToken("t1");
    EXPECT_TRUE(link->take().empty());
    // The clock stood one millisecond before the retry time, so adding two puts it one millisecond
    // after. The two calls enclose the boundary.
    clock = clock + 2;
    manager->extendToken("t1");
    EXPECT_EQ(std::vector<std::string>{request("extend", "t1", "u1")}, link->take());
}

TEST_F(AuthorizationManagerTest, PurgeRemovesOnlyTokensThatExpiredBeforeNowAndTellsTheServerNothing)
{
    // Signing in with an expiry in the past is accepted; such a token stays until a purge. With
    // the clock at kNow, "old" and "gone" lie before it, while "edge" expires at exactly kNow and
    // is kept.
    manager->signIn(signInData("u1", "old", kNow - 1), nullptr);
    manager->signIn(signInData("u1", "edge", kNow), nullptr);
    manager->signIn(signInData("u2", "gone", kNow - 5), nullptr);
    link->take();

    manager->purgeExpiredTokens();

    EXPECT_EQ("", manager->authData("old").userId);
    EXPECT_EQ("", manager->authData("gone").userId);
    EXPECT_EQ("u1", manager->authData("edge").userId);
    EXPECT_EQ(std::set<std::string>{"edge"}, manager->userTokens("u1"));
    // u1's current token was "edge", which stays; u2's was removed with its token.
    EXPECT_EQ("edge", manager->currentToken("u1"));
    EXPECT_EQ("", manager->currentToken("u2"));
    EXPECT_FALSE(manager->hasUser("u2")) << "an account without tokens takes no place";
    EXPECT_TRUE(link->take().empty());
}

TEST_F(AuthorizationManagerTest, SignOutUnsubscribesEveryTokenInOrderAndMakesTheUsersSessionsAnonymous)
{
    const SessionPtr first = session(OutgointMsgDestination::Plugin, "anonymous");
    const SessionPtr second = session(OutgointMsgDestination::Plugin, "anonymous");
    const SessionPtr other = session(OutgointMsgDestination::Plugin, "anonymous");
    // Signed in as t2 and then t1, yet the unsubscribe requests are expected as t1 and then t2:
    // they go out in token order, not in order of sign-in.
    manager->signIn(signInData("u1", "t2", kNow + kMinute), first);
    manager->signIn(signInData("u1", "t1", kNow + kMinute), second);
    manager->signIn(signInData("u2", "t3", kNow + kMinute), other);
    link->take();

    // The session passed here belongs to u2. It stays signed in, because sign-out acts on the
    // sessions that carry the user id in the data, not on the session that brought the request.
    manager->signOut(userData("u1"), other);

    EXPECT_EQ((std::vector<std::string>{request("unsubscribe", "t1", "u1"), request("unsubscribe", "t2", "u1")}),
              link->take());
    EXPECT_EQ("anonymous", common::network::sessionUser(first));
    EXPECT_EQ("anonymous", common::network::sessionUser(second));
    EXPECT_EQ("u2", common::network::sessionUser(other));
    EXPECT_FALSE(manager->hasUser("u1"));
    EXPECT_EQ("", manager->currentToken("u1"));
    EXPECT_EQ("", manager->authData("t1").userId);
    EXPECT_EQ("t3", manager->currentToken("u2"));
}

TEST_F(AuthorizationManagerTest, AnOpenedConnectionSubscribesEachUsersCurrentTokenOnly)
{
    manager->signIn(signInData("u2", "t9", kNow + kMinute), nullptr);
    manager->signIn(signInData("u1", "t5", kNow + kMinute), nullptr);
    // The later sign-in makes t4 the current token of u1, though t5 is still stored. Only t4 is
    // subscribed when the connection opens, and the requests go in order of user id, so u1 comes
    // before u2 despite signing in later.
    manager->signIn(signInData("u1", "t4", kNow + kMinute), nullptr);
    link->take();

    manager->onConnected();

    EXPECT_EQ((std::vector<std::string>{request("subscribe", "t4", "u1"), request("subscribe", "t9", "u2")}),
              link->take());
}

// The client may carry a request once its socket is up, before it announces the connection:
// a sign-in in between must not be subscribed both by itself and by the announcement.
TEST_F(AuthorizationManagerTest, ASignInBeforeTheConnectionIsAnnouncedIsSubscribedOnceByTheAnnouncement)
{
    manager->onDisconnected();
    manager->signIn(signInData("u1", "t1", kNow + kMinute), nullptr);
    // While disconnected neither the subscribe nor the unsubscribe for u1 is queued. The
    // announcement looks at what is stored at that time, so u1 leaves no trace in the requests.
    manager->signOut(userData("u1"), nullptr);
    manager->signIn(signInData("u2", "t2", kNow + kMinute), nullptr);
    EXPECT_TRUE(link->take().empty());

    manager->onConnected();
    // After the announcement a sign-in sends its own subscribe request at once. This is the switch
    // from collecting in the store to sending directly.
    manager->signIn(signInData("u3", "t3", kNow + kMinute), nullptr);

    EXPECT_EQ((std::vector<std::string>{request("subscribe", "t2", "u2"), request("subscribe", "t3", "u3")}),
              link->take());
}

TEST_F(AuthorizationManagerTest, AcknowledgedExtensionsMoveTheTokenAndRefusedOnesRemoveIt)
{
    manager->signIn(signInData("u1", "t1", kNow + 10 * kMinute), nullptr);
    manager->signIn(signInData("u1", "t2", kNow + 10 * kMinute), nullptr);
    link->take();

    // The text is put together from pieces because the new expiry is computed. The acknowledgment
    // carries the authorization data, and its token says which stored entry to move.
    manager->onMessage(R"({"name":"acknowledgment","data":{"operation":"extend","success":true,)"
                       R"("auth":{"accessToken":"t1","userId":"u1","expiresAt":)"
                       + std::to_string(kNow + 60 * kMinute) + "}}}");
    EXPECT_EQ(kNow + 60 * kMinute, manager->authData("t1").expiresAt);
    // The extension time is computed anew from the time of the answer: the clock still stands at
    // kNow, so halfway to 60 minutes is 30. The retry time set when a request was sent is replaced
    // in the same way.
    EXPECT_EQ(kNow + 30 * kMinute, manager->authData("t1").extendAt);

    manager->onMessage(R"({"name":"acknowledgment","data":{"operation":"extend","success":false,"reason":"expired",)"
                       R"("auth":{"accessToken":"t1"}}})");
    // A refusal deletes the token locally, since the server will not prolong it. The account stays
    // with t2, which had become current through the later sign-in.
    EXPECT_EQ("", manager->authData("t1").userId);
    EXPECT_EQ("t2", manager->currentToken("u1")) << "the current token was another one";

    // Unknown tokens and other operations change nothing; nothing goes to the server.
    manager->onMessage(
        R"({"name":"acknowledgment","data":{"operation":"extend","success":true,"auth":{"accessToken":"zz","expiresAt":5}}})");
    manager->onMessage(R"({"name":"acknowledgment","data":{"operation":"subscribe","success":false,"reason":"no"}})");
    EXPECT_EQ(kNow + 10 * kMinute, manager->authData("t2").expiresAt);
    EXPECT_TRUE(link->take().empty());
}

TEST_F(AuthorizationManagerTest, NotificationsReachTheirUsersPagesOrEveryPageAndTheConsoleUsersTray)
{
    const SessionPtr one = session(OutgointMsgDestination::Plugin, "anonymous");
    const SessionPtr two = session(OutgointMsgDestination::Plugin, "anonymous");
    const SessionPtr tray = session(OutgointMsgDestination::Tray, "anonymous");
    const SessionPtr otherTray = session(OutgointMsgDestination::Tray, "anonymous", L"someone");
    manager->signIn(signInData("u1", "t1", kNow + kMinute), one);

    const std::string targeted = R"({"name":"notification","userId":"u1","data":{"title":"a","body":"b"}})";
    manager->onMessage(targeted);
    std::vector<Delivery> sent = deliveries();
    // One page and one tray: page two is not signed in as u1, and the tray named "someone" does
    // not match the console user. ASSERT is used so that the lookups below do not run on a wrong
    // count.
    ASSERT_EQ(2u, sent.size());
    std::map<SessionPtr, std::string> bySession;
    for (const Delivery& delivery : sent)
        bySession[delivery.session] = delivery.text;
    EXPECT_EQ(targeted, bySession[one]);
    // Pages get the server's text unchanged, but the tray gets a rebuilt object: the name becomes
    // trayNotification, userId is gone and the members come out in alphabetical order, hence body
    // before title.
    EXPECT_EQ(R"({"data":{"body":"b","title":"a"},"name":"trayNotification"})", bySession[tray]);

    // Without a userId the message is for everyone, so both pages hear it whether signed in or
    // not. The tray rule is the same as before, which makes three recipients. The data may be any
    // JSON value, here a plain number.
    const std::string everyone = R"({"name":"notification","data":7})";
    manager->onMessage(everyone);
    bySession.clear();
    for (const Delivery& delivery : deliveries())
        bySession[delivery.session] = delivery.text;
    EXPECT_EQ(3u, bySession.size());
    EXPECT_EQ(everyone, bySession[one]);
    EXPECT_EQ(everyone, bySession[two]);
    EXPECT_EQ(R"({"data":7,"name":"trayNotification"})", bySession[tray]);

    // A detached session gets nothing more.
    manager->detachSession(one);
    manager->onMessage(targeted);
    for (const Delivery& delivery : deliveries())
        EXPECT_EQ(tray, delivery.session);
}

// Two desktop users' trays, both named as the service names every session: a notification
// goes only to the tray of the user who signed its account in, and to none while that user is
// not at the seat.
struct TrayUsersCase
{
    const char* name;
    unsigned signer;
    const char* notification;
    bool signerAtSeat;
    bool signerHears;
};

class TrayUsersTest : public AuthorizationManagerTest, public ::testing::WithParamInterface<TrayUsersCase>
{
protected:
    // The parameter list at the end repeats these two numbers as literals, because it stands
    // outside the class and cannot reach protected members. The test picks the other user by
    // comparing with them, so both places must change together.
    static constexpr unsigned kUserA = 4242;
    static constexpr unsigned kUserB = 4343;
    // The seat is logind's here, never a user the setting names.
    platform::test::ScopedVariable namedUser{"ZELVO_SESSION_USER", nullptr};

    // Writes the state files in which systemd-logind describes sessions and seats: seat0 names
    // session 2 as active, and session 2 names the uid. A second call truncates both files, which
    // moves the seat to another user in the middle of a test.
    void seat(unsigned uid)
    {
        const std::string systemd = root.folder() + "/root/run/systemd";
        Poco::File(systemd + "/sessions").createDirectories();
        Poco::File(systemd + "/seats").createDirectories();
        std::ofstream(systemd + "/sessions/2") << "UID=" << uid << "\nUSER=u\nSTATE=active\nCLASS=user\nSEAT=seat0\n";
        std::ofstream(systemd + "/seats/seat0") << "ACTIVE=2\n";
    }

    SessionPtr trayOf(unsigned uid)
    {
        const SessionPtr tray = session(OutgointMsgDestination::Tray, "anonymous");
        // Added after session() has attached the tray, so the uid must be looked up when a
        // notification arrives; a copy made at attaching would lack it.
        tray->setProperty("peerUid", uid);
        return tray;
    }
};

TEST_P(TrayUsersTest, OnlyTheSigningUsersTrayHearsWhileThatUserIsAtTheSeat)
{
    const TrayUsersCase& param = GetParam();
    const unsigned other = param.signer == kUserA ? kUserB : kUserA;
    seat(param.signer);
    const SessionPtr page = session(OutgointMsgDestination::Plugin, "anonymous");
    // The uid has to be on the page before signIn(), as this is the moment when the account is
    // tied to the desktop user who signs it in.
    page->setProperty("peerUid", param.signer);
    manager->signIn(signInData("u1", "t1", kNow + kMinute), page);
    const SessionPtr signersTray = trayOf(param.signer);
    const SessionPtr othersTray = trayOf(other);
    // With the page gone, the trays are the only possible recipients and the list below needs no
    // filter. It also shows that the tie between account and desktop user outlives the session
    // that made it.
    manager->detachSession(page);
    if (!param.signerAtSeat)
        seat(other);

    LogCapture log(Poco::Logger::get("auth"));
    manager->onMessage(param.notification);
    std::vector<SessionPtr> heard;
    for (const Delivery& delivery : deliveries())
        heard.push_back(delivery.session);
    EXPECT_EQ(param.signerHears ? std::vector<SessionPtr>{signersTray} : std::vector<SessionPtr>{}, heard);
    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    // A dropped notification must leave an information line and a delivered one must not, so the
    // search result is compared with the opposite of signerHears.
    EXPECT_EQ(!param.signerHears, std::any_of(infos.begin(), infos.end(), [](const std::string& line) {
        return line.find("A tray notification is dropped") != std::string::npos;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayUsersTest,
    ::testing::Values(TrayUsersCase{"ForTheAccountSignerAtSeat", 4242,
                                    R"({"name":"notification","userId":"u1","data":1})", true, true},
                      TrayUsersCase{"ForTheAccountOtherSignerAtSeat", 4343,
                                    R"({"name":"notification","userId":"u1","data":1})", true, true},
                      TrayUsersCase{"ForEveryoneSignerAtSeat", 4242, R"({"name":"notification","data":1})", true, true},
                      TrayUsersCase{"ForTheAccountSignerLeftTheSeat", 4242,
                                    R"({"name":"notification","userId":"u1","data":1})", false, false},
                      TrayUsersCase{"ForAnotherAccount", 4242, R"({"name":"notification","userId":"u2","data":1})",
                                    true, false}),
    [](const ::testing::TestParamInfo<TrayUsersCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AuthorizationManagerTest, ServerMessagesThatDoNotFitAreDroppedWithoutATokenInTheLog)
{
    LogCapture log(Poco::Logger::get("auth"));
    manager->onMessage("not json");
    manager->onMessage(R"({"name":"surprise","accessToken":"secret-token-1"})");
    manager->onMessage(R"({"name":{"x":1}})");
    manager->onMessage(R"({"name":"notification","userId":{"x":1}})");
    // An acknowledgment for a token that is not stored. The warning may name it only by the text
    // tokenLogText() gives, which the checks below compare; the shared prefix "secret-token" finds
    // any of the three tokens written out.
    manager->onMessage(
        R"({"name":"acknowledgment","data":{"operation":"extend","success":true,"auth":{"accessToken":"secret-token-2"}}})");
    manager->extendToken("secret-token-3");
    EXPECT_TRUE(deliveries().empty());
    std::string all;
    for (const auto& line : log.lines())
        all += line.text + "\n";
    EXPECT_EQ(std::string::npos, all.find("secret-token")) << all;
    EXPECT_NE(std::string::npos, all.find("Unrecognized message: ")) << all;
    EXPECT_NE(std::string::npos, all.find("Missing authorization data for accessToken: "
                                          + AuthorizationManager::tokenLogText("secret-token-2")))
        << all;
    EXPECT_NE(std::string::npos, all.find("Investigate!!!")) << all;
}

struct NoObjectCase
{
    const char* name;
    const char* text;
    Poco::Message::Priority priority;
    const char* line;
};

// Covers valid JSON whose top level is not an object, one value for each test.
class ServerMessageNoObjectTest : public AuthorizationManagerTest, public ::testing::WithParamInterface<NoObjectCase>
{};

TEST_P(ServerMessageNoObjectTest, IsLoggedAsTheReaderSeesItAndDropped)
{
    LogCapture log(Poco::Logger::get("auth"));
    manager->onMessage(GetParam().text);
    EXPECT_TRUE(deliveries().empty());
    const std::vector<LogCapture::Line> lines = log.lines();
    // Exactly one line for a bad message: neither silence nor a second report further on.
    // Asserting it first keeps the access to lines[0] within bounds.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(GetParam().priority, lines[0].priority);
    // A position of 0 means the line starts with the expected text. What follows, such as the
    // wording of the exception, is left open.
    EXPECT_EQ(0u, lines[0].text.find(GetParam().line)) << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ServerMessageNoObjectTest,
    ::testing::Values(NoObjectCase{"Array", R"(["name","notification"])", Poco::Message::PRIO_ERROR, "Exception: "},
                      NoObjectCase{"Number", "5", Poco::Message::PRIO_ERROR, "Exception: "},
                      NoObjectCase{"Text", R"("notification")", Poco::Message::PRIO_ERROR, "Exception: "},
                      NoObjectCase{"Null", "null", Poco::Message::PRIO_WARNING, "Unrecognized message: null"}),
    [](const ::testing::TestParamInfo<NoObjectCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct ExpiryCase
{
    const char* name;
    std::int64_t expiresAt;
};

class ExtremeExpiryTest : public AuthorizationManagerTest, public ::testing::WithParamInterface<ExpiryCase>
{};

TEST_P(ExtremeExpiryTest, TheExtensionTimeLiesBetweenNowAndTheExpiry)
{
    const std::int64_t t = GetParam().expiresAt;
    const std::int64_t extendAt = manager->computeExtendAt(t);
    EXPECT_LE(std::min(kNow, t), extendAt);
    EXPECT_GE(std::max(kNow, t), extendAt);
    // Adding the two as 64-bit integers would overflow for the highest expiry, so the reference
    // value is computed in long double. Expiry 0, for example, gives 850000000000; the tolerance
    // of 1 allows either rounding of an odd sum.
    const long double exact = (static_cast<long double>(kNow) + static_cast<long double>(t)) / 2;
    EXPECT_LE(std::abs(static_cast<long double>(extendAt) - exact), 1.0L);

    // These calls have no expectation; they carry the extreme value through storing, purging and
    // extending. For the lowest expiry and for zero the purge removes the token, so extendToken()
    // then meets one that is no longer stored.
    manager->signIn(signInData("u1", "t1", t), nullptr);
    manager->purgeExpiredTokens();
    manager->extendToken("t1");
}

INSTANTIATE_TEST_SUITE_P(Range, ExtremeExpiryTest,
                         ::testing::Values(ExpiryCase{"Lowest", std::numeric_limits<std::int64_t>::min()},
                                           ExpiryCase{"Highest", std::numeric_limits<std::int64_t>::max()},
                                           ExpiryCase{"Centuries", kNow + 20000000000000}, ExpiryCase{"Zero", 0},
                                           ExpiryCase{"Now", kNow}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The store's bounds, against a store that holds `accounts` accounts "a0".."a<n-1>", one token
// "t<i>" each, expiring i minutes ahead.
struct BoundCase
{
    const char* name;
    std::size_t accounts;
    std::string userId;
    std::string token;
    const char* warning; // nullptr: stored, subscribed and the session named
};

// googletest finds this by argument lookup and prints the case name in its messages. Otherwise it
// would print the object's raw bytes, and for some cases the strings run to thousands of
// characters.
void PrintTo(const BoundCase& bound, std::ostream* out)
{
    *out << bound.name;
}

class SignInBoundTest : public AuthorizationManagerTest, public ::testing::WithParamInterface<BoundCase>
{};

TEST_P(SignInBoundTest, IsStoredAndSubscribedOrRefusedWithItsWarningAndTheStoredAccountsStay)
{
    const BoundCase& bound = GetParam();
    // Fills the store up to the wanted number before the sign-in under test. Account i gets an
    // expiry i + 1 minutes ahead, so even a0 is not yet expired at kNow.
    for (std::size_t i = 0; i < bound.accounts; ++i)
        manager->signIn(signInData("a" + std::to_string(i), "t" + std::to_string(i),
                                   kNow + static_cast<std::int64_t>(i + 1) * kMinute),
                        nullptr);
    link->take();
    // Started after the filling, so the warnings compared below come from the one sign-in under
    // test.
    LogCapture log(Poco::Logger::get("auth"));
    const SessionPtr page = session(OutgointMsgDestination::Plugin, "anonymous");

    manager->signIn(signInData(bound.userId, bound.token, kNow + 90 * kMinute), page);

    if (bound.warning)
    {
        EXPECT_EQ(std::vector<std::string>{bound.warning}, log.texts(Poco::Message::PRIO_WARNING));
        EXPECT_EQ("anonymous", common::network::sessionUser(page));
        EXPECT_TRUE(link->take().empty());
        EXPECT_FALSE(manager->hasUser(bound.userId));
        // For the case that moves t3 to a new account this shows the token still belongs to a3.
        // For the others the token is unknown and the answer is an empty user id.
        EXPECT_NE(bound.userId, manager->authData(bound.token).userId);
    }
    else
    {
        EXPECT_TRUE(log.texts(Poco::Message::PRIO_WARNING).empty());
        EXPECT_EQ(bound.userId, common::network::sessionUser(page));
        EXPECT_EQ(std::vector<std::string>{request("subscribe", bound.token, bound.userId)}, link->take());
        EXPECT_EQ(kNow + 90 * kMinute, manager->authData(bound.token).expiresAt);
        EXPECT_EQ(bound.token, manager->currentToken(bound.userId));
    }
    // Runs after both outcomes: a refusal must not push out a stored account, and an accepted
    // sign-in must not cost another account its token. With t7-next, a7 still has t7 as well.
    for (std::size_t i = 0; i < bound.accounts; ++i)
        EXPECT_TRUE(manager->userTokens("a" + std::to_string(i)).count("t" + std::to_string(i))) << i;
    // No line names a token, nor a user id over its limit in full.
    const bool userIdOverLimit = bound.userId.size() > AuthorizationManager::kMaxUserIdLength;
    for (const LogCapture::Line& line : log.lines())
    {
        EXPECT_EQ(std::string::npos, line.text.find(std::string(100, 'x'))) << line.text.substr(0, 300);
        if (userIdOverLimit)
        {
            EXPECT_EQ(std::string::npos, line.text.find(std::string(100, 'u'))) << line.text.substr(0, 300);
        }
    }
}

constexpr std::size_t kFull = AuthorizationManager::kMaxAccounts;
const std::string kLongestToken(AuthorizationManager::kMaxTokenLength, 'x');
const std::string kLongestUserId(AuthorizationManager::kMaxUserIdLength, 'u');

// Each limit is tried at its last accepted value and one past it: 63 stored accounts leave room
// for one more, 64 do not. The numbers in the warnings are literals, so changing a limit in the
// manager means changing them here.
INSTANTIATE_TEST_SUITE_P(
    Limits, SignInBoundTest,
    ::testing::Values(
        BoundCase{"TokenAtTheLimit", 0, "u1", kLongestToken, nullptr},
        BoundCase{"TokenOneOver", 0, "u1", kLongestToken + "x", "Overlong accessToken (at most 8192 bytes)"},
        BoundCase{"TokenOfAFrame", 0, "u1", std::string(60000, 'x'), "Overlong accessToken (at most 8192 bytes)"},
        BoundCase{"UserIdAtTheLimit", 0, kLongestUserId, "t1", nullptr},
        BoundCase{"UserIdOneOver", 0, kLongestUserId + "u", "t1", "Overlong userId (at most 1024 bytes)"},
        BoundCase{"LastPlace", kFull - 1, "new", "t-new", nullptr},
        BoundCase{"NewAccountWhenFull", kFull, "new", "t-new", "Too many accounts (at most 64)"},
        BoundCase{"StoredTokenMovedToANewAccountWhenFull", kFull, "new", "t3", "Too many accounts (at most 64)"},
        BoundCase{"RefreshWhenFull", kFull, "a7", "t7", nullptr},
        BoundCase{"NewTokenOfAStoredAccountWhenFull", kFull, "a7", "t7-next", nullptr}),
    [](const ::testing::TestParamInfo<BoundCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Token tk expires k + 1 minutes ahead, and the loop starts at t2 and wraps around. So t0 is the
// first to expire, while it is neither the first nor the last signed in, and the test can tell
// expiry from age.
TEST_F(AuthorizationManagerTest, ANewTokenOfAnAccountThatHoldsItsMostReplacesTheOneThatExpiresFirst)
{
    const std::size_t most = AuthorizationManager::kMaxTokensPerAccount;
    std::set<std::string> held;
    for (std::size_t i = 0; i < most; ++i)
    {
        // "t0" expires first though signed in last but one; "t1" is the current token.
        const std::string token = "t" + std::to_string((i + 2) % most);
        manager->signIn(signInData("u1", token, kNow + static_cast<std::int64_t>((i + 2) % most + 1) * kMinute),
                        nullptr);
        held.insert(token);
    }
    // Expires at the same time as t0 but belongs to u2. It must survive, since the limit and the
    // choice of the token to drop apply to one account at a time.
    manager->signIn(signInData("u2", "other", kNow + kMinute), nullptr);
    link->take();

    manager->signIn(signInData("u1", "t1", kNow + 50 * kMinute), nullptr);
    EXPECT_EQ(held, manager->userTokens("u1")) << "a token it holds is refreshed in place";

    manager->signIn(signInData("u1", "fresh", kNow + 60 * kMinute), nullptr);

    held.erase("t0");
    held.insert("fresh");
    EXPECT_EQ(held, manager->userTokens("u1"));
    EXPECT_EQ("", manager->authData("t0").userId);
    EXPECT_EQ("fresh", manager->currentToken("u1"));
    EXPECT_EQ("other", manager->currentToken("u2"));
    EXPECT_EQ((std::vector<std::string>{request("subscribe", "t1", "u1"), request("unsubscribe", "t0", "u1"),
                                        request("subscribe", "fresh", "u1")}),
              link->take())
        << "the dropped token is unsubscribed as at a sign-out";
}

TEST_F(AuthorizationManagerTest, AccountsThatSignedOutOrLostTheirTokensGiveTheirPlacesBack)
{
    // Twice the places: sign-out, expiry and a token taken over by another account all free one.
    for (std::size_t i = 0; i < 2 * AuthorizationManager::kMaxAccounts; ++i)
    {
        const std::string n = std::to_string(i);
        switch (i % 3)
        {
        case 0:
            manager->signIn(signInData("out" + n, "t" + n, kNow + kMinute), nullptr);
            manager->signOut(userData("out" + n), nullptr);
            break;
        case 1:
            manager->signIn(signInData("old" + n, "t" + n, kNow - 1), nullptr);
            manager->purgeExpiredTokens();
            break;
        default:
            // Still in the first account's set, as long as it is stored.
            manager->signIn(signInData("first" + n, "t" + n, kNow + kMinute), nullptr);
            manager->signIn(signInData("second" + n, "t" + n, kNow + kMinute), nullptr);
            EXPECT_TRUE(manager->userTokens("first" + n).count("t" + n));
            // Signing out the second account deletes the shared token itself. The first account
            // then has no stored token left and loses its place too, although nobody signed it
            // out.
            manager->signOut(userData("second" + n), nullptr);
            EXPECT_FALSE(manager->hasUser("first" + n));
            EXPECT_EQ("", manager->currentToken("first" + n));
            break;
        }
    }
    link->take();
    manager->onConnected();
    EXPECT_TRUE(link->take().empty()) << "no token the store no longer has is subscribed";

    for (std::size_t i = 0; i < AuthorizationManager::kMaxAccounts; ++i)
        manager->signIn(signInData("u" + std::to_string(i), "k" + std::to_string(i), kNow + kMinute), nullptr);
    // One subscribe request for each accepted sign-in, so the count equals the limit only if the
    // store was empty before this last loop.
    EXPECT_EQ(AuthorizationManager::kMaxAccounts, link->take().size());
}

// The extension thread itself, on the system clock.
class ExtensionThreadTest : public ::testing::Test
{
protected:
    ExtensionThreadTest()
    {
        // The clock and the thread option keep their defaults here, unlike in the other fixture.
        // Tests therefore take expiries from systemNow() and have to wait for results.
        AuthorizationManager::Options options;
        options.makeLink = [this](const Poco::Util::AbstractConfiguration&) {
            return std::make_unique<ScriptedLink>(link);
        };
        manager = std::make_unique<AuthorizationManager>(std::make_unique<RecordingHost>(host), options);
        manager->onConnected();
    }

    static std::int64_t systemNow()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    static double cpuSeconds()
    {
        // RUSAGE_SELF adds up the user and system time of all threads in the process, so work done
        // by the manager's thread is included.
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
               + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    template<class Condition>
    static bool waitFor(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The condition is evaluated once more after the loop, which gives a last chance at the
        // deadline. A condition must therefore stay true once it has been met; one that empties a
        // record has to collect what it took, as the first test below does.
        return condition();
    }

    TestMachineRoot root;
    std::shared_ptr<LinkRecord> link = std::make_shared<LinkRecord>();
    std::shared_ptr<HostRecord> host = std::make_shared<HostRecord>();
    std::unique_ptr<AuthorizationManager> manager;
};

TEST_F(ExtensionThreadTest, ExtendsHalfWayAndPurgesAnUnansweredTokenWhenItExpires)
{
    const auto began = std::chrono::steady_clock::now();
    // With 600 ms to live the extension is due after about 300 ms. The lower bound of 250 below
    // leaves some slack but would catch an extension sent at once.
    manager->signIn(signInData("u1", "t1", systemNow() + 600), nullptr);
    std::vector<std::string> sent;
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& text : link->take())
            sent.push_back(text);
        // Two texts are expected: the subscribe request from the sign-in and then the extension.
        // No repeat follows before the expiry, because an unanswered request moves the extension
        // time ahead by kRetryAfter.
        return sent.size() == 2;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));
    EXPECT_EQ(request("extend", "t1", "u1"), sent[1]);
    EXPECT_TRUE(waitFor([&] { return manager->currentToken("u1").empty(); })) << "purged at its expiry";
    EXPECT_TRUE(link->take().empty());
}

TEST_F(ExtensionThreadTest, TokensAtTheEndsOfTimeLeaveTheThreadAsleep)
{
    manager->signIn(signInData("u1", "low", std::numeric_limits<std::int64_t>::min()), nullptr);
    manager->signIn(signInData("u2", "high", std::numeric_limits<std::int64_t>::max()), nullptr);
    manager->signIn(signInData("u3", "far", systemNow() + 20000000000000), nullptr);
    // Waiting for the long expired token to be purged shows the thread has worked through its
    // pass. Only then does the measurement start.
    ASSERT_TRUE(waitFor([&] { return manager->currentToken("u1").empty(); }));
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A thread that kept waking up because its waiting time had overflowed would use close to 0.5
    // s during this sleep. The limit of 0.2 s leaves room for normal work.
    EXPECT_LT(cpuSeconds() - before, 0.2);
    EXPECT_EQ("high", manager->currentToken("u2"));
    EXPECT_EQ("far", manager->currentToken("u3"));
}

// The credentials file across a stop and a start.
class CredentialsFileTest : public AuthorizationManagerTest
{
protected:
    // Where the service keeps it: its temporary folder.
    std::string path() const { return platform::hostPath(common::getTempDir() + "authorizationCredentials.txt"); }

    std::string contents() const
    {
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // A new manager after the last one has gone (and saved).
    void start()
    {
        // A fresh record for each manager, so requests sent by the earlier one are not counted as
        // the new one's.
        link = std::make_shared<LinkRecord>();
        AuthorizationManager::Options options;
        options.makeLink = [this](const Poco::Util::AbstractConfiguration&) {
            return std::make_unique<ScriptedLink>(link);
        };
        options.clock = [this] { return clock.load(); };
        options.runExtensionThread = false;
        // Callers must reset() the old manager first. The new one is built, and loads the file,
        // before the assignment would destroy the old one, which saves only as it goes. Unlike the
        // base fixture, this leaves the connection unannounced.
        manager = std::make_unique<AuthorizationManager>(std::make_unique<RecordingHost>(host), options);
    }
};

TEST_F(CredentialsFileTest, TokensSurviveARestartInAPrivateFileWithoutTheirText)
{
    manager->signIn(signInData("u1", "token-one", kNow + kMinute), nullptr);
    manager->signIn(signInData("u2", "token-two", kNow + 2 * kMinute), nullptr);
    manager.reset();

    struct stat status
    {};
    ASSERT_EQ(0, ::stat(path().c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_EQ(::geteuid(), status.st_uid);
    // The user's token must not be found in the raw bytes, which shows the saved text was not
    // written as it is.
    EXPECT_EQ(std::string::npos, contents().find("token-one"));

    start();
    EXPECT_EQ(path(), platform::hostPath(manager->credentialsPath()));
    EXPECT_EQ(kNow + 2 * kMinute, manager->authData("token-two").expiresAt);
    // At the unchanged clock, halfway to an expiry 2 minutes away is 1 minute, the same as before
    // the restart.
    EXPECT_EQ(kNow + kMinute, manager->authData("token-two").extendAt);
    EXPECT_EQ("token-one", manager->currentToken("u1"));
    EXPECT_FALSE(Poco::File(path()).exists()) << "the file is gone while the service runs";
    manager->onConnected();
    EXPECT_EQ(2u, link->take().size());
}

TEST_F(CredentialsFileTest, ADamagedFileOrALinkRestoresNothing)
{
    manager->signIn(signInData("u1", "token-one", kNow + kMinute), nullptr);
    manager.reset();
    std::string saved = contents();

    {
        std::string damaged = saved;
        // Flips a single bit in the middle. One changed bit has to make the whole file unusable,
        // rather than bring back altered data.
        damaged[damaged.size() / 2] ^= 0x01;
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << damaged;
        LogCapture log(Poco::Logger::get("auth"));
        start();
        EXPECT_FALSE(manager->hasUser("u1"));
        const auto errors = log.texts(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].find("Exception while loading data: ")) << errors[0];
        manager.reset();
    }

    // A link to a file that holds good credentials: neither followed nor its target changed.
    const std::string target = path() + ".elsewhere";
    std::ofstream(target, std::ios::binary | std::ios::trunc) << saved;
    ::unlink(path().c_str());
    // The name has to be free for symlink(), so whatever the last stop left there is unlinked just
    // before.
    ASSERT_EQ(0, ::symlink(target.c_str(), path().c_str()));
    start();
    EXPECT_FALSE(manager->hasUser("u1"));
    manager.reset();
    // Read after the manager has been loaded and stopped, so the comparison covers the saving as
    // well: writing through the link would have replaced the target's bytes.
    std::ifstream in(target, std::ios::binary);
    std::ostringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(saved, kept.str());
}

TEST_F(CredentialsFileTest, AnOlderFileBeyondTheBoundsRestoresTheFirstAccountsThatFit)
{
    // As an older service wrote it, in token order: oversize tokens among more accounts than
    // fit, and more elements than a store of ours holds. Brackets, commas, quotes and
    // backslashes in the texts are no element's end.
    const auto number = [](int i) {
        // Three digits with leading zeros keep the text order equal to the number order, up to the
        // largest index 599.
        char text[8];
        std::snprintf(text, sizeof text, "%03d", i);
        return std::string(text);
    };
    const auto tokenOf = [&number](int i) {
        return "t" + number(i) + "\"],[{\\" + (i % 10 == 3 ? std::string(60000, 'x') : std::string());
    };
    Json::Value older(Json::arrayValue);
    for (int i = 0; i < 600; ++i)
    {
        Json::Value element(Json::objectValue);
        element["accessToken"] = tokenOf(i);
        element["expiresAt"] = Json::Int64(kNow + kMinute);
        element["isPersistent"] = false;
        element["userId"] = "u" + number(i) + "},";
        older.append(element);
    }
    // A manager saves to this path when it goes, so the fixture's own must be gone before the
    // prepared file is put in place.
    manager.reset();
    std::string blob;
    ASSERT_TRUE(platform::protectData(common::toJsonString(older), blob));
    Utilities::replaceFile(path(), blob, 0600);

    LogCapture log(Poco::Logger::get("auth"));
    start();

    // Of the first 512, 51 are oversize; the next 64 (up to the 70th) are stored, 397 find no place.
    for (int i = 0; i < 600; ++i)
        EXPECT_EQ(i <= 70 && i % 10 != 3, manager->hasUser("u" + number(i) + "},")) << i;
    EXPECT_EQ("u000},", manager->authData(tokenOf(0)).userId);
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    // Oversize tokens are those with an index ending in 3, so 3 to 503 among the first 512 makes
    // 51. All are reported, even those met after the store is full, so the length is checked
    // before the number of accounts.
    EXPECT_EQ(51, std::count(warnings.begin(), warnings.end(), "Overlong accessToken (at most 8192 bytes)"));
    // 512 elements less 51 oversize leaves 461, and 64 of them find a place. Indices 0 to 70 are
    // 71 elements with 7 oversize, which is exactly 64, hence the bound of 70 in the loop above.
    EXPECT_EQ(397, std::count(warnings.begin(), warnings.end(), "Too many accounts (at most 64)"));
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "Not restored: 88 saved tokens after the first 512"));
    EXPECT_FALSE(Poco::File(path()).exists());
    manager.reset();
    // The prepared list held 60 tokens of 60000 characters, well over 3 MB. Written again from the
    // bounded store, only 64 short entries remain.
    EXPECT_LT(contents().size(), 64u * 1024);
}

TEST_F(CredentialsFileTest, AnAccountComesBackWithItsNewestTokenWhateverItsText)
{
    // Tokens that expire together, signed in in the order of their names; the newest sorts first.
    const std::size_t most = AuthorizationManager::kMaxTokensPerAccount;
    for (std::size_t i = 1; i <= most; ++i)
        manager->signIn(signInData("u1", "t" + std::to_string(i), kNow + kMinute), nullptr);
    manager->signIn(signInData("u2", "other", kNow + kMinute), nullptr);
    // The account is full and all its tokens expire together, so expiry cannot decide which to
    // drop and the earliest sign-in goes. The name sorts before every t token, so it can be
    // current after the restart only if the order of sign-ins was saved.
    manager->signIn(signInData("u1", "a-newest", kNow + kMinute), nullptr);
    // The index counts the requests so far: t1 to the last token take 0 to most - 1, u2's token
    // takes most, and the unsubscribe comes next.
    EXPECT_EQ(request("unsubscribe", "t1", "u1"), link->take().at(most + 1)) << "the oldest of a tie is dropped";
    manager.reset();

    start();
    EXPECT_EQ("a-newest", manager->currentToken("u1"));
    manager->onConnected();
    EXPECT_EQ((std::vector<std::string>{request("subscribe", "a-newest", "u1"), request("subscribe", "other", "u2")}),
              link->take());
    // The restore kept the order, not only the newest: the next token drops the oldest again.
    manager->signIn(signInData("u1", "b-next", kNow + kMinute), nullptr);
    EXPECT_EQ(request("unsubscribe", "t2", "u1"), link->take().at(0));
    // A token signed in again is the newest.
    manager->signIn(signInData("u1", "t5", kNow + kMinute), nullptr);
    manager.reset();
    start();
    EXPECT_EQ("t5", manager->currentToken("u1"));
    EXPECT_EQ(most, manager->userTokens("u1").size());

    // A file of an older service, in token order, makes its last token of each account current.
    manager.reset();
    std::string blob;
    ASSERT_TRUE(
        platform::protectData(R"([{"accessToken":"k1","expiresAt":1800000000000,"isPersistent":true,"userId":"u1"},)"
                              R"({"accessToken":"k2","expiresAt":1800000000000,"isPersistent":true,"userId":"u1"}])",
                              blob));
    Utilities::replaceFile(path(), blob, 0600);
    start();
    EXPECT_EQ("k2", manager->currentToken("u1"));
    EXPECT_EQ((std::set<std::string>{"k1", "k2"}), manager->userTokens("u1"));
}

// Saved texts as the machine's key protects them: which users come back, and whether the
// restore logs an error.
struct SavedTextCase
{
    const char* name;
    std::string text;
    // The ids of the restored users joined in the order u1, u2. "u1" alone thus means the second
    // was not restored, and an empty text that neither was.
    const char* users; // the users restored, in one text
    bool error;
};

void PrintTo(const SavedTextCase& saved, std::ostream* out)
{
    *out << saved.name;
}

class SavedTextTest : public CredentialsFileTest, public ::testing::WithParamInterface<SavedTextCase>
{};

TEST_P(SavedTextTest, RestoresTheElementsOfAWellFormedListInOrder)
{
    manager.reset();
    std::string blob;
    ASSERT_TRUE(platform::protectData(GetParam().text, blob));
    Utilities::replaceFile(path(), blob, 0600);
    LogCapture log(Poco::Logger::get("auth"));
    start();
    std::string users;
    for (const char* user : {"u1", "u2"})
        users += manager->hasUser(user) ? user : "";
    EXPECT_EQ(GetParam().users, users);
    EXPECT_EQ(GetParam().error, !log.texts(Poco::Message::PRIO_ERROR).empty());
}

// The tokens contain an escaped quote, brackets, braces and a comma. A reader that looked for the
// end of an element without following strings and escapes would cut these elements in the wrong
// place.
const std::string kSavedU1 = R"({"accessToken":"a]\"[","expiresAt":1800000000000,"isPersistent":true,"userId":"u1"})";
const std::string kSavedU2 = R"({"accessToken":"b{,}","expiresAt":1800000000000,"isPersistent":true,"userId":"u2"})";

INSTANTIATE_TEST_SUITE_P(
    Texts, SavedTextTest,
    ::testing::Values(SavedTextCase{"Empty", "[]", "", false},
                      SavedTextCase{"Two", " [ " + kSavedU1 + " ,\n" + kSavedU2 + " ] ", "u1u2", false},
                      SavedTextCase{"AnElementThatIsNoObject", "[" + kSavedU1 + ",5," + kSavedU2 + "]", "u1", true},
                      SavedTextCase{"Unclosed", "[" + kSavedU1 + "," + kSavedU2, "", true},
                      SavedTextCase{"AnEmptyElement", "[" + kSavedU1 + ",," + kSavedU2 + "]", "", true},
                      SavedTextCase{"TextAfterTheList", "[" + kSavedU1 + "]x", "", true},
                      SavedTextCase{"NoList", kSavedU1, "", true}),
    [](const ::testing::TestParamInfo<SavedTextCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(CredentialsFileTest, AFileLargerThanTheBoundedStoreWritesIsNotRead)
{
    manager.reset();
    {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << "x";
    }
    ::chmod(path().c_str(), 0600);
    // Growing a file with truncate() adds zero bytes without writing them, so the test gets a file
    // one byte over the limit cheaply. With the mode already 0600, its size is what the error has
    // to report.
    ASSERT_EQ(0, ::truncate(path().c_str(), static_cast<off_t>(AuthorizationManager::kMaxCredentialsFileSize) + 1));

    LogCapture log(Poco::Logger::get("auth"));
    start();
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("Exception while loading data: ")) << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find("larger than")) << errors[0];
    manager.reset();
    EXPECT_LT(contents().size(), 1024u) << "replaced at the stop";
}

} // namespace
