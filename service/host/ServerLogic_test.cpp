/*
 * Tests the message logic from two sides: through raw link clients against a served controller,
 * and by direct calls on a logic whose controller does not serve. The served tests register small
 * handlers, greet as a page, a tray or a UI, and read the frames that come back to check dispatch,
 * error replies, broadcasts and the tray queue. The direct tests cover the queue's limit and
 * time-out, configuration texts and their defaults, and the downloader's life. Handlers run
 * outside the test's thread, so what they record is kept under a mutex. The last test expects its
 * process to end when a handler waits where pages are served.
 */
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Singleton.h"
#include "common/testing/LogCapture.h"
#include "downloader/GDownloader.h"
#include "service/host/ErrorCodes.h"
#include "service/host/testing/HostTestSupport.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace hosttest;
using linktest::RawClient;

// A served controller whose message logic has the handlers of the test.
class DispatchTest : public ::testing::Test
{
protected:
    ServiceEnvironment environment;
    std::mutex mutex;
    std::vector<Json::Value> received; // what the "echo" handlers were given
    // The handlers capture this fixture, so the controller is declared after what they use and
    // TearDown ends it while the mutex and the vector still exist.
    std::unique_ptr<RunningController> running;
    std::uint16_t port = 0;

    void SetUp() override
    {
        PortRange ports;
        environment.configuration->setInt("mainServer.port", ports.base);
        running = std::make_unique<RunningController>(*environment.configuration,
                                                      [this](service::ServerLogic& logic) { registerHandlers(logic); });
        port = static_cast<std::uint16_t>(running->waitServing());
        ASSERT_NE(0, port);
    }
    void TearDown() override { running.reset(); }

    // The first flag of registerHandler decides about the data. With true it must be an object or
    // a string holding one, and the handler gets the object; with false it arrives as sent, and
    // missing data arrives as an empty string.
    void registerHandlers(service::ServerLogic& logic)
    {
        auto echo = [this, &logic](const Json::Value& data, const service::ServerLogic::SessionPtr& session) {
            {
                // Held for the push only, so the reply is sent without the lock.
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(data);
            }
            logic.sendToWeb("echo", common::toJsonString(data), session);
        };
        logic.registerHandler("echoObject", echo, true, true);
        logic.registerHandler("echoAny", echo, false, true);
        logic.registerHandler(
            "throws",
            [](const Json::Value&, const service::ServerLogic::SessionPtr&) {
                throw std::runtime_error("handler failure");
            },
            true, true);
        // An int is no std::exception, so this reaches only a handler that catches everything; the
        // request must still be answered with 716.
        logic.registerHandler(
            "throwsOther", [](const Json::Value&, const service::ServerLogic::SessionPtr&) { throw 5; }, false, true);
        // Work handed off that throws: a standard exception, or anything else.
        logic.registerHandler(
            "workThrows",
            [&logic](const Json::Value&, const service::ServerLogic::SessionPtr& session) {
                // The exception is thrown in the work, not in the handler. The name and session
                // given here are what the error reply can still be built from: the page gets 716
                // with "workThrows" as its extra.
                logic.offLinkThread(0, "workThrows", session, [] { throw std::runtime_error("work failure"); });
            },
            false, true);
        logic.registerHandler(
            "workThrowsOther",
            [&logic](const Json::Value&, const service::ServerLogic::SessionPtr& session) {
                logic.offLinkThread(0, "workThrowsOther", session, [] { throw 5; });
            },
            false, true);
        logic.registerHandler(
            "invalidReply",
            [&logic](const Json::Value&, const service::ServerLogic::SessionPtr& session) {
                // An empty text is no JSON value, so no frame can be made of it; the asker gets
                // error 731 in place of the "broken" message.
                logic.sendToWeb("broken", "", session);
            },
            false, true);
        logic.registerHandler(
            "broadcast",
            [&logic](const Json::Value&, const service::ServerLogic::SessionPtr&) {
                // Without a session the message goes to the connected pages, the asking one
                // included, but not to trays or UIs.
                logic.sendToWeb("news", "{\"n\": 1}");
            },
            false, true);
        // The asking session is taken for a process of the given user from here on.
        logic.registerHandler(
            "takeForUser",
            [&logic](const Json::Value& data, const service::ServerLogic::SessionPtr& session) {
                session->setProperty("peerUid", data["uid"].asUInt());
                // The answer tells the test that the property is set. Sending a notice before it
                // arrives would race with the change of user.
                logic.sendToWeb("echo", "{}", session);
            },
            true, true);
        logic.registerHandler(
            "notifyTray",
            [&logic](const Json::Value&, const service::ServerLogic::SessionPtr&) {
                logic.sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "done"), false);
            },
            false, true);
    }

    // Reads the answer to the greeting as well, so the next frame a test reads belongs to what the
    // test did. The check is an EXPECT because an ASSERT cannot be used in a function that returns
    // a value.
    std::unique_ptr<RawClient> greeted(const std::string& kind = "PLUGIN")
    {
        auto client = std::make_unique<RawClient>(port);
        client->sendFrame("HELLO I AM " + kind);
        EXPECT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), client->readFrame());
        return client;
    }

    // On no frame or bad JSON the failure is recorded and a null or partly read value may come
    // back, so the caller's own checks can fail after it too.
    static Json::Value reply(RawClient& client)
    {
        const auto frame = client.readFrame();
        Json::Value value;
        if (!frame || !common::parseJson(*frame, value))
            ADD_FAILURE() << "no JSON reply: " << frame.value_or("(none)");
        return value;
    }
};

