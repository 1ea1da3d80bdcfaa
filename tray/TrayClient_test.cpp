/*
 * Runs the tray client against a running server on a local port and checks what goes over the
 * link, what reaches the interface, and which failed connects are logged. The client finds its
 * port in the registry, so a test steers it to another server, or to none, by publishing a
 * different number while it runs. Recorder holds what the server saw per session, and RecordingGui
 * holds the calls the client made. Both fill up while the test thread goes on, so the link tests
 * wait for a count or poll before they compare. The dispatch and reset tests need no link and call
 * the client's methods directly.
 */
#include "tray/TrayClient.h"

#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"
#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"
#include "tray/CommandToGui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace linktest;

// What the client asked of the interface, one line per call.
class RecordingGui : public CCommandToGui
{
public:
    void StartAnimation() override { record("start"); }
    void StopAnimation() override { record("stop"); }
    void ShowBalloon(const std::string& title, const std::string& text, int timeout) override
    {
        // The bars keep empty fields visible: an empty title and text with a timeout of 10 give
        // "balloon ||10".
        record("balloon " + title + "|" + text + "|" + std::to_string(timeout));
    }
    void AddGameInfo(const std::string& gameId, const std::string& url, const std::string& text) override
    {
        record("game " + gameId + "|" + url + "|" + text);
    }

    // Returns a copy made under the lock, because the client's reconnect thread may add a call
    // while the test compares.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Sets the number the client reads its port from. A client that is already running picks up a new
// one at a later attempt, which lets a test move it from one server to another.
void publishPort(int port)
{
    platform::RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config").setInt("port", port);
}

// A port nothing listens on.
int closedPort()
{
    // The server is started only to obtain a port number; the number is read before the stop,
    // after which this server no longer listens there.
    Recorder recorder;
    RunningServer server(recorder);
    const int port = server.port;
    server.stop();
    return port;
}

// Here "data" is a string that itself holds a JSON object, hence the doubled escaping. The tests
// compare this text with what arrived, so the client has to forward it unchanged.
const char kInstall[] = "{\"name\":\"install\",\"data\":\"{\\\"installKey\\\":\\\"g7\\\"}\"}";

class TrayClientLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        installGreeter(recorder, running.server);
        // The greeter is copied out before the handler is replaced, because the new handler still
        // calls it for everything except the wrong greetings.
        auto greeter = recorder.onMessage;
        recorder.onMessage = [this, greeter](const SessionPtr& session, const std::string& text) {
            // Only a text that arrives before the handshake is complete counts as a greeting. With
            // wrongGreetings at 1, the first link gets the plugin's greeting and the count drops
            // to 0, so the second link is greeted properly.
            if (!session->isHandshakeComplete() && wrongGreetings > 0)
            {
                --wrongGreetings;
                running.server.sendAndCompleteHandshake("HELLO I AM PLUGIN", session);
                return;
            }
            greeter(session, text);
        };
    }

    // The texts the service received on its n-th accepted session.
    std::vector<std::string> receivedOn(std::size_t session)
    {
        // A session that has not been accepted yet gives an empty list, so a test can poll for the
        // second link before it exists.
        const auto sessions = recorder.sessions();
        return session < sessions.size() ? recorder.messages(sessions[session]->id()) : std::vector<std::string>();
    }

    platform::test::TestRoot root;
    // Must stay above running, which takes it by reference: members are built in the order of
    // declaration and destroyed in reverse, so the recorder outlives the server that reports to
    // it.
    Recorder recorder;
    RunningServer running{recorder};
    RecordingGui gui;
    // Greetings still to be answered as if by another program.
    std::atomic<int> wrongGreetings{0};
};

TEST_F(TrayClientLinkTest, GreetsThenAsksForAllStatusesThenSendsTheInstallRequestOnce)
{
    publishPort(running.port);
    tray::TrayClient client(gui);
    client.setAttemptInterval(50ms);
    // Handed over before the client makes its first attempt, so there is no link yet and the
    // request has to wait for the greeting.
    client.setInstallRequest(kInstall);
    client.enableReconnect();
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 3));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM TRAY", "{\"name\": \"getAllStatuses\", \"data\": {}}", kInstall}),
              receivedOn(0));

    // A second link asks for the statuses again but does not repeat the request.
    recorder.sessions()[0]->close();
    // The count runs over all sessions: three texts on the first link and two on the second make
    // 5.
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 5));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM TRAY", "{\"name\": \"getAllStatuses\", \"data\": {}}"}),
              receivedOn(1));
    EXPECT_FALSE(client.hasInstallRequest());
}

