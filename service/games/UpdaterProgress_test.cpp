/*
 * Checks how an event's JSON text becomes an UpdaterProgress and how byte counts are worded. The
 * event cases pass through parsed() into read() and compare the fields, or expect a throw for a
 * member that cannot be converted. The size cases compare the finished text.
 */
#include "service/games/UpdaterProgress.h"

#include "common/JsonText.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

Json::Value parsed(const std::string& text)
{
    // A text that does not parse is reported with its content but does not throw, so a mistyped
    // case cannot pass as a throw from read().
    Json::Value value;
    EXPECT_TRUE(common::parseJson(text, value)) << text;
    return value;
}

TEST(UpdaterProgressTest, AnEmptyEventGivesTheDefaults)
{
    service::UpdaterProgress progress;
    // Old values are planted first, so the defaults seen below cannot simply be those of a new
    // object.
    progress.item = "old";
    progress.stage = 4;
    progress.stages.resize(2);
    progress.reset(true);
    progress.read(parsed("{}"));
    EXPECT_EQ(0.0, progress.percent);
    EXPECT_EQ(1u, progress.stage);
    EXPECT_EQ("", progress.item);
    EXPECT_EQ("", progress.type);
    EXPECT_TRUE(progress.stages.empty());
}

TEST(UpdaterProgressTest, ReadsEveryMemberAndTheStages)
{
    service::UpdaterProgress progress;
    // 5000000000 is above 2^32, so a volume cut to 32 bits would show. The item is escaped twice,
    // for C++ and for JSON, and arrives as a\b.pak.
    progress.read(
        parsed("{\"percent\": \"12.5\", \"speed\": -3, \"eta\": 9, \"type\": \"Download\", \"item\": \"a\\\\b.pak\", "
               "\"proc_vol\": 5000000000, \"totl_vol\": 6000000000, \"stage\": 2, \"ci_proc_vol\": 7, "
               "\"ci_tot_vol\": 8, \"stages\": [{\"stageSize\": 1, \"updateSize\": 2, \"updateDownloaded\": 3}, {}]}"));
    EXPECT_EQ(12.5, progress.percent);
    EXPECT_EQ(-3, progress.speed);
    EXPECT_EQ(9, progress.eta);
    EXPECT_EQ("Download", progress.type);
    EXPECT_EQ("a\\b.pak", progress.item);
    EXPECT_EQ(5000000000, progress.proc_vol);
    EXPECT_EQ(6000000000, progress.totl_vol);
    EXPECT_EQ(2u, progress.stage);
    EXPECT_EQ(7, progress.ci_proc_vol);
    EXPECT_EQ(8, progress.ci_tot_vol);
    ASSERT_EQ(2u, progress.stages.size());
    EXPECT_EQ(3, progress.stages[0].updateDownloaded);
    // The second element is an empty object: it still makes a stage, with its sizes 0.
    EXPECT_EQ(0, progress.stages[1].stageSize);
}

class UnreadableEventTest : public ::testing::TestWithParam<const char*>
{};

TEST_P(UnreadableEventTest, Throws)
{
    service::UpdaterProgress progress;
    EXPECT_ANY_THROW(progress.read(parsed(GetParam())));
}

// In order: text without a number, a number beyond the range of double, text for an integer, an
// array for a volume, and a negative value for the unsigned stage.
INSTANTIATE_TEST_SUITE_P(Members, UnreadableEventTest,
                         ::testing::Values("{\"percent\": \"many\"}", "{\"percent\": \"1e999\"}",
                                           "{\"speed\": \"fast\"}", "{\"proc_vol\": [1]}", "{\"stage\": -1}"));

struct ByteSizeCase
{
    std::int64_t bytes;
    const char* text;
};

class FormatByteSizeTest : public ::testing::TestWithParam<ByteSizeCase>
{};

TEST_P(FormatByteSizeTest, UsesTheLargestUnitThatReachesOne)
{
    EXPECT_EQ(GetParam().text, service::formatByteSize(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(Units, FormatByteSizeTest,
                         ::testing::Values(ByteSizeCase{1610612736, "1.50 GB"}, ByteSizeCase{1048576, "1.00 MB"},
                                           ByteSizeCase{1536, "1.50 KB"}, ByteSizeCase{1023, "1023 B"},
                                           ByteSizeCase{0, "0 B"}));

} // namespace
