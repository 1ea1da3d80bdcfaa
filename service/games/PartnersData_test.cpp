/*
 * Writes partner data and an install date to the registry, asks a PartnersData object for a link
 * and checks both the link and what is left in the registry. The cases cover dates on either side
 * of the age limit, dates that are missing or malformed, and a read-only object.
 */
#include "service/games/PartnersData.h"

#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

namespace {

using service::PartnersData;

// The time of day is dropped, so the date is read back as midnight: 14 days ago at 18:00 has an
// age of 14 days and 18 hours, still 14 whole days. A negative count gives a future date.
std::string daysAgo(int days)
{
    return Poco::DateTimeFormatter::format(Poco::DateTime() - Poco::Timespan(days, 0, 0, 0, 0), "%Y%m%d");
}

struct ExpiryCase
{
    const char* name;
    std::string date;
    bool readOnly;
    bool kept;
};

class PartnersExpiryTest : public ::testing::TestWithParam<ExpiryCase>
{
protected:
    // Constructed before the test body runs, and so before it opens a key.
    platform::test::TestRoot root;
};

TEST_P(PartnersExpiryTest, LinksGoThroughTrackingOnlyWhileTheDataIsYoung)
{
    // The values must be written before the object is made, because its constructor reads the
    // partner data.
    platform::RegistryKey key(PartnersData::kProductKey);
    key.setString("PartnersData", "pid=42");
    if (!GetParam().date.empty())
        key.setString("PartnersInstallDate", GetParam().date);
    PartnersData partners(GetParam().readOnly);
    const std::string page = "http://games.example/page?a=1&b=2";
    // The page's "=" signs are expected as %3D, while "?" and "&" stay.
    const std::string tracked =
        std::string(PartnersData::kTrackingBase) + "pid=42&redirectTo=http://games.example/page?a%3D1&b%3D2";
    EXPECT_EQ(GetParam().kept ? tracked : page, partners.trackingUrl(page));
    // Asked again because the first call may have deleted the data; the answer must not change.
    EXPECT_EQ(GetParam().kept ? tracked : page, partners.trackingUrl(page));
    platform::RegistryKey check(PartnersData::kProductKey, true);
    EXPECT_EQ(GetParam().kept, check.exists("PartnersData"));
}

// NotADate has 8 characters and so passes the length check, but its month fails to parse and the
// data is kept.
INSTANTIATE_TEST_SUITE_P(Dates, PartnersExpiryTest,
                         ::testing::Values(ExpiryCase{"FourteenDays", daysAgo(14), false, true},
                                           ExpiryCase{"FifteenDays", daysAgo(15), false, false},
                                           ExpiryCase{"Future", daysAgo(-3), false, true},
                                           ExpiryCase{"NoDate", "", false, false},
                                           ExpiryCase{"NotADate", "2024x3y5", false, true},
                                           ExpiryCase{"ReadOnlyNeverDeletes", daysAgo(400), true, true}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST(PartnersDataTest, WithoutPartnerDataTheLinkIsThePage)
{
    platform::test::TestRoot root;
    PartnersData partners(false);
    EXPECT_EQ("http://x/?a=b", partners.trackingUrl("http://x/?a=b"));
}

} // namespace
