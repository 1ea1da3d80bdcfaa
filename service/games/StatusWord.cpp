/*
 * Chooses the status word for a game. A live status of 0 leaves the choice to the folder, the
 * versions and the persisted status, in that order; 2 to 7 come from a table, and other values
 * leave the word empty.
 */
#include "service/games/StatusWord.h"

#include "service/games/Versions.h"

namespace service {

namespace {

std::string idleWord(bool hasInstallPath, const std::string& offeredVersion, const std::string& lastVersion,
                     int persisted)
{
    if (!hasInstallPath)
        return "not_installed";
    const int distance = Helper::VersionDistance(offeredVersion, lastVersion);
    if (distance == 1)
        return "update_required";
    if (distance != 0)
        return "full_update_required";
    // Reached at distance 0 only. Without an offered version the persisted status is not looked
    // at, so a persisted 2 still gives "installed".
    if (offeredVersion.empty() || persisted == 0)
        return "installed";
    if (persisted >= 1 && persisted <= 3)
        return "update_required";
    if (persisted >= 4 && persisted <= 6)
        return "full_update_required";
    return "not_installed";
}

} // namespace

StatusWord statusWord(std::int32_t liveStatus, bool hasInstallPath, const std::string& offeredVersion,
                      const std::string& lastVersion, int persistedStatus)
{
    // Indexed by the live status itself; the two empty slots keep 2 at "cancelling" and 5 at
    // "paused".
    static const char* const words[] = {"", "", "cancelling", "canceled", "pausing", "paused", "resuming", "playing"};
    StatusWord result;
    if (liveStatus == 0)
        result.word = idleWord(hasInstallPath, offeredVersion, lastVersion, persistedStatus);
    else if (liveStatus >= 2 && liveStatus <= 7)
    {
        result.word = words[liveStatus];
        result.paused = liveStatus == 5;
    }
    return result;
}

} // namespace service
