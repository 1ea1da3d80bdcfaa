/*
 * Pins the geometry to hand-computed rectangles, so a change of one pixel in a cap, a middle
 * column or a fill shows up as a failure. Button slots, fill widths and text colours run as
 * parameterised tables, while the piece lists are compared whole, which fixes their order too.
 * Most progress cases share a 420 x 30 bar with 15 x 30 caps, so the stretched middle is 420 - 2 *
 * 15 = 390 wide.
 */
#include "skin/ControlGeometry.h"

#include <gtest/gtest.h>

namespace {

using skin::Piece;
using skin::Rect;

struct SlotCase
{
    bool pressed, disabledLook, hovering;
    int slot;
};
class ButtonSlotTest : public ::testing::TestWithParam<SlotCase>
{};

TEST_P(ButtonSlotTest, PressedWinsOverHoverAndTheDisabledLookShiftsByThree)
{
    const SlotCase& c = GetParam();
    EXPECT_EQ(c.slot, skin::buttonPictureSlot(c.pressed, c.disabledLook, c.hovering));
}

// All eight combinations of the three flags; pressed gives the same slot with and without
// hovering.
INSTANTIATE_TEST_SUITE_P(States, ButtonSlotTest,
                         ::testing::Values(SlotCase{false, false, false, 0}, SlotCase{false, false, true, 1},
                                           SlotCase{true, false, false, 2}, SlotCase{true, false, true, 2},
                                           SlotCase{false, true, false, 3}, SlotCase{false, true, true, 4},
                                           SlotCase{true, true, false, 5}, SlotCase{true, true, true, 5}));

// The odd width 41 gives halves of 41 / 2 = 20. The middle column is then source column 20,
// stretched over 100 - 41 = 59, and the right half starts at source column 41 - 20 = 21 and lands
// at 10 + 100 - 20 = 90.
TEST(ButtonPiecesTest, AWiderItemStretchesTheMiddleColumn)
{
    const std::vector<Piece> pieces = skin::buttonPieces({10, 20, 100, 30}, 41, 24);
    const std::vector<Piece> expected = {
        {{0, 0, 20, 24}, {10, 20, 20, 30}}, {{20, 0, 1, 24}, {30, 20, 59, 30}}, {{21, 0, 20, 24}, {90, 20, 20, 30}}};
    EXPECT_EQ(expected, pieces);
}

// Here 30 - 40 is negative, so there is no middle piece. The halves cover 0 to 20 and 10 to 30,
// and the right one, drawn last, wins in the shared ten columns.
TEST(ButtonPiecesTest, ANarrowerItemDrawsOnlyTheTwoOverlappingHalves)
{
    const std::vector<Piece> pieces = skin::buttonPieces({0, 0, 30, 20}, 40, 20);
    const std::vector<Piece> expected = {{{0, 0, 20, 20}, {0, 0, 20, 20}}, {{20, 0, 20, 20}, {10, 0, 20, 20}}};
    EXPECT_EQ(expected, pieces);
}

// The position differs from the limits, which shows that only low == high decides.
TEST(ProgressLayoutTest, EqualLimitsDrawNothingButTheSavedBackground)
{
    EXPECT_FALSE(skin::progressLayout({0, 0, 420, 30}, {15, 30}, {15, 30}, 5, 7, 7).drawn);
}

struct ProgressCase
{
    int position;
    int fillWidth;
    const char16_t* text;
    // Left pieces: 0 for an empty fill, 1 while it fits within the cap, 2 once the middle column
    // is needed.
    std::size_t fillLeftPieces;
    std::size_t fillRightPieces;
};
class ProgressLayoutCaseTest : public ::testing::TestWithParam<ProgressCase>
{};

TEST_P(ProgressLayoutCaseTest, FillWidthAndTextFollowThePosition)
{
    const ProgressCase& c = GetParam();
    const skin::ProgressLayout layout = skin::progressLayout({0, 0, 420, 30}, {15, 30}, {15, 30}, c.position, 0, 100);
    ASSERT_TRUE(layout.drawn);
    EXPECT_EQ(c.fillWidth, layout.fillWidth);
    EXPECT_EQ(std::u16string(c.text), layout.text);
    EXPECT_EQ(c.fillLeftPieces, layout.fillLeft.size());
    EXPECT_EQ(c.fillRightPieces, layout.fillRight.size());
    EXPECT_EQ(3u, layout.background.size());
}

// At 2 the fill is 8.4, cut to 8, which is less than the 15 of a cap. At 99 it is 415.8, cut to
// 415, and the 5 pixels left are fewer than a cap, so the right cap joins in.
INSTANTIATE_TEST_SUITE_P(Positions, ProgressLayoutCaseTest,
                         ::testing::Values(ProgressCase{0, 0, u"0 %", 0, 0}, ProgressCase{2, 8, u"2 %", 1, 0},
                                           ProgressCase{42, 176, u"42 %", 2, 0}, ProgressCase{99, 415, u"99 %", 2, 1},
                                           ProgressCase{100, 420, u"100 %", 2, 1}));

// The middle is limited to 390 although 420 - 15 = 405 columns remain after the left cap; the
// right cap takes the last 15, from 405.
TEST(ProgressLayoutTest, AFullBarCoversTheWholeWidthWithBothFillCaps)
{
    const skin::ProgressLayout layout = skin::progressLayout({0, 0, 420, 30}, {15, 30}, {15, 30}, 100, 0, 100);
    const std::vector<Piece> left = {{{0, 0, 15, 30}, {0, 0, 15, 30}}, {{14, 0, 1, 30}, {15, 0, 390, 30}}};
    const std::vector<Piece> right = {{{0, 0, 15, 30}, {405, 0, 15, 30}}};
    EXPECT_EQ(left, layout.fillLeft);
    EXPECT_EQ(right, layout.fillRight);
}

TEST(ProgressLayoutTest, ANearlyFullBarShowsOnlyTheLeftPartOfTheRightCap)
{
    const skin::ProgressLayout layout = skin::progressLayout({0, 0, 420, 30}, {15, 30}, {15, 30}, 99, 0, 100);
    // 415 of 420 filled: 10 columns of the right cap end at the fill's right edge minus 5.
    const std::vector<Piece> right = {{{0, 0, 10, 30}, {400, 0, 10, 30}}};
    EXPECT_EQ(right, layout.fillRight);
}

// The right cap is larger than the left one here, so its whole 30 x 40 source is squeezed into a
// 15 x 30 end at 41 + 420 - 15 = 446. The offset client origin shows that x and y are carried into
// each destination.
TEST(ProgressLayoutTest, EachBackgroundCapIsDrawnWholeIntoItsEndOfTheLeftCapsWidth)
{
    const skin::ProgressLayout layout = skin::progressLayout({41, 166, 420, 30}, {15, 30}, {30, 40}, 0, 0, 100);
    const std::vector<Piece> background = {{{0, 0, 15, 30}, {41, 166, 15, 30}},
                                           {{14, 0, 1, 30}, {56, 166, 390, 30}},
                                           {{0, 0, 30, 40}, {446, 166, 15, 30}}};
    EXPECT_EQ(background, layout.background);
}

// (150 - 100) / (300 - 100) = 0.25, so 50 of 200 pixels are filled; measuring from zero would give
// one half.
TEST(ProgressLayoutTest, TheFractionIsMeasuredFromTheLowLimit)
{
    const skin::ProgressLayout layout = skin::progressLayout({0, 0, 200, 30}, {15, 30}, {15, 30}, 150, 100, 300);
    EXPECT_EQ(50, layout.fillWidth);
    EXPECT_EQ(u"25 %", layout.text);
}

struct ContrastCase
{
    std::uint32_t colour;
    std::uint32_t text;
};
class ContrastTextColorTest : public ::testing::TestWithParam<ContrastCase>
{};

TEST_P(ContrastTextColorTest, BlackOverLightWhiteOverDark)
{
    EXPECT_EQ(GetParam().text, skin::contrastTextColor(GetParam().colour));
}

// The two greys sit on either side of the threshold, where a change of the comparison or the
// rounding would show first.
INSTANTIATE_TEST_SUITE_P(Colours, ContrastTextColorTest,
                         ::testing::Values(ContrastCase{0xFFFFFF, 0x000000}, ContrastCase{0x000000, 0xFFFFFF},
                                           ContrastCase{0x00FFFF, 0x000000},   // yellow is light
                                           ContrastCase{0xFF0000, 0xFFFFFF},   // blue is dark
                                           ContrastCase{0x0000FF, 0xFFFFFF},   // red: L = 0.299
                                           ContrastCase{0x00FF00, 0x000000},   // green: L = 0.587
                                           ContrastCase{0x808080, 0x000000},   // L = 128/255, just over one half
                                           ContrastCase{0x7F7F7F, 0xFFFFFF})); // L = 127/255, just under

} // namespace