struct RequestCase
{
    // Becomes the end of the test's name, so it may hold no spaces or punctuation.
    const char* name;
    std::string request;
    std::string replyName;
    int code;           // for "error" replies
    const char* extra;  // nullptr: no "extra"
    const char* echoed; // for "echo" replies: the compact data the handler got
};

class DispatchTableTest : public DispatchTest, public ::testing::WithParamInterface<RequestCase>
{};

// Each case sends one request on a fresh session, compares the reply, then sends a plain echo. The
// second exchange shows that an error neither closes the session nor leaves a second reply in the
// way.
TEST_P(DispatchTableTest, AnswersTheAskingSession)
{
    auto client = greeted();
    client->sendFrame(GetParam().request);
    const Json::Value answer = reply(*client);
    EXPECT_EQ(GetParam().replyName, answer["name"].asString()) << common::toJsonString(answer);
    if (GetParam().replyName == "error")
    {
        EXPECT_EQ(GetParam().code, answer["data"]["code"].asInt());
        // A null extra means that the member must be absent, which is not the same as being empty;
        // the comparison below is made only when there is a text.
        EXPECT_EQ(GetParam().extra != nullptr, answer["data"].isMember("extra"));
        if (GetParam().extra)
        {
            EXPECT_EQ(GetParam().extra, answer["data"]["extra"].asString());
        }
        EXPECT_FALSE(answer["data"].isMember("serviceId"));
    }
    else
    {
        // Both sides are compact text, so the spacing of the request does not matter: data sent as
        // {"a": [1, 2]} is compared as {"a":[1,2]}.
        EXPECT_EQ(GetParam().echoed, common::toJsonString(answer["data"]));
    }
    // The session goes on.
    client->sendFrame("{\"name\": \"echoAny\", \"data\": 1}");
    EXPECT_EQ("echo", reply(*client)["name"].asString());
}

