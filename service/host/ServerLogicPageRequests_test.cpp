/*
 * Runs a whole controller over a prepared machine root and talks to it as its clients do: a client
 * greets as a page or as the ui program, sends a request, and the test compares what is heard with
 * what the settings, the game managers and the logic's getters say afterwards. PageRequestsTest
 * sets this up, and the other fixtures derive from it, with a table of cases, or with a ui client
 * and a second page for the folder dialogs. The usual order is request(), then heard(), whose
 * probe marks the end of the answers, so that silence can be checked without waiting for a
 * timeout. Values that the service takes up at its start are written first and followed by
 * restart().
 */
#include "service/host/ServerLogic.h"

#include "common/FastMutex.h"
#include "common/JsonText.h"
#include "common/Utilities.h"
#include "platform/Process.h"
#include "platform/ProcessStart.h"
#include "platform/Registry.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
#include "service/games/GameManager.h"
#include "service/host/Controller.h"
#include "service/host/testing/HostTestSupport.h"
#include "service/settings/Settings.h"
#include "service/sysinfo/EventStore.h"

#include <Poco/Exception.h>
#include <Poco/UUID.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace {

using namespace hosttest;
using linktest::RawClient;
namespace fs = std::filesystem;

constexpr int kAlpha = 5; // installed in D:\Games\Alpha, has an install key and an options program
constexpr int kBeta = 7;  // not installed, larger than E:

// A served controller over two games, D: and E: mapped to folders of the test's machine root
// (E: and C: reported small), and a greeted page.
class PageRequestsTest : public ::testing::Test
{
protected:
    // The drives, the games file and the registry values are in place before start(), which waits
    // until both games have been read from that file.
    void SetUp() override
    {
        fs::create_directories(environment.root.path() + "/drive_d");
        fs::create_directories(environment.root.path() + "/drive_e");
        environment.root.set("ZELVO_DRIVES",
                             "D=" + environment.root.path() + "/drive_d;E=" + environment.root.path() + "/drive_e");
        // C: and E: are far too small for beta's size of 5000000, so a folder proposed for beta
        // ends up on D:, which has no entry here.
        environment.root.set("ZELVO_DRIVE_SIZES", "C=1000;E=2000");
        writeGames("live");
        // alpha counts as installed by these values alone: only the drive folders are made on
        // disk, so neither D:\Games\Alpha nor its options.exe exists there.
        settingsKey("\\zelvoservice\\games\\alpha").setString("path", "D:\\Games\\Alpha");
        settingsKey("\\zelvoservice\\games\\alpha").setString("status", "0");
        settingsKey("\\zelvoservice\\games\\alpha").setString("last_version", "1.0");
        // The environment's name takes the place of {envname}: "live" leads to games-live.xml and
        // "qa1" to games-qa1.xml, the names writeGames() gives its files.
        environment.configuration->setString("game-info-reader.local.location",
                                             environment.root.path() + "/games-{envname}.xml");
        start();
    }

    // Writes the same two games for whichever environment is named, so the count stays 2 after a
    // change of environment. A file already there is replaced, which is how a test puts back a
    // good file after a broken one.
    void writeGames(const std::string& environmentName)
    {
        // The stream is a temporary that is flushed and closed at the end of this statement, so a
        // check begun after the return reads the complete file.
        std::ofstream(environment.root.path() + "/games-" + environmentName + ".xml")
            << "<config><versions service_version_min=\"\"/><installer url=\"\"/><icons url=\"\"/>"
            << "<game id=\"5\" name=\"alpha\" version=\"1.0\" install_key=\"Alpha-Key\" size=\"1000\" "
               "opt_name=\"options.exe\"/>"
            << "<game id=\"7\" name=\"beta\" version=\"1.0\" size=\"5000000\"/></config>";
    }

    // Opens the registry directly, past the Settings object of the running service. Tests that
    // change a start value this way call restart() afterwards; one also uses it to see what has
    // really reached the store.
    static platform::RegistryKey settingsKey(const std::string& below)
    {
        return platform::RegistryKey(std::string(kRegistryRoot) + below);
    }

    // Brings up a new controller over whatever the root and the configuration hold now, and renews
    // running, port, logic and page. A fatal failure returns from here at once; during SetUp it
    // also keeps the test's body from running.
    void start()
    {
        PortRange ports;
        environment.configuration->setInt("mainServer.port", ports.base);
        // "whoami" tells a client the id the service gave its session.
        running = std::make_unique<RunningController>(*environment.configuration, [](service::ServerLogic& served) {
            served.registerHandler(
                "whoami",
                [&served](const Json::Value&, const service::ServerLogic::SessionPtr& session) {
                    // Given the session, sendToWeb answers the asker alone, so two clients that
                    // ask at the same time cannot read each other's id.
                    served.sendToWeb("you", "{\"id\": " + std::to_string(session->id()) + "}", session);
                },
                false, true);
        });
        port = static_cast<std::uint16_t>(running->waitServing());
        // Zero means that no port came to be served; greeted() would then have nothing to connect
        // to.
        ASSERT_NE(0, port);
        logic = running->controller.serverLogic();
        ASSERT_NE(nullptr, logic);
        // A served port does not yet mean that the games have been read. Without this wait a first
        // request could be answered as one for an unknown game.
        ASSERT_TRUE(
            linktest::eventually([this] { return logic->gameRegistry() && logic->gameRegistry()->count() == 2; }));
        page = greeted("PLUGIN");
    }

    // Ends the service and starts another over the same root, so that only stored state survives.
    // Clients other than page are not reconnected; a test that holds some has to greet them again.
    void restart()
    {
        page.reset();
        // The test's own shared pointer is let go before the controller, as it would otherwise
        // keep the logic alive longer than the controller it belongs to.
        logic.reset();
        running.reset();
        start();
    }

    void TearDown() override
    {
        // The same order as in restart(): client, logic, controller. The extra clients of
        // FolderDialogTest are closed later still, when the fixture object itself is destroyed.
        page.reset();
        logic.reset();
        running.reset();
    }

    // Connects and completes the greeting; "PLUGIN" makes a page session and "UI" one of the ui
    // program. The service's greeting is read here, so that heard() does not meet it as a first
    // message that is no JSON.
    std::unique_ptr<RawClient> greeted(const std::string& kind)
    {
        auto client = std::make_unique<RawClient>(port);
        client->sendFrame("HELLO I AM " + kind);
        // An EXPECT, since the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), client->readFrame());
        return client;
    }

    // The data is pasted in as JSON text, not as a string to be quoted: callers pass "{}", "[]" or
    // "\"\"", and build values with backslashes through Json::Value or write them already escaped.
    static void request(RawClient& client, const std::string& name, const std::string& data)
    {
        client.sendFrame("{\"name\": \"" + name + "\", \"data\": " + data + "}");
    }
    void request(const std::string& name, const std::string& data) { request(*page, name, data); }

    // Every message the client hears until the answer to its probe (a request nobody serves,
    // answered to the asker only), in order. Requests are served one at a time, in order.
    static std::vector<Json::Value> heard(RawClient& client)
    {
        client.sendFrame(R"({"name": "probe", "data": {}})");
        std::vector<Json::Value> messages;
        // readFrame() gives nothing when no further frame comes; the loop then ends without the
        // probe's answer, which is reported as a failure below.
        while (const auto frame = client.readFrame())
        {
            Json::Value message;
            EXPECT_TRUE(common::parseJson(*frame, message)) << *frame;
            // Both the code and the extra text are compared, so other errors, even another 715,
            // stay in the result as messages the test has to account for.
            if (message["name"].asString() == "error" && message["data"]["code"].asInt() == 715
                && message["data"]["extra"].asString() == "probe")
                return messages;
            messages.push_back(message);
        }
        ADD_FAILURE() << "the probe was not answered";
        return messages;
    }
    std::vector<Json::Value> heard() { return heard(*page); }

