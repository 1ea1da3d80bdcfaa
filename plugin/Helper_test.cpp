/*
 * Checks how the plug-in admits pages: how PageOrigin cuts a location, what IsDomainAllowed
 * decides under fixed policies, and how the registry switch overrides them. The settings file
 * behind ReadOriginPolicy and the lookup of the module's path are covered too. Tests that depend
 * on machine settings hold a TestRoot, so they start from a fresh root and leave the environment
 * as it was. The switch cases carry their registry writes as functions, run in the test body once
 * that root exists.
 */
#include "plugin/Helper.h"

#include "common/OriginPolicy.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The two verdicts differ just for the games.dev rows, which show that a suffix lets in hosts
// outside the listed domains.
struct OriginCase
{
    const char* location;
    bool allowed;        // with the production settings
    bool allowedWithDev; // with ".dev" as a development suffix
};

class PageOriginCheckTest : public ::testing::TestWithParam<OriginCase>
{
protected:
    // IsDomainAllowed reads the registry switch for a non-empty location, and a switch left on
    // there would let in pages these cases expect to be refused; hence a private root.
    platform::test::TestRoot root;
    const common::OriginPolicy production{{"zelvo.com", "zelvo-test.com"}, {}, false};
    const common::OriginPolicy development{{"zelvo.com", "zelvo-test.com"}, {".dev"}, false};
};

TEST_P(PageOriginCheckTest, JudgesTheLocationAsAnOriginByTheBridgesRules)
{
    // The suite has no name generator, so its cases are only numbered; the streamed location tells
    // which one failed.
    EXPECT_EQ(GetParam().allowed, Helper::IsDomainAllowed(GetParam().location, production)) << GetParam().location;
    EXPECT_EQ(GetParam().allowedWithDev, Helper::IsDomainAllowed(GetParam().location, development))
        << GetParam().location;
}

INSTANTIATE_TEST_SUITE_P(
    Locations, PageOriginCheckTest,
    ::testing::Values(
        // As a full address (window.location.href) ...
        OriginCase{"https://zelvo.com/games?x=1", true, true}, OriginCase{"https://shop.zelvo.com/a/b", true, true},
        OriginCase{"https://zelvo-test.com/", true, true}, OriginCase{"https://evilzelvo.com/", false, false},
        OriginCase{"https://zelvo.com.evil.example/", false, false},
        OriginCase{"https://zelvo.com@evil.example/", false, false},
        OriginCase{"https://evil.example\\@zelvo.com/", false, false}, OriginCase{"http://zelvo.com/", false, false},
        OriginCase{"https://zelvo.com:8443/", true, true}, OriginCase{"https://ZELVO.COM/", false, false},
        OriginCase{"file:///home/user/zelvo.com/page.html", false, false},
        OriginCase{"https://games.dev/", false, true}, OriginCase{"about:blank", false, false},
        OriginCase{"", false, false},
        // ... and as a document origin.
        OriginCase{"https://zelvo.com", true, true}, OriginCase{"https://shop.zelvo.com", true, true},
        OriginCase{"https://evilzelvo.com", false, false}, OriginCase{"http://zelvo.com", false, false},
        OriginCase{"https://zelvo.com:8443", true, true}, OriginCase{"https://ZELVO.COM", false, false},
        OriginCase{"https://games.dev", false, true}, OriginCase{"null", false, false}));

TEST(PageOriginTest, DropsPathUserInformationAndAnUnsetPort)
{
    EXPECT_EQ("https://shop.zelvo.com", Helper::PageOrigin("https://shop.zelvo.com/a?b#c"));
    // What stands before the @ is user information, so the host that counts is the one after it.
    EXPECT_EQ("https://evil.example", Helper::PageOrigin("https://zelvo.com@evil.example/"));
    EXPECT_EQ("https://zelvo.com:8443", Helper::PageOrigin("https://zelvo.com:8443/x"));
    // There is no "://" here; in the next line there is one, but the slash right after it leaves
    // the host empty.
    EXPECT_EQ("", Helper::PageOrigin("about:blank"));
    EXPECT_EQ("", Helper::PageOrigin("file:///tmp/x.html"));
}

struct SwitchCase
{
    const char* name;
    std::function<void(platform::RegistryKey&)> write; // empty: no value
    bool disabled;
};

class DomainCheckSwitchTest : public ::testing::TestWithParam<SwitchCase>
{
protected:
    platform::test::TestRoot root;
};

