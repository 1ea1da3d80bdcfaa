/*
 * Runs a table of texts through expandEnvironmentStrings and compares the whole result. SetUp sets
 * two variables in the TestRoot and unsets two others before a case runs, so the table knows what
 * it can expect. Names match whatever their case, and what is not a known reference stays as
 * typed, percent signs included.
 */
#include "platform/EnvironmentStrings.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

namespace {

using platform::test::TestRoot;

struct ExpandCase
{
    const char* text;
    const char* expanded;
};

class ExpandTest : public ::testing::TestWithParam<ExpandCase>
{
protected:
    void SetUp() override
    {
        root.set("ZELVO_GAME", "Foo");
        root.set("PATH_LIKE", "a;b");
        // Unset on purpose: the table still expects "C:\Program Files" and "C:\Windows" for these
        // two.
        root.unset("ProgramFiles");
        root.unset("SystemRoot");
    }
    TestRoot root;
};

TEST_P(ExpandTest, ReplacesKnownReferencesOnly)
{
    EXPECT_EQ(GetParam().expanded, platform::expandEnvironmentStrings(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Texts, ExpandTest,
                         ::testing::Values(ExpandCase{"C:\\Games\\%ZELVO_GAME%\\bin", "C:\\Games\\Foo\\bin"},
                                           ExpandCase{"%zelvo_game%%Zelvo_Game%", "FooFoo"},
                                           ExpandCase{"%PATH_LIKE%", "a;b"},
                                           ExpandCase{"%ProgramFiles%\\x", "C:\\Program Files\\x"},
                                           ExpandCase{"%SYSTEMROOT%", "C:\\Windows"},
                                           ExpandCase{"%NOT_SET_ANYWHERE%", "%NOT_SET_ANYWHERE%"},
                                           ExpandCase{"100% and %ZELVO_GAME%", "100% and Foo"}, ExpandCase{"%%", "%%"},
                                           ExpandCase{"50%", "50%"}, ExpandCase{"", ""}));

} // namespace
