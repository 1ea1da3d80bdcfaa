/*
 * Runs the game requests end to end: a real controller is started over a small games.xml, a raw
 * client plays the page, and each request goes through the link and comes back as frames. The
 * tests send a request, read the next error frame, then look inside the same process at the game
 * manager's status, the tracked events, the settings and the folders on the mapped drive.
 * Refusals, steering, error delivery and accepted installs have their own fixtures on top of
 * GameRequestsTest. Its start must have finished before a request is sent, since it waits for the
 * games to load and greets the service.
 */
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/network/LinkUsers.h"
#include "common/testing/LogCapture.h"
#include "platform/Session.h"
#include "service/games/GMG.h"
#include "service/games/Game.h"
#include "service/games/GameManager.h"
#include "service/host/testing/HostTestSupport.h"
#include "service/settings/Settings.h"
#include "service/sysinfo/EventStore.h"

#include <Poco/Logger.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace hosttest;
using linktest::RawClient;
namespace fs = std::filesystem;

constexpr int kGame = 5;
constexpr int kOtherGame = 7; // has no install key

// A served controller over two games, D: mapped to a folder of the test's machine root, and a
// greeted page that hears every broadcast.
class GameRequestsTest : public ::testing::Test
{
protected:
    void SetUp() override { start("<versions/>"); }

    // The drive folder, its mapping and games.xml are put in place before the controller is made,
    // because it reads them as it starts. The versions text goes into the configuration as given,
    // which lets a derived fixture demand another service version.
    void start(const std::string& versions)
    {
        fs::create_directories(drive);
        environment.root.set("ZELVO_DRIVES", "D=" + drive);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the controller can read it. Game 5 has an install key and a size; game 7 has
        // neither, which the tests without a key rely on.
        std::ofstream(environment.root.path() + "/games.xml")
            << "<config>" << versions << "<installer url=\"\"/><icons url=\"\"/>"
            << "<game id=\"5\" name=\"alpha\" install_key=\"Alpha-Key\" size=\"1000\" new_updater=\"1\"/>"
            << "<game id=\"7\" name=\"beta\"/></config>";
        PortRange ports;
        environment.configuration->setInt("mainServer.port", ports.base);
        running = std::make_unique<RunningController>(*environment.configuration);
        port = static_cast<std::uint16_t>(running->waitServing());
        ASSERT_NE(0, port);
        logic = running->controller.serverLogic();
        ASSERT_NE(nullptr, logic);
        // A served port does not show that the games are loaded, so this waits until both are in
        // the registry; manager() would otherwise have nothing to find.
        ASSERT_TRUE(
            linktest::eventually([this] { return logic->gameRegistry() && logic->gameRegistry()->count() == 2; }));
        page = std::make_unique<RawClient>(port);
        page->sendFrame("HELLO I AM PLUGIN");
        // The greeting's answer is read here so that it is not the first frame a test sees.
        ASSERT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), page->readFrame());
        // Drops what starting up may have recorded, since the tests compare trackedEvents with
        // exact lists.
        logic->eventStore().readAndClear();
    }
    void TearDown() override
    {
        // The page hangs up first, then the fixture gives up its share of the logic, so that this
        // pointer does not hold the logic past the controller destroyed last.
        page.reset();
        logic.reset();
        running.reset();
    }

    void request(const std::string& name, const std::string& data)
    {
        // The data is pasted in as JSON text, not quoted or escaped, so a caller must pass a valid
        // JSON value.
        page->sendFrame("{\"name\": \"" + name + "\", \"data\": " + data + "}");
    }

    // The data of the next "error" the page hears; null when none comes.
    Json::Value nextError()
    {
        // Frames of other kinds, such as status broadcasts, are skipped, so a test sees errors in
        // the order they came. The loop ends when readFrame gives no frame.
        while (const auto frame = page->readFrame())
        {
            Json::Value message;
            if (common::parseJson(*frame, message) && message["name"].asString() == "error")
                return message["data"];
        }
        // A null value reads as code 0 and serviceId 0, so a missing error fails the caller's
        // comparison with a real code instead of throwing.
        return Json::Value();
    }

    // The page heard no error before the one a probe request provokes (requests are served in
    // order, one at a time).
    void expectNoErrorBeforeAProbe()
    {
        // No game has the id 4242, so handlePause answers it with 701 and that same id. An error
        // heard earlier would be read in its place and show another code or id.
        request("pause", "{\"serviceId\": 4242}");
        const Json::Value error = nextError();
        EXPECT_EQ(701, error["code"].asInt());
        EXPECT_EQ(4242, error["serviceId"].asInt()) << "an error came before the probe's";
    }

    // Waits until every earlier request was served: a probe's answer comes after theirs. The
    // errors heard on the way (a started run may report its own) are skipped.
    void sync()
    {
        request("pause", "{\"serviceId\": 4242}");
        for (;;)
        {
            const Json::Value error = nextError();
            // Needed to end the loop: a null error has serviceId 0, which never equals 4242, so
            // without this check a silent service would keep the test here for good.
            ASSERT_FALSE(error.isNull()) << "the probe was not answered";
            if (error["serviceId"].asInt() == 4242)
                return;
        }
    }

    std::vector<std::string> trackedEvents()
    {
        // Reading empties the store, so a second call gives just what was recorded since the
        // first. Each entry reads like "update-started alpha 5": event, game name, game id.
        std::vector<std::string> names;
        for (const service::TrackingEvent& event : logic->eventStore().readAndClear())
            names.push_back(event.event + " " + event.name + " " + event.appId);
        return names;
    }

    // Looks the game up anew on each call, so it follows a replaced registry. It must not be
    // called once the registry is gone, as the pointer is not checked.
    std::shared_ptr<service::GameManager> manager(int id) { return logic->gameRegistry()->get(id); }

    // Declared first because drive's initialiser reads environment.root, and members are built in
    // order of declaration. It is also destroyed last, after the controller that was given its
    // configuration.
    ServiceEnvironment environment;
    std::string drive = environment.root.path() + "/drive_d";
    std::unique_ptr<RunningController> running;
    std::shared_ptr<service::ServerLogic> logic;
    std::unique_ptr<RawClient> page;
    std::uint16_t port = 0;
};

