// Special folders (SHGetFolderPathW) and the temporary folder (GetTempPathW). Machine-wide
// folders are fixed Windows paths on C: created on demand (0755); per-user folders are
// created private to their user (0700, owned by them; AppData and Temp are also tightened
// when they exist), below the user's home and so reached through Z: (root's, the service's,
// in the Windows system profile on C:). The all-users desktop and
// start menu have no Linux equal: they are a user's desktop folder (getFolderPath: the session
// user's; getDesktopPathOf: the given user's) and the applications folder of freedesktop menus.
#pragma once

#include <optional>
#include <string>

namespace platform {

constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_STARTMENU = 0x000b;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_SYSTEMX86 = 0x0029;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002e;
// Flag bits callers may OR into the id (SHGetFolderPathW accepts them); ignored here since
// every folder is created on demand.
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;

constexpr long S_OK_RESULT = 0;
constexpr long E_INVALIDARG_RESULT = static_cast<long>(0x80070057L);
constexpr long E_FAIL_RESULT = static_cast<long>(0x80004005L);

// SHGetFolderPathW: S_OK and the folder's Windows path (no trailing backslash), or an HRESULT
// error: E_INVALIDARG for an unknown id, HRESULT_FROM_WIN32(code) when the folder cannot be
// created. The folder exists on success. Per-user folders are the calling user's (0700, owned
// by them); machine-wide ones live on C: under the machine root.
long getFolderPath(int csidl, std::string& windowsPathOut);

// The all-users desktop as the given user has it, named by the caller (an act's user, never
// looked up): that user's desktop folder below the user's home (root's in its Windows profile),
// made private to the user when missing, as getFolderPath makes a user's folders; with no user,
// the machine's C:\Users\Public\Desktop. S_OK and the Windows path, or an HRESULT error as
// getFolderPath gives.
long getDesktopPathOf(std::optional<unsigned> uid, std::string& windowsPathOut);

// GetTempPathW: the calling user's temporary folder in Windows form, created private (0700),
// with a trailing backslash; "" on failure (last error set). Root's (the service's) is
// "C:\Windows\Temp\"; a normal user's lies in their home, through Z:. The environment
// variable ZELVO_TEMP, when set, names the folder instead (created when missing): a Windows
// path is returned exactly as given, a host path in its Windows form; no backslash is added.
std::string getTempPath();

} // namespace platform
