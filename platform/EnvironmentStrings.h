// ExpandEnvironmentStringsW: "%NAME%" references replaced by the environment's values.
#pragma once

#include <string>

namespace platform {

// Names match in any case, as on Windows. Windows' well-known names the Linux environment
// lacks (SystemDrive, SystemRoot, windir, ProgramFiles, ProgramFiles(x86), CommonProgramFiles,
// ProgramData, ALLUSERSPROFILE, APPDATA, LOCALAPPDATA, USERPROFILE, TEMP, TMP) stand for our
// folders in Windows form. Unknown names, a lone '%' and "%%" are left as written.
std::string expandEnvironmentStrings(const std::string& text);

} // namespace platform
