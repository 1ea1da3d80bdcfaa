/*
 * Follows an exception through its nested causes and answers true at the first one that is of a
 * file layer type and carries a code for a full volume, so a wrapper of another type does not hide
 * it.
 */
#include "updater/distribution/SpaceFailure.h"

#include "common/UpdaterError.h"
#include "downloader/DlError.h"
#include "platform/LastError.h"

#include <cerrno>

namespace Patcher {

namespace {

bool isSpaceCode(int code)
{
    return code == ENOSPC || code == EDQUOT || code == static_cast<int>(platform::ERROR_DISK_FULL);
}

bool saysNoRoom(const Poco::Exception& failure)
{
    // A download tells only the Windows numbering; the file layer either.
    if (dynamic_cast<const DlError*>(&failure) != nullptr)
        return failure.code() == static_cast<int>(platform::ERROR_DISK_FULL);
    const bool fileLayer = dynamic_cast<const Poco::IOException*>(&failure) != nullptr
                           || dynamic_cast<const UpdaterError*>(&failure) != nullptr;
    // The type decides first, because 112 in a plain Poco::Exception need not be a system code.
    return fileLayer && isSpaceCode(failure.code());
}

} // namespace

bool failedForSpace(const Poco::Exception& failure)
{
    for (const Poco::Exception* cause = &failure; cause != nullptr; cause = cause->nested())
    {
        if (saysNoRoom(*cause))
            return true;
    }
    return false;
}

} // namespace Patcher
