/*
 * Runs the client against a real local server, with a lambda in place of the GTK dialog. The
 * fixture prepares a folder tree and a request; each test publishes a port where one matters,
 * dispatches the request on its own thread as main does, and then checks what the dialog was
 * given, what waitUntilSent returns or what the service recorded. The tests cover delivery, a
 * request arriving during the dialog, a service that appears late or not at all, cancelling, and
 * refused messages.
 */
#include "ui/UIClient.h"

#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace linktest;

const char* const kConfigKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config";

// Polls every 10 ms for up to kWait and looks once more at the end, so the condition must bear
// being called repeatedly.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

// The client looks the port up before each attempt, so a later call redirects a running client; 0
// keeps it from connecting.
void publishPort(int port)
{
    platform::RegistryKey(kConfigKey).setInt("port", port);
}

// The service's side: greets a ui session and records what it sends.
class ServiceSide
{
public:
    ServiceSide() { installGreeter(recorder, running.server); }

    std::vector<std::string> answers() const
    {
        // The greeting is recorded like any other message; it is taken out so that only answers
        // are counted.
        std::vector<std::string> texts = recorder.messages();
        texts.erase(std::remove(texts.begin(), texts.end(), std::string("HELLO I AM UI")), texts.end());
        return texts;
    }

    // Declared before running, which is built from it and so must also be destroyed first.
    Recorder recorder;
    RunningServer running{recorder};
};

class UIClientTest : public ::testing::Test
{
protected:
    UIClientTest()
    {
        // Games exists but Games/NotThere does not, which the request below relies on.
        std::filesystem::create_directories(root.driveC() + "/Games/Chosen One");
        std::filesystem::create_directories(root.path() + "/bin/icons");
    }

    // The lambda notes each call and its options in the fixture and returns choice at once;
    // nullopt plays a cancelled dialog. A plain int will do for dialogs, as the chooser runs on
    // the test's own thread.
    std::unique_ptr<ui::UIClient> makeClient(std::optional<std::string> choice)
    {
        return std::make_unique<ui::UIClient>(
            [this, choice](const ui::FolderDialogOptions& options) {
                ++dialogs;
                shown = options;
                return choice;
            },
            root.path() + "/bin");
    }

    platform::test::TestRoot root;
    int dialogs = 0;
    ui::FolderDialogOptions shown;
    const std::string request = R"({"name": "browseDir", "data": {"path": "C:/Games/NotThere", "caption": "Where to?",
                                    "sessionId": 7, "serviceId": 12, "installKey": "g7"}})";
};

TEST_F(UIClientTest, TheChosenFolderReachesTheGreetedServiceAndTheWaitEndsThere)
{
    ServiceSide service;
    publishPort(service.running.port);
    auto client = makeClient(root.driveC() + "/Games/Chosen One");
    client->enableReconnect();
    client->dispatchMessage(request);

    EXPECT_EQ(1, dialogs);
    EXPECT_EQ("Where to?", shown.title);
    // The requested C:/Games/NotThere is missing, so the dialog starts in its parent.
    EXPECT_EQ(root.driveC() + "/Games", shown.startFolder);
    EXPECT_EQ(root.path() + "/bin/icons/zelvo.ico", shown.iconFile);
    ASSERT_TRUE(client->waitUntilSent(kWait));
    ASSERT_TRUE(service.recorder.waitFor([&] { return !service.answers().empty(); }));
    EXPECT_EQ((std::vector<std::string>{R"({"name": "setUIDirSelected", "data": {"path": "C:/Games/Chosen One", )"
                                        R"("sessionId": 7, "serviceId": 12}})"}),
              service.answers());
    // The greeting has to come before the answer, even though the choice may be made before the
    // link is up.
    EXPECT_EQ("HELLO I AM UI", service.recorder.messages().front());
}

TEST_F(UIClientTest, ARequestOnTheLinkWhileTheDialogIsOpenShowsNoSecondDialog)
{
    ServiceSide service;
    publishPort(service.running.port);
    LogCapture capture(Poco::Logger::get("UIClient"));
    const std::string refused = "a second dialog is refused: only the request on the command line shows one: ";
    auto refusalLogged = [&] {
        // The log line ends with the refused text, so only its start is compared.
        for (const std::string& text : capture.texts(Poco::Message::PRIO_WARNING))
            if (text.rfind(refused, 0) == 0)
                return true;
        return false;
    };
    // Atomic and locked because a wrongly shown second dialog would run on the client's thread,
    // beside the first.
    std::atomic<int> shownDialogs{0};
    std::vector<std::thread::id> dialogThreads;
    std::mutex threadsMutex;
    ui::UIClient client(
        [&](const ui::FolderDialogOptions&) -> std::optional<std::string> {
            ++shownDialogs;
            {
                std::lock_guard<std::mutex> lock(threadsMutex);
                dialogThreads.push_back(std::this_thread::get_id());
            }
            // The user takes a while; meanwhile the service asks again on the link.
            eventually([&] { return refusalLogged(); });
            return root.driveC() + "/Games";
        },
        root.path() + "/bin");
    client.enableReconnect();
    // The test's own thread is held inside the chooser, so another one has to play the service.
    std::thread serviceAsks([&] {
        // A request sent before the handshake would be taken for a wrong greeting and close the
        // link.
        const bool greeted = eventually([&] {
            const auto sessions = service.recorder.sessions();
            return !sessions.empty() && sessions[0]->isHandshakeComplete();
        });
        // Giving up here still fails the test, since no refusal is then logged.
        if (!greeted)
            return;
        service.running.server.send(request, service.recorder.sessions()[0], OutgointMsgDestination::UI);
    });
    // Returns once the chooser has seen the refusal, or after kWait, so a missing refusal fails
    // the test and does not hang it.
    client.dispatchMessage(request);
    serviceAsks.join();

    EXPECT_TRUE(refusalLogged());
    EXPECT_EQ(1, shownDialogs.load());
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        EXPECT_EQ(std::vector<std::thread::id>{std::this_thread::get_id()}, dialogThreads);
    }
    ASSERT_TRUE(client.waitUntilSent(kWait));
    ASSERT_TRUE(service.recorder.waitFor([&] { return !service.answers().empty(); }));
    // Two requests were made, but only the one shown in a dialog is answered.
    EXPECT_EQ(1u, service.answers().size());
}

