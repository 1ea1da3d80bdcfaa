/*
 * Checks how links are built with and without partner data, and that reading the data leaves it in
 * place. The link cases are plain string work, while the reading test goes through registry keys
 * under a TestRoot.
 */
#include "common/PartnerLinks.h"

#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LinkCase
{
    const char* name;
    std::string partners;
    std::string page;
    std::string link;
};

class TrackingUrlTest : public ::testing::TestWithParam<LinkCase>
{};

TEST_P(TrackingUrlTest, OnlyPartnerDataSendsThePageThroughTracking)
{
    EXPECT_EQ(GetParam().link, common::trackingUrl(GetParam().partners, GetParam().page));
}

// The first row has "=" in its page yet expects it unescaped, since empty partner data returns the
// page before any escaping. The third has a blank and "=" in the partner data, and both stay as
// they are.
INSTANTIATE_TEST_SUITE_P(
    Links, TrackingUrlTest,
    ::testing::Values(
        LinkCase{"NoPartnerKeepsThePage", "", "http://x/?a=b&c=d", "http://x/?a=b&c=d"},
        LinkCase{"EveryEqualsSignOfThePageIsEscaped", "pid=42", "http://games.example/page?a=1&b=2",
                 "https://tracking.zelvo.example/trackings?pid=42&redirectTo=http://games.example/page?a%3D1&b%3D2"},
        LinkCase{"PartnerDataGoesInAsStored", "partner=p1&sub=a b", "https://zelvo.example/",
                 "https://tracking.zelvo.example/trackings?partner=p1&sub=a b&redirectTo=https://zelvo.example/"}),
    [](const ::testing::TestParamInfo<LinkCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST(ReadPartnersDataTest, ReadsTheStoredValueAndNothingWhereThereIsNone)
{
    platform::test::TestRoot root;
    EXPECT_EQ("", common::readPartnersData()) << "no product key";
    platform::RegistryKey key(common::kPartnersProductKey);
    // Now the key exists without the value, so the second condition in readPartnersData decides,
    // not the first.
    key.setString("PartnersInstallDate", "20000101");
    EXPECT_EQ("", common::readPartnersData()) << "the key without partner data";
    key.setString("PartnersData", "pid=42");
    EXPECT_EQ("pid=42", common::readPartnersData());
    EXPECT_EQ("pid=42", common::readPartnersData()) << "an old date is never acted on here";
    // Looks through a fresh key object, to show that the two reads above deleted nothing.
    EXPECT_TRUE(platform::RegistryKey(common::kPartnersProductKey, true).exists("PartnersData"));
}

} // namespace
