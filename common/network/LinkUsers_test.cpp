#include "common/network/LinkUsers.h"

#include "common/testing/LogCapture.h"
#include "platform/testing/TestEnvironment.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::network::RefusalLog;
using namespace std::chrono_literals;

// One step of a door's life: a refusal of the user (unknownUser: one whose user is not known)
// or the door's flush, at a time in milliseconds from the start.
struct RefusalStep
{
    int atMs;
    bool flush = false;
    std::optional<unsigned> uid = std::nullopt;
};

RefusalStep refusalAt(int atMs, std::optional<unsigned> uid)
{
    return RefusalStep{atMs, false, uid};
}

RefusalStep flushAt(int atMs)
{
    return RefusalStep{atMs, true};
}

constexpr std::optional<unsigned> kUnknownUser;
const std::string kFirstOf4242 = "connection REFUSED: a process of user 4242 may not connect";
const std::string kFirstOfUnknown = "connection REFUSED: the user of the connecting process is unknown";

struct RefusalCase
{
    const char* name;
    std::vector<RefusalStep> steps;
    std::vector<std::string> lines;
    // The due time of the next count after the last step, in ms; -1 when nothing is owed.
    int dueMs;
    // How many refusals made a count owed that the door had not been told of.
    int newlyOwed;
};

class RefusalLogTest : public ::testing::TestWithParam<RefusalCase>
{};

TEST_P(RefusalLogTest, TellsTheFirstRefusalThenCountsAtMostOnceAnInterval)
{
    Poco::Logger& logger = Poco::Logger::get("test.refusals");
    LogCapture log(logger);
    RefusalLog refusals(logger, 1s);
    const auto start = RefusalLog::Clock::now();
    int newlyOwed = 0;
    for (const RefusalStep& step : GetParam().steps)
    {
        const auto at = start + std::chrono::milliseconds(step.atMs);
        if (step.flush)
            refusals.flush(at);
        else
            newlyOwed += refusals.refused(step.uid, at) ? 1 : 0;
    }
    EXPECT_EQ(GetParam().lines, log.texts(Poco::Message::PRIO_ERROR));
    EXPECT_EQ(GetParam().newlyOwed, newlyOwed);
    const auto due = refusals.nextDue();
    if (GetParam().dueMs < 0)
        EXPECT_EQ(RefusalLog::Clock::time_point::max(), due);
    else
        EXPECT_EQ(start + std::chrono::milliseconds(GetParam().dueMs), due);
}

INSTANTIATE_TEST_SUITE_P(
    Storms, RefusalLogTest,
    ::testing::Values(
        RefusalCase{"OneRefusalIsLoggedAsItComes", {refusalAt(0, 4242)}, {kFirstOf4242}, -1, 0},
        RefusalCase{"AStormIsCountedAndToldByTheNextRefusalAfterAnInterval",
                    {refusalAt(0, 4242), refusalAt(10, 4242), refusalAt(500, 4242), refusalAt(1000, 4242),
                     refusalAt(1100, 4242)},
                    {kFirstOf4242, "3 more connections of user 4242 refused"},
                    2000,
                    2},
        RefusalCase{"TheDoorsFlushTellsWhatTheLastSecondLeft",
                    {refusalAt(0, 4242), refusalAt(10, 4242), refusalAt(20, 4242), flushAt(999), flushAt(1000)},
                    {kFirstOf4242, "2 more connections of user 4242 refused"},
                    -1,
                    1},
        RefusalCase{"UsersAndUnknownPeersAreCountedApart",
                    {refusalAt(0, 4242), refusalAt(1, kUnknownUser), refusalAt(2, 4243), refusalAt(3, kUnknownUser),
                     refusalAt(4, kUnknownUser), refusalAt(5, 4242), flushAt(1004)},
                    {kFirstOf4242, kFirstOfUnknown, "connection REFUSED: a process of user 4243 may not connect",
                     "2 more connections of unknown users refused", "1 more connections of user 4242 refused"},
                    -1,
                    2},
        RefusalCase{"AUserQuietForAnIntervalIsLoggedInFullAgain",
                    {refusalAt(0, 4242), refusalAt(100, 4242), flushAt(1100), refusalAt(2100, 4242), flushAt(5000),
                     refusalAt(5001, 4242)},
                    {kFirstOf4242, "1 more connections of user 4242 refused", kFirstOf4242, kFirstOf4242},
                    -1,
                    1},
        RefusalCase{"NoCountIsToldBeforeItsInterval",
                    {refusalAt(0, 4242), refusalAt(100, 4242), flushAt(500), refusalAt(999, 4242)},
                    {kFirstOf4242},
                    1000,
                    1}),
    [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) { return paramInfo.param.name; });