TEST_F(TrayClientLinkTest, ARequestHandedOverOnAGreetedLinkGoesOutAtOnce)
{
    publishPort(running.port);
    tray::TrayClient client(gui);
    client.setAttemptInterval(50ms);
    client.enableReconnect();
    // Two messages are the greeting and the status request, so the link is already greeted when
    // the request is handed over.
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 2));
    client.setInstallRequest(kInstall);
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 3));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM TRAY", "{\"name\": \"getAllStatuses\", \"data\": {}}", kInstall}),
              receivedOn(0));
    // The server may record the text before the client has noted it as written, so this is polled
    // rather than checked once.
    EXPECT_TRUE(eventually([&] { return !client.hasInstallRequest(); }));
    // A single accepted session shows that the request used the open link and did not cause a new
    // one.
    EXPECT_EQ(1u, recorder.count(Kind::Accepted));
}

// The limit is set to the request's own length, 51 characters. The greeting (15) and the status
// request (38) are each shorter, so the first link gets through the greeting before it is refused.
TEST_F(TrayClientLinkTest, ARequestTheFirstLinkCouldNotTakeGoesOutOnTheNext)
{
    LogCapture log(Poco::Logger::get("TrayClient"));
    publishPort(running.port);
    tray::TrayClient client(gui);
    // The long interval leaves time to lift the limit after the warning appears; with a short one
    // the second link could be refused as well.
    client.setAttemptInterval(1s);
    client.setInstallRequest(kInstall);
    // The first link refuses the request (it is closed for holding too much unwritten).
    client.communicator()->setUnsentLimit(std::string(kInstall).size());
    client.enableReconnect();
    const std::string kept = "the install request was not sent; it is kept for the next link";
    ASSERT_TRUE(eventually([&] {
        const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
        return std::find(warnings.begin(), warnings.end(), kept) != warnings.end();
    }));
    client.communicator()->setUnsentLimit(0);
    EXPECT_TRUE(client.hasInstallRequest());

    ASSERT_TRUE(eventually([&] { return receivedOn(1).size() >= 3; }));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM TRAY", "{\"name\": \"getAllStatuses\", \"data\": {}}", kInstall}),
              receivedOn(1));
    // The first link must not have delivered the request, or the service would receive it twice.
    const auto first = receivedOn(0);
    EXPECT_EQ(first.end(), std::find(first.begin(), first.end(), kInstall));
    EXPECT_TRUE(eventually([&] { return !client.hasInstallRequest(); }));
}

TEST_F(TrayClientLinkTest, TheInstallRequestSurvivesAFailedAttempt)
{
    publishPort(closedPort());
    tray::TrayClient client(gui);
    client.setAttemptInterval(50ms);
    client.setInstallRequest(kInstall);
    client.enableReconnect();
    // Waiting for two failures shows that the request outlives repeated attempts, not just the
    // first.
    ASSERT_TRUE(eventually([&] { return client.failures() >= 2; }));
    EXPECT_TRUE(client.hasInstallRequest());

    publishPort(running.port);
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 3));
    // The failed attempts went to another port and left no session here, so the first link is
    // session 0 and the request is its third text.
    EXPECT_EQ(kInstall, receivedOn(0).at(2));
}

TEST_F(TrayClientLinkTest, AWrongGreetingClosesTheLinkAndTheClientComesBack)
{
    wrongGreetings = 1;
    LogCapture log(Poco::Logger::get("TrayClient"));
    publishPort(running.port);
    tray::TrayClient client(gui);
    client.setAttemptInterval(50ms);
    client.enableReconnect();
    // One greeting on the refused link, then a greeting and a status request on the next, make 3.
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 3));
    // The greeting alone shows that the client asks for nothing on a link whose answer was not the
    // service's.
    EXPECT_EQ(std::vector<std::string>{"HELLO I AM TRAY"}, receivedOn(0));
    EXPECT_EQ((std::vector<std::string>{"HELLO I AM TRAY", "{\"name\": \"getAllStatuses\", \"data\": {}}"}),
              receivedOn(1));
    EXPECT_EQ(std::vector<std::string>{"HANDSHAKE ERROR"}, log.texts(Poco::Message::PRIO_ERROR));
}

TEST_F(TrayClientLinkTest, NoPortMeansNoAttempt)
{
    tray::TrayClient client(gui);
    client.setAttemptInterval(20ms);
    client.enableReconnect();
    // At 20 ms per attempt this pause has room for about 15 attempts. Both checks below are
    // needed: an attempt that failed would not show up as an accepted session.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, recorder.count(Kind::Accepted));
    EXPECT_EQ(0, client.failures());
}

