/*
 * Runs small drive lists through chooseBestDrive, covering ties, failed queries and lists without
 * a fixed drive.
 */
#include "skin/DriveChoice.h"

#include <gtest/gtest.h>

namespace {

using skin::DriveInfo;
// A 64-bit constant, so that multiples such as 900 * GiB do not overflow.
constexpr std::uint64_t GiB = 1ull << 30;

struct DriveCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    std::vector<DriveInfo> drives;
    std::u16string chosen;
};
class DriveChoiceTest : public ::testing::TestWithParam<DriveCase>
{};

TEST_P(DriveChoiceTest, PicksTheFirstFixedDriveWithTheMostFreeBytes)
{
    EXPECT_EQ(GetParam().chosen, skin::chooseBestDrive(GetParam().drives));
}

// In AfterAFailedQueryALaterOneWins, C: sets the largest to 1, the failed D: repeats that 1 and is
// not strictly larger, and E: wins with 2. BeyondFourGiB differs by a single byte above the 32-bit
// range.
INSTANTIATE_TEST_SUITE_P(
    Drives, DriveChoiceTest,
    ::testing::Values(
        DriveCase{"Largest", {{u"C:\\", true, 5 * GiB}, {u"D:\\", true, 9 * GiB}, {u"E:\\", true, 7 * GiB}}, u"D:\\"},
        DriveCase{
            "EqualFirstWins", {{u"C:\\", true, 1 * GiB}, {u"D:\\", true, 8 * GiB}, {u"E:\\", true, 8 * GiB}}, u"D:\\"},
        DriveCase{"NoFreeSpaceAnywhere", {{u"C:\\", false, 9 * GiB}, {u"D:\\", true, 0}, {u"E:\\", true, 0}}, u"D:\\"},
        DriveCase{"NoneFixed", {{u"D:\\", false, 9 * GiB}, {u"Z:\\", false, 9 * GiB}}, u"C:\\"},
        DriveCase{"Empty", {}, u"C:\\"},
        DriveCase{"NonFixedIgnored", {{u"C:\\", true, 1 * GiB}, {u"Z:\\", false, 900 * GiB}}, u"C:\\"},
        DriveCase{"FailedQueryNeverWins", {{u"C:\\", true, 3 * GiB}, {u"D:\\", true, std::nullopt}}, u"C:\\"},
        DriveCase{"FailedFirstQueryStillChosen", {{u"C:\\", true, std::nullopt}, {u"D:\\", true, 0}}, u"C:\\"},
        DriveCase{"AfterAFailedQueryALaterOneWins",
                  {{u"C:\\", true, 1}, {u"D:\\", true, std::nullopt}, {u"E:\\", true, 2}},
                  u"E:\\"},
        DriveCase{"BeyondFourGiB", {{u"C:\\", true, 5 * GiB + 1}, {u"D:\\", true, 5 * GiB}}, u"C:\\"}),
    [](const ::testing::TestParamInfo<DriveCase>& param) { return std::string(param.param.name); });

} // namespace
