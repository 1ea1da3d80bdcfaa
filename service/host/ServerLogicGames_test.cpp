/*
 * Runs a real controller in the test process and checks how its server logic handles the game
 * configuration, version bounds, self-update, tray messages, page requests and restarts. A fixture
 * writes the XML document to disk, starts the controller on a free port range and hands the tests
 * its shared ServerLogic. From there a test calls the logic directly or speaks to it as a page or
 * tray over a raw connection, then judges the outcome from return values, received frames or
 * captured log lines. Settings needed at startup go into the environment before the start call,
 * and log captures are placed before the step whose lines they count.
 */
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/testing/LogCapture.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/host/testing/HostTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace hosttest;
using linktest::RawClient;

// Puts the header, usually a versions element, ahead of blank installer and icons addresses, with
// the games last. Tests that need a real address in either element write the whole document
// themselves.
std::string configuration(const std::string& header, const std::string& games)
{
    return "<config>" + header + "<installer url=\"\"/><icons url=\"\"/>" + games + "</config>";
}

// A served controller over a local game configuration written by the test.
class GamesLogicTest : public ::testing::Test
{
protected:
    // Returns void because the ASSERT macros inside need it. A failed ASSERT leaves this function
    // only, so the calling test still goes on to its next statement.
    void start(const std::string& document)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the controller is built and can look for it.
        std::ofstream(environment.root.path() + "/games.xml") << document;
        PortRange ports;
        environment.configuration->setInt("mainServer.port", ports.base);
        running = std::make_unique<RunningController>(*environment.configuration);
        port = static_cast<std::uint16_t>(running->waitServing());
        ASSERT_NE(0, port);
        logic = running->controller.serverLogic();
        ASSERT_NE(nullptr, logic);
    }
    void TearDown() override
    {
        // The test's share of the logic goes first, so that the controller's teardown is not
        // outlived by a reference held here. Tests that have already reset both pointers pass
        // through without effect.
        logic.reset();
        running.reset();
    }

    // Connects and consumes the reply to the greeting, so the caller's first readFrame sees what
    // follows it. The check is an EXPECT, hence a client is returned even when the reply is wrong.
    std::unique_ptr<RawClient> greeted(const std::string& kind)
    {
        auto client = std::make_unique<RawClient>(port);
        client->sendFrame("HELLO I AM " + kind);
        EXPECT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), client->readFrame());
        return client;
    }

    // Declared first and so destroyed last: the controller is constructed from this environment's
    // configuration.
    ServiceEnvironment environment;
    std::unique_ptr<RunningController> running;
    std::shared_ptr<service::ServerLogic> logic;
    std::uint16_t port = 0;
};

TEST_F(GamesLogicTest, TheGamesSeeTheIconsAddressOfTheLastConfiguration)
{
    start("<config><versions service_version_min=\"\"/><installer url=\"\"/><icons url=\"http://icons.test/i\"/>"
          "<game id=\"3\" name=\"g\"/></config>");
    EXPECT_EQ(0, logic->loadXmlConfig());
    EXPECT_EQ("http://icons.test/i", logic->iconsUrl());
}

TEST_F(GamesLogicTest, EveryGameManagerGetsTheConfiguredUpdaterStopWait)
{
    // Set before start so that the game managers are created with the value in place; the text 250
    // must come out as 250 milliseconds in each of them.
    environment.configuration->setString("games.updater.stop-timeout", "250");
    start(configuration("<versions/>", "<game id=\"3\" name=\"g\"/><game id=\"4\" name=\"h\"/>"));
    EXPECT_EQ(0, logic->loadXmlConfig());
    const std::shared_ptr<service::GMG> registry = logic->gameRegistry();
    ASSERT_NE(nullptr, registry);
    ASSERT_EQ((std::vector<int>{3, 4}), registry->gameIds());
    for (const int id : registry->gameIds())
        EXPECT_EQ(std::chrono::milliseconds(250), registry->get(id)->updaterStopWait()) << id;
}

