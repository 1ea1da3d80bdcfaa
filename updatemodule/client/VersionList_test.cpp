/*
 * Feeds literal lines to the tokenizer, in-memory streams to the parser and pairs of keys to the
 * comparator, so a failure points to one of the three.
 */
#include "updatemodule/client/VersionList.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using updateclient::VersionList;

struct TokenCase
{
    const char* line;
    std::vector<std::string> tokens;
};

TEST(VersionListTest, SplitsALineIntoBlankSeparatedAndQuotedTokens)
{
    const TokenCase cases[] = {
        {"abc_live 5.1\r\n", {"abc_live", "5.1"}},
        {"  \t abc_live\t\t5.1  ", {"abc_live", "5.1"}},
        {"\"a key\" \"5 1\"", {"a key", "5 1"}},
        {"\"a\"b", {"a", "b"}},
        {"key \"never closed", {"key", "\"never closed"}},
        {"# a comment line", {}},
        {"#abc 1.0", {}},
        {"abc #1.0", {"abc", "#1.0"}},
        {"", {}},
    };
    for (const TokenCase& c : cases)
        EXPECT_EQ(c.tokens, updateclient::versionListTokens(c.line)) << c.line;
}

TEST(VersionListTest, ReadsPairsKeepingTheFirstValueOfAKey)
{
    std::istringstream in("a_live 1.0\n\n# comment\nb_live 2.0\nA_LIVE 3.0\n");
    VersionList list;
    ASSERT_TRUE(updateclient::parseVersionList(in, list));
    // Map equality compares keys with ==, not with NoCaseLess, so this also checks that the
    // spelling of the first key is the one kept.
    EXPECT_EQ((VersionList{{"a_live", "1.0"}, {"b_live", "2.0"}}), list);
    EXPECT_EQ("1.0", list.at("A_Live")) << "keys are found in another letter case";
}

TEST(VersionListTest, ALineOfAnotherTokenCountEmptiesTheList)
{
    // The third line has three tokens: it drops the two pairs already stored, and d_live is not
    // reached.
    std::istringstream in("a_live 1.0\nb_live 2.0\nc_live 3.0 extra\nd_live 4.0\n");
    VersionList list;
    EXPECT_FALSE(updateclient::parseVersionList(in, list));
    EXPECT_TRUE(list.empty());
}

TEST(VersionListTest, ALineLongerThanItsLimitGoesOnAsTheNextLine)
{
    // Read whole, "a <blanks> bc 3" would be three tokens; its first 1024 bytes are a pair.
    std::istringstream in("a" + std::string(1022, ' ') + "bc 3\n");
    VersionList list;
    EXPECT_TRUE(updateclient::parseVersionList(in, list));
    // 1 + 1022 + 1 bytes fill the first piece, which ends after b; the second piece holds "c 3".
    EXPECT_EQ((VersionList{{"a", "b"}, {"c", "3"}}), list);
}

TEST(VersionListTest, KeysOrderWithoutRegardToCaseAndPrefixesFirst)
{
    const updateclient::NoCaseLess less;
    EXPECT_TRUE(less("abc", "ABCD"));
    // False in both directions is what makes the map treat two spellings as one key.
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("Abc", "abd"));
}

} // namespace