// In these cases 715 answers a name without a handler, even the number 5, which is looked up as
// "5". 707 answers a message that is no JSON object, and object data that is missing or
// unreadable; 709 a name or data of the wrong JSON type. 716 answers an exception, 731 an invalid
// reply. The extra of a 707 quotes the text as it came, that of a 709 is compact JSON. The last
// case lacks its closing brace, so it cannot be parsed, yet the password's value is masked in the
// quoted text.
INSTANTIATE_TEST_SUITE_P(
    Requests, DispatchTableTest,
    ::testing::Values(
        RequestCase{"EmptyObject", "{}", "error", 715, nullptr, nullptr},
        RequestCase{"UnknownName", "{\"name\": \"noSuchRequest\", \"data\": {}}", "error", 715, "noSuchRequest",
                    nullptr},
        RequestCase{"NumberName", "{\"name\": 5}", "error", 715, "5", nullptr},
        RequestCase{"ObjectData", "{\"name\": \"echoObject\", \"data\": {\"a\": [1, 2]}}", "echo", 0, nullptr,
                    "{\"a\":[1,2]}"},
        RequestCase{"StringHoldingObject", "{\"name\": \"echoObject\", \"data\": \"{\\\"a\\\": [1, 2]}\"}", "echo", 0,
                    nullptr, "{\"a\":[1,2]}"},
        RequestCase{"ArrayData", "{\"name\": \"echoObject\", \"data\": [1, {\"b\": 2}]}", "error", 709, "[1,{\"b\":2}]",
                    nullptr},
        RequestCase{"StringHoldingArray", "{\"name\": \"echoObject\", \"data\": \"[1,{\\\"b\\\":2}]\"}", "error", 709,
                    "[1,{\"b\":2}]", nullptr},
        RequestCase{"MissingObjectData", "{\"name\": \"echoObject\"}", "error", 707, nullptr, nullptr},
        RequestCase{"StringNotJson", "{\"name\": \"echoObject\", \"data\": \"{oops\"}", "error", 707, "{oops", nullptr},
        RequestCase{"AnyDataMissing", "{\"name\": \"echoAny\"}", "echo", 0, nullptr, "\"\""},
        RequestCase{"AnyDataStringStaysString", "{\"name\": \"echoAny\", \"data\": \"{}\"}", "echo", 0, nullptr,
                    "\"{}\""},
        RequestCase{"CommentsAccepted", "/* page */ {\"name\": \"echoAny\", \"data\": 7} // end", "echo", 0, nullptr,
                    "7"},
        RequestCase{"NotJson", "install me", "error", 707, "install me", nullptr},
        RequestCase{"NotAnObject", "[1, 2, 3]", "error", 707, "[1, 2, 3]", nullptr},
        RequestCase{"ArrayName", "{\"name\": [\"install\"], \"data\": {}}", "error", 709, "[\"install\"]", nullptr},
        RequestCase{"ObjectName", "{\"name\": {\"x\": 1}}", "error", 709, "{\"x\":1}", nullptr},
        RequestCase{"HandlerThrows", "{\"name\": \"throws\", \"data\": {}}", "error", 716, "throws", nullptr},
        RequestCase{"HandlerThrowsOther", "{\"name\": \"throwsOther\"}", "error", 716, "throwsOther", nullptr},
        RequestCase{"WorkThrows", "{\"name\": \"workThrows\"}", "error", 716, "workThrows", nullptr},
        RequestCase{"WorkThrowsOther", "{\"name\": \"workThrowsOther\"}", "error", 716, "workThrowsOther", nullptr},
        RequestCase{"InvalidReply", "{\"name\": \"invalidReply\"}", "error", 731, nullptr, nullptr},
        RequestCase{"EchoedSecretsMasked", "{\"name\": \"x\", \"password\": \"hunter2\"", "error", 707,
                    "{\"name\": \"x\", \"password\": \"*******\"", nullptr}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// A longer array such as [1, 2, 3] gets error 707, while these two texts get no reply. The first
// frame read is therefore the answer to the third request. {} is two bytes long as well but is an
// object, and is answered with 715.
TEST_F(DispatchTest, TwoByteTextsThatAreNoObjectAreIgnored)
{
    auto client = greeted();
    client->sendFrame("[]");
    client->sendFrame("\r\n");
    client->sendFrame("{\"name\": \"echoAny\", \"data\": \"after\"}");
    EXPECT_EQ("\"after\"", common::toJsonString(reply(*client)["data"]));
}

TEST_F(DispatchTest, ObjectDataAndTheSameObjectInAStringReachTheHandlerAlike)
{
    auto client = greeted();
    client->sendFrame("{\"name\": \"echoObject\", \"data\": {\"path\": \"C:\\\\Games\", \"n\": 1}}");
    // Waiting for each reply keeps the two requests in order and makes sure both have been
    // recorded before the vector is read.
    reply(*client);
    // The inner object is parsed twice, so its backslash is escaped twice: eight in this source
    // are four in the frame, two after the outer parse and one after the inner. The first request
    // needs four here for the same single backslash.
    client->sendFrame(
        "{\"name\": \"echoObject\", \"data\": \"{\\\"path\\\": \\\"C:\\\\\\\\Games\\\", \\\"n\\\": 1}\"}");
    reply(*client);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(received[0], received[1]);
    EXPECT_EQ("C:\\Games", received[0]["path"].asString());
}

struct GreetingCase
{
    const char* name;
    std::string text;
};

class RefusedGreetingTest : public DispatchTest, public ::testing::WithParamInterface<GreetingCase>
{};

// The session must end without the client closing it. The client's own end stays open here, so the
// close can only come from the service.
TEST_P(RefusedGreetingTest, ClosesTheSessionWithoutAnAnswer)
{
    RawClient client(port);
    client.sendFrame(GetParam().text);
    EXPECT_TRUE(client.waitClosedByPeer());
}

// The greeting has to match exactly: a line end after it or lower case is enough to refuse it. The
// last case shows that a well-formed request does not replace the greeting.
INSTANTIATE_TEST_SUITE_P(Greetings, RefusedGreetingTest,
                         ::testing::Values(GreetingCase{"LineFeedAfter", "HELLO I AM PLUGIN\n"},
                                           GreetingCase{"CarriageReturnLineFeed", "HELLO I AM TRAY\r\n"},
                                           GreetingCase{"LowerCase", "hello i am plugin"},
                                           GreetingCase{"ServiceGreeting", "HELLO I AM SERVICE"},
                                           GreetingCase{"Json", "{\"name\": \"getStatus\"}"}),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

// Once greeted, a session has its frames read as requests. The greeting text is no JSON, hence 707
// and not a second answer or a closed session.
TEST_F(DispatchTest, ASecondGreetingIsAnOrdinaryInvalidRequest)
{
    auto client = greeted("UI");
    client->sendFrame("HELLO I AM UI");
    const Json::Value answer = reply(*client);
    EXPECT_EQ(707, answer["data"]["code"].asInt());
}

// Four sessions of three kinds are open at once, so every message has sessions it must not reach.
// The asker triggers each send, and the frames are compared as whole texts, including the spaces
// the logic puts around the name and data.
TEST_F(DispatchTest, RepliesBroadcastsAndTrayMessagesReachTheirSessions)
{
    auto asker = greeted("PLUGIN");
    auto otherPage = greeted("PLUGIN");
    auto tray = greeted("TRAY");
    auto ui = greeted("UI");

    asker->sendFrame("{\"name\": \"echoAny\", \"data\": 1}");
    EXPECT_EQ("echo", reply(*asker)["name"].asString());

    asker->sendFrame("{\"name\": \"broadcast\"}");
    // The data text goes into the frame unchanged: the space in {"n": 1} is still there.
    EXPECT_EQ("{\"name\": \"news\", \"data\": {\"n\": 1}}", asker->readFrame().value_or(""));
    EXPECT_EQ("{\"name\": \"news\", \"data\": {\"n\": 1}}", otherPage->readFrame().value_or(""));

    asker->sendFrame("{\"name\": \"notifyTray\"}");
    EXPECT_EQ("{\"name\": \"trayNotification\", \"data\": {\"title\": \"Zelvo\", \"body\": \"done\"}}",
              tray->readFrame().value_or(""));

    // Nothing else went anywhere: the first frame each then gets is the answer to its own probe.
    for (auto* client : {otherPage.get(), tray.get(), ui.get()})
    {
        client->sendFrame("{\"name\": \"echoAny\", \"data\": \"probe\"}");
        EXPECT_EQ("\"probe\"", common::toJsonString(reply(*client)["data"]));
    }
}

TEST_F(DispatchTest, GreetedSessionsAreCountedByKindUntilTheyClose)
{
    auto logic = running->controller.serverLogic();
    ASSERT_TRUE(logic);
    {
        // The clients live in this inner block, and its end closes their connections.
        auto page = greeted("PLUGIN");
        auto tray = greeted("TRAY");
        auto ui = greeted("UI");
        EXPECT_EQ(1, logic->pluginSessionCount());
        EXPECT_EQ(1, logic->traySessionCount());
        // Connects and never greets; closing it must not disturb the counts either.
        RawClient silent(port);
    }
    // The service notices a closed connection some time after the client is gone, so the counts
    // are polled and not read once.
    EXPECT_TRUE(
        linktest::eventually([&] { return logic->pluginSessionCount() == 0 && logic->traySessionCount() == 0; }));
}

// The texts are pushed as complete frames before a tray exists. Greeting as a tray is all it takes
// to get them, and what has been handed over no longer counts in the queue.
TEST_F(DispatchTest, ATrayThatGreetsGetsTheQueuedMessagesFirstOldestFirst)
{
    auto logic = running->controller.serverLogic();
    logic->pushTrayMessage("{\"name\": \"first\", \"data\": {}}");
    logic->pushTrayMessage("{\"name\": \"second\", \"data\": {}}");
    auto tray = greeted("TRAY");
    EXPECT_EQ("{\"name\": \"first\", \"data\": {}}", tray->readFrame().value_or(""));
    EXPECT_EQ("{\"name\": \"second\", \"data\": {}}", tray->readFrame().value_or(""));
    EXPECT_EQ(0u, logic->trayQueueSize());
}

TEST_F(DispatchTest, ATrayNoticeWhileAPageAndNoTrayIsConnectedWaitsForTheTray)
{
    auto logic = running->controller.serverLogic();
    auto page = greeted("PLUGIN");
    LogCapture log(Poco::Logger::get("service.logic"));
    // The true lets the logic start a tray. None connects here, so the start runs into its
    // time-out and the notice stays queued.
    logic->sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "one"), true);
    logic->sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "two"), true);
    EXPECT_EQ(2u, logic->trayQueueSize());
    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    // The line shows that a start was tried and given up. The queue size alone would not tell this
    // from a notice that was queued without a try.
    EXPECT_NE(infos.end(),
              std::find(infos.begin(), infos.end(), "service::ServerLogic::extLaunchTrayApplication - wait timeout"));

    auto tray = greeted("TRAY");
    EXPECT_NE(std::string::npos, tray->readFrame().value_or("").find("\"one\""));
    EXPECT_NE(std::string::npos, tray->readFrame().value_or("").find("\"two\""));

    // With a tray connected nothing is queued.
    logic->sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "three"), true);
    EXPECT_EQ(0u, logic->trayQueueSize());
    EXPECT_NE(std::string::npos, tray->readFrame().value_or("").find("\"three\""));
}

