/*
 * Checks how port lists are split into accepted and refused items, and what BridgeSettings::read
 * returns for an empty configuration. The port cases run through one parameterized test that
 * compares both lists, order included.
 */
#include "certificates/BridgeSettings.h"

#include "platform/testing/TestRoot.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

namespace {

struct PortsCase
{
    const char* value;
    std::vector<int> ports;
    std::vector<std::string> refused;
};

// GoogleTest prints a parameter with this operator, so a failing case is named by its input text.
std::ostream& operator<<(std::ostream& out, const PortsCase& c)
{
    return out << '"' << c.value << '"';
}

class PortListTest : public ::testing::TestWithParam<PortsCase>
{};

TEST_P(PortListTest, KeepsWholeNumbersFromOneTo65535AndReportsTheRest)
{
    const certificates::PortList list = certificates::parsePorts(GetParam().value);
    EXPECT_EQ(GetParam().ports, list.ports);
    EXPECT_EQ(GetParam().refused, list.refused);
}

// The refused numbers fail at different steps: "65536" and "70000" have five digits and fail the
// range check, "123456" is already too long. "94 43" shows that only the ends of an item are
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Items, PortListTest,
    ::testing::Values(PortsCase{"", {}, {}}, PortsCase{" ; ;", {}, {}}, PortsCase{" 9443 ;;9444", {9443, 9444}, {}},
                      PortsCase{"1;65535", {1, 65535}, {}},
                      PortsCase{
                          "0;65536;70000;123456;99999999999", {}, {"0", "65536", "70000", "123456", "99999999999"}},
                      PortsCase{"9443x;x9443;-1;+9443;94 43", {}, {"9443x", "x9443", "-1", "+9443", "94 43"}},
                      PortsCase{"9443;bad;9444", {9443, 9444}, {"bad"}}));

TEST(BridgeSettingsTest, ProductionDefaultsHaveNoDevelopmentOrigins)
{
    platform::test::TestRoot root;
    // Nothing is set in it, so every value checked below is a default. AutoPtr releases the
    // reference-counted object.
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
    const auto settings = certificates::BridgeSettings::read(*configuration);
    EXPECT_TRUE(settings.ports.ports.empty());
    EXPECT_TRUE(settings.developmentSuffixes.empty());
    EXPECT_FALSE(settings.allowLoopbackOrigins);
    EXPECT_EQ(16, settings.threads);
    EXPECT_EQ(3600, settings.timeoutSeconds);
    EXPECT_EQ(10, settings.handshakeTimeoutSeconds);
    EXPECT_EQ(8, settings.handshakesPerPeer);
    EXPECT_EQ(5, settings.bindRetrySeconds);
    EXPECT_FALSE(settings.certificateFolder.empty());
    EXPECT_FALSE(settings.caCertificate.empty());
}

} // namespace
