/*
 * Feeds JSON messages straight to GameManager::onMessage, with no updater running, and checks what
 * they leave behind. Effects are read from four places: the Game object, runOutcome, the manager's
 * settings and the calls recorded by FakeOwner. The fixture maps drive D into a temporary root and
 * builds a manager for game 40; the parameterized suites derive from it. The last suite sends no
 * message and calls checkDiskSpace directly, to pin the arithmetic behind a size error.
 */
#include "service/games/GameManager.h"
#include "service/games/testing/FakeOwner.h"

#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

namespace {

using service::GameManager;

// The manager gets a raw pointer to owner, so a test keeps its manager in a local variable, which
// is gone before the fixture's members are.
class UpdaterEventsTest : public ::testing::Test
{
protected:
    // Only Games is created, not the game's own folder G40, so a disk check on the default
    // installPath has to work from a parent folder.
    UpdaterEventsTest()
    {
        Poco::File(root.path() + "/drive_d/Games").createDirectories();
        platform::setDrive('D', root.path() + "/drive_d");
    }
    // This body runs before root is destroyed, so the mapping of D is changed while the temporary
    // folder still exists.
    ~UpdaterEventsTest() override { platform::setDrive('D', ""); }

    std::shared_ptr<GameManager> make(bool lightClient = false, bool fullUpdate = false)
    {
        auto game = std::make_shared<Game>();
        game->info.id = 40;
        game->info.name = "g40";
        game->info.key = "g40";
        game->info.version = "1.0.0";
        game->info.size = 1000;
        game->info.has_light_client = lightClient;
        game->info.displayNameFirst = "G";
        game->installPath = "D:\\Games\\G40";
        game->fullUpdate = fullUpdate;
        return std::make_shared<GameManager>(game, &owner);
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
};

TEST_F(UpdaterEventsTest, AProgressEventIsCopiedIntoTheGameAndReachesThePages)
{
    auto manager = make();
    // The percent is quoted while the other numbers are bare, and both forms must be read. The
    // four backslashes of the item become two in the JSON and one in the stored text.
    manager->onMessage("{\"name\": \"progress\", \"percent\": \"42.5\", \"speed\": 300, \"type\": \"Download\", "
                       "\"item\": \"data\\\\a.pak\", \"proc_vol\": 400, \"totl_vol\": 900, \"ci_proc_vol\": 4, "
                       "\"ci_tot_vol\": 9, \"stages\": [{\"stageSize\": 900}]}");
    const std::shared_ptr<Game> game = manager->game();
    EXPECT_FLOAT_EQ(42.5f, game->progress);
    EXPECT_FLOAT_EQ(300.0f, game->speed);
    EXPECT_EQ(1, game->progressState.active);
    EXPECT_EQ("data\\a.pak", game->progressState.text);
    EXPECT_EQ(400, game->downloaded);
    EXPECT_EQ(900, game->totalSize);
    EXPECT_EQ(4, game->fileDownloaded);
    EXPECT_EQ(9, game->fileSize);
    ASSERT_EQ(1u, game->stages.size());
    EXPECT_EQ(900, game->stages[0].stageSize);
    // The volumes also feed the statistics: proc_vol 400 becomes statAttemptDownloaded as well as
    // downloaded.
    EXPECT_EQ(900, game->statTotalSize);
    EXPECT_EQ(400, game->statAttemptDownloaded);
    EXPECT_EQ((std::vector<int>{40}), owner.progressSent);
}

TEST_F(UpdaterEventsTest, PrepareMeansCheckingAndAnEmptyEventStillReachesThePages)
{
    auto manager = make();
    // Prepare is the type that sets active to 0. The next event has no type and must bring it back
    // to 1, with the missing percent read as 0.
    manager->onMessage("{\"name\": \"progress\", \"type\": \"Prepare\"}");
    EXPECT_EQ(0, manager->game()->progressState.active);
    manager->onMessage("{\"name\": \"progress\"}");
    EXPECT_EQ(1, manager->game()->progressState.active);
    EXPECT_FLOAT_EQ(0.0f, manager->game()->progress);
    EXPECT_EQ((std::vector<int>{40, 40}), owner.progressSent);
}

class DroppedEventTest : public UpdaterEventsTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(DroppedEventTest, ChangesNothing)
{
    auto manager = make();
    // The 7 is a marker: had a dropped event still written a missing or unreadable percent as 0,
    // the check below would notice.
    manager->game()->progress = 7;
    manager->onMessage(GetParam());
    EXPECT_FLOAT_EQ(7.0f, manager->game()->progress);
    EXPECT_TRUE(owner.progressSent.empty());
    const GameManager::RunOutcome outcome = manager->runOutcome();
    EXPECT_EQ(0, outcome.errorCode);
    EXPECT_FALSE(outcome.stopRequested);
}

// A bad value drops the whole event instead of taking a default: the error with code "x" must
// leave errorCode at 0, not at the 20 used when the code is absent. The number 1e999 is
// well-formed JSON but too large for a double.
INSTANTIATE_TEST_SUITE_P(Texts, DroppedEventTest,
                         ::testing::Values("not json", "[1, 2]", "{\"name\": \"progress\", \"percent\": \"many\"}",
                                           "{\"name\": \"progress\", \"percent\": \"1e999\"}",
                                           "{\"name\": \"error\", \"code\": \"x\"}",
                                           "{\"name\": \"other\", \"code\": 5}"));

struct ErrorCase
{
    const char* event;
    int code;
    const char* description;
    bool stop;
    bool sizeError;
};

class ErrorEventTest : public UpdaterEventsTest, public ::testing::WithParamInterface<ErrorCase>
{};

// The type alone decides the flags, never the code: 112 without a type sets no sizeError, while
// 112 with NoSpace does, and Interrupted sets stopRequested.
TEST_P(ErrorEventTest, RecordsTheErrorAndOnlyATypedOneSetsAFlag)
{
    auto manager = make();
    manager->onMessage(GetParam().event);
    const GameManager::RunOutcome outcome = manager->runOutcome();
    EXPECT_EQ(GetParam().code, outcome.errorCode);
    EXPECT_EQ(GetParam().description, outcome.errorDescription);
    EXPECT_EQ(GetParam().stop, outcome.stopRequested);
    EXPECT_EQ(GetParam().sizeError, outcome.sizeError);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ErrorEventTest,
    ::testing::Values(ErrorCase{"{\"name\": \"error\"}", 20, "", false, false},
                      ErrorCase{"{\"name\": \"error\", \"code\": 7, \"desc\": \"bad pack\"}", 7, "bad pack", false,
                                false},
                      ErrorCase{"{\"name\": \"error\", \"code\": 9, \"type\": \"Interrupted\", \"desc\": \"stop\"}", 9,
                                "stop", true, false},
                      ErrorCase{"{\"name\": \"error\", \"code\": 112, \"desc\": \"full\"}", 112, "full", false, false},
                      // The updater's own verdict stands even when the folder's drive has room.
                      ErrorCase{"{\"name\": \"error\", \"code\": 112, \"type\": \"NoSpace\", \"desc\": \"full\"}", 112,
                                "full", false, true}));

TEST_F(UpdaterEventsTest, ExitRecordsItsCode)
{
    auto manager = make();
    manager->onMessage("{\"name\": \"exit\", \"code\": 3}");
    EXPECT_EQ(3, manager->runOutcome().exitCode);
}

struct StageCase
{
    bool lightClient;
    // Tray notices expected after two identical stage events.
    std::size_t notices;
    int storedStage;
};

class LaterStageTest : public UpdaterEventsTest, public ::testing::WithParamInterface<StageCase>
{};

TEST_P(LaterStageTest, NoticesOnceAndStoresTheReadyStageOfALightClient)
{
    auto manager = make(GetParam().lightClient);
    // The same stage arrives twice because progress events repeat during a run; the second one
    // must not raise another notice.
    manager->onMessage("{\"name\": \"progress\", \"stage\": 2}");
    manager->onMessage("{\"name\": \"progress\", \"stage\": 2}");
    EXPECT_EQ(GetParam().notices, owner.tray.size());
    // The default of 0 means that a game without a light client passes when nothing was stored.
    EXPECT_EQ(GetParam().storedStage, manager->settings()->getInt("lcstatus", 0));
}

INSTANTIATE_TEST_SUITE_P(Games, LaterStageTest, ::testing::Values(StageCase{true, 1, 1}, StageCase{false, 0, 0}));

struct CalculationCase
{
    bool fullUpdate;
    std::int64_t done;
    std::int64_t total;
    bool sizeError;
};

class CalculationFinishedTest : public UpdaterEventsTest, public ::testing::WithParamInterface<CalculationCase>
{};

TEST_P(CalculationFinishedTest, OnlyAFullUpdateChecksTheDisk)
{
    auto manager = make(false, GetParam().fullUpdate);
    // The volumes are joined in as bare numbers, so done becomes proc_vol and total becomes
    // totl_vol.
    manager->onMessage("{\"name\": \"progress\", \"type\": \"CalculationFinished\", \"proc_vol\": "
                       + std::to_string(GetParam().done) + ", \"totl_vol\": " + std::to_string(GetParam().total) + "}");
    EXPECT_EQ(GetParam().total, manager->game()->finalOccupiedVolume);
    EXPECT_EQ(GetParam().done, manager->game()->currentOccupiedVolume);
    EXPECT_EQ(GetParam().sizeError, manager->runOutcome().sizeError);
    // Unlike other progress events, CalculationFinished is not passed on to the pages.
    EXPECT_TRUE(owner.progressSent.empty());
}

// 4000000000000000000 fits in a signed 64-bit number yet exceeds the free space of a real drive,
// so the verdict does not depend on the machine. In the last case an unsigned 1000 minus that
// number would wrap to about 1.4e19 and look like a lack of room.
INSTANTIATE_TEST_SUITE_P(Sizes, CalculationFinishedTest,
                         ::testing::Values(CalculationCase{false, 0, 4000000000000000000, false},
                                           CalculationCase{true, 0, 4000000000000000000, true},
                                           // A game that gets smaller needs no room at all.
                                           CalculationCase{true, 4000000000000000000, 1000, false}));

// The first event finds the disk too small, the second would fit, and the third would normally
// count as a requested stop. The size error must outlive both, so that the run is reported as
// lacking space and not as stopped.
TEST_F(UpdaterEventsTest, TheInterruptionAnsweringOurStopForTheDiskStaysASizeError)
{
    auto manager = make(false, true);
    manager->onMessage("{\"name\": \"progress\", \"type\": \"CalculationFinished\", \"proc_vol\": 0, "
                       "\"totl_vol\": 4000000000000000000}");
    manager->onMessage("{\"name\": \"progress\", \"type\": \"CalculationFinished\", \"proc_vol\": 0, "
                       "\"totl_vol\": 10}");
    manager->onMessage("{\"name\": \"error\", \"type\": \"Interrupted\", \"code\": 1}");
    const GameManager::RunOutcome outcome = manager->runOutcome();
    EXPECT_TRUE(outcome.sizeError) << "a later check that finds room does not clear it";
    EXPECT_FALSE(outcome.stopRequested);
}

struct DiskCase
{
    std::string installPath;
    std::uint64_t downloaded;
    std::uint64_t total;
    bool sizeError;
    // Missing space in units of 2^20 bytes, or 0 when there is enough room.
    std::uint64_t needed;
};

class DiskSpaceCheckTest : public UpdaterEventsTest, public ::testing::WithParamInterface<DiskCase>
{};

TEST_P(DiskSpaceCheckTest, ComparesWhatIsMissingWithTheFreeSpace)
{
    auto manager = make();
    manager->game()->installPath = GetParam().installPath;
    bool sizeError = false;
    // Starting at 99 proves that checkDiskSpace writes needed even when the answer is 0.
    std::uint64_t needed = 99;
    manager->checkDiskSpace(GetParam().downloaded, GetParam().total, sizeError, needed);
    EXPECT_EQ(GetParam().sizeError, sizeError);
    EXPECT_EQ(GetParam().needed, needed);
    // The size in KB is cut to 32 bits: 1 << 20 gives 1024, while 1ull << 62 gives 2^52, whose low
    // 32 bits are 0.
    EXPECT_EQ(static_cast<std::uint32_t>(GetParam().total >> 10), manager->game()->totalSizeKB);
}

// With 2000 of 1000 bytes done nothing is missing, so the difference must not wrap. A total of
// 2^62 bytes needs 2^62 / 2^20 = 2^42 units. The fixture sets up no drive Q, so there the whole 3
// << 20 bytes count as missing, which gives 3.
INSTANTIATE_TEST_SUITE_P(Cases, DiskSpaceCheckTest,
                         ::testing::Values(DiskCase{"D:\\Games", 0, 1 << 20, false, 0},
                                           // A folder not made yet is judged by its nearest existing parent.
                                           DiskCase{"D:\\Games\\New\\Deeper", 0, 1 << 20, false, 0},
                                           DiskCase{"D:\\Games", 2000, 1000, false, 0},
                                           DiskCase{"D:\\Games", 0, 1ull << 62, true, 1ull << 42},
                                           DiskCase{"Q:\\Games", 0, 3ull << 20, true, 3}));

} // namespace