    // Keeps order and repetitions. Comparing the result with ASSERT_EQ therefore fixes the number
    // of messages too, after which messages[0] may be indexed.
    static std::vector<std::string> names(const std::vector<Json::Value>& messages)
    {
        std::vector<std::string> result;
        for (const Json::Value& message : messages)
            result.push_back(message["name"].asString());
        return result;
    }

    // Looked up anew on each call, because a restart or a change of environment puts another
    // registry, with other managers, in place of the old one.
    std::shared_ptr<service::GameManager> manager(int id) { return logic->gameRegistry()->get(id); }

    // Declared first and so destroyed last: the controller is built on a reference to this
    // configuration and has to be gone before it.
    ServiceEnvironment environment;
    std::unique_ptr<RunningController> running;
    std::shared_ptr<service::ServerLogic> logic;
    std::unique_ptr<RawClient> page;
    std::uint16_t port = 0;
};

// install folders

struct DefaultFolderCase
{
    const char* name;
    const char* lastDir; // nullptr: none stored
    int serviceId;
    std::vector<std::string> heard; // "name:code" for errors, "name:path" for the answer
};

// WithParamInterface only adds GetParam(); the fixture is a ::testing::Test already, and
// TestWithParam would bring in a second such base.
class DefaultFolderTest : public PageRequestsTest, public ::testing::WithParamInterface<DefaultFolderCase>
{};

// Turns each message into a short text and compares the whole list, so an additional or missing
// message fails as well. For the unknown game 99 the list is "error:701" followed by
// "setDefaultInstallDir:", an answer whose path is empty.
TEST_P(DefaultFolderTest, ProposesTheGamesFolderOrTheRoomiestDrive)
{
    if (GetParam().lastDir)
    {
        settingsKey("\\zelvoservice\\Games").setString("LastDir", GetParam().lastDir);
        // The folder was written past the running service; the restart makes it take the value up.
        restart();
    }
    request("getDefaultInstallDir", "{\"serviceId\": " + std::to_string(GetParam().serviceId) + "}");
    std::vector<std::string> seen;
    for (const Json::Value& message : heard())
    {
        const Json::Value& data = message["data"];
        if (message["name"] == "error")
            seen.push_back("error:" + std::to_string(data["code"].asInt()));
        else
        {
            // The answer repeats the id that was asked for, even when it is that of no known game.
            EXPECT_EQ(GetParam().serviceId, data["serviceId"].asInt());
            seen.push_back(message["name"].asString() + ":" + data["path"].asString());
        }
    }
    EXPECT_EQ(GetParam().heard, seen);
}

// alpha is answered with its own folder although E:\Elsewhere is preferred. For beta "D:\Games"
// and "D:\Games\" give the same path with a single separator, while E:\Games gives way to D:, as
// E: holds too little. Pages hear slashes where the store has backslashes.
INSTANTIATE_TEST_SUITE_P(
    Games, DefaultFolderTest,
    ::testing::Values(
        DefaultFolderCase{
            "InstalledGameKeepsItsFolder", "E:\\Elsewhere", kAlpha, {"setDefaultInstallDir:D:/Games/Alpha"}},
        DefaultFolderCase{"PreferredFolderGetsTheName", "D:\\Games", kBeta, {"setDefaultInstallDir:D:/Games/beta"}},
        DefaultFolderCase{
            "PreferredFolderWithItsSeparator", "D:\\Games\\", kBeta, {"setDefaultInstallDir:D:/Games/beta"}},
        DefaultFolderCase{"TooSmallDriveGivesTheRoomiest", "E:\\Games", kBeta, {"setDefaultInstallDir:D:/Games/beta"}},
        DefaultFolderCase{"NoPreferredFolder", nullptr, kBeta, {"setDefaultInstallDir:D:/Games/beta"}},
        DefaultFolderCase{"UnknownGame", nullptr, 99, {"error:701", "setDefaultInstallDir:"}}),
    [](const ::testing::TestParamInfo<DefaultFolderCase>& testCase) { return std::string(testCase.param.name); });

TEST_F(PageRequestsTest, ThePreferredFolderGainsItsSeparatorOnce)
{
    settingsKey("\\zelvoservice\\Games").setString("LastDir", "D:\\Games");
    restart();
    // The getter gives the backslash form; it is the message to the page that carries slashes. The
    // stored "D:\Games" had no separator at its end, and the next line expects exactly one.
    EXPECT_EQ("D:\\Games\\beta", logic->defaultInstallDir(kBeta));
    EXPECT_EQ("D:\\Games\\", logic->gamesLastDir());
}

// In the table each row has either an error or an answerPath and nullptr for the other, so one
// message is expected per row.
struct ChangeFolderCase
{
    const char* name;
    std::string value;
    int serviceId;
    const char* error;      // the game error's code, or nullptr
    const char* answerPath; // the broadcast's path, or nullptr when none comes
    const char* storedPath; // "path" of the game afterwards
    int storedStatus;       // "status" of the game afterwards
};

class ChangeFolderTest : public PageRequestsTest, public ::testing::WithParamInterface<ChangeFolderCase>
{};

// Sends one value and then looks at three places that have to agree: the stored "path", the
// manager's installPath() and the persisted status.
TEST_P(ChangeFolderTest, StoresOnlyAValidOtherFolderAndThenAsksForAFullUpdate)
{
    Json::Value data(Json::objectValue);
    data["serviceId"] = GetParam().serviceId;
    // Set through Json::Value, which escapes the backslashes; the table can thus hold the paths as
    // a user would type them.
    data["value"] = GetParam().value;
    request("changeDefaultInstallDir", common::toJsonString(data));
    const std::vector<Json::Value> messages = heard();
    std::vector<std::string> expected;
    if (GetParam().error)
        expected.push_back("error");
    if (GetParam().answerPath)
        expected.push_back("changeDefaultInstallDir");
    ASSERT_EQ(expected, names(messages));
    if (GetParam().error)
    {
        EXPECT_EQ(GetParam().error, std::to_string(messages[0]["data"]["code"].asInt()));
    }
    if (GetParam().answerPath)
    {
        // The compact form: keys in order, no blanks, inside a string.
        const std::string answer = messages.back()["data"].isString() ? messages.back()["data"].asString()
                                                                      : common::toJsonString(messages.back()["data"]);
        // The id is fixed at 5 because the rows that expect an answer all ask for alpha.
        EXPECT_EQ("{\"path\":\"" + std::string(GetParam().answerPath) + "\",\"serviceId\":5}", answer);
    }
    // alpha is looked at even in the row that asks for game 99: a refused request must not have
    // touched another game.
    EXPECT_EQ(GetParam().storedPath, manager(kAlpha)->settings()->getString("path", ""));
    EXPECT_EQ(GetParam().storedPath, manager(kAlpha)->installPath());
    EXPECT_EQ(GetParam().storedStatus, manager(kAlpha)->persistedStatus());
}