// The call is the same as in the test before; only the connected page is missing. Without one the
// notice is given up, so no queue builds up while no page is open.
TEST_F(DispatchTest, ATrayNoticeWithoutAPageIsNeitherQueuedNorStartsTheTray)
{
    auto logic = running->controller.serverLogic();
    logic->sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "alone"), true);
    EXPECT_EQ(0u, logic->trayQueueSize());
}

// A notice of user A's work (a cancel after a switch of the seat, say) while user B may be at
// the seat: only A's trays hear it, it waits only for A's tray and a tray starts only as A;
// with B at the seat nothing is shown, queued or started.
struct UsersNoticeCase
{
    const char* name;
    bool ownerAtSeat;
    bool seatUsersTray; // a tray of the user at the seat is connected
};

class UsersNoticeTest : public DispatchTest, public ::testing::WithParamInterface<UsersNoticeCase>
{
protected:
    // The two ids only have to differ from each other: one is the user whose work sends the
    // notice, the other a second user at the seat.
    static constexpr unsigned kOwner = 4242;
    static constexpr unsigned kOther = 4343;

    // Lays out the state files systemd-logind keeps, under the fixture's root: seat0 names session
    // 2 as its active one, and that session's file gives the user. The tests call it while the
    // controller already runs, so the logic has to see the files as they are when the notice is
    // sent.
    void seat(unsigned uid)
    {
        const std::string systemd = environment.root.path() + "/run/systemd";
        std::filesystem::create_directories(systemd + "/sessions");
        std::filesystem::create_directories(systemd + "/seats");
        std::ofstream(systemd + "/sessions/2") << "UID=" << uid << "\nUSER=u\nSTATE=active\nCLASS=user\nSEAT=seat0\n";
        std::ofstream(systemd + "/seats/seat0") << "ACTIVE=2\n";
    }
};

