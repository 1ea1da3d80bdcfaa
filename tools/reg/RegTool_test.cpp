/*
 * Drives regtool::run in the test process and compares its return code, its exact text and the
 * registry state it leaves. The fixture's run helper empties two string streams and passes them
 * on, so they hold the latest command's text only. Setup and some checks go through RegistryKey
 * directly, so that they don't depend on the tool's own output. The tests count on configKey not
 * existing when they start.
 */
#include "tools/reg/RegTool.h"

#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using platform::RegistryKey;
using platform::test::TestRoot;

const std::string configKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config";

class RegToolTest : public ::testing::Test
{
protected:
    int run(const std::vector<std::string>& arguments)
    {
        out.str("");
        err.str("");
        return regtool::run(arguments, out, err);
    }

    TestRoot root;
    std::ostringstream out;
    std::ostringstream err;
};

struct AddCase
{
    std::vector<std::string> arguments; // after "add <key>"
    const char* shown;                  // the value's line in a query
};

class AddThenQuery : public RegToolTest, public ::testing::WithParamInterface<AddCase>
{};

// Adds one value and queries the key without a name, so the expected text is the whole block: the
// test also fails if the add stored a second value.
TEST_P(AddThenQuery, ShowsTheValueAsRegExeDoes)
{
    std::vector<std::string> arguments{"add", configKey};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ASSERT_EQ(0, run(arguments)) << err.str();
    EXPECT_EQ("The operation completed successfully.\n", out.str());
    ASSERT_EQ(0, run({"query", configKey}));
    EXPECT_EQ("\n" + configKey + "\n" + GetParam().shown + "\n\n", out.str());
}

// 44263 is 0xACE7, so the first two cases store the same number through the short form and through
// switches, with the type name in lower case. 4294967295 is the largest REG_DWORD and would show a
// sign-extension error; 5000000000 needs more than 32 bits. The cases without /t rely on REG_SZ as
// the default type.
INSTANTIATE_TEST_SUITE_P(
    Types, AddThenQuery,
    ::testing::Values(
        AddCase{{"port", "REG_DWORD", "44263"}, "    port    REG_DWORD    0xace7"},
        AddCase{{"/v", "port", "/t", "reg_dword", "/d", "0xACE7", "/f"}, "    port    REG_DWORD    0xace7"},
        AddCase{{"-v", "max", "-t", "REG_DWORD", "-d", "4294967295"}, "    max    REG_DWORD    0xffffffff"},
        AddCase{{"/v", "size", "/t", "REG_QWORD", "/d", "5000000000"}, "    size    REG_QWORD    0x12a05f200"},
        AddCase{{"/v", "name", "/d", "Zelvo Client"}, "    name    REG_SZ    Zelvo Client"},
        AddCase{{"/v", "path", "/t", "REG_EXPAND_SZ", "/d", "%ProgramFiles%\\zelvo"},
                "    path    REG_EXPAND_SZ    %ProgramFiles%\\zelvo"},
        AddCase{{"/v", "blob", "/t", "REG_BINARY", "/d", "00ff10Ab"}, "    blob    REG_BINARY    00FF10AB"},
        AddCase{{"/ve", "/d", "x"}, "    (Default)    REG_SZ    x"}));

struct RefusedCase
{
    std::vector<std::string> arguments;
    const char* error; // the first line on standard error
};

class RefusedCommand : public RegToolTest, public ::testing::WithParamInterface<RefusedCase>
{};

// Compares the first line only, because a syntax error is followed by a usage hint. The last check
// shows that a refused add didn't create the key on its way to the error.
TEST_P(RefusedCommand, FailsWithAClearMessageAndStoresNothing)
{
    EXPECT_EQ(1, run(GetParam().arguments));
    EXPECT_EQ(GetParam().error, err.str().substr(0, err.str().find('\n')));
    EXPECT_FALSE(RegistryKey(configKey).exists());
}