struct RefusedInstallCase
{
    // Becomes part of the test's name, so it must be unique within the suite and hold just
    // letters, digits and underscores, as gtest demands.
    const char* name;
    std::string data;
    int code;
    // The id the error must carry: the one asked for, even if unknown, or 0 when the request gave
    // no id and no known key.
    int serviceId;
};

class RefusedInstallTest : public GameRequestsTest, public ::testing::WithParamInterface<RefusedInstallCase>
{};

TEST_P(RefusedInstallTest, AnswersTheGameErrorAndLeavesTheGameIdle)
{
    // Serves two ends: it is the plain file that blocks the path of the FileInTheWay case, and it
    // gives the drive exactly one entry for the count at the end.
    std::ofstream(drive + "/file") << "x";
    request("install", GetParam().data);
    const Json::Value error = nextError();
    EXPECT_EQ(GetParam().code, error["code"].asInt());
    EXPECT_EQ(GetParam().serviceId, error["serviceId"].asInt());
    // These refusals pass an empty extra, which leaves the member out of the message altogether.
    EXPECT_FALSE(error.isMember("extra"));
    EXPECT_EQ(std::vector<std::string>{}, trackedEvents()) << "a refused install records no start";
    EXPECT_EQ(service::kIdle, manager(kGame)->liveStatus());
    EXPECT_EQ("", logic->gamesLastDir());
    // The one entry is the file made above. Had the install made D:\Games before refusing, the
    // count would be 2.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(drive), fs::directory_iterator())) << "a folder was made";
}