// alpha's own folder is recognised across slashes, letter case and a final separator:
// "d:\games\ALPHA\" is answered as "d:/games/ALPHA" while the store keeps its spelling. Another
// folder is stored with backslashes and moves the status from 0 to 5. Windows reserves device
// names with an extension too, hence the row with nul.txt.
INSTANTIATE_TEST_SUITE_P(
    Values, ChangeFolderTest,
    ::testing::Values(
        ChangeFolderCase{"OwnFolderInSlashForm", "D:/Games/Alpha", kAlpha, nullptr, "D:/Games/Alpha",
                         "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"OwnFolderInOtherCase", "d:\\games\\ALPHA\\", kAlpha, nullptr, "d:/games/ALPHA",
                         "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"AnotherFolder", "D:\\Other\\Alpha", kAlpha, nullptr, "D:/Other/Alpha", "D:\\Other\\Alpha", 5},
        ChangeFolderCase{"ForbiddenCharacter", "D:\\Ga*mes", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"NoDrive", "Games\\Alpha", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"NameWindowsRefuses", "D:\\a?b", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"BarInAName", "D:\\Games\\a|b", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"DeviceName", "D:\\Games\\CON", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"DeviceNameWithAnExtension", "D:\\nul.txt\\Alpha", kAlpha, "723", nullptr, "D:\\Games\\Alpha",
                         0},
        ChangeFolderCase{"NameEndingInABlank", "D:\\Games \\Alpha", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"DriveThatDoesNotExist", "Q:\\x", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"Empty", "", kAlpha, "723", nullptr, "D:\\Games\\Alpha", 0},
        ChangeFolderCase{"UnknownGame", "D:\\Other", 99, "701", nullptr, "D:\\Games\\Alpha", 0}),
    [](const ::testing::TestParamInfo<ChangeFolderCase>& testCase) { return std::string(testCase.param.name); });

TEST_F(PageRequestsTest, TheGamesOwnFolderIsAnsweredWithoutTheChecksOfAnotherFolder)
{
    // D: full: no folder on it passes an install's checks.
    environment.root.set("ZELVO_DRIVE_SIZES", "C=1000;D=0;E=2000");
    restart();
    // What a page hears; the game keeps its folder and status.
    const auto ask = [this](const std::string& value) {
        // The three checks on the game stand in here because they hold for each value asked in
        // this test, accepted or refused.
        Json::Value data(Json::objectValue);
        data["serviceId"] = kAlpha;
        data["value"] = value;
        request("changeDefaultInstallDir", common::toJsonString(data));
        const std::vector<Json::Value> messages = heard();
        EXPECT_EQ("D:\\Games\\Alpha", manager(kAlpha)->settings()->getString("path", ""));
        EXPECT_EQ("D:\\Games\\Alpha", manager(kAlpha)->installPath());
        EXPECT_EQ(0, manager(kAlpha)->persistedStatus());
        return messages;
    };
    // Apart from ask() since it returns nothing: that allows ASSERT_EQ, while ask() hands back the
    // messages and is limited to EXPECT.
    const auto answered = [&ask](const std::string& value) {
        const std::vector<Json::Value> messages = ask(value);
        ASSERT_EQ(std::vector<std::string>{"changeDefaultInstallDir"}, names(messages)) << value;
    };
    answered("D:/Games/Alpha");
    answered("d:\\games\\ALPHA\\");
    {
        // Busy: its own folder is still no change.
        FastMutex::ScopedLock held(*manager(kAlpha)->game());
        answered("D:\\Games\\Alpha");
    }
    // The counterpart: with 0 reported for D:, a different folder there is refused with 723, which
    // shows that the answers above did not come from a drive with room.
    const std::vector<Json::Value> messages = ask("D:\\Games\\Other");
    ASSERT_EQ(std::vector<std::string>{"error"}, names(messages));
    EXPECT_EQ(723, messages[0]["data"]["code"].asInt());
}

// Checks the two ways in which a game is busy, its lock being held and its status not being idle,
// with the same refusal for both: code 722 to the page and nothing changed.
TEST_F(PageRequestsTest, ABusyGameKeepsItsFolderAndNothingIsBroadcast)
{
    const auto refuse = [this] {
        // In a raw string the doubled backslash reaches the service as it stands and is the JSON
        // escape for one, so the folder asked for is D:\Other.
        request("changeDefaultInstallDir", R"({"serviceId": 5, "value": "D:\\Other"})");
        const std::vector<Json::Value> messages = heard();
        ASSERT_EQ(std::vector<std::string>{"error"}, names(messages));
        EXPECT_EQ(722, messages[0]["data"]["code"].asInt());
        EXPECT_EQ(kAlpha, messages[0]["data"]["serviceId"].asInt());
        EXPECT_EQ("D:\\Games\\Alpha", manager(kAlpha)->installPath());
        EXPECT_EQ("D:\\Games\\Alpha", manager(kAlpha)->settings()->getString("path", ""));
        EXPECT_EQ(0, manager(kAlpha)->persistedStatus());
    };
    {
        // A run or a launch holds the game's lock.
        FastMutex::ScopedLock held(*manager(kAlpha)->game());
        refuse();
    }
    // The lock was freed at the end of the block above, so this refusal rests on the status alone.
    // The persisted status is still 0 in refuse(): kUpdating is a state of the running service and
    // is not written to the store.
    ASSERT_TRUE(manager(kAlpha)->setStatus(service::kUpdating));
    refuse();
}

// A run's end tells the pages the game is idle, then sends its report before it lets go of the
// game: a change asked on that word is carried out once the run has let go.
TEST_F(PageRequestsTest, AChangeThatFollowsARunsIdleWordWaitsForTheRunsEnd)
{
    // Set once the thread holds the lock. A request sent earlier might be served before the lock
    // is taken, and the test would pass without any wait.
    std::atomic<bool> holding{false};
    const std::shared_ptr<Game> game = manager(kAlpha)->game();
    std::thread runEnd([&game, &holding] {
        FastMutex::ScopedLock held(*game);
        holding = true;
        // Short enough for the service to wait it out. The wait has an end, though: in the test
        // before, where the lock is held until the answer comes, the answer is a refusal.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (!holding)
        std::this_thread::yield();
    request("changeDefaultInstallDir", R"({"serviceId": 5, "value": "D:\\Other\\Alpha"})");
    const std::vector<Json::Value> messages = heard();
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that can still be joined ends the whole process.
    runEnd.join();
    ASSERT_EQ(std::vector<std::string>{"changeDefaultInstallDir"}, names(messages));
    EXPECT_EQ("D:\\Other\\Alpha", manager(kAlpha)->installPath());
    EXPECT_EQ(5, manager(kAlpha)->persistedStatus());
}

// Adds the two further parties of a folder dialog: ui, which reports the chosen folder, and other,
// a second page that must not hear what was meant for the first.
class FolderDialogTest : public PageRequestsTest
{
protected:
    void SetUp() override
    {
        // The base goes first, since greeted() connects to the port that start() sets.
        PageRequestsTest::SetUp();
        ui = greeted("UI");
        other = greeted("PLUGIN");
    }

    // Asks the "whoami" handler that start() registers. Whatever waits for the client is read
    // along with the answer, so a stray message fails here; 0 stands for no answer.
    static int sessionId(RawClient& client)
    {
        request(client, "whoami", "{}");
        const std::vector<Json::Value> messages = heard(client);
        EXPECT_EQ(std::vector<std::string>{"you"}, names(messages));
        return messages.empty() ? 0 : messages[0]["data"]["id"].asInt();
    }
    // The id of the page's session, as the ui program gets it.
    int pageSessionId() { return sessionId(*page); }
    // Runs work on the link's thread and waits for it.
    void onLogic(const std::function<void(service::ServerLogic&)>& work)
    {
        std::promise<void> done;
        logic->controller()->postToLogic([&](service::ServerLogic& serving) {
            work(serving);
            // Set after the work, so once the wait below succeeds, what the work changed on the
            // link's thread is in place and can be relied on by the test.
            done.set_value();
        });
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(30)));
    }
    // A dialog of the page's is under way, as if its ui program had started.
    void dialogStarted()
    {
        // Asked before the work is posted: "whoami" is itself served on the link's thread, so
        // waiting for its answer from inside the work would block the thread that has to give it.
        const int id = pageSessionId();
        onLogic([id](service::ServerLogic& serving) { serving.expectDialogAnswer(id, common::network::Asker()); });
    }

    std::unique_ptr<RawClient> ui;
    std::unique_ptr<RawClient> other;
};

struct ChosenFolderCase
{
    const char* name;
    std::string path;
    int serviceId;
    const char* answer;
};

class ChosenFolderTest : public FolderDialogTest, public ::testing::WithParamInterface<ChosenFolderCase>
{};

// Sends the folder as the ui program would. The page must hear the path in slash form and nothing
// besides it, and the ui and the other page must hear nothing.
TEST_P(ChosenFolderTest, ReachesOnlyTheAskingPageWithTheGamesNameAppendedWhenMissing)
{
    Json::Value data(Json::objectValue);
    data["sessionId"] = pageSessionId();
    data["serviceId"] = GetParam().serviceId;
    data["path"] = GetParam().path;
    // Without an awaited dialog the service would refuse the folder with 709.
    dialogStarted();
    request(*ui, "setUIDirSelected", common::toJsonString(data));
    // The ui is read first: once its probe is answered, its request has been served and the page's
    // message is on its way. Only then does the page send its own probe.
    EXPECT_TRUE(heard(*ui).empty());
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"setInstallDir"}, names(messages));
    EXPECT_EQ(GetParam().answer, messages[0]["data"]["path"].asString());
    EXPECT_EQ(std::vector<std::string>{"path"}, messages[0]["data"].getMemberNames());
    EXPECT_TRUE(heard(*other).empty()) << "another page heard the folder";
}