// 4294967296 is one more than a REG_DWORD can hold, "abc" has an odd number of digits, and two
// words after the key are too few for the short form. The query and delete cases fail just because
// nothing was stored before.
INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedCommand,
    ::testing::Values(RefusedCase{{}, "ERROR: Invalid syntax."},
                      RefusedCase{{"copy", configKey}, "ERROR: Invalid syntax."},
                      RefusedCase{{"add", configKey, "/v"}, "ERROR: Invalid syntax."},
                      RefusedCase{{"add", configKey, "port", "REG_DWORD"}, "ERROR: Invalid syntax."},
                      RefusedCase{{"add", configKey, "port", "REG_DWORD", "twelve"},
                                  "ERROR: Invalid syntax. Specify valid numeric value for '/d'."},
                      RefusedCase{{"add", configKey, "port", "REG_DWORD", "4294967296"},
                                  "ERROR: Invalid syntax. Specify valid numeric value for '/d'."},
                      RefusedCase{{"add", configKey, "/v", "b", "/t", "REG_BINARY", "/d", "abc"},
                                  "ERROR: Invalid syntax. Specify valid hexadecimal digits for '/d'."},
                      RefusedCase{{"add", configKey, "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a"},
                                  "ERROR: Invalid key name or type: unknown registry value type: REG_MULTI_SZ"},
                      RefusedCase{{"add", "HKEY_USERS\\x", "/v", "x"},
                                  "ERROR: Invalid key name or type: unknown registry hive: HKEY_USERS\\x"},
                      RefusedCase{{"query", configKey},
                                  "ERROR: The system was unable to find the specified registry key or value."},
                      RefusedCase{{"delete", configKey, "/v", "port"},
                                  "ERROR: The system was unable to find the specified registry key or value."}));

TEST_F(RegToolTest, QueryListsSubkeysAndSearchesThemWithS)
{
    RegistryKey(configKey).setInt("port", 44263);
    RegistryKey(configKey + "\\Games").setString("", "list");
    // The parent key has no values of its own, so the block is its name, a blank line and one
    // subkey. The hive is echoed as typed, HKLM, not in its long form.
    ASSERT_EQ(0, run({"query", "HKLM\\SOFTWARE\\zelvo"}));
    EXPECT_EQ("\nHKLM\\SOFTWARE\\zelvo\n\nHKLM\\SOFTWARE\\zelvo\\Config\n\n", out.str());

    // The 3 matches are the value port, the subkey Games and the default value in Games.
    ASSERT_EQ(0, run({"query", configKey, "/s"}));
    EXPECT_EQ("\n" + configKey
                  + "\n    port    REG_DWORD    0xace7\n"
                    "\n"
                  + configKey
                  + "\\Games\n    (Default)    REG_SZ    list\n"
                    "\nEnd of search: 3 match(es) found.\n",
              out.str());

    ASSERT_EQ(0, run({"query", configKey, "/v", "PORT"}));
    EXPECT_EQ("\n" + configKey + "\n    port    REG_DWORD    0xace7\n\n", out.str());
}

// Each deletion works on what the one before left: first one value, then the remaining values,
// then the key. The same key object is asked again after each command, so it has to see changes
// made through another one.
TEST_F(RegToolTest, DeleteTakesAValueAllValuesOrTheKey)
{
    RegistryKey key(configKey);
    key.setInt("port", 1);
    key.setInt("other", 2);
    RegistryKey(configKey + "\\Sub").setInt("x", 3);

    ASSERT_EQ(0, run({"delete", configKey, "/v", "port", "/f"}));
    EXPECT_FALSE(key.exists("port"));
    EXPECT_TRUE(key.exists("other"));
    ASSERT_EQ(0, run({"delete", configKey, "/va"}));
    EXPECT_FALSE(key.exists("other"));
    EXPECT_TRUE(RegistryKey(configKey + "\\Sub").exists("x"));
    ASSERT_EQ(0, run({"delete", configKey, "/f"}));
    EXPECT_FALSE(key.exists());
}

TEST_F(RegToolTest, AddWithoutAValueCreatesTheKey)
{
    ASSERT_EQ(0, run({"add", configKey + "\\Empty"}));
    EXPECT_TRUE(RegistryKey(configKey + "\\Empty").exists());
}

} // namespace