TEST_F(TrayClientLinkTest, MessagesFromTheServiceReachTheInterface)
{
    publishPort(running.port);
    tray::TrayClient client(gui);
    client.enableReconnect();
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 2));
    running.server.send(
        "{\"name\":\"trayStatus\",\"data\":{\"game_id\":\"7\",\"game_url\":\"http://g/7\",\"text\":\"Seven\"}}",
        recorder.sessions()[0], OutgointMsgDestination::Tray);
    // A greeting repeated after the handshake is not a JSON object and is ignored. It is sent
    // between two real messages to show that the one after it still gets through.
    running.server.send("HELLO I AM SERVICE", recorder.sessions()[0], OutgointMsgDestination::Tray);
    running.server.send("{\"name\":\"trayIconStatus\",\"data\":{\"type\":\"inactive\"}}", recorder.sessions()[0],
                        OutgointMsgDestination::Tray);
    ASSERT_TRUE(eventually([&] { return gui.calls().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"game 7|http://g/7|Seven", "stop"}), gui.calls());
}

struct DispatchCase
{
    const char* message;
    const char* call; // "" when nothing may be called
};

class TrayClientDispatchTest : public ::testing::TestWithParam<DispatchCase>
{
protected:
    platform::test::TestRoot root;
    RecordingGui gui;
};

// The client is never told to connect, so dispatchMessage runs on the test's own thread and the
// calls can be compared at once, without waiting.
TEST_P(TrayClientDispatchTest, RoutesByNameAndIgnoresWhatItCannotRead)
{
    tray::TrayClient client(gui);
    client.dispatchMessage(GetParam().message);
    // An empty call text means that no call at all may be recorded, not one call with empty text.
    const std::vector<std::string> expected =
        *GetParam().call ? std::vector<std::string>{GetParam().call} : std::vector<std::string>();
    EXPECT_EQ(expected, gui.calls());
}

// Only the exact text "inactive" stops the icon; "Inactive", an empty type and a missing type all
// start it. A numeric game_id of 7 is read as "7" and a missing game_url as "", but an array as
// game_id drops the whole message.
INSTANTIATE_TEST_SUITE_P(
    Messages, TrayClientDispatchTest,
    ::testing::Values(
        DispatchCase{R"({"name":"trayStatus","data":{"game_id":"7","game_url":"u","text":"t"}})", "game 7|u|t"},
        DispatchCase{R"({"name":"trayStatus","data":"{\"game_id\":\"7\",\"game_url\":\"u\",\"text\":\"t\"}"})",
                     "game 7|u|t"},
        DispatchCase{R"({"name":"trayStatus","data":{"game_id":7,"text":"new caption"}})", "game 7||new caption"},
        DispatchCase{R"({"name":"trayStatus","data":{"game_id":["7"],"text":"t"}})", ""},
        DispatchCase{R"({"name":"trayIconStatus","data":{"type":"active"}})", "start"},
        DispatchCase{R"({"name":"trayIconStatus","data":{"type":""}})", "start"},
        DispatchCase{R"({"name":"trayIconStatus","data":{}})", "start"},
        DispatchCase{R"({"name":"trayIconStatus","data":{"type":"inactive"}})", "stop"},
        DispatchCase{R"({"name":"trayIconStatus","data":{"type":"Inactive"}})", "start"},
        DispatchCase{R"({"name":"trayNotification","data":{"title":"T","body":"B"}})", "balloon T|B|10"},
        DispatchCase{R"({"name":"trayNotification","data":{"title":"","body":""}})", "balloon ||10"},
        DispatchCase{R"({"name":"trayIconStatus","data":["inactive"]})", ""},
        DispatchCase{R"({"name":"trayIconStatus","data":"not json"})", ""},
        DispatchCase{R"({"name":"trayIconStatus"})", ""},
        DispatchCase{R"({"name":"status","data":{"type":"inactive"}})", ""},
        DispatchCase{R"({"data":{"type":"inactive"}})", ""}, DispatchCase{R"(["trayIconStatus"])", ""},
        DispatchCase{"HELLO I AM SERVICE", ""}, DispatchCase{"{\"name\":\"trayIconStatus\",", ""}));