// The notice belongs to kOwner in each case. What changes is who sits at the seat and whether that
// user's tray is connected; start, queue, warning and delivery are all checked against these two
// facts.
TEST_P(UsersNoticeTest, ReachesOnlyTheWorksUserWhileAtTheSeat)
{
    const UsersNoticeCase& param = GetParam();
    const unsigned atSeat = param.ownerAtSeat ? kOwner : kOther;
    seat(atSeat);
    auto logic = running->controller.serverLogic();
    auto page = greeted("PLUGIN");
    std::unique_ptr<RawClient> tray;
    if (param.seatUsersTray)
    {
        tray = greeted("TRAY");
        // The tray's connection really comes from the test's own process, so the session is given
        // the user at the seat by hand. The echo has to be back before the notice is sent.
        tray->sendFrame("{\"name\": \"takeForUser\", \"data\": {\"uid\": " + std::to_string(atSeat) + "}}");
        ASSERT_EQ("echo", reply(*tray)["name"].asString());
    }
    LogCapture log(Poco::Logger::get("service.logic"));
    logic->sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "cancelled"), true, kOwner);
    const auto infos = log.texts(Poco::Message::PRIO_INFORMATION);
    const bool started = std::any_of(infos.begin(), infos.end(), [](const std::string& line) {
        return line.find("extLaunchTrayApplication started") != std::string::npos;
    });
    const bool heardByOwner = param.ownerAtSeat;
    if (!param.seatUsersTray)
    {
        // Checked only without a tray, the one situation in which a start could be needed.
        EXPECT_EQ(heardByOwner, started);
    }
    // One notice waits only when the owner is at the seat and has no tray. A connected tray takes
    // it at once, and for another user at the seat it is dropped, so the size is 0 in the other
    // three cases.
    EXPECT_EQ(heardByOwner && !param.seatUsersTray ? 1u : 0u, logic->trayQueueSize());
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    EXPECT_EQ(!heardByOwner, std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
        return line.find("who is not at the seat, is dropped") != std::string::npos;
    }));
    if (tray)
    {
        // The service's own message after it: the tray hears the notice first only when it is its user's.
        logic->sendToTray("trayNotification", service::makeNotificationJson("Zelvo", "marker"), false);
        // Frames keep their order, so a notice that was delivered comes before the marker. If the
        // marker is read first, the tray never got the notice, and no time-out is needed to show
        // it.
        const std::string first = tray->readFrame().value_or("");
        EXPECT_EQ(heardByOwner, first.find("\"cancelled\"") != std::string::npos) << first;
    }
    std::string queued;
    if (heardByOwner && !param.seatUsersTray)
    {
        // One message is waiting here, so a false result with no time to wait means that it was
        // held back from the other user, not that the queue was empty.
        EXPECT_FALSE(logic->popTrayMessage(queued, 0, kOther)) << "given to another user's tray";
    }
}

