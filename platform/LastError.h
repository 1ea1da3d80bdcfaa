// The calling thread's last Windows error code, as GetLastError/SetLastError keep it, and the
// mapping from errno values to the Windows codes callers test for.
#pragma once

#include <cstdint>

namespace platform {

// Windows error codes the system tests for or logs.
constexpr std::uint32_t ERROR_SUCCESS_CODE = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_INVALID_DRIVE = 15;
constexpr std::uint32_t ERROR_WRITE_PROTECT = 19;
constexpr std::uint32_t ERROR_NOT_READY = 21;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
constexpr std::uint32_t ERROR_HANDLE_DISK_FULL = 39;
constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr std::uint32_t ERROR_BUSY = 170;
constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr std::uint32_t ERROR_DIRECTORY = 267;
constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr std::uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr std::uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr std::uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr std::uint32_t ERROR_TIMEOUT = 1460;
constexpr std::uint32_t ERROR_CANT_ACCESS_FILE = 1920;

// The calling thread's last error (0 until set). Thread-local, as on Windows.
std::uint32_t getLastError();
void setLastError(std::uint32_t code);

// The Windows code for an errno value (ENOENT 2, ENOTDIR 3, EACCES/EPERM 5, EBUSY/ETXTBSY 32,
// EAGAIN/EWOULDBLOCK/EDEADLK 33, EEXIST 183, ENOSPC 112, ...). 0 for 0. An errno without a
// Windows equal comes back as an application-defined code (bit 29 set, as Windows reserves
// for them) ERROR_FROM_ERRNO_FLAG | err, which cannot be mistaken for a Windows code and
// whose text formatMessage takes from the C library.
constexpr std::uint32_t ERROR_FROM_ERRNO_FLAG = 0x20000000u;
std::uint32_t windowsErrorFromErrno(int err);

// setLastError(windowsErrorFromErrno(err)).
void setLastErrorFromErrno(int err);

// The code of the failure just seen: errno's when it is set, otherwise the last error.
std::uint32_t currentErrorCode();

} // namespace platform
