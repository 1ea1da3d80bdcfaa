/*
 * Checks the configuration against real RegistryKey objects: values written through one side are
 * read or examined through the other. Each test gets a fresh fixture, and with it a TestRoot of
 * its own, set up before the test body touches the registry. The cases cover typed reads, missing
 * names, listing order and refused writes.
 */
#include "platform/RegistryConfiguration.h"

#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

namespace {

using platform::RegistryKey;
using platform::test::TestRoot;

class RegistryConfigurationTest : public ::testing::Test
{
protected:
    // The destructor is protected, so an instance lives on the heap; AutoPtr takes over the
    // reference that new starts with.
    Poco::AutoPtr<platform::RegistryConfiguration> configuration(bool readOnly = false)
    {
        return new platform::RegistryConfiguration("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo", readOnly);
    }

    TestRoot root;
};

TEST_F(RegistryConfigurationTest, DottedNamesAreValuesOfSubkeys)
{
    RegistryKey config("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config");
    config.setInt("port", 44263);
    config.setInt64("size", 5000000000ll);
    config.setString("auto_updating", "yes");
    config.setBinary("raw", {'a', '\0', 'b'});
    RegistryKey("HKLM\\SOFTWARE\\zelvo").setString("top", "level");

    auto settings = configuration(true);
    EXPECT_EQ(44263, settings->getInt("Config.port"));
    // Other case than written: key and value names match case-insensitively.
    EXPECT_EQ("44263", settings->getString("config.PORT"));
    EXPECT_EQ("5000000000", settings->getString("Config.size"));
    EXPECT_TRUE(settings->getBool("Config.auto_updating"));
    // The length is given because a plain literal would end at the zero byte.
    EXPECT_EQ(std::string("a\0b", 3), settings->getString("Config.raw"));
    EXPECT_EQ("level", settings->getString("top"));
    EXPECT_FALSE(settings->hasProperty("Config.missing"));
    // Here the key itself is missing, above just the value; both count as absent.
    EXPECT_FALSE(settings->hasProperty("Missing.port"));
    EXPECT_EQ(7, settings->getInt("Config.missing", 7));
}

TEST_F(RegistryConfigurationTest, ALargeDwordReadsAsItsUnsignedNumber)
{
    // All 32 bits set: 2^32 - 1 when read unsigned.
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config").setInt("flags", -1);
    EXPECT_EQ("4294967295", configuration()->getString("Config.flags"));
}

TEST_F(RegistryConfigurationTest, WritesStringsAndEnumeratesKeysThenValues)
{
    auto settings = configuration();
    settings->setString("Config.name", "zelvo");
    settings->setInt("Config.port", 44263);
    settings->setString("Config.Sub.value", "x");
    // setInt on a configuration formats the number and stores it through setRaw, hence text and
    // not a DWORD.
    EXPECT_EQ(RegistryKey::REGT_STRING, RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config").type("port"));

    Poco::Util::AbstractConfiguration::Keys keys;
    settings->keys("Config", keys);
    // Sorted together, "name" would precede "Sub"; subkeys come first.
    EXPECT_EQ((Poco::Util::AbstractConfiguration::Keys{"Sub", "name", "port"}), keys);
    settings->keys(keys);
    EXPECT_EQ(Poco::Util::AbstractConfiguration::Keys{"Config"}, keys);
}

TEST_F(RegistryConfigurationTest, AReadOnlyConfigurationRefusesWrites)
{
    EXPECT_THROW(configuration(true)->setString("Config.port", "1"), Poco::InvalidAccessException);
}

} // namespace
