/*
 * Checks which typed folders isValidPathRule accepts and how it rewrites them, first with a table
 * of short paths and then at the length limit.
 */
#include "skin/PathRule.h"

#include <gtest/gtest.h>

namespace {

struct PathCase
{
    std::u16string path;
    bool valid;
    std::u16string normalised;
};
class PathRuleTest : public ::testing::TestWithParam<PathCase>
{};

TEST_P(PathRuleTest, AcceptsADriveAndCleanPartsAndNormalisesSeparators)
{
    const skin::PathCheck check = skin::isValidPathRule(GetParam().path);
    EXPECT_EQ(GetParam().valid, check.valid);
    // The normal form is compared only for accepted paths; the empty text in the refused cases is
    // a filler.
    if (GetParam().valid)
    {
        EXPECT_EQ(GetParam().normalised, check.normalised);
    }
}

// The first case passes through each step: blanks trimmed, "/" turned into "\", the double
// separator merged and the last one dropped. A dot is refused at the end of a middle part as well
// as of the last one, but accepted at the start, as in "C:\.x".
INSTANTIATE_TEST_SUITE_P(Paths, PathRuleTest,
                         ::testing::Values(PathCase{u" c:/Games//My Game/ ", true, u"c:\\Games\\My Game"},
                                           PathCase{u"C:\\", true, u"C:"}, PathCase{u"D:\\\\\\", true, u"D:"},
                                           PathCase{u"z:\\a\\b", true, u"z:\\a\\b"}, PathCase{u"C:", false, u""},
                                           PathCase{u"1:\\Games", false, u""},
                                           PathCase{u"\\\\server\\share", false, u""}, PathCase{u"Games", false, u""},
                                           PathCase{u"", false, u""}, PathCase{u"   ", false, u""},
                                           PathCase{u"C:\\Games.\\x", false, u""},
                                           PathCase{u"C:\\Games\\x.", false, u""}, PathCase{u"C:\\.x", true, u"C:\\.x"},
                                           PathCase{u"C:\\a<b", false, u""}, PathCase{u"C:\\a>b", false, u""},
                                           PathCase{u"C:\\a:b", false, u""}, PathCase{u"C:\\a*b", false, u""},
                                           PathCase{u"C:\\a\"b", false, u""}, PathCase{u"C:\\a?b", true, u"C:\\a?b"},
                                           PathCase{u"C:\\a|b", true, u"C:\\a|b"},
                                           PathCase{u"C:\\\u00e9t\u00e9", true, u"C:\\\u00e9t\u00e9"}));

TEST(PathRuleLengthTest, APathThatFillsTheWorkingBufferIsInvalid)
{
    // Three characters of "C:\" plus 260 - 4 = 256 letters give 259, the longest length accepted.
    const std::u16string longest = u"C:\\" + std::u16string(skin::pathBufferSize - 4, u'a');
    ASSERT_EQ(259u, longest.size());
    EXPECT_TRUE(skin::isValidPathRule(longest).valid);
    // The pieces put together equal the input, so a path already in normal form comes back
    // unchanged.
    EXPECT_EQ(longest.substr(0, 2) + u"\\" + longest.substr(3), skin::isValidPathRule(longest).normalised);
    EXPECT_FALSE(skin::isValidPathRule(longest + u"a").valid);
    // Blanks count: the working copy is taken before they are trimmed.
    EXPECT_FALSE(skin::isValidPathRule(longest + u" ").valid);
}

} // namespace
