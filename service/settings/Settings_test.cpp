/*
 * Tests the registry settings store and the factory that makes it, on a test root of their own.
 * Many checks write through the store and read the raw registry key, or the other way round, so
 * that a mistake shared by a setter and its getter cannot hide. Where a getter takes a default,
 * the tests mostly pass one that differs from the stored value, so a default returned by mistake
 * fails the test.
 */
#include "service/settings/RegistrySettings.h"
#include "service/settings/SettingsFactory.h"

#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

const char* const kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo";

class RegistrySettingsTest : public ::testing::Test
{
protected:
    // Declared before settings, so it is constructed first and destroyed last: the store lives
    // wholly within the test root.
    platform::test::TestRoot root;
    setting::RegistrySettings settings{kRoot};

    // Writes past the store, straight to the registry. The key is appended to the root as it
    // stands, so it must begin with a backslash.
    void storeText(const std::string& key, const std::string& name, const std::string& text)
    {
        platform::RegistryKey(std::string(kRoot) + key).setString(name, text);
    }
};

TEST_F(RegistrySettingsTest, DottedKeysAreValuesOfSubkeysWhateverTheirCase)
{
    // Written under "config" and read under "Config": both spellings must reach one key, and the
    // number must be there as text.
    settings.setInt("config.port", 44265);
    EXPECT_EQ("44265", platform::RegistryKey(std::string(kRoot) + "\\Config", true).getString("port"));

    storeText("\\zelvoservice\\Games", "LastDir", "D:\\Games");
    EXPECT_EQ("D:\\Games", settings.getString("zelvoservice.Games.LastDir", ""));
}

TEST_F(RegistrySettingsTest, AViewReadsAndWritesBelowItsPrefix)
{
    // The space belongs to the name: only dots split a prefix, so "Star Fleet" is a single key.
    const auto view = settings.createView("zelvoservice.games.Star Fleet");
    view->setString("status", "1");
    EXPECT_EQ(
        "1", platform::RegistryKey(std::string(kRoot) + "\\zelvoservice\\games\\Star Fleet", true).getString("status"));
    // The text "1" written above converts to a number on reading; a result of 7 would mean that
    // the value was not found.
    EXPECT_EQ(1, view->getInt("status", 7));
    EXPECT_EQ(7, view->getInt("never.written", 7));
}

TEST_F(RegistrySettingsTest, KeysListTheNamesDirectlyBelowAKeyAndHasSeesValuesOnly)
{
    EXPECT_TRUE(settings.keys("zelvoservice.data").empty());
    settings.setString("zelvoservice.data.first", "1");
    settings.setString("zelvoservice.data.second", "2");
    // Makes "below" a subkey. The list must name it beside the two values, but not the value
    // "third" inside it.
    settings.setString("zelvoservice.data.below.third", "3");
    std::vector<std::string> names = settings.keys("zelvoservice.data");
    // Sorted, so that the test does not depend on the order in which keys() lists the names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"below", "first", "second"}), names);
    EXPECT_TRUE(settings.has("zelvoservice.data.first"));
    EXPECT_FALSE(settings.has("zelvoservice.data.absent"));
}

TEST_F(RegistrySettingsTest, AViewOutlivesTheStoreThatMadeIt)
{
    std::shared_ptr<setting::Settings> view;
    {
        // This store is destroyed at the end of the block, before the view is used, so the view
        // has to live on its own reference to the configuration. The write is then read through
        // the fixture's separate store, which shows that it reached the registry.
        setting::RegistrySettings shortLived(kRoot);
        view = shortLived.createView("zelvoservice");
    }
    view->setString("appId", "{x}");
    EXPECT_EQ("{x}", settings.getString("zelvoservice.appId", ""));
}

TEST_F(RegistrySettingsTest, NumbersWrittenByOtherToolsReadAsText)
{
    // The raw key's setInt stores a number, whereas the store's own setInt stores text; the
    // getters must cope with both.
    platform::RegistryKey(std::string(kRoot) + "\\Config", false).setInt("port", 44263);
    EXPECT_EQ(44263, settings.getInt("config.port", 0));
    EXPECT_EQ(44263u, settings.getUInt("config.port", 0));
}

struct Int64Case
{
    const char* stored;
    std::int64_t expected;
};

class GetInt64Test : public RegistrySettingsTest, public ::testing::WithParamInterface<Int64Case>
{};

