// PackContent: one pack of a distribution (a container file on the source that holds several
// items) with the items the update takes from it and their sizes. A plain record, filled and
// used by the update algorithm on one thread.
#pragma once

#include "updater/distribution/ControlFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Patcher {

struct PackContent
{
    std::string localPath; // where the pack is kept when fetched whole
    std::string source;    // the files root followed by the pack's container path
    std::vector<ControlEntryPtr> items;
    std::int64_t totalSize = 0;
    std::int64_t missingSize = 0;
    int itemCount = 0;
    int missingCount = 0;
    int stage = 0;
    bool whole = false; // the pack is fetched whole
};

using PackContentPtr = std::shared_ptr<PackContent>;

} // namespace Patcher
