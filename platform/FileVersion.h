// File versions (GetFileVersionInfoW + VerQueryValueW "\" ): our programs and libraries carry
// theirs in an ELF note (owner "Zelvo", type 1, four 32-bit numbers, in ".note.zelvo.version");
// Windows files carry a VS_VERSION_INFO resource, whose fixed file information is read here.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// 0 and the four numbers (major, minor, build, revision: for a PE file the fixed info's
// dwFileVersionMS high/low and dwFileVersionLS high/low), or a Windows error code:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED when the file cannot be
// read, ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when it holds no version information (including
// files that are neither ELF nor PE, and damaged ones). version is left untouched on error.
// Accepts a Windows or a host path.
// The file is opened without blocking (O_NONBLOCK) and read only when it is a regular file: a
// FIFO, device or socket at the path is ERROR_FILE_NOT_FOUND.
std::uint32_t getFileVersion(const std::string& path, std::uint16_t version[4]);

// The same for a file already open for reading (not closed here); ERROR_FILE_NOT_FOUND when
// it is no regular file.
std::uint32_t getFileVersion(int descriptor, std::uint16_t version[4]);

} // namespace platform