// One versions header with the two flags and the error line expected after loading it.
struct BoundCase
{
    const char* name;
    std::string header;
    bool needUpdate;
    bool hasUpdate;
    bool logged; // a bound that is no version
};

class ServiceVersionBoundTest : public GamesLogicTest, public ::testing::WithParamInterface<BoundCase>
{};

TEST_P(ServiceVersionBoundTest, OnlyVersionsMoveTheFlagsAndEveryCheckStillSucceeds)
{
    // Bounds far from any version the service program may carry beside the tests.
    start(configuration(GetParam().header, "<game id=\"3\" name=\"g\"/>"));
    // Captured after start, so only the lines of the two explicit loads below are judged.
    LogCapture log(Poco::Logger::get("service.logic"));
    // Loaded twice because the result and the flags must hold on a repeated check as well, not
    // just on the first.
    EXPECT_EQ(0, logic->loadXmlConfig());
    EXPECT_EQ(0, logic->loadXmlConfig());
    EXPECT_EQ(GetParam().needUpdate, logic->needUpdate());
    EXPECT_EQ(GetParam().needUpdate, logic->isServiceUpdateRequired());
    EXPECT_EQ(GetParam().hasUpdate, logic->hasUpdate());
    // True if at least one error line carries the text; how many lines do is not checked, since
    // each load may add its own.
    bool notAVersion = false;
    for (const std::string& line : log.texts(Poco::Message::PRIO_ERROR))
        notAVersion = notAVersion || line.find("is not a version; ignored") != std::string::npos;
    EXPECT_EQ(GetParam().logged, notAVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ServiceVersionBoundTest,
    ::testing::Values(BoundCase{"NotANumber",
                                "<versions service_version_min=\"1.0.x\" service_version_available=\"2.x\"/>", false,
                                false, true},
                      BoundCase{"TooOld", "<versions service_version_min=\"999.0.0.0\"/>", true, false, false},
                      BoundCase{"NewerOffered",
                                "<versions service_version_max=\"999.0.0.0\" service_version_available=\"999.0.0.1\"/>",
                                false, true, false},
                      BoundCase{"Empty", "<versions/>", false, false, false}),
    [](const ::testing::TestParamInfo<BoundCase>& paramInfo) { return std::string(paramInfo.param.name); });

// One offer and the number of self-updaters it should lead to, used for both the created and the
// destroyed lines.
struct OfferCase
{
    const char* name;
    const char* versions;
    std::size_t updaters;
};

class ServiceOfferTest : public GamesLogicTest, public ::testing::WithParamInterface<OfferCase>
{};

TEST_P(ServiceOfferTest, OnlyANewerServiceMakesASelfUpdaterAndOnlyOnce)
{
    // Captured before start so that an updater created during startup would be counted too.
    LogCapture log(Poco::Logger::get("autoUpdator"));
    start(std::string("<config>") + GetParam().versions
          + "<installer url=\"http://127.0.0.1:9/zelvo-setup.exe\"/><icons url=\"\"/><game id=\"3\" "
            "name=\"g\"/></config>");
    // Two checks with different arguments: with a newer version on offer the second must not
    // create another updater, so the count stays at 1.
    logic->checkForUpdates(false);
    logic->checkForUpdates(true);
    const std::vector<std::string> lines = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(GetParam().updaters,
              static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Auto updater created.")));
    // Torn down here rather than in TearDown, while the capture is still alive to hear the
    // destruction. The fixture's own reference keeps the logic until the second reset.
    running.reset();
    logic.reset();
    const std::vector<std::string> after = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(GetParam().updaters,
              static_cast<std::size_t>(std::count(after.begin(), after.end(), "Auto updater destroyed.")));
}

TEST_F(GamesLogicTest, TheSelfUpdaterEndsBeforeTheGamesAreDropped)
{
    // A logger captured by an earlier case keeps a channel of its own, which a capture of the
    // root logger does not hear: each of the two loggers is captured, and their lines ordered.
    LogCapture logicLog(Poco::Logger::get("service.logic"));
    LogCapture updaterLog(Poco::Logger::get("autoUpdator"));
    start(
        "<config><versions service_version_available=\"999.0.0.1\"/>"
        "<installer url=\"http://127.0.0.1:9/zelvo-setup.exe\"/><icons url=\"\"/><game id=\"3\" name=\"g\"/></config>");
    logic->checkForUpdates(false);
    // Ending both inside the test body lets the two captures hear the lines of the teardown before
    // they go out of scope.
    running.reset();
    logic.reset();
    // Searches from the back, so the last occurrence counts if the same text was logged earlier in
    // the run. Zero stands for a line that was not found, which the two ASSERT_NE checks below
    // rule out before the orders are compared.
    const auto order = [](const LogCapture& capture, const std::string& text) -> unsigned long long {
        const std::vector<LogCapture::Line> lines = capture.lines();
        const auto line = std::find_if(lines.rbegin(), lines.rend(),
                                       [&text](const LogCapture::Line& candidate) { return candidate.text == text; });
        return line == lines.rend() ? 0 : line->order;
    };
    const unsigned long long updaterEnd = order(updaterLog, "Auto updater destroyed.");
    const unsigned long long gamesEnd = order(logicLog, "Configuration sensitive objects are DESTROYED.");
    ASSERT_NE(0u, updaterEnd);
    ASSERT_NE(0u, gamesEnd);
    EXPECT_LT(updaterEnd, gamesEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, ServiceOfferTest,
    ::testing::Values(OfferCase{"Newer", "<versions service_version_available=\"999.0.0.1\"/>", 1},
                      OfferCase{"NotNewer", "<versions service_version_available=\"0.0.0.0\"/>", 0},
                      OfferCase{"None", "<versions/>", 0}),
    [](const ::testing::TestParamInfo<OfferCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(GamesLogicTest, TheTrayIconWordChangesOnceWhateverTheNumberOfThreads)
{
    start(configuration("<versions/>", "<game id=\"3\" name=\"g\" display_name=\"Game\"/>"));
    auto page = greeted("PLUGIN");
    auto tray = greeted("TRAY");
    // The registry is filled some time after serving begins, so the test waits for game 3 before
    // sending statuses about it.
    ASSERT_TRUE(linktest::eventually([this] { return logic->gameRegistry()->count() == 1; }));
    std::vector<std::thread> threads;
    // Eight threads report the same status for the same game; the icon changes with the first, and
    // the other seven must find nothing left to announce.
    for (int index = 0; index < 8; ++index)
        threads.emplace_back([this] { logic->sendTrayStatus(3, "playing"); });
    for (std::thread& thread : threads)
        thread.join();
    int iconMessages = 0;
    // Reads until 1500 ms pass without a frame, which is taken as the end of the messages. Other
    // tray messages are read and not counted.
    while (const auto frame = tray->readFrame(std::chrono::milliseconds(1500)))
        iconMessages += frame->find("\"trayIconStatus\"") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, iconMessages);
}

TEST_F(GamesLogicTest, ATrayThatGreetsWhileAGameUpdatesHearsTheBusyIconAfterTheQueuedNotices)
{
    start(configuration("<versions/>", "<game id=\"3\" name=\"g\" display_name=\"Game\"/>"));
    auto page = greeted("PLUGIN");
    ASSERT_TRUE(linktest::eventually([this] { return logic->gameRegistry()->count() == 1; }));
    // No tray is connected yet, so this notice has to wait in the queue, and the game's progress
    // is likewise reported before a tray can hear it.
    logic->pushTrayMessage("{\"name\": \"trayNotification\", \"data\": {}}");
    logic->sendGameProgress(3);
    auto tray = greeted("TRAY");
    // An empty optional from a read that got nothing becomes an empty string, so the comparison
    // fails cleanly instead of dereferencing nothing. The two reads also fix the order: notice
    // first, icon second.
    EXPECT_EQ("{\"name\": \"trayNotification\", \"data\": {}}", tray->readFrame().value_or(""));
    EXPECT_EQ("{\"name\": \"trayIconStatus\", \"data\": {\"type\": \"active\"}}", tray->readFrame().value_or(""));
}

TEST_F(GamesLogicTest, OnlyOneOfManyConcurrentNoticesStartsTheTray)
{
    start(configuration("<versions/>", ""));
    auto page = greeted("PLUGIN");
    // The page's session must be registered before the notices are sent, so that all eight threads
    // meet the same state.
    ASSERT_TRUE(linktest::eventually([this] { return logic->pluginSessionCount() == 1; }));
    LogCapture log(Poco::Logger::get("service.logic"));
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index)
        threads.emplace_back(
            [this] { logic->sendToTray("trayNotification", "{\"title\": \"t\", \"body\": \"b\"}", true); });
    for (std::thread& thread : threads)
        thread.join();
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    const auto waits = std::count(lines.begin(), lines.end(),
                                  std::string("service::ServerLogic::extLaunchTrayApplication - wait timeout"));
    // Of the eight senders one starts the tray and 8 - 1 = 7 run into the wait timeout. As no tray
    // ever connects, all eight messages are still queued afterwards.
    EXPECT_EQ(7, waits) << "one start, the others wait";
    EXPECT_EQ(8u, logic->trayQueueSize());
}

// A getStatus request and the answer expected from a registry holding games 5 and 7.
struct GetStatusCase
{
    const char* name;
    // JSON text placed unchanged as the value of the request's data member.
    std::string data;
    // Compared as a vector, so the order of the status messages matters as well as their content.
    std::vector<int> reported;
    int error; // 0: none
};

class GetStatusTest : public GamesLogicTest, public ::testing::WithParamInterface<GetStatusCase>
{};

TEST_P(GetStatusTest, ReportsTheListedGamesOrEveryGame)
{
    start(configuration("<versions/>", "<game id=\"5\" name=\"a\"/><game id=\"7\" name=\"b\"/>"));
    auto page = greeted("PLUGIN");
    ASSERT_TRUE(linktest::eventually([this] { return logic->gameRegistry()->count() == 2; }));
    page->sendFrame("{\"name\": \"getStatus\", \"data\": " + GetParam().data + "}");
    std::vector<int> reported;
    int error = 0;
    // Collects frames until 1500 ms of silence, which also shows that no extra status follows.
    // Frames of other kinds are parsed and passed over.
    while (const auto frame = page->readFrame(std::chrono::milliseconds(1500)))
    {
        Json::Value message;
        ASSERT_TRUE(common::parseJson(*frame, message)) << *frame;
        // Only the first service of each message is read: a status is expected to carry one game,
        // so two games mean two messages.
        if (message["name"].asString() == "status")
            reported.push_back(message["data"]["services"][0]["serviceId"].asInt());
        else if (message["name"].asString() == "error")
            error = message["data"]["code"].asInt();
    }
    EXPECT_EQ(GetParam().reported, reported);
    EXPECT_EQ(GetParam().error, error);
}

// A bare number is no list and yields all games. In RepeatedIdsOnce, 7 and 5 are reported at first
// sight, the later 7, "7" and 5 are dropped, and 99 is unknown, leaving {7, 5} in the order asked.
// An unknown id alone gives neither status nor error, while text that is no number gives error
// 716.
INSTANTIATE_TEST_SUITE_P(
    Requests, GetStatusTest,
    ::testing::Values(GetStatusCase{"SingleNumberMeansAll", "{\"serviceId\": 5}", {5, 7}, 0},
                      GetStatusCase{"List", "{\"serviceId\": [7]}", {7}, 0},
                      GetStatusCase{"ServicesList", "{\"services\": [5]}", {5}, 0},
                      GetStatusCase{"NumberAndText", "{\"serviceId\": [5, \"7\"]}", {5, 7}, 0},
                      GetStatusCase{"UnknownId", "{\"serviceId\": [99]}", {}, 0},
                      GetStatusCase{"RepeatedIdsOnce", "{\"serviceId\": [7, 5, 7, \"7\", 99, 5, 99]}", {7, 5}, 0},
                      GetStatusCase{"TextWithoutNumber", "{\"services\": [\"x\"]}", {}, 716}),
    [](const ::testing::TestParamInfo<GetStatusCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(GamesLogicTest, AvailableServicesListsTheRegistryInItsOrder)
{
    // The document names 40 before 12, so the expected [12, 40] shows that the registry goes by
    // ascending id and not by document order.
    start(configuration("<versions/>", "<game id=\"40\" name=\"b\"/><game id=\"12\" name=\"a\"/>"));
    auto page = greeted("PLUGIN");
    ASSERT_TRUE(linktest::eventually([this] { return logic->gameRegistry()->count() == 2; }));
    logic->sendAvailableServices();
    std::optional<std::string> frame;
    // Skips other frames until the wanted one. The assignment is tested first, so find runs only
    // on a frame that exists, and the loop ends with an empty optional when none arrives.
    while ((frame = page->readFrame()) && frame->find("availableServices") == std::string::npos)
    {
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ("{\"name\": \"availableServices\", \"data\": {\"services\": [12, 40], \"environment\": \"live\"}}",
              *frame);
}

TEST_F(GamesLogicTest, TheServiceIsIdleOnlyWithoutRecentRequestsAndWithoutAnUpdatingGame)
{
    // With a period of 0 seconds the recent start does not count as activity, which leaves the
    // game's status as the only thing that can prevent idleness.
    environment.configuration->setInt("auto.update.idlePeriod", 0);
    start(configuration("<versions/>", "<game id=\"3\" name=\"g\"/>"));
    ASSERT_TRUE(linktest::eventually([this] { return logic->gameRegistry()->count() == 1; }));
    EXPECT_TRUE(logic->isIdleForSelfUpdate());
    logic->gameRegistry()->get(3)->setPersistedStatus(1);
    EXPECT_FALSE(logic->isIdleForSelfUpdate()) << "a game updates";
    logic->gameRegistry()->get(3)->setPersistedStatus(0);
    // Changed on the running service: the next idle check must pick up the new period. The service
    // has been up for far less than 3600 seconds, so it counts as active.
    environment.configuration->setInt("auto.update.idlePeriod", 3600);
    LogCapture log(Poco::Logger::get("service.logic"));
    EXPECT_FALSE(logic->isIdleForSelfUpdate()) << "the service started a moment ago";
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "isActive   : true"));

    // A period that is no number of seconds costs a line; its default of 300 s holds.
    for (const char* bad : {"soon", "99999999999", "-1"})
    {
        environment.configuration->setString("auto.update.idlePeriod", bad);
        // A fresh capture for each value, so exactly one error line belongs to each. The three
        // values are a word, a number too large for a 32-bit int and a negative one; the result is
        // false because the test runs well within the default 300 seconds.
        LogCapture badLog(Poco::Logger::get("service.logic"));
        EXPECT_FALSE(logic->isIdleForSelfUpdate()) << bad;
        const auto errors = badLog.texts(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(1u, errors.size()) << bad;
        EXPECT_EQ(0u, errors[0].find("auto.update.idlePeriod: ")) << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find("; 300 is used")) << errors[0];
    }

    // The stop ends the games' runs before the self-update ends: idle as they then look, they are not.
    environment.configuration->setInt("auto.update.idlePeriod", 0);
    // Shows that period and game status both permit idleness again, so the false below can come
    // only from the stop that has begun.
    ASSERT_TRUE(logic->isIdleForSelfUpdate());
    logic->beginGamesStop();
    EXPECT_FALSE(logic->isIdleForSelfUpdate()) << "the service stops";
}

// Poco's shared pool of threads, taken whole and kept so: every thread it has or frees is
// taken at once, as a peer's connections to a listener that draws on it would take them.
class TakenSharedPool
{
public:
    // Fills the pool until it first refuses, so it is fully taken when the constructor returns.
    // The thread then keeps trying, and grabs whatever the pool frees later.
    TakenSharedPool()
    {
        while (take())
        {
        }
        _taker = std::thread([this] {
            while (!_done)
                if (!take())
                    std::this_thread::yield();
        });
    }
    // The order matters. The taker is joined first, so no holder can be added after the release;
    // then the flag frees the waiting holders; last comes the wait for _holding to reach 0,
    // because the holders use this object's mutex and condition until they are through.
    ~TakenSharedPool()
    {
        _done = true;
        _taker.join();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _released = true;
        }
        _changed.notify_all();
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _holding == 0; });
    }
    int taken() const { return _taken; }

private:
    // One instance serves all the taken threads at once. It has no state but the reference, and
    // the shared counters are touched under the pool's mutex.
    class Holder : public Poco::Runnable
    {
    public:
        explicit Holder(TakenSharedPool& pool) : _pool(pool) {}
        void run() override
        {
            std::unique_lock<std::mutex> lock(_pool._mutex);
            // The flag is checked before waiting, so a holder whose thread gets going only after
            // the release passes straight through instead of missing the notification.
            _pool._changed.wait(lock, [this] { return _pool._released; });
            --_pool._holding;
            // Notified with the mutex still held: the destructor cannot wake and let the condition
            // variable go until this holder has finished with it.
            _pool._changed.notify_all();
        }

    private:
        TakenSharedPool& _pool;
    };

    // Takes one thread and tells whether the pool had one. Called by the constructor until the
    // first refusal and from then on by the taker thread alone.
    bool take()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Counted before the start, so a holder is included from the moment its thread may
            // run; a refusal takes the count back.
            ++_holding;
        }
        try
        {
            Poco::ThreadPool::defaultPool().start(_holder);
            ++_taken;
            return true;
        }
        catch (const Poco::NoThreadAvailableException&)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            --_holding;
            return false;
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    bool _released = false;
    // Holders started or being started, guarded by _mutex.
    int _holding = 0;
    // Atomic because the taker thread may raise it while the test reads it. It counts successful
    // takes and does not go down.
    std::atomic<int> _taken{0};
    // Read by the taker in its loop without the mutex, hence atomic.
    std::atomic<bool> _done{false};
    Holder _holder{*this};
    std::thread _taker;
};

