/*
 * Compares whole plans from planSegments with expected ones, using PlannedSegment's operator==.
 */
#include "downloader/SegmentPlan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Plan = std::vector<vav::PlannedSegment>;

struct PlanCase
{
    std::int64_t length;
    int connections;
    std::int64_t minimum;
    Plan expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows its text for the
// parameter.
void PrintTo(const PlanCase& c, std::ostream* os)
{
    *os << c.length << " bytes over " << c.connections << ", minimum " << c.minimum;
}

class SegmentPlanTest : public ::testing::TestWithParam<PlanCase>
{};

TEST_P(SegmentPlanTest, CutsIntoEqualSegmentsNoSmallerThanTheMinimum)
{
    EXPECT_EQ(GetParam().expected, vav::planSegments(GetParam().length, GetParam().connections, GetParam().minimum));
}

// 10000 over 4 would be 2500 each, so the minimum of 4096 wins and three segments are enough;
// 100001 over 4 rounds up to 25001, leaving 24998 for the last. Lengths 0 and -1 expect an empty
// plan.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SegmentPlanTest,
    ::testing::Values(PlanCase{0, 4, 4096, {}}, PlanCase{-1, 4, 4096, {}}, PlanCase{1, 4, 4096, {{0, 1}}},
                      PlanCase{4097, 4, 4096, {{0, 4096}, {4096, 1}}},
                      PlanCase{10000, 4, 4096, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
                      PlanCase{100000, 4, 4096, {{0, 25000}, {25000, 25000}, {50000, 25000}, {75000, 25000}}},
                      PlanCase{100000, 1, 4096, {{0, 100000}}},
                      PlanCase{100001, 4, 4096, {{0, 25001}, {25001, 25001}, {50002, 25001}, {75003, 24998}}},
                      PlanCase{100000, 4, 65536, {{0, 65536}, {65536, 34464}}}));

} // namespace
