// The pure parts of painting skinned controls: which button picture to use, how a picture is
// cut into two caps and a stretched middle column, where a progress bar's pieces go, its
// percentage text and the text colour that stays readable over a fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skin {

struct Rect
{
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect& other) const
    {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};

// One drawing step: a source rectangle of a picture into a destination rectangle.
struct Piece
{
    Rect source;
    Rect destination;
    bool operator==(const Piece& other) const { return source == other.source && destination == other.destination; }
};

// Picture slots: 0 normal, 1 hover, 2 pressed, 3..5 the same with the disabled look.
int buttonPictureSlot(bool pressed, bool disabledLook, bool hovering);

// A P x Q picture over a W x H item at (left, top): the left half, the middle column stretched
// over W - P (only when the item is wider), the right half. A narrower item gets the two
// halves only, and they overlap.
std::vector<Piece> buttonPieces(const Rect& item, int pictureWidth, int pictureHeight);

struct ProgressLayout
{
    bool drawn = false; // false when low == high: only the saved background shows
    double fraction = 0;
    std::vector<Piece> background; // pieces of the background left cap (0, 1) and right cap (2)
    std::vector<Piece> fillLeft;   // pieces of the fill left cap
    std::vector<Piece> fillRight;  // pieces of the fill right cap
    int fillWidth = 0;
    std::u16string text; // "42 %"
};

struct Size
{
    int width = 0, height = 0;
};

// client: the bar's client rectangle; leftCap: the background left cap's size, which sets the
// width of both ends (the fill caps are taken to be as large); rightCap: the background right
// cap's own size, the whole of which is drawn into its end.
ProgressLayout progressLayout(const Rect& client, Size leftCap, Size rightCap, int position, int low, int high);

// Colours are 0x00BBGGRR: black over a light colour, white over a dark one.
std::uint32_t contrastTextColor(std::uint32_t colour);

} // namespace skin
