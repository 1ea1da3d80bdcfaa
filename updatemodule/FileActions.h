// The file actions of an update run, by the names the run uses, on paths below the game
// folder (GameFolder.h: never through a link).
//
// Registration of a library as a COM server has no Linux equal: registerLibrary and
// unregisterLibrary run nothing (the run still logs its "register_dll: " and
// "de_register_dll: " lines where it would register).
#pragma once

#include "updatemodule/GameFolder.h"

#include <cstdint>
#include <string>

namespace updatemodule {

// Deletes path when it exists and is not a folder, after resetting its attributes.
int delete_file(const GameFolder& folder, const std::wstring& path);

// Removes the folder path ("" for the game folder itself) and the folders below it that are
// or become empty; files too when deleteFiles is set.
int delete_file_forced(const GameFolder& folder, const std::wstring& path, bool deleteFiles);

void registerLibrary(const GameFolder& folder, const std::wstring& path);
void unregisterLibrary(const GameFolder& folder, const std::wstring& path);

} // namespace updatemodule