// The name is added unless the folder already contains it: "D:\Games" becomes "D:/Games/alpha",
// while "D:\Games\My alpha 2" stays. At a drive's root no second separator appears. Service id 0
// and the unknown 99 give no name to add.
INSTANTIATE_TEST_SUITE_P(
    Folders, ChosenFolderTest,
    ::testing::Values(ChosenFolderCase{"ParentFolderGetsTheName", "D:\\Games", kAlpha, "D:/Games/alpha"},
                      ChosenFolderCase{"FolderNamedAfterTheGameStays", "D:\\Games\\alpha", kAlpha, "D:/Games/alpha"},
                      ChosenFolderCase{"FolderHoldingTheNameStays", "D:\\Games\\My alpha 2", kAlpha,
                                       "D:/Games/My alpha 2"},
                      ChosenFolderCase{"DriveRootGetsTheName", "D:\\", kAlpha, "D:/alpha"},
                      ChosenFolderCase{"NoGameKeepsThePath", "D:\\Games", 0, "D:/Games"},
                      ChosenFolderCase{"UnknownGameKeepsThePath", "D:\\Games", 99, "D:/Games"},
                      ChosenFolderCase{"QuoteStaysJson", "D:\\Say \"hi\"", kAlpha, "D:/Say \"hi\"/alpha"}),
    [](const ::testing::TestParamInfo<ChosenFolderCase>& testCase) { return std::string(testCase.param.name); });

// Covers both ends of the exchange: the sender has to be a ui session and the session named in the
// data has to be a page's. Each wrong pairing is answered to the sender with 709.
TEST_F(FolderDialogTest, OnlyAUiSessionAnswersAndOnlyAPageSessionHearsIt)
{
    const std::string toPage = R"({"sessionId": )" + std::to_string(pageSessionId()) + R"(, "path": "D:\\Games"})";
    request(*other, "setUIDirSelected", toPage);
    std::vector<Json::Value> messages = heard(*other);
    ASSERT_EQ(std::vector<std::string>{"error"}, names(messages)) << "a page may not answer a dialog";
    EXPECT_EQ(709, messages[0]["data"]["code"].asInt());
    EXPECT_TRUE(heard().empty());

    // Here the ui program names its own session as the one to be told.
    request(*ui, "setUIDirSelected",
            R"({"sessionId": )" + std::to_string(sessionId(*ui)) + R"(, "path": "D:\\Games"})");
    messages = heard(*ui);
    ASSERT_EQ(std::vector<std::string>{"error"}, names(messages)) << "only page sessions hear a folder";
    EXPECT_EQ(709, messages[0]["data"]["code"].asInt());
}

TEST_F(FolderDialogTest, AUiAnswersOnlyADialogItsPageAskedForAndEachOnce)
{
    const std::string toPage = R"({"sessionId": )" + std::to_string(pageSessionId()) + R"(, "path": "D:\\Games"})";
    const auto answer = [&] {
        request(*ui, "setUIDirSelected", toPage);
        std::vector<Json::Value> refusal = heard(*ui);
        // Pairs what the page heard with the code the ui was refused with, 0 if it heard nothing:
        // {"setInstallDir"} with 0 is a folder passed on, nothing with 709 one refused.
        return std::make_pair(names(heard()), refusal.empty() ? 0 : refusal[0]["data"]["code"].asInt());
    };
    using Heard = std::pair<std::vector<std::string>, int>;
    EXPECT_EQ(Heard({}, 709), answer()) << "a folder pushed with no dialog asked";
    // Here the ui program does not start: the page hears why, and nobody answers for it.
    request(*page, "browseDir", R"({"serviceId": 0, "path": "D:\\Games"})");
    EXPECT_EQ(std::vector<std::string>{"error"}, names(heard()));
    EXPECT_EQ(Heard({}, 709), answer()) << "a folder pushed for a dialog not started";
    // The first answer uses up the one dialog awaited here, so the same text sent a second time is
    // refused.
    dialogStarted();
    EXPECT_EQ(Heard({"setInstallDir"}, 0), answer());
    EXPECT_EQ(Heard({}, 709), answer()) << "a dialog answered twice";
}

// A dialog's program, started in a group of its own as the launcher starts it, named to its
// dialog while what ends or answers the dialog comes before or after.
struct DialogProgramCase
{
    const char* name;
    // Runs on the link's thread between the dialog being expected and its program being named to
    // it, the time in which a real program is still starting.
    std::function<void(service::ServerLogic&, int page)> before; // the program is named
    // Runs straight after the naming, in the same task on the link's thread.
    std::function<void(service::ServerLogic&, int page)> after;
    // Whether the program's process group has to be gone in the end; false also covers a dialog
    // that is still waiting.
    bool ended;
};

// googletest finds this through the argument's type and prints the case's name; its default would
// be the bytes of a struct made of function objects.
void PrintTo(const DialogProgramCase& dialog, std::ostream* out)
{
    *out << dialog.name;
}

class DialogProgramTest : public FolderDialogTest, public ::testing::WithParamInterface<DialogProgramCase>
{};

