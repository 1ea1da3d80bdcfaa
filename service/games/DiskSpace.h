// Free space and capacity of the drives of the drive table, and the choice of a default
// install drive. A drive is "fixed" when the table maps it, except Z: (the whole host file
// system, which is no install drive). Failures are logged and give neutral answers; nothing
// throws. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Helper {

// Bytes available to the calling user where the path's folder is, or would be made: on the file
// system of the folder or of its nearest existing parent (a file system mounted inside the
// drive counts, not the drive's root), the drive's cap applied. The rest of the path need not
// exist. 0 after an error line ("::GetDiskFreeSpaceEx failed with code: ..., path: <path>")
// when the drive of the path's first three characters ("C:\") is unknown or the query fails.
std::uint64_t GetFreeDiskSpace(const std::string& path);

// Capacity and free bytes (in KiB) of the volume of an existing folder; false after the same
// error line, the outputs left as they were.
bool GetDiskSpaceInfo(const std::string& path, double& totalKiB, double& freeKiB);

// The root ("D:\") of the fixed drive with the most free bytes; the earlier drive wins a tie;
// "C:\" when there is no fixed drive.
std::string SelectBestDrive();

} // namespace Helper
