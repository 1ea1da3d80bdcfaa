// The resume record of a download: a file beside the target, named target + ".downloading",
// little-endian:
//   0   28  "qivDownloaderInfo" and zero bytes up to 28
//   28  8   expected size of the complete target
//   36  2n  the hash text as UTF-16LE (the value after a leading "?hash=")
// Written and read below the game folder (GameFolder.h). Any thread.
#pragma once

#include "updatemodule/GameFolder.h"

#include <cstdint>
#include <string>

namespace updatemodule {

std::wstring recordName(const std::wstring& target);

// The record's bytes.
std::string download_info_bytes(std::uint64_t expectedSize, const std::string& hashText);

// Replaces the record; false when it could not be written (nothing is then written).
bool write_download_info(const GameFolder& folder, const std::wstring& target, std::uint64_t expectedSize,
                         const std::string& hashText);

// The size of the target that may be resumed: its current size when the record exists, holds
// the tag and the expected size, and its hash text (at most 32 characters) occurs in hashText;
// else 0.
std::uint64_t read_download_info(const GameFolder& folder, const std::wstring& target, std::uint64_t expectedSize,
                                 const std::string& hashText);

} // namespace updatemodule