// Follows a dialog in three steps: expected, then its program started, then the program named to
// it under the ticket. The ticket ties the program to this one dialog, even if the page has asked
// for others or the dialog has ended in the meantime.
TEST_P(DialogProgramTest, EndsWithItsDialogUnansweredWhenever)
{
    const int id = pageSessionId();
    std::uint64_t ticket = 0;
    onLogic([&](service::ServerLogic& serving) {
        ticket = serving.expectDialogAnswer(id, common::network::Asker());
        GetParam().before(serving, id);
    });
    platform::ProcessStartOptions options;
    options.program = "/bin/sleep";
    // The first argument is the program's own name by convention. Ten minutes are far longer than
    // the test needs, so a group that is gone was ended and did not run out.
    options.arguments = {"sleep", "600"};
    // With a session, and so a process group, of its own, the program can be ended as a group
    // without the signal reaching the test's process.
    options.newSession = true;
    platform::ProcessStartResult started = platform::startProcess(options);
    ASSERT_TRUE(started.process.valid()) << started.error;
    const platform::KeptChild program = started.process.letRunOn();
    onLogic([&](service::ServerLogic& serving) {
        // In PageGoneWhileItStarted the dialog is already gone here, so this call is the last
        // chance to end the program; in AnsweredWhileItStarted it has been answered and the
        // program must be left alone.
        serving.holdDialogProgram(id, ticket, program);
        GetParam().after(serving, id);
    });
    // Signal 0 delivers nothing and only asks whether the group can still be signalled.
    const auto ended = [&] { return !platform::killKeptGroup(program, 0); };
    if (GetParam().ended)
        EXPECT_TRUE(linktest::eventually(ended)) << "the dialog's program runs on";
    else
    {
        // Something that must not happen gives no event to wait for, so the program gets a fixed
        // time in which it could wrongly be ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(ended()) << "a dialog answered or awaited had its program ended";
        // Nobody else ends the program in these cases; left alone, it would outlast the test for
        // the rest of its ten minutes.
        platform::killKeptGroup(program, SIGKILL);
    }
}

const auto kNothing = [](service::ServerLogic&, int) {};
const auto kPageGone = [](service::ServerLogic& serving, int page) { serving.endDialogsOfPage(page); };

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogProgramTest,
                         ::testing::Values(DialogProgramCase{"PageGoneWhileItStarted", kPageGone, kNothing, true},
                                           DialogProgramCase{"PageGoneOnceItWasNamed", kNothing, kPageGone, true},
                                           DialogProgramCase{"PushedOutByLaterDialogs", kNothing,
                                                             [](service::ServerLogic& serving, int page) {
                                                                 // Eight more dialogs for the same page are enough to
                                                                 // push out the first, whose program has to end with
                                                                 // it although the page is still there.
                                                                 for (int more = 0; more < 8; ++more)
                                                                     serving.expectDialogAnswer(
                                                                         page, common::network::Asker());
                                                             },
                                                             true},
                                           DialogProgramCase{"AnsweredWhileItStarted",
                                                             [](service::ServerLogic& serving, int page) {
                                                                 // Taking the answer removes the dialog. When the
                                                                 // page goes afterwards, its dialogs are ended, but
                                                                 // this program no longer belongs to one and runs on.
                                                                 EXPECT_TRUE(serving.takeDialogAnswer(page, 0u));
                                                             },
                                                             kPageGone, false},
                                           DialogProgramCase{"Awaited", kNothing, kNothing, false}),
                         [](const ::testing::TestParamInfo<DialogProgramCase>& testCase) {
                             return std::string(testCase.param.name);
                         });

TEST_F(FolderDialogTest, AnAnswerForAClosedSessionIsDropped)
{
    const int gone = pageSessionId();
    page.reset();
    // Closing the client is noticed by the service only later. One page session, that of other,
    // remains once the old one is gone.
    ASSERT_TRUE(linktest::eventually([this] { return logic->pluginSessionCount() == 1; }));
    request(*ui, "setUIDirSelected", R"({"sessionId": )" + std::to_string(gone) + R"(, "path": "D:\\Games"})");
    // Nothing comes back to the ui, not even the 709 it gets for a dialog nobody asked for: the
    // user may simply have closed the page.
    EXPECT_TRUE(heard(*ui).empty());
    EXPECT_TRUE(heard(*other).empty());
}

// page data, environment, versions

TEST_F(PageRequestsTest, PageDataIsKeptAcrossARestartAndAnUnsetItemIsEmpty)
{
    request("getData", R"({"name": "never"})");
    std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"setData"}, names(messages));
    EXPECT_EQ("never", messages[0]["data"]["name"].asString());
    EXPECT_EQ("", messages[0]["data"]["value"].asString());

    // The name uses the kinds of characters isPageDataName() allows: letters, digits, an
    // underscore and a hyphen. The quotes in the value show that it is escaped on its way in and
    // out.
    request("setData", R"({"name": "Last_seen-1", "value": "b \"quoted\""})");
    EXPECT_TRUE(heard().empty()) << "setData answers nothing";
    // setData hands its write over and does not wait for the commit; reading the value back after
    // this shows that a shutdown does not lose it.
    restart();
    request("getData", R"({"name": "Last_seen-1"})");
    messages = heard();
    ASSERT_EQ(std::vector<std::string>{"setData"}, names(messages));
    EXPECT_EQ("b \"quoted\"", messages[0]["data"]["value"].asString());
}

// Another process's writer in the middle of its commit of the settings store: nobody may read
// the store itself meanwhile, nor write it.
class CommittingWriter
{
public:
    // Opens a connection of its own and keeps an exclusive transaction open until it is destroyed.
    // Failure is recorded with ADD_FAILURE, since ASSERT cannot be used in a constructor.
    explicit CommittingWriter(const std::string& path)
    {
        // The service's own commits (the port it published at its start) may still be under way.
        if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK || sqlite3_busy_timeout(_db, 30000) != SQLITE_OK
            || sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "the store cannot be locked";
    }
    ~CommittingWriter()
    {
        // Nothing was written in the transaction; the rollback just gives the lock back before the
        // connection is closed.
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(_db);
    }
    // A copy would roll back and close the same connection a second time.
    CommittingWriter(const CommittingWriter&) = delete;
    CommittingWriter& operator=(const CommittingWriter&) = delete;

private:
    sqlite3* _db = nullptr;
};

// The link's thread waits for no writer of the settings store: while one holds it, what a page
// stores is answered from at once, the versions and statuses (which read settings) come, and a
// new page is greeted; the item reaches the store once the writer is done.
TEST_F(PageRequestsTest, AWriterHoldingTheSettingsStoreDelaysNoAnswer)
{
    // Held by pointer so that the lock can be released in the middle of the test. The file is the
    // one in which the registry under the machine root is kept.
    auto writer = std::make_unique<CommittingWriter>(environment.root.path() + "/var/lib/zelvo/registry/HKLM.db");
    request("setData", R"({"name": "held", "value": "kept"})");
    request("getData", R"({"name": "held"})");
    request("getVersions", "{}");
    request("getStatus", "{}");
    const std::vector<Json::Value> messages = heard();
    // Three messages are indexed below; setData itself answers nothing, so the first one is the
    // answer to getData.
    ASSERT_LE(3u, messages.size());
    EXPECT_EQ("setData", messages[0]["name"].asString());
    // Answered from memory, as the value cannot have reached the locked store yet.
    EXPECT_EQ("kept", messages[0]["data"]["value"].asString());
    EXPECT_EQ("setVersions", messages[1]["name"].asString());
    EXPECT_EQ("availableServices", messages[2]["name"].asString());
    // One for each game, and both read settings to be made up.
    EXPECT_EQ(2, std::count_if(messages.begin(), messages.end(),
                               [](const Json::Value& message) { return message["name"] == "status"; }));
    EXPECT_NE(nullptr, greeted("PLUGIN"));
    writer.reset();
    // Read through the registry and not through the service, which would give the value from
    // memory whether or not it was ever written.
    EXPECT_TRUE(linktest::eventually([] {
        try
        {
            return settingsKey("\\zelvoservice\\data").getString("held") == "kept";
        }
        catch (const Poco::Exception&)
        {
            // A key that is not there yet makes the read throw; that counts as not yet stored and
            // is tried again.
            return false;
        }
    }));
}