// Traced: with its tray the owner hears the notice; without one a tray is started and one message
// waits. With the other user at the seat both cases end in the warning and an empty queue.
INSTANTIATE_TEST_SUITE_P(Seats, UsersNoticeTest,
                         ::testing::Values(UsersNoticeCase{"OwnerAtSeatWithItsTray", true, true},
                                           UsersNoticeCase{"OwnerAtSeatWithoutATray", true, false},
                                           UsersNoticeCase{"OtherAtSeatWithItsTray", false, true},
                                           UsersNoticeCase{"OtherAtSeatWithoutATray", false, false}),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

// The logic alone, built on a controller that does not serve.
class LogicTest : public ::testing::Test
{
protected:
    ServiceEnvironment environment;
    service::Controller controller{environment.configuration.get(), true};
    // Held by pointer so that a test can end the logic, change the configuration and build another
    // on the same controller. Declared last, it is destroyed before the controller and the
    // configuration it uses.
    std::unique_ptr<service::ServerLogic> logic = std::make_unique<service::ServerLogic>(&controller);
};

TEST_F(LogicTest, TheTrayQueueDropsItsOldestMessageWhenFull)
{
    LogCapture log(Poco::Logger::get("service.logic"));
    // The <= pushes one message more than the limit, numbers 0 to kTrayQueueLimit. Only the last
    // push finds the queue full, which gives one warning and costs message 0.
    for (std::size_t i = 0; i <= service::ServerLogic::kTrayQueueLimit; ++i)
        logic->pushTrayMessage("message " + std::to_string(i));
    EXPECT_EQ(service::ServerLogic::kTrayQueueLimit, logic->trayQueueSize());
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_WARNING).size());
    EXPECT_EQ("The tray queue is full; the oldest message is dropped: message 0",
              log.texts(Poco::Message::PRIO_WARNING)[0]);
    std::string text;
    // With message 0 gone, message 1 is the oldest and comes out first.
    ASSERT_TRUE(logic->popTrayMessage(text, 1));
    EXPECT_EQ("message 1", text);
}

TEST_F(LogicTest, PoppingAnEmptyQueueWaitsAtMostTheTimeOut)
{
    std::string text = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(logic->popTrayMessage(text, 50));
    // The bound lies 10 ms below the time-out of 50 ms, which leaves room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    // A pop that times out must leave the caller's text as it was.
    EXPECT_EQ("untouched", text);

    std::thread pusher([this] {
        std::this_thread::sleep_for(20ms);
        logic->pushTrayMessage("late");
    });
    // The push some 20 ms later has to wake the waiting pop. The 20 s only limit how long a
    // failing run takes.
    EXPECT_TRUE(logic->popTrayMessage(text, 20000));
    pusher.join();
    EXPECT_EQ("late", text);
}

TEST_F(LogicTest, ANameRegisteredTwiceKeepsItsFirstHandler)
{
    LogCapture log(Poco::Logger::get("service.logic"));
    logic->registerHandler(
        "someRequest", [](const Json::Value&, const service::ServerLogic::SessionPtr&) {}, true, true);
    // The other flags differ from the first registration, which does not matter: the name alone
    // decides that it is refused.
    logic->registerHandler(
        "someRequest", [](const Json::Value&, const service::ServerLogic::SessionPtr&) {}, false, false);
    // A refused registration logs two errors in this order, and the texts are compared letter for
    // letter, so they change together with the logic's.
    EXPECT_EQ((std::vector<std::string>{"Message handler for \"someRequest\" message is already registered.",
                                        "Failed to insert \"someRequest\" massage handler into map."}),
              log.texts(Poco::Message::PRIO_ERROR));
}