// The 701 cases fail in handleInstall, before the path is looked at: without a known key the id
// stays 0, and no manager is found. The 723 cases find game 5 and fail later, either when the path
// is normalised or when no usable folder comes of it. In these raw literals the doubled backslash
// is JSON's own escape, so the service sees D:\Games\Foo.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedInstallTest,
    ::testing::Values(
        RefusedInstallCase{"UnknownId", R"({"serviceId": 99, "path": "D:\\Games\\Foo"})", 701, 99},
        RefusedInstallCase{"UnknownInstallKey", R"({"installKey": "nope", "path": "D:\\Games\\Foo"})", 701, 0},
        // beta has no install key: a request without one must not pick it.
        RefusedInstallCase{"NoInstallKey", R"({"path": "D:\\Games\\Foo"})", 701, 0},
        RefusedInstallCase{"EmptyPath", R"({"serviceId": 5, "path": ""})", 723, 5},
        RefusedInstallCase{"NoPath", R"({"serviceId": 5})", 723, 5},
        RefusedInstallCase{"ForbiddenCharacter", R"({"serviceId": 5, "path": "D:\\Games\\F*o"})", 723, 5},
        RefusedInstallCase{"NoDrive", R"({"serviceId": 5, "path": "Games\\Foo"})", 723, 5},
        RefusedInstallCase{"ComponentEndingInADot", R"({"serviceId": 5, "path": "D:\\Games\\..\\Foo"})", 723, 5},
        RefusedInstallCase{"UnknownDrive", R"({"serviceId": 5, "path": "Q:\\Games\\Foo"})", 723, 5},
        RefusedInstallCase{"FileInTheWay", R"({"serviceId": 5, "path": "D:\\file\\Foo"})", 723, 5},
        RefusedInstallCase{"DeviceName", R"({"serviceId": 5, "path": "D:\\Games\\aux"})", 723, 5},
        RefusedInstallCase{"DeviceNameWithAnExtension", R"({"serviceId": 5, "path": "D:\\NUL.txt\\Foo"})", 723, 5},
        RefusedInstallCase{"NameEndingInABlank", R"({"serviceId": 5, "path": "D:\\Games \\Foo"})", 723, 5}),
    [](const ::testing::TestParamInfo<RefusedInstallCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(GameRequestsTest, InstallWhileUpdatingIsRefusedAndMakesNothing)
{
    // Puts the game in updating with no run behind it. The install passes its path checks, then
    // its own setStatus(kUpdating) is refused, which gives 722.
    ASSERT_TRUE(manager(kGame)->setStatus(service::kUpdating));
    request("install", R"({"serviceId": 5, "path": "D:\\Games\\Foo"})");
    const Json::Value error = nextError();
    EXPECT_EQ(722, error["code"].asInt());
    EXPECT_EQ(kGame, error["serviceId"].asInt());
    EXPECT_FALSE(fs::exists(drive + "/Games/Foo")) << "the folder is made where the run starts";
    EXPECT_EQ(std::vector<std::string>{}, trackedEvents()) << "a refused install records no start";
    EXPECT_EQ("", logic->gamesLastDir()) << "only an accepted install moves the preferred folder";
    // The stored setting is written together with the value in memory, after the manager's install
    // has returned true, so both must still be empty here.
    EXPECT_EQ("", logic->settings().getString("zelvoservice.Games.LastDir", ""));
}

struct UpdateCase
{
    const char* name;
    const char* request;
    std::string data;
    int code;
    int serviceId;
    // The exact events expected, in order. A game that is found has its start recorded before the
    // later checks, so even a refused update leaves one; an unknown game leaves none.
    std::vector<std::string> tracked;
};

class RefusedUpdateTest : public GameRequestsTest, public ::testing::WithParamInterface<UpdateCase>
{};

TEST_P(RefusedUpdateTest, RecordsTheStartOfAKnownGameAndAnswersTheGameError)
{
    // Makes the requests for game 5 fail with 722 at setStatus. The cases with id 0 or 99 end in
    // 701 before any status is asked.
    ASSERT_TRUE(manager(kGame)->setStatus(service::kUpdating)); // a run is under way
    request(GetParam().request, GetParam().data);
    const Json::Value error = nextError();
    EXPECT_EQ(GetParam().code, error["code"].asInt());
    EXPECT_EQ(GetParam().serviceId, error["serviceId"].asInt());
    EXPECT_EQ(GetParam().tracked, trackedEvents());
}

// Id 0 and a missing id are refused at once. Id 99 passes the configuration and version checks
// first and is refused afterwards, with 99 in the error. A repair records the same
// "update-started" event as an update.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedUpdateTest,
    ::testing::Values(UpdateCase{"UpdateOfGameZero", "update", R"({"serviceId": 0})", 701, 0, {}},
                      UpdateCase{"UpdateWithoutId", "update", "{}", 701, 0, {}},
                      UpdateCase{"UpdateOfUnknownGame", "update", R"({"serviceId": 99})", 701, 99, {}},
                      UpdateCase{"RepairOfUnknownGame", "repair", R"({"serviceId": 99})", 701, 99, {}},
                      UpdateCase{
                          "UpdateWhileUpdating", "update", R"({"serviceId": 5})", 722, 5, {"update-started alpha 5"}},
                      UpdateCase{"RepairWhileUpdating",
                                 "repair",
                                 R"({"serviceId": 5, "isFullUpdate": true})",
                                 722,
                                 5,
                                 {"update-started alpha 5"}}),
    [](const ::testing::TestParamInfo<UpdateCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The stored folder is judged when the run starts, not just when it is stored. The test stores a
// folder that is accepted, changes the disk behind it in two ways, and expects update and repair
// to refuse it each time.
TEST_F(GameRequestsTest, AStoredFolderOthersMayWriteInOrSwapIsRefusedWhenTheRunStarts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for other users";
    environment.root.set("ZELVO_SESSION_USER", "nobody");
    ::chmod(environment.root.path().c_str(), 0755);
    const std::string shared = drive + "/Shared";
    // The mode set next is 01777: anyone may add entries, but the sticky bit lets just an entry's
    // owner, the folder's owner or root rename or remove them. That is why a folder below it can
    // be accepted at first.
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    // Late does not exist yet; the request stores its path and does not need the folder to be
    // there.
    request("changeDefaultInstallDir", R"({"serviceId": 5, "value": "D:\\Shared\\Late"})");
    sync();
    // Shows that the folder was accepted while the way to it was sound; without this the refusals
    // below would prove nothing.
    ASSERT_EQ("D:\\Shared\\Late", manager(kGame)->installPath());
    ASSERT_EQ(5, manager(kGame)->persistedStatus());
    // Expects 723 from both requests and no lasting trace of them: the persisted status keeps its
    // value, and the live one is back from updating to idle, so the next request is not refused
    // with 722 instead.
    const auto refused = [this](const char* name) {
        for (const char* asked : {"update", "repair"})
        {
            request(asked, R"({"serviceId": 5})");
            const Json::Value error = nextError();
            EXPECT_EQ(723, error["code"].asInt()) << name << ", " << asked;
            EXPECT_EQ(5, manager(kGame)->persistedStatus()) << name << ", " << asked;
            EXPECT_EQ(service::kIdle, manager(kGame)->liveStatus()) << name << ", " << asked;
        }
    };
    // Another user made the folder since, for anyone to write in.
    const std::string late = shared + "/Late";
    fs::create_directory(late);
    const auto other = platform::lookupUser("daemon");
    ASSERT_TRUE(other);
    // The owner must be someone other than "nobody", the session user, for this to be another
    // user's folder.
    ASSERT_EQ(0, ::chown(late.c_str(), other->uid, other->gid));
    ::chmod(late.c_str(), 0777);
    refused("another user's folder");
    // The updater wrote nothing into the refused folder.
    EXPECT_TRUE(fs::is_empty(late));
    // Not there, but anyone may rename what is made in the folder above it now.
    fs::remove(late);
    ::chmod(shared.c_str(), 0777);
    // Without the sticky bit anyone who may write in Shared may also rename or replace a folder
    // made there, so the missing Late is refused as well, and must not be made.
    refused("a way others may change");
    EXPECT_TRUE(fs::is_empty(shared));
}

TEST_F(GameRequestsTest, PauseOfAnUnknownGameIsLoggedAndRefused)
{
    // The capture has to be in place before the request, or the line could be logged unseen. Of
    // the three steering handlers, pause alone logs an unknown game besides answering 701.
    LogCapture log(Poco::Logger::get("service.logic"));
    request("pause", R"({"serviceId": 99})");
    const Json::Value error = nextError();
    EXPECT_EQ(701, error["code"].asInt());
    EXPECT_EQ(99, error["serviceId"].asInt());
    const auto lines = log.texts(Poco::Message::PRIO_ERROR);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Invalid game id"));
}

TEST_F(GameRequestsTest, CancelAndResumeOfAnUnknownGameAreRefused)
{
    for (const char* name : {"cancel", "resume"})
    {
        // Each error is read before the next request goes out, so the label names the request that
        // was answered.
        request(name, R"({"serviceId": 99})");
        const Json::Value error = nextError();
        EXPECT_EQ(701, error["code"].asInt()) << name;
        EXPECT_EQ(99, error["serviceId"].asInt()) << name;
    }
}

TEST_F(GameRequestsTest, SteeringAnIdleGameDoesNothing)
{
    // The game exists, so the handlers pass the request on to its manager, which has no run to
    // steer; it must neither report an error nor leave idle.
    for (const char* name : {"cancel", "pause", "resume"})
        request(name, R"({"serviceId": 5})");
    expectNoErrorBeforeAProbe();
    EXPECT_EQ(service::kIdle, manager(kGame)->liveStatus());
}

TEST_F(GameRequestsTest, SteeringARunMovesItsStatusAsTheTableAllows)
{
    // No updater runs in this test, so the statuses a run would reach by itself are set by hand.
    // The path is updating, pausing, resuming, updating, pausing, paused, cancelling.
    ASSERT_TRUE(manager(kGame)->setStatus(service::kUpdating));
    request("pause", R"({"serviceId": 5})");
    expectNoErrorBeforeAProbe();
    EXPECT_EQ(service::kPausing, manager(kGame)->liveStatus());
    // A resume before the pause settled takes its place: the page's last word holds.
    request("resume", R"({"serviceId": 5})");
    expectNoErrorBeforeAProbe();
    EXPECT_EQ(service::kResuming, manager(kGame)->liveStatus());
    // Plays the run that has taken up its work again, so that the next resume meets an updating
    // game.
    ASSERT_TRUE(manager(kGame)->setStatus(service::kUpdating));
    request("resume", R"({"serviceId": 5})"); // an updating run has nothing to resume
    expectNoErrorBeforeAProbe();
    EXPECT_EQ(service::kUpdating, manager(kGame)->liveStatus());
    request("pause", R"({"serviceId": 5})");
    expectNoErrorBeforeAProbe();
    // Settles the pause by hand, so that the cancel is tried on a paused game and not on one still
    // pausing.
    ASSERT_TRUE(manager(kGame)->setStatus(service::kPaused));
    request("cancel", R"({"serviceId": 5})");
    expectNoErrorBeforeAProbe();
    EXPECT_EQ(service::kCancelling, manager(kGame)->liveStatus());
}

struct GameErrorCase
{
    const char* label;
    int code;
    std::string extra; // as a game manager gives it: JSON text, or empty
};

class GameErrorTest : public GameRequestsTest, public ::testing::WithParamInterface<GameErrorCase>
{};

TEST_P(GameErrorTest, ReachesEveryPageWithItsExtraAsAJsonValueAndIsTheGamesLastError)
{
    // Called directly, since the errors with an extra come from a manager's run and no request
    // here would provoke them at will.
    logic->sendGameGenericError(GetParam().code, kGame, GetParam().extra);
    const Json::Value error = nextError();
    EXPECT_EQ(GetParam().code, error["code"].asInt());
    EXPECT_EQ(kGame, error["serviceId"].asInt());
    if (GetParam().extra.empty())
    {
        EXPECT_FALSE(error.isMember("extra"));
    }
    else
    {
        Json::Value expected;
        ASSERT_TRUE(common::parseJson(GetParam().extra, expected));
        // The extra is given as text but must arrive as a JSON object; sent as a string, it would
        // reach the page quoted and fail here.
        EXPECT_TRUE(error["extra"].isObject()) << error.toStyledString();
        EXPECT_EQ(expected, error["extra"]);
    }
    // The code is also kept with the game, not just broadcast.
    EXPECT_EQ(GetParam().code, manager(kGame)->lastError());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, GameErrorTest,
    ::testing::Values(GameErrorCase{"NoSpace", 703, R"({"Disk":"D:","NeedMB":"12"})"},
                      GameErrorCase{"UpdateFailed", 704,
                                    R"({"Internal code": "22", "Stack": "", "Description": "Update failed"})"},
                      GameErrorCase{"RunFailed", 705, R"({"Description":"launcher checker failed"})"},
                      GameErrorCase{"NoExtra", 723, ""}),
    [](const ::testing::TestParamInfo<GameErrorCase>& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(GameRequestsTest, WithoutTheGameRegistryAGameErrorIsNeitherSentNorLogged)
{
    // Takes the registry away while the controller and the page's link go on, so the logic can
    // still answer but has no games. The capture is started after it, so what this step itself
    // logs does not count.
    logic->destroyConfigurationSensitiveObjects();
    LogCapture log(Poco::Logger::get("service.logic"));
    logic->sendGameGenericError(703, kGame, R"({"Disk":"D:","NeedMB":"12"})");
    EXPECT_TRUE(log.texts(Poco::Message::PRIO_ERROR).empty());
    // A request error answers the page in order: nothing came before it.
    page->sendFrame("not json");
    // The broken frame draws 707. A game error sent before it would have been read first and shown
    // 703.
    EXPECT_EQ(707, nextError()["code"].asInt());
}

class WrongMemberTypeTest : public GameRequestsTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(WrongMemberTypeTest, IsAnInternalErrorToTheAsker)
{
    // The id is text where a number is needed, so no game can be named: the error carries the
    // request's name as a plain string in extra, and no serviceId.
    request(GetParam(), R"({"serviceId": "x"})");
    const Json::Value error = nextError();
    EXPECT_EQ(716, error["code"].asInt());
    EXPECT_EQ(GetParam(), error["extra"].asString());
    EXPECT_FALSE(error.isMember("serviceId"));
    EXPECT_EQ(service::kIdle, manager(kGame)->liveStatus());
}

INSTANTIATE_TEST_SUITE_P(Requests, WrongMemberTypeTest,
                         ::testing::Values("install", "update", "repair", "cancel", "pause", "resume"));

TEST_F(GameRequestsTest, AWrongTypeOfALaterMemberIsAlsoAnInternalError)
{
    // The id and path are fine and isFullUpdate is read after them. The members are read before
    // any work is handed on, so the wrong type ends the request with no status changed and no
    // folder made.
    request("install", R"({"serviceId": 5, "path": "D:\\Games\\Foo", "isFullUpdate": "yes"})");
    EXPECT_EQ(716, nextError()["code"].asInt());
    EXPECT_EQ(service::kIdle, manager(kGame)->liveStatus());
    EXPECT_FALSE(fs::exists(drive + "/Games"));
}

// The service is older than the configuration's minimum.
class OutdatedServiceTest : public GameRequestsTest, public ::testing::WithParamInterface<const char*>
{
protected:
    // No service version reaches 999, so the service counts as outdated in each test of this
    // fixture.
    void SetUp() override { start("<versions service_version_min=\"999.0.0.0\"/>"); }
};

TEST_P(OutdatedServiceTest, KnownGamesGetTheServiceUpdateError)
{
    // Checks the premise first: if the minimum were not taken in, the requests would go ahead and
    // the failure would be harder to read.
    ASSERT_TRUE(logic->isServiceUpdateRequired());
    // Known games are used because the order of checks differs: install looks for the game before
    // the version, while update and repair look at the version first, so an unknown id such as 99
    // would get 701 from one and 720 from the others.
    request(GetParam(), R"({"serviceId": 5, "path": "D:\\Games\\Foo"})");
    const Json::Value error = nextError();
    EXPECT_EQ(720, error["code"].asInt());
    EXPECT_EQ(kGame, error["serviceId"].asInt());
    EXPECT_EQ(service::kIdle, manager(kGame)->liveStatus());
    EXPECT_FALSE(fs::exists(drive + "/Games"));
}

INSTANTIATE_TEST_SUITE_P(Requests, OutdatedServiceTest, ::testing::Values("install", "update", "repair"));

TEST(InstallParentFolderTest, IsTheFolderThatHoldsTheInstallFolder)
{
    EXPECT_EQ("D:\\Games\\", service::ServerLogic::installParentFolder("D:\\Games\\Foo"));
    // The closing backslash is dropped before the search, or the result would be the install
    // folder itself.
    EXPECT_EQ("D:\\Games\\", service::ServerLogic::installParentFolder("D:\\Games\\Foo\\"));
    EXPECT_EQ("D:\\", service::ServerLogic::installParentFolder("D:\\Foo"));
    // A drive's root is three characters long and keeps its backslash, so it is its own parent;
    // cut to "D:" it would no longer name the root.
    EXPECT_EQ("D:\\", service::ServerLogic::installParentFolder("D:\\"));
}

// The accepted road: the manager's run starts (and, without an updater program beside the
// tests, ends by itself).
class AcceptedInstallTest : public GameRequestsTest
{
protected:
    void TearDown() override
    {
        // Let the run end before the logic goes.
        linktest::eventually([this] { return manager(kGame)->liveStatus() != service::kUpdating; });
        // Must come after the wait, which reaches the manager through the logic that the base's
        // TearDown releases.
        GameRequestsTest::TearDown();
    }
};

TEST_F(AcceptedInstallTest, ByInstallKeyOfAnotherCaseWithASlashedPath)
{
    LogCapture log(Poco::Logger::get("service.logic"));
    // Game 5 is found although its key is written "Alpha-Key", and the forward slashes become
    // backslashes, as the logged path below shows. The data has no serviceId, which reads as 0 and
    // sends the lookup to the key.
    request("install", R"({"installKey": "ALPHA-key", "path": "D:/Games/Foo", "createShortcut": true})");
    sync();
    EXPECT_EQ(std::vector<std::string>{"installation-started alpha 5"}, trackedEvents());
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Treated path is: D:\\Games\\Foo"));
    EXPECT_EQ("D:\\Games\\", logic->gamesLastDir());
    EXPECT_EQ("D:\\Games\\", logic->settings().getString("zelvoservice.Games.LastDir", ""));
    EXPECT_TRUE(fs::is_directory(drive + "/Games/Foo"));
    // Without an updater the run fails, at a moment of its own: only then is the record sure.
    ASSERT_TRUE(linktest::eventually([this] { return manager(kGame)->liveStatus() == service::kIdle; }));
    EXPECT_EQ("", manager(kGame)->installPath()) << "a failed install leaves no folder on record";
}

TEST_F(AcceptedInstallTest, TooLittleSpaceIsOnlyAWarning)
{
    // Rewritten under the running controller; the warning below carries the new size, so the
    // install goes by the file now on disk. The size still fits a signed 64-bit number, whose
    // limit is about 9.22e18, and exceeds what a usual volume has free.
    std::ofstream(environment.root.path() + "/games.xml")
        << "<config><versions/><installer url=\"\"/><icons url=\"\"/>"
        << "<game id=\"5\" name=\"alpha\" install_key=\"Alpha-Key\" size=\"9000000000000000000\" new_updater=\"1\"/>"
        << "<game id=\"7\" name=\"beta\"/></config>";
    LogCapture log(Poco::Logger::get("service.logic"));
    request("install", R"({"serviceId": 5, "path": "D:\\Games\\Foo\\"})");
    sync();
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    // The free space differs between machines, so just the text before it is compared: rfind with
    // position 0 can match at the start of the line alone. Exactly one warning is expected.
    ASSERT_EQ(1u, std::count_if(warnings.begin(), warnings.end(), [](const std::string& line) {
                  return line.rfind(
                             "Not enough space for game installation. Required: 9000000000000000000, available: ", 0)
                         == 0;
              }));
    // The install went on past the warning. The path ended in a backslash, yet the parent is
    // D:\Games\, not D:\Games\Foo\.
    EXPECT_EQ("D:\\Games\\", logic->gamesLastDir());
}

TEST_F(AcceptedInstallTest, TheFolderAndItsNewParentsBelongToTheSessionUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders away";
    const auto user = platform::lookupUser("nobody");
    ASSERT_TRUE(user);
    environment.root.set("ZELVO_SESSION_USER", "nobody");
    // Root's request is for the session user the service serves: once its look has taken it in.
    ASSERT_TRUE(linktest::eventually([&user] { return common::network::servedSessionUser().uid == user->uid; }));
    // The user reaches the drive, as it reaches a real one.
    ::chmod(environment.root.path().c_str(), 0755);
    // Made by root and then opened to everyone with the sticky bit, so the session user can make
    // folders in it without owning it.
    fs::create_directories(drive + "/Shared");
    ::chmod((drive + "/Shared").c_str(), 01777);
    // Two folders are missing below Shared, so the test covers a new parent as well as the install
    // folder.
    request("install", R"({"serviceId": 5, "path": "D:\\Shared\\Games\\Foo"})");
    sync();
    auto ownerOf = [](const std::string& path) {
        // Zeroed so that a failed stat yields uid 0 and not garbage; gtest's ASSERT macros cannot
        // be used in a lambda that returns a value.
        struct stat info
        {};
        EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
        return info.st_uid;
    };
    // A folder that was there already keeps its owner; just the new ones belong to the session
    // user.
    EXPECT_EQ(0u, ownerOf(drive + "/Shared"));
    EXPECT_EQ(user->uid, ownerOf(drive + "/Shared/Games"));
    EXPECT_EQ(user->uid, ownerOf(drive + "/Shared/Games/Foo"));
}

} // namespace