TEST_P(DomainCheckSwitchTest, ANonZeroIgnoreDomainOfAnyTypeLetsEveryPageIn)
{
    // The absent case has an empty function, which would throw if called.
    if (GetParam().write)
    {
        // Written under SOFTWARE but read under software, so the cases that expect true also need
        // key names to match in any letter case.
        platform::RegistryKey key("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config");
        GetParam().write(key);
    }
    const common::OriginPolicy policy({"zelvo.com"}, {}, false);
    EXPECT_EQ(GetParam().disabled, Helper::IsDomainCheckDisabled());
    // This page fails the policy by scheme and by host, so it gets in only through the switch. The
    // next line shows that an allowed page passes with the switch on or off.
    EXPECT_EQ(GetParam().disabled, Helper::IsDomainAllowed("http://evil.example/", policy));
    EXPECT_TRUE(Helper::IsDomainAllowed("https://zelvo.com/", policy));
    // A page without a location is never judged as allowed.
    EXPECT_FALSE(Helper::IsDomainAllowed("", policy));
}

using Writer = std::function<void(platform::RegistryKey&)>;

// Returns the write instead of doing it: the parameters are built outside the test body, before
// the fixture's TestRoot has set the machine root.
Writer dword(int value)
{
    return [value](platform::RegistryKey& key) { key.setInt("ignore_domain", value); };
}

// Eight bytes whatever the value, so even 1 is too long to be read as the switch.
Writer qword(std::int64_t value)
{
    return [value](platform::RegistryKey& key) { key.setInt64("ignore_domain", value); };
}

Writer binary(std::vector<char> bytes)
{
    return [bytes](platform::RegistryKey& key) { key.setBinary("ignore_domain", bytes); };
}

Writer text(std::string value, bool expand = false)
{
    return [value, expand](platform::RegistryKey& key) {
        expand ? key.setStringExpand("ignore_domain", value) : key.setString("ignore_domain", value);
    };
}

// The data is what counts, as Windows keeps it: a DWORD's four bytes, a binary's bytes, a
// text's UTF-16 units with their null. More than four bytes cannot be read as the number.
INSTANTIATE_TEST_SUITE_P(
    Values, DomainCheckSwitchTest,
    ::testing::Values(SwitchCase{"DwordOne", dword(1), true}, SwitchCase{"DwordZero", dword(0), false},
                      SwitchCase{"Absent", {}, false}, SwitchCase{"BinaryOneByte", binary({1}), true},
                      SwitchCase{"BinaryHighByte", binary({0, 0, 0, 1}), true},
                      SwitchCase{"BinaryZeros", binary({0, 0, 0, 0}), false},
                      SwitchCase{"BinaryEmpty", binary({}), false},
                      SwitchCase{"BinaryFiveBytes", binary({1, 0, 0, 0, 0}), false},
                      SwitchCase{"QwordOne", qword(1), false}, SwitchCase{"TextOneCharacter", text("1"), true},
                      // "0" is the unit 0x0030 and its null: not zero as a number.
                      SwitchCase{"TextZeroCharacter", text("0"), true}, SwitchCase{"TextEmpty", text(""), false},
                      SwitchCase{"TextTwoCharacters", text("10"), false},
                      SwitchCase{"ExpandTextOneCharacter", text("x", true), true}),
    [](const ::testing::TestParamInfo<SwitchCase>& param) { return std::string(param.param.name); });

TEST(OriginSettingsTest, ComeFromTheServicePropertiesBesideTheModule)
{
    platform::test::TestRoot root;
    const std::string folder = root.path() + "/bin/";
    std::filesystem::create_directories(folder);
    // There is no settings file yet, so this is the built-in list.
    EXPECT_GE(Helper::ReadOriginPolicy(folder).check("https://zelvo-test.com"), 0);
    EXPECT_EQ(-1, Helper::ReadOriginPolicy(folder).check("https://games.dev"));

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read.
    std::ofstream(folder + "zelvo-service.properties") << "WsHTTPSServer.domains = example.org\n"
                                                          "WsHTTPSServer.developmentSuffixes = .dev\n";
    const common::OriginPolicy configured = Helper::ReadOriginPolicy(folder);
    EXPECT_GE(configured.check("https://games.dev"), 0);
    EXPECT_GE(configured.check("https://www.example.org"), 0);
    // Refused now although it is a default: the domains setting replaces the built-in list.
    EXPECT_EQ(-1, configured.check("https://zelvo.com"));
}

TEST(ModulePathTest, TheFolderEndsAtTheLastSeparator)
{
    EXPECT_EQ("/opt/zelvo/", Helper::FolderOf("/opt/zelvo/libnppluginzelvo.so"));
    // A backslash ends a folder too, even though Linux allows it inside a file name.
    EXPECT_EQ("C:\\zelvo\\", Helper::FolderOf("C:\\zelvo\\nppluginzelvo.dll"));
    EXPECT_EQ("", Helper::FolderOf("nppluginzelvo.dll"));
}

TEST(ModulePathTest, TheFallbackFindsTheFileHoldingThisCode)
{
    std::string folder;
    std::string path;
    // Called directly, since GetPluginPaths turns to it only when no loaded object has the
    // module's name.
    Helper::FindModuleByAddress(folder, path);
    // Linked into the test program: its own file, links resolved.
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), path);
    EXPECT_EQ(Helper::FolderOf(path), folder);
}

} // namespace
