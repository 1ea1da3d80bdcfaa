/*
 * Checks positions and widths of short rows, with fractional measures that show where truncation
 * happens.
 */
#include "skin/RowLayout.h"

#include <gtest/gtest.h>

namespace {

TEST(RowLayoutTest, APhraseAndAWordGetASpaceBetweenThemAndACommaNone)
{
    const std::vector<skin::RowPlacement> row =
        skin::layoutRow({{u"I agree to", 4.6f, 61.9f, 100}, {u"terms", 4.6f, 33.5f, 100}, {u",", 4.6f, 3.7f, 100}}, 40);
    ASSERT_EQ(3u, row.size());
    EXPECT_EQ(40, row[0].x);
    EXPECT_EQ(61, row[0].width);
    EXPECT_EQ(40 + 61 + 4, row[1].x);
    EXPECT_EQ(33, row[1].width);
    EXPECT_EQ(40 + 61 + 4 + 33, row[2].x);
    EXPECT_EQ(3, row[2].width);
}

// The lone "x" follows "ab" directly at 10, and ",y" follows at 16. Only "zz" gets the space: 16 +
// 8 + 5 = 29.
TEST(RowLayoutTest, TheFirstLabelGetsNoSpaceAndALoneCharacterNone)
{
    const std::vector<skin::RowPlacement> row =
        skin::layoutRow({{u"ab", 5, 10, 50}, {u"x", 5, 6, 50}, {u",y", 5, 8, 50}, {u"zz", 5, 9, 50}}, 0);
    EXPECT_EQ(0, row[0].x);
    EXPECT_EQ(10, row[1].x);
    EXPECT_EQ(16, row[2].x);
    EXPECT_EQ(29, row[3].x);
}

// The client width of 70 counts as an advance, so the next label still gets its space: 10 + 70 + 5
// = 85.
TEST(RowLayoutTest, AnEmptyLabelKeepsItsSizeAndAdvancesByItsClientWidth)
{
    const std::vector<skin::RowPlacement> row = skin::layoutRow({{u"", 5, 0, 70}, {u"next", 5, 20.9f, 50}}, 10);
    EXPECT_EQ(10, row[0].x);
    EXPECT_FALSE(row[0].resized);
    EXPECT_EQ(10 + 70 + 5, row[1].x);
    EXPECT_TRUE(row[1].resized);
    EXPECT_EQ(20, row[1].width);
}

} // namespace
