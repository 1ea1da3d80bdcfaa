/*
 * Places the labels in one pass, with a running offset from x that each label advances.
 */
#include "skin/RowLayout.h"

namespace skin {

std::vector<RowPlacement> layoutRow(const std::vector<RowItem>& items, int x)
{
    std::vector<RowPlacement> placements;
    int offset = 0;
    for (const RowItem& item : items)
    {
        // Tests the offset, not the index, so labels of zero width at the start still count as no
        // predecessor.
        if (offset != 0 && item.text.size() > 1 && item.text[0] != u',')
            offset += static_cast<int>(item.spaceWidth);
        RowPlacement placement;
        placement.x = x + offset;
        if (!item.text.empty())
        {
            placement.resized = true;
            // Each width is truncated by itself, so fractions never add up: 61.9 and 4.6 advance
            // by 61 + 4 = 65.
            placement.width = static_cast<int>(item.textWidth);
            offset += placement.width;
        }
        else
        {
            offset += item.clientWidth;
        }
        placements.push_back(placement);
    }
    return placements;
}

} // namespace skin
