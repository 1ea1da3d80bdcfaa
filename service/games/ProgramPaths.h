// Paths and file versions of the system's programs. Every program lies in the folder of the
// running service program; a kind names one of them:
//   0 zelvo-service.exe, 1 nppluginzelvo.dll, 2 zelvo-tray.exe, 3 zelvo-ui.exe,
//   4 zelvo-launcher.exe, 5 (the folder and a backslash), 6 zelvoupdater.exe, other: as 5.
// Paths are Windows paths; on this host a program named "x.exe" is the file "x" and a library
// "x.dll" the file "libx.so", found when the file system is reached. Stateless; any thread.
#pragma once

#include <string>

namespace Helper {

// The kind's path (UTF-8, Windows form), or the folder without a trailing separator when
// folderOnly is set.
std::string GetProgramPath(unsigned kind, bool folderOnly = false);

// The file version "a.b.c.d" of any file (Windows or host path); "0.0.0.0" when it has none
// or cannot be read.
std::string GetFileVersion(const std::string& path);

// GetFileVersion(GetProgramPath(kind)).
std::string GetProgramVersion(unsigned kind);

// Whether the kind's file is there (a library under either of its names).
bool ProgramFileExists(unsigned kind);

} // namespace Helper