struct RefusedDataCase
{
    const char* label;
    std::string request;
    std::string data;
};

class RefusedDataTest : public PageRequestsTest, public ::testing::WithParamInterface<RefusedDataCase>
{};

TEST_P(RefusedDataTest, IsAnsweredWith709AndStoresNothing)
{
    request(GetParam().request, GetParam().data);
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"error"}, names(messages));
    EXPECT_EQ(709, messages[0]["data"]["code"].asInt());
    // The refusal comes before the write, so no item may be left under the prefix.
    EXPECT_TRUE(logic->settings().keys("zelvoservice.data").empty());
}

// Sixty-five characters are one more than isPageDataName() allows; a name of sixty-four is
// accepted in the test of the item cap below. In the row labelled Empty the name is missing
// altogether. Reading is held to the same rule as writing.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedDataTest,
    ::testing::Values(RefusedDataCase{"Dot", "setData", R"({"name": "a.b", "value": "1"})"},
                      RefusedDataCase{"Backslash", "setData", R"({"name": "x\\y", "value": "1"})"},
                      RefusedDataCase{"SixtyFiveCharacters", "setData",
                                      "{\"name\": \"" + std::string(65, 'n') + "\", \"value\": \"1\"}"},
                      RefusedDataCase{"Empty", "setData", R"({"value": "1"})"},
                      RefusedDataCase{"Blank", "setData", R"({"name": "a b", "value": "1"})"},
                      RefusedDataCase{"ReadWithADot", "getData", R"({"name": "a.b"})"}),
    [](const ::testing::TestParamInfo<RefusedDataCase>& testCase) { return std::string(testCase.param.label); });

// With a cap of 2, "a" and the long name fill it. "c" is new and finds 2 items against a limit of
// 2, so it is refused; "a" exists already, skips the count and becomes "4".
TEST_F(PageRequestsTest, TheItemCapRefusesNewNamesButStillReplacesKnownOnes)
{
    // handleSetData() reads the cap on each request, so setting it on the running service is
    // enough.
    environment.configuration->setInt("zelvoservice.data.max-items", 2);
    request("setData", R"({"name": "a", "value": "1"})");
    request("setData", "{\"name\": \"" + std::string(64, 'b') + "\", \"value\": \"2\"}");
    request("setData", R"({"name": "c", "value": "3"})");
    request("setData", R"({"name": "a", "value": "4"})");
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"error"}, names(messages));
    EXPECT_EQ(709, messages[0]["data"]["code"].asInt());
    EXPECT_EQ(2u, logic->settings().keys("zelvoservice.data").size());
    EXPECT_EQ("4", logic->settings().getString("zelvoservice.data.a", ""));
    EXPECT_FALSE(logic->settings().has("zelvoservice.data.c"));
}

TEST_F(PageRequestsTest, TheSameEnvironmentChangesNothing)
{
    // Kept by shared pointer, so the old registry stays alive and a rebuilt one could not turn up
    // at the same address and pass for it.
    const std::shared_ptr<service::GMG> before = logic->gameRegistry();
    request("setEnvironment", R"({"name": "live"})");
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(before, logic->gameRegistry());
}

TEST_F(PageRequestsTest, AnotherEnvironmentRebuildsTheGamesAndTellsThePages)
{
    // Written before the request, because the change starts a new check that looks for
    // games-qa1.xml.
    writeGames("qa1");
    const std::shared_ptr<service::GMG> before = logic->gameRegistry();
    request("setEnvironment", R"({"name": "qa1"})");
    std::vector<Json::Value> messages;
    // The games are rebuilt by a check that runs on after the request is served, so the messages
    // may come after a probe's answer. They are gathered over several probes until there are
    // three: the available services and a status for each game.
    ASSERT_TRUE(linktest::eventually([&] {
        for (const Json::Value& message : heard())
            messages.push_back(message);
        return names(messages).size() >= 3;
    }));
    EXPECT_NE(before, logic->gameRegistry());
    EXPECT_EQ(2, logic->gameRegistry()->count());
    EXPECT_EQ("qa1", logic->environment());
    EXPECT_EQ("qa1", logic->settings().getString("config.environment", ""));
    ASSERT_EQ("availableServices", messages[0]["name"].asString());
    EXPECT_EQ("qa1", messages[0]["data"]["environment"].asString());
    EXPECT_EQ("status", messages[1]["name"].asString());
    EXPECT_EQ("status", messages[2]["name"].asString());
}

struct EnvironmentNameCase
{
    const char* label;
    std::string data;
    const char* environment; // afterwards
    bool refused;
};

class EnvironmentNameTest : public PageRequestsTest, public ::testing::WithParamInterface<EnvironmentNameCase>
{};

TEST_P(EnvironmentNameTest, OnlyAPlainNameIsTaken)
{
    request("setEnvironment", GetParam().data);
    const std::vector<Json::Value> messages = heard();
    if (GetParam().refused)
    {
        ASSERT_EQ(std::vector<std::string>{"error"}, names(messages));
        EXPECT_EQ(709, messages[0]["data"]["code"].asInt());
        // Nothing was stored to begin with: "live" is in force without a stored value, and a
        // refused name must not create one.
        EXPECT_EQ("", logic->settings().getString("config.environment", ""));
    }
    else
    {
        // Taken and stored although no games file exists for the name: the name's form decides,
        // not whether the configuration can be read.
        EXPECT_EQ(GetParam().environment, logic->settings().getString("config.environment", ""));
    }
    EXPECT_EQ(GetParam().environment, logic->environment());
}

// A missing name falls back to the number 0 and so reads as "0", and the number 12 as "12". An
// empty string is different: it is present, and it is refused.
INSTANTIATE_TEST_SUITE_P(Names, EnvironmentNameTest,
                         ::testing::Values(EnvironmentNameCase{"NoNameIsZero", "{}", "0", false},
                                           EnvironmentNameCase{"NumberIsItsText", R"({"name": 12})", "12", false},
                                           EnvironmentNameCase{"ParentFolder", R"({"name": "../x"})", "live", true},
                                           EnvironmentNameCase{"Separator", R"({"name": "qa/1"})", "live", true},
                                           EnvironmentNameCase{"Empty", R"({"name": ""})", "live", true}),
                         [](const ::testing::TestParamInfo<EnvironmentNameCase>& testCase) {
                             return std::string(testCase.param.label);
                         });

TEST_F(PageRequestsTest, ARefusedEnvironmentLeavesTheChecksWorking)
{
    request("setEnvironment", R"({"name": "../x"})");
    heard();
    // Had "../x" been taken, the location would now be "games-../x.xml" and this check would fail;
    // 0 is its success.
    EXPECT_EQ(0, logic->loadXmlConfig());
    EXPECT_EQ(2, logic->gameRegistry()->count());
}

struct ProblemCase
{
    const char* label;
    std::string data;
    int serviceId;
};

class LogErrorTest : public PageRequestsTest, public ::testing::WithParamInterface<ProblemCase>
{};

// The names shift on the way: the page's "code" is sent on as "error" and its "message" as
// "errorCode". One table row for each kind of game shows that a report goes out even when no game
// fits.
TEST_P(LogErrorTest, ReportsTheCodeAsErrorAndTheMessageAsErrorCode)
{
    request("logError", GetParam().data);
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"sendStat"}, names(messages));
    const Json::Value& stat = messages[0]["data"];
    EXPECT_EQ("problem", stat["type"].asString());
    // A report for the unknown game 99 carries 0, as the logic itself sends it and not a game's
    // manager.
    EXPECT_EQ(GetParam().serviceId, stat["data"]["serviceId"].asInt());
    EXPECT_EQ("E42", stat["data"]["error"].asString());
    EXPECT_EQ("it broke", stat["data"]["errorCode"].asString());
    EXPECT_EQ(logic->getZGuid(), stat["data"]["zGUID"].asString());
}