TEST(RefusalLogTest, FlushAllTellsEveryCountLeft)
{
    Poco::Logger& logger = Poco::Logger::get("test.refusals");
    LogCapture log(logger);
    RefusalLog refusals(logger, 1s);
    refusals.refused(4242);
    refusals.refused(4242);
    refusals.refused(kUnknownUser);
    refusals.flushAll();
    EXPECT_EQ((std::vector<std::string>{kFirstOf4242, kFirstOfUnknown, "1 more connections of user 4242 refused"}),
              log.texts(Poco::Message::PRIO_ERROR));
    EXPECT_EQ(RefusalLog::Clock::time_point::max(), refusals.nextDue());
}

} // namespace

namespace {

using common::network::Asker;
using platform::test::ScopedVariable;

// A machine root whose logind state puts uid in front on seat0, or nobody.
class StandingTest : public ::testing::Test
{
protected:
    static constexpr unsigned kUser = 4242;
    static constexpr unsigned kOther = 4343;

    static std::string makeRoot()
    {
        char pattern[] = "/tmp/zelvo-standing-XXXXXX";
        const std::string folder = ::mkdtemp(pattern);
        Poco::File(folder + "/run/systemd/sessions").createDirectories();
        Poco::File(folder + "/run/systemd/seats").createDirectories();
        return folder;
    }
    // Each case asks at a generation of its own: what an earlier case left out never reaches it.
    StandingTest() { common::network::raiseStandingGeneration(); }
    ~StandingTest() override { Poco::File(folder_).remove(true); }

    void inFront(unsigned uid)
    {
        std::ofstream(folder_ + "/run/systemd/sessions/2")
            << "UID=" << uid << "\nUSER=u\nSTATE=active\nCLASS=user\nSEAT=seat0\n";
        std::ofstream(folder_ + "/run/systemd/seats/seat0") << "ACTIVE=2\n";
    }

    std::string folder_ = makeRoot();
    ScopedVariable root_{"ZELVO_ROOT", folder_.c_str()};
    ScopedVariable setting_{"ZELVO_SESSION_USER", nullptr};
};

// A verdict is read again only once the generation moved: sends stay cheap, and a change the
// watch told is never missed.
TEST_F(StandingTest, AConnectionIsJudgedAgainOnlyUnderANewGeneration)
{
    inFront(kUser);
    std::uint64_t judged = 0;
    ASSERT_TRUE(common::network::stillAllowed(kUser, judged));
    EXPECT_EQ(common::network::standingGeneration(), judged);

    inFront(kOther);
    EXPECT_TRUE(common::network::stillAllowed(kUser, judged)) << "judged under this generation already";
    common::network::raiseStandingGeneration();
    EXPECT_FALSE(common::network::stillAllowed(kUser, judged));

    std::uint64_t root = 0;
    EXPECT_TRUE(common::network::stillAllowed(0, root));
}

// Root's page and the service's own work act for the session user the judge served when they
// asked, to their last effect: the one it serves later never becomes theirs, and the one they
// are for may no longer act once a switch left it out. A user's page acts for that user.
TEST_F(StandingTest, AnActIsForTheUserServedWhenItWasAsked)
{
    inFront(kUser);
    common::network::setServedSessionUser(kUser);
    const Asker root = common::network::askerNow(0u);
    const Asker service = common::network::askerNow(std::nullopt);
    const Asker own = common::network::askerNow(kUser);

    // The switch as the judge takes it: a new generation, the user left out, the new one served.
    inFront(kOther);
    common::network::raiseStandingGeneration();
    common::network::noteLeftOut(kUser);
    common::network::setServedSessionUser(kOther);

    for (const Asker& asker : {root, service, own})
    {
        const Asker user = common::network::actingUser(asker);
        EXPECT_EQ(std::optional<unsigned>(kUser), user.uid);
        EXPECT_FALSE(common::network::mayStillAct(user));
    }
    const Asker later = common::network::actingUser(common::network::askerNow(0u));
    EXPECT_EQ(std::optional<unsigned>(kOther), later.uid);
    EXPECT_TRUE(common::network::mayStillAct(later));
    common::network::setServedSessionUser(std::nullopt);
}

struct ActCase
{
    const char* name;
    std::optional<unsigned> asker;
    bool switchedAwayAndBack; // the asker left out by a switch seen after it asked, then in front again
    bool askedAgainAfter;     // judged for a request made after that switch
    unsigned inFrontAtTheStep;
    bool mayAct;
};

class MayStillActTest : public StandingTest, public ::testing::WithParamInterface<ActCase>
{};

TEST_P(MayStillActTest, WorkGoesOnOnlyForAnAskerNeverLeftOutSinceItAsked)
{
    const ActCase& test = GetParam();
    inFront(kUser);
    Asker asker{test.asker, common::network::standingGeneration()};
    if (test.switchedAwayAndBack)
    {
        common::network::raiseStandingGeneration();
        common::network::noteLeftOut(kUser);
        common::network::raiseStandingGeneration();
        common::network::noteLeftOut(kOther);
    }
    if (test.askedAgainAfter)
        asker.generation = common::network::standingGeneration();
    inFront(test.inFrontAtTheStep);
    EXPECT_EQ(test.mayAct, common::network::mayStillAct(asker));
}

INSTANTIATE_TEST_SUITE_P(Askers, MayStillActTest,
                         ::testing::Values(ActCase{"StillInFront", 4242u, false, false, 4242, true},
                                           ActCase{"AnotherInFrontNow", 4242u, false, false, 4343, false},
                                           ActCase{"LeftOutAMomentSinceItAsked", 4242u, true, false, 4242, false},
                                           ActCase{"AskedAfterTheSwitchBack", 4242u, true, true, 4242, true},
                                           ActCase{"RootWhoeverIsInFront", 0u, true, false, 4343, true},
                                           ActCase{"TheServicesOwnWork", std::nullopt, true, false, 4343, true}),
                         [](const ::testing::TestParamInfo<ActCase>& param) { return std::string(param.param.name); });

} // namespace

