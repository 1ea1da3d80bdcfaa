/*
 * Widens the range in first_ and last_ by the stages of the given entries; repeated calls add up
 * and never narrow it.
 */
#include "updater/distribution/StageChannel.h"

#include <stdexcept>

namespace Patcher {

void StageRange::setStages(const ControlFile::Entries& entries)
{
    for (const auto& item : entries)
    {
        if (!item.second)
            continue;
        const unsigned stage = static_cast<unsigned>(item.second->stage);
        if (stage > last_)
            last_ = stage;
        // Both bounds start at 1, so stages 3 and 5 give 1 to 5.
        if (stage < first_)
            first_ = stage;
    }
    if (last_ < first_)
        throw std::logic_error("Detected invalid stage numbers - firstStageNumber: " + std::to_string(first_)
                               + ", lastStageNumber: " + std::to_string(last_));
}

} // namespace Patcher