INSTANTIATE_TEST_SUITE_P(
    Games, LogErrorTest,
    ::testing::Values(ProblemCase{"KnownGame", R"({"serviceId": 5, "code": "E42", "message": "it broke"})", kAlpha},
                      ProblemCase{"NoGame", R"({"serviceId": 0, "code": "E42", "message": "it broke"})", 0},
                      ProblemCase{"UnknownGame", R"({"serviceId": 99, "code": "E42", "message": "it broke"})", 0}),
    [](const ::testing::TestParamInfo<ProblemCase>& testCase) { return std::string(testCase.param.label); });

TEST_F(PageRequestsTest, VersionsAreStringsFollowedByTheAvailableGames)
{
    // The data is a bare string here and not an object; the handler does not look at it.
    request("getVersions", "\"\"");
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ((std::vector<std::string>{"setVersions", "availableServices"}), names(messages));
    const Json::Value& versions = messages[0]["data"];
    // getMemberNames() gives the names sorted, so this list says nothing about the order in which
    // they were sent.
    EXPECT_EQ((std::vector<std::string>{"need_update", "pluginVersion", "serviceVersion", "trayVersion"}),
              versions.getMemberNames());
    for (const std::string& member : versions.getMemberNames())
        EXPECT_TRUE(versions[member].isString()) << member;
    EXPECT_EQ("0", versions["need_update"].asString());
    EXPECT_EQ(logic->serviceVersion(), versions["serviceVersion"].asString());
}

TEST_F(PageRequestsTest, APendingConfigurationErrorIsSentBeforeTheVersionsUntilACheckSucceeds)
{
    // Cuts the document off inside a tag, so that it can be found but not parsed; the check
    // answers 730 for it.
    std::ofstream(environment.root.path() + "/games-live.xml") << "<config><game";
    ASSERT_EQ(730, logic->loadXmlConfig());
    request("getVersions", "\"\"");
    std::vector<Json::Value> messages = heard();
    ASSERT_EQ((std::vector<std::string>{"error", "setVersions", "availableServices"}), names(messages));
    EXPECT_EQ(730, messages[0]["data"]["code"].asInt());
    // The failure concerns the whole configuration, and so the message names no game.
    EXPECT_FALSE(messages[0]["data"].isMember("serviceId"));

    writeGames("live");
    // The test runs no check of its own after mending the file. The handler asks for the outcome
    // of the latest read, and with 0 there it sends no error.
    request("getVersions", "\"\"");
    EXPECT_EQ((std::vector<std::string>{"setVersions", "availableServices"}), names(heard()));
    EXPECT_EQ(0, logic->configurationError());
}

// "getTrackingData" is the one request that is no user activity: the self-update may still
// find the service idle after it.
TEST_F(PageRequestsTest, TrackingDataLeavesTheServiceIdleWhereOtherRequestsDoNot)
{
    environment.configuration->setInt("auto.update.idlePeriod", 2);
    // The open page does not keep the service from becoming idle; only requests count as activity.
    ASSERT_TRUE(linktest::eventually([this] { return logic->isIdleForSelfUpdate(); }, std::chrono::seconds(10)));
    request("getTrackingData", "{}");
    EXPECT_EQ((std::vector<std::string>{"track", "track"}), names(heard()));
    // heard() has sent its probe by now, so a request that nobody serves does not count as
    // activity either.
    EXPECT_TRUE(logic->isIdleForSelfUpdate());
    request("getFeature", "{}");
    EXPECT_EQ(std::vector<std::string>{"setFeature"}, names(heard()));
    EXPECT_FALSE(logic->isIdleForSelfUpdate());
}

TEST_F(PageRequestsTest, FeaturesAreAFixedList)
{
    request("getFeature", "[]");
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"setFeature"}, names(messages));
    EXPECT_EQ("{\"features\":[\"dependencyCheck\",\"getTrackingData\"]}", common::toJsonString(messages[0]["data"]));
}

TEST_F(PageRequestsTest, WithoutAPluginLibraryNoPageIsToldToReload)
{
    for (const char* data : {"{}", R"({"version": "0.0.0.1"})"})
        request("pluginVersion", data);
    EXPECT_TRUE(heard().empty());
}

// Three ways through handleConfigure(): 99 has no manager and is the one that gets an error; 5
// names options.exe, which is not on the drive; 7 has no options program at all.
TEST_F(PageRequestsTest, ConfigureOfAnUnknownGameIs701AndOfAGameWithoutItsProgramNothing)
{
    request("configure", R"({"serviceId": 99})");
    request("configure", R"({"serviceId": 5})");
    request("configure", R"({"serviceId": 7})");
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"error"}, names(messages));
    EXPECT_EQ(701, messages[0]["data"]["code"].asInt());
    EXPECT_EQ(99, messages[0]["data"]["serviceId"].asInt());
}

// statistics

TEST_F(PageRequestsTest, OnePcSpecMessageASecond)
{
    // Two requests within one second; tried again when a second ended between them.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // An attempt cut by a second's turn left its own second stored.
        logic->settings().setInt("zelvoservice.pcslt", 0);
        const std::int64_t before = Utilities::nowSeconds();
        // Both requests ask for the same message; the second one comes within the same second and
        // must add nothing.
        request("logined", "\"\"");
        request("getPCSpecStat", "{}");
        const std::vector<Json::Value> messages = heard();
        // The second turned somewhere between the requests, so two messages would have been right
        // too. The attempt proves nothing and is repeated.
        if (Utilities::nowSeconds() != before)
            continue;
        ASSERT_EQ(std::vector<std::string>{"sendStat"}, names(messages));
        EXPECT_EQ("{\"data\":{},\"type\":\"pcspec\"}", common::toJsonString(messages[0]["data"]));
        EXPECT_EQ(static_cast<int>(before), logic->settings().getInt("zelvoservice.pcslt", 0));
        // Once the clock shows another second, the same request is answered again.
        ASSERT_TRUE(linktest::eventually([&] { return Utilities::nowSeconds() != before; }));
        request("getPCSpecStat", "{}");
        EXPECT_EQ(std::vector<std::string>{"sendStat"}, names(heard()));
        return;
    }
    FAIL() << "no two requests within one second";
}

struct StoredPcSpecTimeCase
{
    const char* label;
    const char* stored;
};

class StoredPcSpecTimeTest : public PageRequestsTest, public ::testing::WithParamInterface<StoredPcSpecTimeCase>
{};

// The last time is a 32-bit number; a stored text that is none does not block the marker.
TEST_P(StoredPcSpecTimeTest, AStoredTimeThatIsNoThirtyTwoBitNumberIsReplaced)
{
    logic->settings().setString("zelvoservice.pcslt", GetParam().stored);
    const std::time_t before = std::time(nullptr);
    request("getPCSpecStat", "{}");
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ(std::vector<std::string>{"sendStat"}, names(messages));
    EXPECT_EQ("pcspec", messages[0]["data"]["type"].asString());
    // The stored text has been replaced by a time that getInt() can read. Five seconds allow for a
    // slow run between the two clock readings.
    EXPECT_NEAR(static_cast<double>(before), logic->settings().getInt("zelvoservice.pcslt", 0), 5);
}

