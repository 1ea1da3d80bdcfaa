// A row of labels laid out left to right from x: each label gets its text's width, and a
// space's width separates it from the one before, except before a lone character or a text
// that starts with ",". A label without text advances by its client width.
#pragma once

#include <string>
#include <vector>

namespace skin {

struct RowItem
{
    std::u16string text;
    float spaceWidth = 0; // A + B + C of the blank in the label's font
    float textWidth = 0;  // sum of A + B + C over the text
    int clientWidth = 0;
};

struct RowPlacement
{
    int x = 0;
    bool resized = false; // only labels with text get their text's width
    int width = 0;
};

std::vector<RowPlacement> layoutRow(const std::vector<RowItem>& items, int x);

} // namespace skin
