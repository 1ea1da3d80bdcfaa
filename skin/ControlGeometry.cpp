/*
 * Computes rectangles, text and colours from plain numbers, without touching a window or a
 * picture. The button and progress functions return source and destination pairs in drawing order,
 * so a later piece covers an earlier one where they overlap. No state is kept between calls.
 */
#include "skin/ControlGeometry.h"

#include <algorithm>
#include <cstdio>

namespace skin {

int buttonPictureSlot(bool pressed, bool disabledLook, bool hovering)
{
    // Pressed is tested first, so hovering has no effect on a pressed button.
    if (pressed)
        return disabledLook ? 5 : 2;
    return (disabledLook ? 3 : 0) + (hovering ? 1 : 0);
}

std::vector<Piece> buttonPieces(const Rect& item, int pictureWidth, int pictureHeight)
{
    const int W = item.width, H = item.height, P = pictureWidth, Q = pictureHeight;
    const int d = P / 2;
    std::vector<Piece> pieces;
    pieces.push_back({{0, 0, d, Q}, {item.x, item.y, d, H}});
    // Skipped when the item is no wider than the picture, since the width would be zero or
    // negative.
    if (W - P > 0)
        pieces.push_back({{d, 0, 1, Q}, {item.x + d, item.y, W - P, H}});
    pieces.push_back({{P - d, 0, d, Q}, {item.x + W - d, item.y, d, H}});
    return pieces;
}

ProgressLayout progressLayout(const Rect& client, Size leftCap, Size rightCap, int position, int low, int high)
{
    ProgressLayout layout;
    // Also keeps the division by high - low below from dividing by zero.
    if (high == low)
        return layout;
    layout.drawn = true;
    const int W = client.width, H = client.height, c = leftCap.width, q = leftCap.height;
    const int left = client.x, top = client.y, right = client.x + W;

    layout.background.push_back({{0, 0, c, q}, {left, top, c, H}});
    // The cap's last column is repeated across the space between the two ends.
    layout.background.push_back({{c - 1, 0, 1, q}, {left + c, top, W - 2 * c, H}});
    layout.background.push_back({{0, 0, rightCap.width, rightCap.height}, {right - c, top, c, H}});

    layout.fraction = static_cast<double>(position - low) / static_cast<double>(high - low);
    // Truncated to whole pixels: 42 % of 420 is 176.4, which gives 176.
    const int w = static_cast<int>(W * layout.fraction);
    layout.fillWidth = w;
    // A fill narrower than the cap shows only the cap's first columns: w = 8 with c = 15 draws 8.
    const int m = std::min(w, c);
    if (m != 0)
    {
        layout.fillLeft.push_back({{0, 0, m, q}, {left, top, m, H}});
        if (w > c)
            layout.fillLeft.push_back({{c - 1, 0, 1, q}, {left + c, top, std::min(W - 2 * c, w - c), H}});
        // The right cap appears once the unfilled rest is narrower than a cap. With W = 420, w =
        // 415 and c = 15 the rest is 5, so 10 columns are drawn at 415 - 15 = 400.
        if (W - w < c)
        {
            const int part = c - (W - w);
            const int fillRight = left + w;
            layout.fillRight.push_back({{0, 0, part, q}, {fillRight - c, top, part, H}});
        }
    }

    char text[32];
    std::snprintf(text, sizeof text, "%d %%", static_cast<int>(layout.fraction * 100));
    layout.text.assign(text, text + std::char_traits<char>::length(text));
    return layout;
}

std::uint32_t contrastTextColor(std::uint32_t colour)
{
    const double red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    // The weights add up to 1, so the luminance lies between 0 and 1.
    const double luminance = (0.299 * red + 0.587 * green + 0.114 * blue) / 255;
    return 1 - luminance < 0.5 ? 0x000000u : 0xFFFFFFu;
}

} // namespace skin