// 4102444800 is above 2147483647, the largest signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(Stored, StoredPcSpecTimeTest,
                         ::testing::Values(StoredPcSpecTimeCase{"BeyondThirtyTwoBits", "4102444800"},
                                           StoredPcSpecTimeCase{"NotANumber", "yesterday"},
                                           StoredPcSpecTimeCase{"Empty", ""}),
                         [](const ::testing::TestParamInfo<StoredPcSpecTimeCase>& testCase) {
                             return std::string(testCase.param.label);
                         });

TEST_F(PageRequestsTest, TrackingDataIsTwoMessagesToTheAskerOnly)
{
    const auto other = greeted("PLUGIN");
    // Empties the store of whatever the service has recorded since its start, so that the counts
    // below are exact.
    logic->eventStore().readAndClear();
    logic->eventStore().add("installation-started", "alpha", kAlpha);
    logic->setPendingSystemInfoEvent(R"([{"event": "system-info"}])");
    // The first pass collects what was prepared above, the second only what the first pass added.
    // The offset of 5 in the second request skips nothing: the one new event still arrives.
    for (const std::string& data : {std::string("{}"), std::string(R"({"offset": 5})")})
    {
        request("getTrackingData", data);
        const std::vector<Json::Value> messages = heard();
        ASSERT_EQ((std::vector<std::string>{"track", "track"}), names(messages)) << data;
        if (data == "{}")
        {
            EXPECT_EQ("system-info", messages[0]["data"][0]["event"].asString());
            ASSERT_EQ(1u, messages[1]["data"].size());
            EXPECT_EQ("installation-started", messages[1]["data"][0]["event"].asString());
            logic->eventStore().add("update-started", "alpha", kAlpha);
        }
        else
        {
            // The system information was handed out in the first pass; its message still comes,
            // with an empty list, so a page can rely on two.
            EXPECT_EQ("[]", common::toJsonString(messages[0]["data"]));
            ASSERT_EQ(1u, messages[1]["data"].size());
            EXPECT_EQ("update-started", messages[1]["data"][0]["event"].asString());
        }
    }
    request("getTrackingData", "{}");
    const std::vector<Json::Value> messages = heard();
    ASSERT_EQ((std::vector<std::string>{"track", "track"}), names(messages));
    EXPECT_EQ("[]", common::toJsonString(messages[0]["data"]));
    EXPECT_EQ("[]", common::toJsonString(messages[1]["data"]));
    EXPECT_TRUE(heard(*other).empty());
    EXPECT_EQ("", logic->pendingSystemInfoEvent());
}

TEST_F(PageRequestsTest, ManyStoredEventsArriveOverSeveralRequestsEachOnce)
{
    logic->eventStore().readAndClear();
    {
        // Written straight into the store's file, one event a line as time, event, name and id,
        // which is quicker than 2000 calls of add().
        std::ofstream out(environment.root.path() + "/events.dat", std::ios::binary);
        for (int i = 0; i < 2000; ++i)
            out << "2024-03-05T12:00:00.000000Z;event-" << i << ";game;" << i << "\r\n";
    }
    std::vector<std::string> seen;
    int requests = 0;
    for (;;)
    {
        // Ends the test if events were handed out again and again and the list never became empty.
        ASSERT_LT(++requests, 100);
        request("getTrackingData", "{}");
        const std::vector<Json::Value> messages = heard();
        ASSERT_EQ((std::vector<std::string>{"track", "track"}), names(messages));
        if (messages[1]["data"].empty())
            break;
        for (const Json::Value& event : messages[1]["data"])
            seen.push_back(event["event"].asString());
    }
    // The last request finds nothing, so two would mean that all events came in one message; more
    // than two shows that they were divided.
    EXPECT_GT(requests, 2);
    ASSERT_EQ(2000u, seen.size());
    // Together with the count of 2000 this shows that no event was lost, repeated or moved at the
    // border between two answers.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ("event-" + std::to_string(i), seen[static_cast<std::size_t>(i)]);
}

struct StoredGuidCase
{
    const char* label;
    const char* stored; // nullptr: none
    const char* kept;   // the answer when the stored one is kept; nullptr: a new one is made
};

class InstallationGuidTest : public PageRequestsTest, public ::testing::WithParamInterface<StoredGuidCase>
{};

TEST_P(InstallationGuidTest, IsBracedAndKeptOrMadeAndStored)
{
    if (GetParam().stored)
        logic->settings().setString("zelvoservice.zguid", GetParam().stored);
    const std::string guid = logic->getZGuid();
    // Checks the form for kept and new identities alike: braces around lower-case hexadecimal
    // groups of 8, 4, 4, 4 and 12 digits.
    ASSERT_TRUE(
        std::regex_match(guid, std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})")))
        << guid;
    if (GetParam().kept)
    {
        EXPECT_EQ(GetParam().kept, guid);
        // The stored text is left as it was: the row Bare is answered with braces while the store
        // keeps the form without them.
        EXPECT_EQ(GetParam().stored, logic->settings().getString("zelvoservice.zguid", ""));
    }
    else
    {
        // The all-zero identity counts as none, so it must not be what is made in its place.
        EXPECT_NE("{00000000-0000-0000-0000-000000000000}", guid);
        EXPECT_EQ(guid, logic->settings().getString("zelvoservice.zguid", ""));
    }
    EXPECT_EQ(guid, logic->getZGuid()) << "the identity stays";
}

INSTANTIATE_TEST_SUITE_P(Stored, InstallationGuidTest,
                         ::testing::Values(StoredGuidCase{"Braced", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}",
                                                          "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"},
                                           StoredGuidCase{"Bare", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                                                          "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"},
                                           StoredGuidCase{"Nil", "{00000000-0000-0000-0000-000000000000}", nullptr},
                                           StoredGuidCase{"Garbage", "not a guid", nullptr},
                                           StoredGuidCase{"Absent", nullptr, nullptr}),
                         [](const ::testing::TestParamInfo<StoredGuidCase>& testCase) {
                             return std::string(testCase.param.label);
                         });

struct InstallDateCase
{
    const char* label;
    const char* stored; // nullptr: none
    bool kept;
};

class InstallDateTest : public PageRequestsTest, public ::testing::WithParamInterface<InstallDateCase>
{};

// The date is handled as text that holds seconds. A positive number is kept as it is; a missing,
// zero or negative one is replaced with the current time, and the second call has to give the same
// text again.
TEST_P(InstallDateTest, IsStampedOnceWhenMissingOrNotPositive)
{
    if (GetParam().stored)
        logic->settings().setString("zinstalldate", GetParam().stored);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string date = logic->getInstallDate();
    if (GetParam().kept)
        EXPECT_EQ(GetParam().stored, date);
    else
        EXPECT_NEAR(static_cast<double>(now), std::stod(date), 5);
    EXPECT_EQ(date, logic->settings().getString("zinstalldate", ""));
    EXPECT_EQ(date, logic->getInstallDate());
}

// 4102444800 is kept here although it exceeds 32 bits, unlike the time of the last pcspec message,
// which has to fit into them.
INSTANTIATE_TEST_SUITE_P(
    Stored, InstallDateTest,
    ::testing::Values(InstallDateCase{"Absent", nullptr, false}, InstallDateCase{"Zero", "0", false},
                      InstallDateCase{"Negative", "-5", false}, InstallDateCase{"Set", "1700000000", true},
                      InstallDateCase{"BeyondThirtyTwoBits", "4102444800", true}),
    [](const ::testing::TestParamInfo<InstallDateCase>& testCase) { return std::string(testCase.param.label); });

} // namespace