TEST_F(UIClientTest, TheAnswerOutlivesFailedAttemptsAndGoesOutOnce)
{
    // The server takes a port and gives it up at the end of the block, which leaves a number
    // nobody listens on.
    std::uint16_t goneport = 0;
    {
        Recorder recorder;
        RunningServer gone(recorder);
        goneport = gone.port;
    }
    publishPort(goneport);
    auto client = makeClient(root.driveC() + "/Games");
    client->enableReconnect();
    client->dispatchMessage(request);
    ASSERT_TRUE(client->hasReply());
    // Waits for a real failed attempt; otherwise the answer might meet the working service on the
    // first try.
    ASSERT_TRUE(eventually([&] { return client->failures() >= 1; }));
    EXPECT_FALSE(client->waitUntilSent(std::chrono::milliseconds(100)));

    ServiceSide service;
    // Published only once the new server is running; the next attempt reads this port and delivers
    // the kept answer.
    publishPort(service.running.port);
    ASSERT_TRUE(client->waitUntilSent(kWait));
    ASSERT_TRUE(service.recorder.waitFor([&] { return !service.answers().empty(); }));
    // Leaves time for a duplicate to arrive, which a count taken at once could miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1u, service.answers().size());
}

TEST_F(UIClientTest, WithoutAServiceTheWaitEndsUnsentAtItsLimit)
{
    publishPort(0);
    auto client = makeClient(root.driveC() + "/Games");
    client->enableReconnect();
    client->dispatchMessage(request);
    // With port 0 no session is ever greeted, so the wait runs its full 300 ms and the answer
    // stays readable.
    EXPECT_FALSE(client->waitUntilSent(std::chrono::milliseconds(300)));
    EXPECT_NE(std::string::npos, client->reply().find("\"C:/Games\""));
}

TEST_F(UIClientTest, ACancelledDialogLeavesNothingToWaitFor)
{
    publishPort(0);
    auto client = makeClient(std::nullopt);
    client->dispatchMessage(request);
    EXPECT_EQ(1, dialogs);
    EXPECT_FALSE(client->hasReply());
    // A limit of 0 succeeds because there is no answer, which is checked before the deadline.
    EXPECT_TRUE(client->waitUntilSent(std::chrono::milliseconds(0)));
}

TEST_F(UIClientTest, AnEmptyPathOpensTheDialogWithoutAStartFolder)
{
    auto client = makeClient(std::nullopt);
    // The ids and the install key are left out too, and the dialog still opens.
    client->dispatchMessage(R"({"name": "browseDir", "data": {"path": "", "caption": "c"}})");
    EXPECT_EQ(1, dialogs);
    EXPECT_EQ("", shown.startFolder);
}

// name becomes the test's suffix, so it must be unique and alphanumeric; text is handed to
// dispatchMessage as it stands.
struct RefusedCase
{
    const char* name;
    const char* text;
};

// UIClientTest already derives from ::testing::Test, so only the parameter interface is added.
class RefusedMessageTest : public UIClientTest, public ::testing::WithParamInterface<RefusedCase>
{};

TEST_P(RefusedMessageTest, ShowsNoDialogLeavesNothingToSendAndIsLogged)
{
    LogCapture capture;
    auto client = makeClient(root.driveC() + "/Games");
    client->dispatchMessage(GetParam().text);
    EXPECT_EQ(0, dialogs);
    EXPECT_FALSE(client->hasReply());
    const std::vector<std::string> errors = capture.texts(Poco::Message::PRIO_ERROR);
    // Exactly one error, holding the whole refused text, shows that the message stopped at the
    // first check it failed.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(GetParam().text)) << errors[0];
}

// NotJson and Array fail in parseObject, OtherName finds no handler, and the last two reach the
// check of data. DataAsString carries an object written inside a string, which is not parsed a
// second time.
INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedMessageTest,
    ::testing::Values(RefusedCase{"NotJson", "browseDir C:/Games"}, RefusedCase{"Array", R"(["browseDir"])"},
                      RefusedCase{"OtherName", R"({"name": "install", "data": {"path": "C:/Games"}})"},
                      RefusedCase{"DataAsString", R"({"name": "browseDir", "data": "{\"path\": \"C:/Games\"}"})"},
                      RefusedCase{"NoData", R"({"name": "browseDir"})"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
