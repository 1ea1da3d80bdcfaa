/*
 * Maps an errno value to the matching Poco file exception, with path and system text as its
 * message; each branch throws, as [[noreturn]] demands.
 */
#include "common/FileError.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

namespace common {

void throwFileError(const std::string& path, int err)
{
    const std::string text = path + ": " + std::strerror(err);
    switch (err)
    {
    case EACCES:
    case EPERM:
        throw Poco::FileAccessDeniedException(text, err);
    case ENOENT:
        throw Poco::FileNotFoundException(text, err);
    case ENOTDIR:
        throw Poco::PathNotFoundException(text, err);
    case EEXIST:
        throw Poco::FileExistsException(text, err);
    case EROFS:
        throw Poco::FileReadOnlyException(text, err);
    case ENOTEMPTY:
        throw Poco::DirectoryNotEmptyException(text, err);
    default:
        // Values without a class of their own, such as EIO or EBUSY, can be told apart only by the
        // exception's code.
        throw Poco::FileException(text, err);
    }
}

} // namespace common
