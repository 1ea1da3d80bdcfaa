/*
 * Runs the statistics functions against a settings view and a small Game, and compares stored
 * values and whole record texts. Continuation is tested by saving from one Game and starting
 * another on the same settings, so whatever the second one knows must have come through them.
 * Times are passed in as plain numbers, which makes the results exact.
 */
#include "service/games/InstallStats.h"

#include "platform/testing/TestRoot.h"
#include "service/games/Game.h"
#include "service/settings/RegistrySettings.h"

#include <gtest/gtest.h>

namespace {

class InstallStatsTest : public ::testing::Test
{
protected:
    InstallStatsTest()
    {
        game.info.id = 9;
        game.info.version = "1.0.5";
    }

    // Declared before settings, so it is constructed first and destroyed last.
    platform::test::TestRoot root;
    setting::RegistrySettings settings{"HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\games\\g"};
    Game game;
};

TEST_F(InstallStatsTest, ASecondRunOfTheSameVersionContinuesTheSeries)
{
    service::startInstallStats(game, settings, 1000);
    const std::string guid = game.statGuid;
    game.statTotalDownloaded = 500;
    game.statDownloadTime = 7;
    game.statTotalSize = 900;
    service::saveInstallStats(game, settings);

    // Only the descriptor is carried over, as after a restart. The start must stay 1000 although
    // 2000 is passed as now, and the attempts go from the stored 1 to 2.
    Game again;
    again.info = game.info;
    service::startInstallStats(again, settings, 2000);
    EXPECT_EQ(guid, again.statGuid);
    EXPECT_EQ(1000, again.statInstallStart);
    EXPECT_EQ(2, again.statAttempts);
    EXPECT_EQ(500, again.statTotalDownloaded);
    EXPECT_EQ(7u, again.statDownloadTime);
    EXPECT_EQ(900, again.statTotalSize);
    EXPECT_EQ("2", settings.getString("stat_attempts", ""));
}

struct NewSeriesCase
{
    std::string storedVersion;
    std::string storedGuid;
};

class NewSeriesTest : public InstallStatsTest, public ::testing::WithParamInterface<NewSeriesCase>
{};

// The planted count 4 and size 123 would show up as 5 and 123 if the old series were continued by
// mistake. The last two checks make sure that the new series has replaced the stored one.
TEST_P(NewSeriesTest, StartsAtTheFirstAttemptWithAFreshIdentifier)
{
    settings.setString("stat_version", GetParam().storedVersion);
    settings.setString("stat_guid", GetParam().storedGuid);
    settings.setInt("stat_attempts", 4);
    settings.setString("stat_downloaded_size", "123");
    service::startInstallStats(game, settings, 3000);
    EXPECT_NE(GetParam().storedGuid, game.statGuid);
    EXPECT_EQ('{', game.statGuid.front());
    EXPECT_EQ('}', game.statGuid.back());
    EXPECT_EQ(1, game.statAttempts);
    EXPECT_EQ(3000, game.statInstallStart);
    EXPECT_EQ(0, game.statTotalDownloaded);
    EXPECT_EQ(game.statGuid, settings.getString("stat_guid", ""));
    EXPECT_EQ("1.0.5", settings.getString("stat_version", ""));
}

// The first case has a good identifier but another version. The others have the right version and
// fail on the identifier; the all-zero one parses, yet counts as null.
INSTANTIATE_TEST_SUITE_P(Stored, NewSeriesTest,
                         ::testing::Values(NewSeriesCase{"1.0.4", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
                                           NewSeriesCase{"1.0.5", "not a uuid"},
                                           NewSeriesCase{"1.0.5", "{00000000-0000-0000-0000-000000000000}"},
                                           NewSeriesCase{"1.0.5", ""}));

// Version and identifier are both good here, so only the failed read of the count can lead to the
// new series.
TEST_F(InstallStatsTest, AStoredCountThatDoesNotParseStartsANewSeries)
{
    settings.setString("stat_version", "1.0.5");
    settings.setString("stat_guid", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
    settings.setString("stat_attempts", "many");
    service::startInstallStats(game, settings, 3000);
    EXPECT_EQ(1, game.statAttempts);
    EXPECT_NE("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", game.statGuid);
}

// The start lies above 2147483647, the largest 32-bit signed value; so does the download time,
// which still fits in 32 unsigned bits. Now is 100 later than the start, so a start replaced by
// now would be noticed.
TEST_F(InstallStatsTest, AStartAfter2038IsReadBack)
{
    game.statGuid = "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}";
    game.statInstallStart = 4102444800; // 2100-01-01
    game.statDownloadTime = 3000000000u;
    game.statAttempts = 1;
    service::saveInstallStats(game, settings);
    Game again;
    again.info = game.info;
    service::startInstallStats(again, settings, 4102444900);
    EXPECT_EQ(4102444800, again.statInstallStart);
    EXPECT_EQ(3000000000u, again.statDownloadTime);
    EXPECT_EQ(2, again.statAttempts);
}

// Without a version the start returns before it resets or stores anything, which is why the stored
// identifier is still empty.
TEST_F(InstallStatsTest, NothingHappensWithoutAVersion)
{
    game.info.version.clear();
    service::startInstallStats(game, settings, 1000);
    EXPECT_TRUE(game.statGuid.empty());
    EXPECT_EQ("", settings.getString("stat_guid", ""));
    EXPECT_EQ("", service::buildFactStat(game, "z", "d", 1000));
    EXPECT_EQ("", service::buildProblemStat(game, "z", "d", "22", "stack", 1000));
}

struct FactCase
{
    std::uint32_t downloadTime;
    std::int64_t downloaded;
    std::string rate;
};

class FactRecordTest : public InstallStatsTest, public ::testing::WithParamInterface<FactCase>
{};

TEST_P(FactRecordTest, CarriesEveryMemberInOrder)
{
    game.statGuid = "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}";
    game.statInstallStart = 1000;
    game.statDownloadTime = GetParam().downloadTime;
    game.statTotalDownloaded = GetParam().downloaded;
    game.statTotalSize = 4096;
    game.statAttempts = 2;
    game.statAttemptSize = 2048;
    game.statAttemptDownloaded = 1024;
    game.statPercent = 50.25;
    // The whole text is compared, so the order of the members and the quoting of each number are
    // fixed too. "installTimeCal" is 1300 - 1000 = 300.
    EXPECT_EQ(
        "{\"type\": \"fact\", \"data\": {\"guid\": \"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}\", \"zGUID\": \"{z}\", "
        "\"zInstallDate\": \"1600000000\", \"serviceId\": 9, \"patchId\": \"1.0.5\", \"installStart\": \"1000\", "
        "\"installFinish\": \"1300\", \"installTimeCal\": \"300\", \"installTimeSec\": \""
            + std::to_string(GetParam().downloadTime) + "\", \"averageDownloadRate\": \"" + GetParam().rate
            + "\", \"totalSize\": 4096, \"totalDownloadedSize\": " + std::to_string(GetParam().downloaded)
            + ", \"attemptsToInstall\": 2, \"attemptSize\": 2048, \"attemptDownloadedSize\": 1024, "
              "\"percent\": \"50.25\"}}",
        service::buildFactStat(game, "{z}", "1600000000", 1300));
}

// The zero time takes the branch without a division. The others give 4096 / 2 / 1024 = 2 and 1024
// / 3 / 1024 = 0.3333, cut to four decimals.
INSTANTIATE_TEST_SUITE_P(Rates, FactRecordTest,
                         ::testing::Values(FactCase{0, 4096, "0.0000"}, FactCase{2, 4096, "2.0000"},
                                           FactCase{3, 1024, "0.3333"}));

// The braces come off and "broken" does not parse, so no record is built although the version is
// set.
TEST_F(InstallStatsTest, AFactNeedsAUsableSeriesIdentifier)
{
    game.statGuid = "{broken}";
    EXPECT_EQ("", service::buildFactStat(game, "z", "d", 1000));
}

// "{g}" is no UUID and the record is still built. The quotes inside the message must come out
// escaped, or the JSON would end early.
TEST_F(InstallStatsTest, AProblemCarriesTheCodeAsErrorAndTheMessageAsErrorCode)
{
    game.statGuid = "{g}";
    EXPECT_EQ("{\"type\": \"problem\", \"data\": {\"guid\": \"{g}\", \"zGUID\": \"{z}\", \"zInstallDate\": \"d\", "
              "\"serviceId\": 9, \"date\": \"1234\", \"error\": \"22\", \"errorCode\": \"stack \\\"a\\\"\"}}",
              service::buildProblemStat(game, "{z}", "d", "22", "stack \"a\"", 1234));
}

} // namespace
