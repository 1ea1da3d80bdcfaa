/*
 * Picks the drive in one pass over the list, whose order settles ties.
 */
#include "skin/DriveChoice.h"

namespace skin {

std::u16string chooseBestDrive(const std::vector<DriveInfo>& drives)
{
    std::u16string chosen;
    std::uint64_t largest = 0;
    std::uint64_t lastQueried = 0; // a failed query keeps the previous amount
    for (const DriveInfo& drive : drives)
    {
        if (!drive.fixed)
            continue;
        // Taken before its size is known, so it stands even if every query fails or reports 0.
        if (chosen.empty())
            chosen = drive.root;
        if (drive.freeBytes)
            lastQueried = *drive.freeBytes;
        if (lastQueried > largest)
        {
            largest = lastQueried;
            chosen = drive.root;
        }
    }
    return chosen.empty() ? u"C:\\" : chosen;
}

} // namespace skin
