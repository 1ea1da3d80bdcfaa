/*
 * Cuts a length into adjoining segments, the last taking the remainder.
 */
#include "downloader/SegmentPlan.h"

#include <algorithm>

namespace vav {

std::vector<PlannedSegment> planSegments(std::int64_t length, int connectionCount, std::int64_t minSegmentSize)
{
    std::vector<PlannedSegment> plan;
    if (length <= 0)
        return plan;
    const std::int64_t connections = std::max(connectionCount, 1);
    // Rounding up keeps the count within connections: 100001 over 4 gives 25001, while 25000 would
    // need a fifth segment.
    const std::int64_t segmentSize =
        std::max<std::int64_t>((length + connections - 1) / connections, std::max<std::int64_t>(minSegmentSize, 1));
    for (std::int64_t position = 0; position < length; position += segmentSize)
        plan.push_back(PlannedSegment{position, std::min(segmentSize, length - position)});
    return plan;
}

} // namespace vav
