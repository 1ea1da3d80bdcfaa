/*
 * Guards a file on the local disc and puts it in its final place. The constructor lets in only
 * absolute paths, so later steps do not depend on the current folder. The temporary_ flag decides
 * both whether placeAt moves or copies and whether the destructor deletes path_.
 */
#include "updater/distribution/LocalFile.h"

#include "common/FileOperations.h"
#include "common/Log.h"
#include "common/UpdaterError.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "updater/distribution/StreamCopy.h"

#include <Poco/Logger.h>

#include <cctype>

namespace Patcher {
namespace {

bool isAbsolute(const std::string& path)
{
    // "C:\x" passes, while "C:x" fails because path[2] is no separator. The cast is needed because
    // isalpha is undefined for negative char values.
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':'
        && platform::isSeparator(path[2]))
        return true;
    if (path.size() >= 2 && platform::isSeparator(path[0]) && platform::isSeparator(path[1]))
        return true;
    return !path.empty() && path[0] == '/';
}

std::string parentFolder(const std::string& path)
{
    // "C:\a\b.pak" gives "C:\a"; a bare name gives an empty string, for which placeAt creates no
    // folder.
    const std::string::size_type last = path.find_last_of("\\/");
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

} // namespace

LocalFile::LocalFile(const std::string& path, bool temporary) : path_(path), temporary_(temporary)
{
    if (!isAbsolute(path))
        throw InternalError("LocalFile works only with absolute paths.");
}

LocalFile::~LocalFile()
{
    if (!temporary_)
        return;
    try
    {
        Utilities::tryDeleteFile(path_);
    }
    catch (...)
    {
        // tryDeleteFile reports its own failures; nothing may leave a destructor.
    }
}

bool LocalFile::exists() const
{
    try
    {
        return fileExists(path_);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void LocalFile::placeAt(const std::string& destination)
{
    const std::string folder = parentFolder(destination);
    if (!folder.empty())
        Utilities::createFolder(folder);
    if (temporary_)
    {
        Utilities::moveFile(path_, destination);
        return;
    }
    Utilities::tryDeleteFile(destination);
    copyFile(path_, destination);
}

} // namespace Patcher