TEST_P(GetInt64Test, ParsesDecimalTextWithThousandsSeparatorsOrGivesTheDefault)
{
    storeText("\\stats", "bytes", GetParam().stored);
    // No text in the table parses to -7, so that result can only be the default.
    EXPECT_EQ(GetParam().expected, settings.getInt64("stats.bytes", -7));
}

// 9223372036854775807 is the largest signed 64-bit value, so a narrower type anywhere on the way
// would fail that case.
INSTANTIATE_TEST_SUITE_P(Texts, GetInt64Test,
                         ::testing::Values(Int64Case{"12,345", 12345}, Int64Case{"-1", -1},
                                           Int64Case{"9223372036854775807", 9223372036854775807LL},
                                           Int64Case{"no digits", -7}, Int64Case{"", -7}));

TEST_F(RegistrySettingsTest, Int64RoundTripsAndAbsentKeysGiveTheDefault)
{
    settings.setInt64("stats.size", -1);
    EXPECT_EQ("-1", settings.getString("stats.size", ""));
    EXPECT_EQ(-1, settings.getInt64("stats.size", 5));
    EXPECT_EQ(5, settings.getInt64("stats.absent", 5));
}

// Unlike getInt64, which answers such a text with its default, these getters pass the parse error
// on to the caller.
TEST_F(RegistrySettingsTest, TypedGettersRefuseTextsThatDoNotParse)
{
    storeText("\\stats", "word", "no digits");
    EXPECT_THROW(settings.getInt("stats.word", 0), Poco::SyntaxException);
    EXPECT_THROW(settings.getBool("stats.word", false), Poco::SyntaxException);
}

struct BoolCase
{
    const char* stored;
    bool expected;
};

class GetBoolTest : public RegistrySettingsTest, public ::testing::WithParamInterface<BoolCase>
{};

TEST_P(GetBoolTest, FollowsTheConfigurationRules)
{
    storeText("\\flags", "flag", GetParam().stored);
    // The default is the opposite of the expected value, so a getter that ignored the stored text
    // would fail in every case.
    EXPECT_EQ(GetParam().expected, settings.getBool("flags.flag", !GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Texts, GetBoolTest,
                         ::testing::Values(BoolCase{"true", true}, BoolCase{"yes", true}, BoolCase{"on", true},
                                           BoolCase{"1", true}, BoolCase{"false", false}, BoolCase{"no", false},
                                           BoolCase{"off", false}, BoolCase{"0", false}));

TEST(SettingsTest, ANullConfigurationIsRefused)
{
    // Both constructors pass the pointer through requiredConfiguration, hence the same exception
    // type from each.
    EXPECT_THROW(setting::Settings(nullptr, true), std::invalid_argument);
    EXPECT_THROW(setting::SettingsFactory(nullptr), std::invalid_argument);
}

class SettingsFactoryTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    // Empty at the start of each test, as the fixture is built anew; a test leaves a key out
    // simply by not setting it.
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration{new Poco::Util::MapConfiguration};
};

TEST_F(SettingsFactoryTest, MakesARegistryStoreForTheRegistryTypeInAnyCase)
{
    configuration->setString("settings.type", "REGISTRY");
    configuration->setString("settings.registry.root", kRoot);
    // The factory is a temporary, gone after this statement; the store it made must work without
    // it.
    const auto store = setting::SettingsFactory(configuration.get()).createSettings();
    store->setInt("config.port", 1);
    EXPECT_EQ("1", platform::RegistryKey(std::string(kRoot) + "\\Config", true).getString("port"));
}

TEST_F(SettingsFactoryTest, RefusesOtherTypesNamingTheValue)
{
    // The root is set, so the errors below can come only from the type: first absent, which reads
    // as "undefined", then present but not supported.
    configuration->setString("settings.registry.root", kRoot);
    try
    {
        setting::SettingsFactory(configuration.get()).createSettings();
        FAIL() << "no error";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ("Unrecognized value for \"settings.type\" configuration parameter: undefined", e.what());
    }
    configuration->setString("settings.type", "file");
    EXPECT_THROW(setting::SettingsFactory(configuration.get()).createSettings(), std::logic_error);
}

TEST_F(SettingsFactoryTest, AMissingRootIsAnError)
{
    // With a valid type the check passes, and the root, read without a default, is what throws.
    configuration->setString("settings.type", "registry");
    EXPECT_THROW(setting::SettingsFactory(configuration.get()).createSettings(), Poco::NotFoundException);
}

} // namespace
