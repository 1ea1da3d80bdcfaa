// The status word a page sees for a game ("not_installed", "installed", "update_required",
// "full_update_required", "cancelling", "canceled", "pausing", "paused", "resuming",
// "playing"), from its live status, folder, offered and installed versions and persisted
// status. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace service {

struct StatusWord
{
    std::string word;    // empty: nothing to send as a status (updating sends progress)
    bool paused = false; // the report carries its action
};

StatusWord statusWord(std::int32_t liveStatus, bool hasInstallPath, const std::string& offeredVersion,
                      const std::string& lastVersion, int persistedStatus);

} // namespace service
