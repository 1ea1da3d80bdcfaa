// The default install drive: the first fixed drive, replaced by any later fixed drive with
// strictly more free bytes than the largest seen; "C:\" when no drive is fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skin {

struct DriveInfo
{
    std::u16string root; // "D:\"
    bool fixed = false;
    std::optional<std::uint64_t> freeBytes; // empty when the query failed
};

std::u16string chooseBestDrive(const std::vector<DriveInfo>& drives);

} // namespace skin
