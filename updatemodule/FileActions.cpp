/*
 * Passes the run's file actions on to GameFolder and returns its results unchanged; the two
 * library functions do nothing.
 */
#include "updatemodule/FileActions.h"

namespace updatemodule {

int delete_file(const GameFolder& folder, const std::wstring& path)
{
    // Attributes are reset just for what isFile accepts; anything else goes straight to
    // removeFile.
    if (!folder.isFile(path))
        return folder.removeFile(path);
    folder.resetAttributes(path);
    return folder.removeFile(path);
}

int delete_file_forced(const GameFolder& folder, const std::wstring& path, bool deleteFiles)
{
    return folder.removeTree(path, deleteFiles);
}

void registerLibrary(const GameFolder&, const std::wstring&)
{
}

void unregisterLibrary(const GameFolder&, const std::wstring&)
{
}

} // namespace updatemodule