// Compares only the start of the text, because the port number follows it. Other warnings on the
// same logger are not counted.
std::size_t failureWarnings(const LogCapture& log)
{
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    return static_cast<std::size_t>(std::count_if(warnings.begin(), warnings.end(), [](const std::string& text) {
        return text.rfind("TRAY FAILED TO CONNECT, PORT: ", 0) == 0;
    }));
}

TEST(TrayClientWarningTest, AMinuteUnreachableLogsAHandfulOfWarningsFurtherApart)
{
    platform::test::TestRoot root;
    publishPort(closedPort());
    RecordingGui gui;
    LogCapture log(Poco::Logger::get("TrayClient"));
    tray::TrayClient client(gui);
    // Every attempt stands for one of the base's attempts three seconds apart.
    std::atomic<std::int64_t> now{1000};
    std::atomic<int> attempts{0};
    client.setClock([&] {
        ++attempts;
        return now.fetch_add(3);
    });
    client.setAttemptInterval(5ms);
    client.enableReconnect();
    ASSERT_TRUE(eventually([&] { return client.failures() >= 20; }));
    // Stopped before counting so that no warning is added between the two checks. The clock also
    // refers to now and attempts, which are declared after client and so are destroyed before it.
    client.stop();
    // If the clock is read once per failure, 20 failures cover about a minute. With the spacing
    // doubling from 1 s, warnings then fall at 0, 3, 6, 12, 21 and 39 s, which makes the upper
    // bound of 6.
    EXPECT_GE(failureWarnings(log), 3u);
    EXPECT_LE(failureWarnings(log), 6u);
}

TEST(TrayClientWarningTest, AfterADisconnectTheFirstFailureWarnsAgainAtOnce)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running(recorder);
    installGreeter(recorder, running.server);
    const int unreachable = closedPort();
    publishPort(unreachable);
    RecordingGui gui;
    LogCapture log(Poco::Logger::get("TrayClient"));
    tray::TrayClient client(gui);
    client.setClock([] { return std::int64_t{1000}; }); // no time passes: only a reset allows a warning
    client.setAttemptInterval(5ms);
    client.enableReconnect();
    ASSERT_TRUE(eventually([&] { return client.failures() >= 5; }));
    // The clock stands at 1000, so the first failure warns and moves the next warning to a later
    // time that never comes; the other failures stay silent.
    EXPECT_EQ(1u, failureWarnings(log));

    publishPort(running.port);
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 2));
    // The port is changed before the link is closed; otherwise the client could simply reconnect
    // to the running server and no failure would follow.
    publishPort(unreachable);
    recorder.sessions()[0]->close();
    ASSERT_TRUE(eventually([&] { return client.failures() >= 5; }));
    client.stop();
    // One warning comes from before the link and one from the first failure after it closed.
    EXPECT_EQ(2u, failureWarnings(log));
}

// The link's reports, one letter each: c a link came up, f an attempt failed, x the link
// closed. No time passes, so only a reset of the spacing lets a later failure warn. A real link
// comes up before it closes, so only reports made here tell the two resets apart.
struct ReportsCase
{
    const char* name;
    const char* reports;
    std::size_t warnings;
};

class TrayClientWarningResetTest : public ::testing::TestWithParam<ReportsCase>
{};

TEST_P(TrayClientWarningResetTest, OnlyALinkThatCameUpOrClosedLetsTheNextFailureWarnAtOnce)
{
    platform::test::TestRoot root; // no port published: the client makes no attempt of its own
    RecordingGui gui;
    LogCapture log(Poco::Logger::get("TrayClient"));
    tray::TrayClient client(gui);
    client.setClock([] { return std::int64_t{1000}; });
    // The session is never connected; it only serves as the argument the callbacks require.
    const auto session = std::make_shared<common::network::Session>(*client.communicator());
    for (const char report : std::string(GetParam().reports))
    {
        if (report == 'c')
            client.onSessionConnected(session);
        else if (report == 'f')
            client.onConnectFailed(session);
        else
            client.onSessionClosed(session);
    }
    EXPECT_EQ(GetParam().warnings, failureWarnings(log));
}

// In "ffcf" the first f warns, the second is silent, c resets the spacing and the last f warns,
// which makes 2. In "cffxf" the same happens with x as the reset, so each of the two resets is
// tested apart from the other.
INSTANTIATE_TEST_SUITE_P(Reports, TrayClientWarningResetTest,
                         ::testing::Values(ReportsCase{"FailuresOnly", "fff", 1},
                                           ReportsCase{"ALinkCameUpInBetween", "ffcf", 2},
                                           ReportsCase{"ALinkClosedInBetween", "cffxf", 2}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
