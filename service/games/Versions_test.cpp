/*
 * Runs the version comparison, the distance and the number check over tables of texts, among them
 * empty, malformed and overflowing ones. The two table-driven suites share one case type, whose
 * expected value is an order in one and a distance in the other.
 */
#include "service/games/Versions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct VersionCase
{
    const char* a;
    const char* b;
    int expected;
};

class CompareVersionsTest : public ::testing::TestWithParam<VersionCase>
{};

// Each failure names both texts, since the case's index alone would not tell which pair it was.
TEST_P(CompareVersionsTest, AnswersOneOnlyWhenTheFirstIsNewer)
{
    EXPECT_EQ(GetParam().expected, Helper::CompareVersions(GetParam().a, GetParam().b))
        << GetParam().a << " against " << GetParam().b;
}

// Pairs that cannot be compared appear in both orders and give -1 each time, so the answer is not
// symmetric there. "1..2" is equal only to itself: against "1..3" the empty middle part gives -1
// before the last parts are reached. The last pair has a part too large for int.
INSTANTIATE_TEST_SUITE_P(Pairs, CompareVersionsTest,
                         ::testing::Values(VersionCase{"2.0", "2.0", 0}, VersionCase{"", "1.0", -1},
                                           VersionCase{"1.10", "1.9", 1}, VersionCase{"1.9", "1.10", -1},
                                           VersionCase{"1.0", "1.0.0", -1}, VersionCase{"1.0.0", "1.0", -1},
                                           VersionCase{"1.x", "1.1", -1}, VersionCase{"1.1", "1.x", -1},
                                           VersionCase{"1..2", "1..2", 0}, VersionCase{"1..2", "1..3", -1},
                                           VersionCase{"01.2", "1.2", 0}, VersionCase{"1.02", "1.2", 0},
                                           VersionCase{"1.0.99999999999", "1.0.1", -1}));

class VersionDistanceTest : public ::testing::TestWithParam<VersionCase>
{};

TEST_P(VersionDistanceTest, CountsOnlyTheLastPart)
{
    EXPECT_EQ(GetParam().expected, Helper::VersionDistance(GetParam().a, GetParam().b))
        << GetParam().a << " against " << GetParam().b;
}

// An empty first text gives 0, but an empty second one gives 999, since "1.0" has two parts and
// the empty text has one.
INSTANTIATE_TEST_SUITE_P(Pairs, VersionDistanceTest,
                         ::testing::Values(VersionCase{"1.0.5", "1.0.3", 2}, VersionCase{"1.0.3", "1.0.5", -2},
                                           VersionCase{"1.1.5", "1.0.5", 999}, VersionCase{"1.0", "1.0.0", 999},
                                           VersionCase{"", "1.0", 0}, VersionCase{"1.0", "", 999},
                                           VersionCase{"1.0.a", "1.0.1", 999}, VersionCase{"01.0.1", "1.0.0", 999},
                                           VersionCase{"1.0.5", "1.0.5", 0}));

TEST(IsComparableVersionTest, RefusesTextsWithAPartThatIsNoNumber)
{
    EXPECT_TRUE(Helper::IsComparableVersion("1.0.12.3"));
    EXPECT_FALSE(Helper::IsComparableVersion("1.0.x"));
    // The empty part between the dots is no number, and the empty text is a single such part.
    EXPECT_FALSE(Helper::IsComparableVersion("1..2"));
    EXPECT_FALSE(Helper::IsComparableVersion(""));
}

} // namespace
