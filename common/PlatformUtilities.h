// Free functions through which programs reach the system's facilities: error texts, special
// folders and the temporary folder, the signature check of downloaded programs, embedded
// resources, and the two registry values that clients of the service read under the product's
// Config key. All strings are UTF-8 unless a name ends in W. Callable from any thread; the
// last-error variants read the calling thread's last error, so call them right after the
// failing call.
#pragma once

#include "common/TextConversion.h"

#include <cstdint>
#include <string>

namespace common {

// The system's text for a Windows error code or HRESULT, trimmed of white space at both ends;
// "" when there is none.
std::string getSystemErrorText(std::uint32_t code);
std::string getLastErrorText();

// "<what> failed with code: <code as unsigned decimal>, desc: <system text>": the standard text
// of a failed system call.
std::string formatSystemError(const std::string& what, std::uint32_t code);
std::string formatLastError(const std::string& what);

// The Windows path of a special folder (CSIDL id, see platform/SpecialFolders.h), "" on
// failure after a warning on the root logger. token is accepted for the Windows signature and
// ignored: folders are the calling user's.
std::wstring getFolderPathW(int csidl, void* token = nullptr);
std::string getFolderPath(int csidl, void* token = nullptr);

// Program files for 32-bit programs, else program files.
std::string getProgramFilesDir();

// The user's temporary folder, always ending in a backslash; "" when there is none.
std::string getTempDir();

// True only when the file carries a signature by a trusted publisher; each outcome is logged
// on the root logger.
bool verifyFileSignature(const std::string& path);

// Value "port" of HKEY_LOCAL_MACHINE\SOFTWARE\zelvo\Config (a number, decimal text or 0x hex
// text): the local port of the running service, 0 when it is not running or on any failure.
int readServicePort();

// Value "auto_updating" of the same key (true, yes, on or a non-zero number); false when
// missing or unreadable.
bool readAutoUpdating();

} // namespace common
