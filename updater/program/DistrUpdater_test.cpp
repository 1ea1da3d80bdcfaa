/*
 * Checks how DistrUpdater turns configuration keys into its two mode flags, its source and its
 * destination. A case lists keys and four expected values; the test copies the keys into an
 * in-memory configuration first, since the updater reads it when it is constructed.
 */
#include "updater/program/DistrUpdater.h"

#include <gtest/gtest.h>

#include <Poco/Util/MapConfiguration.h>

#include <map>

namespace Patcher {
namespace {

struct ConfigurationCase
{
    std::map<std::string, std::string> keys;
    bool uninstall;
    bool fullUpdate;
    const char* source;
    const char* destination;
};

class DistrUpdaterConfigurationTest : public ::testing::TestWithParam<ConfigurationCase>
{};

TEST_P(DistrUpdaterConfigurationTest, ReadsSourceDestinationAndModeAtConstruction)
{
    // AutoPtr takes over the reference that new created, so nothing here deletes the
    // configuration.
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
    for (const auto& key : GetParam().keys)
        configuration->setString(key.first, key.second);
    const DistrUpdater updater(configuration);
    EXPECT_EQ(GetParam().uninstall, updater.uninstallRequested());
    EXPECT_EQ(GetParam().fullUpdate, updater.fullUpdateRequested());
    EXPECT_EQ(GetParam().source, updater.sourceUrl());
    EXPECT_EQ(GetParam().destination, updater.destinationFolder());
}

// The first case sets no key and so fixes the defaults: both flags false, both texts empty. In the
// last one "false" gives false and "yes" gives true, so the flag follows the value, not the mere
// presence of the key.
INSTANTIATE_TEST_SUITE_P(
    Keys, DistrUpdaterConfigurationTest,
    ::testing::Values(ConfigurationCase{{}, false, false, "", ""},
                      ConfigurationCase{{{"src.url", "http://127.0.0.1/g/"}, {"dest.dir", "C:\\Games\\G"}},
                                        false,
                                        false,
                                        "http://127.0.0.1/g/",
                                        "C:\\Games\\G"},
                      // The options write "1" whatever argument they were given.
                      ConfigurationCase{{{"dest.uninstall", "1"}, {"dest.full-update", "1"}}, true, true, "", ""},
                      ConfigurationCase{
                          {{"dest.uninstall", "false"}, {"dest.full-update", "yes"}}, false, true, "", ""}));

} // namespace
} // namespace Patcher
