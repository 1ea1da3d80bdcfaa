// How a download of a known length is cut into segments: at most connectionCount segments
// of ceil(length / connectionCount) bytes each, but never smaller than minSegmentSize (only
// the last one may be). A length of 0 or less gives no segment.
//   10000 bytes, 4 connections, minimum 4096: 4096, 4096, 1808
//   100000 bytes, 4 connections, minimum 4096: four of 25000
#pragma once

#include <cstdint>
#include <vector>

namespace vav {

struct PlannedSegment
{
    std::int64_t position = 0; // in the target file (the resource offset is added by the caller)
    std::int64_t size = 0;

    bool operator==(const PlannedSegment& other) const { return position == other.position && size == other.size; }
};

// connectionCount and minSegmentSize below 1 count as 1.
std::vector<PlannedSegment> planSegments(std::int64_t length, int connectionCount, std::int64_t minSegmentSize);

} // namespace vav