namespace {

struct HearingCase
{
    const char* name;
    std::optional<unsigned> peer;
    std::optional<unsigned> asker;
    bool askerLeftOutSince; // a switch after the ask left the asker out, however briefly
    bool hears;
};

class HearsActTest : public StandingTest, public ::testing::WithParamInterface<HearingCase>
{};

// What an act tells every page reaches root's pages and its own user's while it was not left out;
// never another user's page, whoever is in front now.
TEST_P(HearsActTest, OnlyTheAskersOwnAndRootsPagesHearAUsersAct)
{
    const HearingCase& test = GetParam();
    const Asker asker{test.asker, common::network::standingGeneration()};
    if (test.askerLeftOutSince)
    {
        common::network::raiseStandingGeneration();
        common::network::noteLeftOut(kUser);
        common::network::raiseStandingGeneration();
    }
    EXPECT_EQ(test.hears, common::network::hearsActOf(test.peer, asker));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, HearsActTest,
    ::testing::Values(HearingCase{"TheAskersOwnPage", 4242u, 4242u, false, true},
                      HearingCase{"AnotherUsersPage", 4343u, 4242u, false, false},
                      HearingCase{"RootsPage", 0u, 4242u, false, true},
                      HearingCase{"APageOfNoKnownUser", std::nullopt, 4242u, false, true},
                      HearingCase{"TheAskersPageAfterASwitchAwayAndBack", 4242u, 4242u, true, false},
                      HearingCase{"RootsPageAfterTheSwitch", 0u, 4242u, true, true},
                      HearingCase{"AnyPageHearsRootsAct", 4343u, 0u, false, true},
                      HearingCase{"AnyPageHearsTheServicesOwnAct", 4343u, std::nullopt, false, true}),
    [](const ::testing::TestParamInfo<HearingCase>& param) { return std::string(param.param.name); });

// What a thread carries out under a scope is that scope's act; scopes nest and end with their block.
TEST(ActScopeTest, TheInnermostScopeOfTheThreadIsItsAct)
{
    EXPECT_EQ(nullptr, common::network::ActScope::current());
    int page = 0;
    const common::network::ActScope outer(&page, Asker{4242u, 7});
    {
        const common::network::ActScope inner(nullptr, Asker{0u, 8});
        EXPECT_EQ(std::optional<unsigned>(0u), common::network::ActScope::current()->asker().uid);
        std::thread([] { EXPECT_EQ(nullptr, common::network::ActScope::current()); }).join();
    }
    EXPECT_EQ(&page, common::network::ActScope::current()->key());
    EXPECT_EQ(std::uint64_t(7), common::network::ActScope::current()->asker().generation);
}

} // namespace