struct PortsCase
{
    const char* text;
    std::vector<std::uint16_t> ports;
    // Counted as error lines in the log, one for each number that is out of range.
    std::size_t refused;
};

class EventsPortsTest : public LogicTest, public ::testing::WithParamInterface<PortsCase>
{};

TEST_P(EventsPortsTest, KeepsThePortsInTextOrderAndRefusesWhatIsNoPort)
{
    LogCapture log(Poco::Logger::get("service.logic"));
    EXPECT_EQ(GetParam().ports, logic->parseEventsPorts(GetParam().text));
    EXPECT_EQ(GetParam().refused, log.texts(Poco::Message::PRIO_ERROR).size());
}

// Parts are split at semicolons and trimmed, and blank parts are skipped without an error. In
// "0;-1;65535;65536" only 65535 lies within 1 to 65535, so one port is kept and three errors are
// logged. An empty text gives no ports and no error.
INSTANTIATE_TEST_SUITE_P(Texts, EventsPortsTest,
                         ::testing::Values(PortsCase{"44255", {44255}, 0},
                                           PortsCase{" 44255 ;   ; 44256 ", {44255, 44256}, 0},
                                           PortsCase{"70000;44255", {44255}, 1},
                                           PortsCase{"0;-1;65535;65536", {65535}, 3}, PortsCase{"", {}, 0}));

// Text that is no number is treated more strictly than a number out of range: it throws, and the
// constructor lets the exception through.
TEST_F(LogicTest, AnEventsPortThatIsNoNumberFailsTheConstruction)
{
    EXPECT_THROW(logic->parseEventsPorts("44255;abc"), std::invalid_argument);
    // Ends the fixture's logic first. A second one beside it is refused with std::logic_error,
    // which would hide the exception expected below.
    logic.reset();
    environment.configuration->setString("gueServer.ports", "x");
    EXPECT_THROW(service::ServerLogic{&controller}, std::invalid_argument);
}

struct StopWaitCase
{
    const char* text;
    std::chrono::milliseconds wait;
    bool logged;
};

class UpdaterStopWaitTest : public LogicTest, public ::testing::WithParamInterface<StopWaitCase>
{};

// Unlike the events ports, a bad text here does not throw: the default is returned and one error
// is logged, so a wrong setting cannot stop the logic from being built.
TEST_P(UpdaterStopWaitTest, TakesWholeMillisecondsAndKeepsTheDefaultForAnythingElse)
{
    LogCapture log(Poco::Logger::get("service.logic"));
    EXPECT_EQ(GetParam().wait, logic->parseUpdaterStopWait(GetParam().text));
    const std::vector<std::string> errors = log.texts(Poco::Message::PRIO_ERROR);
    // An ASSERT, because errors[0] is read below and must exist.
    ASSERT_EQ(GetParam().logged ? 1u : 0u, errors.size());
    if (GetParam().logged)
    {
        EXPECT_EQ(std::string("games.updater.stop-timeout: \"") + GetParam().text
                      + "\" is not a number of milliseconds (0 or more); 10000 is kept",
                  errors[0]);
    }
}

// The whole text has to be a number, apart from spaces around it: "12s" is not taken as 12, nor
// "0x10" as 16. Zero is a valid wait and logs nothing. 86400000000 is more than 32 bits hold and
// is kept exactly, while the twenty nines exceed 64 bits and fall back to 10000.
INSTANTIATE_TEST_SUITE_P(Texts, UpdaterStopWaitTest,
                         ::testing::Values(StopWaitCase{"10000", 10000ms, false}, StopWaitCase{"250", 250ms, false},
                                           StopWaitCase{"0", 0ms, false}, StopWaitCase{" 1500 ", 1500ms, false},
                                           StopWaitCase{"86400000000", 86400000000ms, false},
                                           StopWaitCase{"-1", 10000ms, true}, StopWaitCase{"abc", 10000ms, true},
                                           StopWaitCase{"12s", 10000ms, true}, StopWaitCase{"1.5", 10000ms, true},
                                           StopWaitCase{"0x10", 10000ms, true}, StopWaitCase{"", 10000ms, true},
                                           StopWaitCase{"99999999999999999999", 10000ms, true}));