TEST_F(GamesLogicTest, RestartsGoOnWhileThePoolOthersShareIsTaken)
{
    start(configuration("<versions/>", "<game id=\"3\" name=\"g\"/>"));
    auto page = greeted("PLUGIN");
    ASSERT_TRUE(linktest::eventually([this] { return logic->gameRegistry()->count() == 1; }));
    // Taken once the controller serves and the page is connected, so the pressure falls on the
    // restarts and not on the startup. As a local it is released before the fixture's TearDown
    // ends the controller.
    TakenSharedPool pool;
    // With no thread taken the rounds below would prove nothing.
    ASSERT_GT(pool.taken(), 0);
    for (int round = 1; round <= 5; ++round)
    {
        // Holding the old registry keeps its address in use, so a new one cannot appear at the
        // same address and the comparison with after is reliable.
        const std::shared_ptr<service::GMG> before = logic->gameRegistry();
        // The name differs in each round, qa1 to qa5, so each request is a real change of
        // environment.
        page->sendFrame("{\"name\": \"setEnvironment\", \"data\": {\"name\": \"qa" + std::to_string(round) + "\"}}");
        // A restart counts as complete when a registry exists, is not the old one, and no restart
        // is under way; the next round must not begin before that.
        ASSERT_TRUE(linktest::eventually([&] {
            const std::shared_ptr<service::GMG> after = logic->gameRegistry();
            return after && after != before && !logic->restartUnderWay();
        })) << "restart "
            << round;
    }
    // The games of the last restart serve a page.
    page->sendFrame(R"({"name": "getStatus", "data": {"serviceId": [3]}})");
    std::optional<std::string> frame;
    // Frames left over from the restarts may come first and are skipped until a status arrives.
    while ((frame = page->readFrame()) && frame->find("\"status\"") == std::string::npos)
    {
    }
    ASSERT_TRUE(frame);
    EXPECT_NE(std::string::npos, frame->find("\"serviceId\": 3"));
}

} // namespace
