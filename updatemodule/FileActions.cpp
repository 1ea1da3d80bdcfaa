#include "updatemodule/FileActions.h"

namespace updatemodule {

int delete_file(const GameFolder& folder, const std::wstring& path)
{
    if (!folder.isFile(path))
        return folder.removeFile(path);
    folder.resetAttributes(path);
    return folder.removeFile(path);
}

int delete_file_forced(const GameFolder& folder, const std::wstring& path, bool deleteFiles)
{
    return folder.removeTree(path, deleteFiles);
}

int create_parent_folders(const GameFolder& folder, const std::wstring& path)
{
    return folder.createParentFolders(path);
}

std::uint64_t file_size(const GameFolder& folder, const std::wstring& path)
{
    return folder.fileSize(path);
}

void registerLibrary(const GameFolder&, const std::wstring&)
{
}

void unregisterLibrary(const GameFolder&, const std::wstring&)
{
}

} // namespace updatemodule