TEST_F(LogicTest, TheUpdaterStopWaitComesFromTheConfigurationAndSurvivesABadValue)
{
    EXPECT_EQ(service::ServerLogic::kDefaultUpdaterStopWait, logic->updaterStopWait());
    // The reset has to come before the assignment. make_unique would otherwise build the new logic
    // while the old one still lives, and only one may exist at a time.
    logic.reset();
    environment.configuration->setString("games.updater.stop-timeout", "300");
    logic = std::make_unique<service::ServerLogic>(&controller);
    EXPECT_EQ(300ms, logic->updaterStopWait());
    logic.reset();
    environment.configuration->setString("games.updater.stop-timeout", "-300");
    logic = std::make_unique<service::ServerLogic>(&controller);
    // The new logic falls back to the default, not to the 300 its predecessor had read.
    EXPECT_EQ(10000ms, logic->updaterStopWait());
}

TEST_F(LogicTest, ConfigurationIsReadWithItsDefaults)
{
    EXPECT_EQ("live", logic->environment());
    EXPECT_EQ(600, logic->checkConfigFreq());
    EXPECT_EQ(10, logic->checkConfigFreqIfNoConnection());
    EXPECT_EQ("", logic->gamesLastDir());
    // The events server exists although this test sets no ports for it.
    EXPECT_NE(nullptr, logic->eventsServer());
}

TEST_F(LogicTest, TheDownloaderLivesWithTheLogicAndHasAtMostFourConnections)
{
    // One connection is the default as long as the configuration does not set a number.
    EXPECT_EQ(1, Singleton<GDownloader>::instance().defaultOptions().connectionCount());
    logic.reset();
    // The downloader is a process-wide singleton, but the logic owns its life: it goes when the
    // logic goes.
    EXPECT_FALSE(Singleton<GDownloader>::exists());
    environment.configuration->setInt("downloader.max.connections", 9);
    logic = std::make_unique<service::ServerLogic>(&controller);
    // The configured 9 is cut to 4 without an error; the 0 further down is refused with an
    // exception instead.
    EXPECT_EQ(4, Singleton<GDownloader>::instance().defaultOptions().connectionCount());
    // The fixture's logic still holds the downloader, so a second logic cannot be built.
    EXPECT_THROW(service::ServerLogic{&controller}, std::logic_error);
    logic.reset();
    environment.configuration->setInt("downloader.max.connections", 0);
    EXPECT_THROW(service::ServerLogic{&controller}, std::invalid_argument);
    // A construction that fails must not leave a downloader behind, or the next logic could not be
    // built.
    EXPECT_FALSE(Singleton<GDownloader>::exists());
}

TEST_F(LogicTest, TheStartIsRecordedAsATrackingEvent)
{
    std::string json;
    logic->eventStore().takeEventsJson(json);
    Json::Value events;
    ASSERT_TRUE(common::parseJson(json, events));
    // The fixture has only built the logic, so the single event has to come from its constructor.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("application-launched", events[0]["event"].asString());
    EXPECT_EQ("zelvo", events[0]["extra"]["name"].asString());
}

// A handler that reads the configuration where pages are served: a test build ends there, at
// the wait, not at some later time-out.
void serveAHandlerThatReadsTheConfiguration()
{
    // The environment, controller and client are all made inside this function, so that they live
    // in the process that is expected to end and not in the test's own.
    ServiceEnvironment environment;
    PortRange ports;
    environment.configuration->setInt("mainServer.port", ports.base);
    RunningController running(*environment.configuration, [](service::ServerLogic& logic) {
        logic.registerHandler(
            "readsHere",
            [&logic](const Json::Value&, const service::ServerLogic::SessionPtr& session) {
                // Runs on the thread that serves the page. The reading waits there, and the test
                // build's check has to end the process at this call, before the reply below is
                // sent.
                logic.readConfigurationNow();
                logic.sendToWeb("read", "{}", session);
            },
            false, true);
    });
    const int port = running.waitServing();
    RawClient client(static_cast<std::uint16_t>(port));
    client.sendFrame("HELLO I AM PLUGIN");
    // Takes the answer to the greeting, so that the read at the end can only be for the request.
    client.readFrame();
    client.sendFrame("{\"name\": \"readsHere\"}");
    // Without the check the answer comes and the statement ends alive.
    client.readFrame();
}

TEST(PlantedWaitDeathTest, AWaitPlantedOnTheLinksThreadFailsAtTheWait)
{
    // The threadsafe style starts the test program anew for the death test. A plain fork would
    // carry over only the calling thread, and this test needs a controller with threads of its
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched against what the dying process writes to its error output, so an end for
    // another reason fails the test, just as a normal return does.
    EXPECT_DEATH(serveAHandlerThatReadsTheConfiguration(),
                 "the thread that serves pages was about to wait: the configuration read");
}

} // namespace
