// Machine-scope data protection (CryptProtectData with CRYPTPROTECT_LOCAL_MACHINE and
// CryptUnprotectData): AES-256-GCM under a machine key kept in <root>/var/lib/zelvo/machine.key
// (32 random bytes, 0600, owned by the process's user, root in production). The key is made
// on the first protect; a blob protected under another key (another machine, a key file that
// was replaced) or changed in any byte does not unprotect.
//
// Blob: "ZDP1", a 12-byte random nonce, the cipher text, the 16-byte tag.
// Thread-safe; two processes that make the key at once end up with one key.
#pragma once

#include <string>

namespace platform {

// True and the blob in out; false with the last error set (out untouched) when the machine
// key cannot be made or read.
bool protectData(const std::string& plain, std::string& out);

// True and the plain bytes in out; false with the last error set (out untouched): 13
// (ERROR_INVALID_DATA) for a blob that is not ours, damaged or protected under another key;
// 2 (ERROR_FILE_NOT_FOUND) when there is no machine key yet; 5 for a key file that is not a
// private file of ours.
bool unprotectData(const std::string& blob, std::string& out);

// The host path of the machine key file.
std::string machineKeyPath();

} // namespace platform
