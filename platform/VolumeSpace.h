// The size of the volume that holds a path, as GetDiskFreeSpaceExW answers it: the volume's
// capacity and the bytes available to the calling user. A drive may be made to look smaller
// than its host folder's file system (a small volume in tests): ZELVO_DRIVE_SIZES="D=<bytes>;
// E=<bytes>" caps both figures of that drive; malformed entries are ignored, a later entry
// for the same drive wins. Read on every call. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// windowsOrHostPath: a Windows path ("D:\Games") or a host path, naming an existing folder or
// file; a host path belongs to the drive whose folder holds it most specifically.
// False when the path cannot be mapped (last error ERROR_INVALID_DRIVE) or the query fails
// (ERROR_PATH_NOT_FOUND for a missing path, else the errno's code); the outputs are then
// left as they were.
bool volumeSpace(const std::string& windowsOrHostPath, std::uint64_t& capacity, std::uint64_t& available);

// The same for an open file or folder (fstatvfs, nothing looked up by name) that lies on the
// drive of windowsPath ("D:\\Games\\Beta"), whose cap applies. False when the path has no
// drive letter or the query fails (the errno's code); the outputs are then left as they were.
bool volumeSpaceAt(int descriptor, const std::string& windowsPath, std::uint64_t& capacity, std::uint64_t& available);

} // namespace platform
