/*
 * Keeps one last-error code per thread and turns errno values into Windows codes.
 * setLastErrorFromErrno translates before it stores, while setLastError stores a code exactly as
 * given. currentErrorCode looks at errno first, so the stored code shows only while errno is 0.
 */
#include "platform/LastError.h"

#include <cerrno>

namespace platform {

namespace {
thread_local std::uint32_t lastError = 0;
}

std::uint32_t getLastError()
{
    return lastError;
}

void setLastError(std::uint32_t code)
{
    lastError = code;
}

std::uint32_t windowsErrorFromErrno(int err)
{
    switch (err)
    {
    case 0:
        return 0;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENODEV:
    case ENXIO:
        return ERROR_NOT_READY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    // EWOULDBLOCK has no label of its own: on Linux it equals EAGAIN, and a second label with the
    // same value would not compile.
    case EAGAIN:
    case EDEADLK:
    case ENOLCK:
        return ERROR_LOCK_VIOLATION;
    case EXDEV:
        // The codes returned as bare numbers in this switch have no constant in LastError.h, so
        // the name stands beside each.
        return 17; // ERROR_NOT_SAME_DEVICE
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case ECANCELED:
    case EINTR:
        return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EIO:
        return 1117; // ERROR_IO_DEVICE
    case ELOOP:
        return 1921; // ERROR_CANT_RESOLVE_FILENAME
    case EFBIG:
        return 223; // ERROR_FILE_TOO_LARGE
    case ENOEXEC:
        return 193; // ERROR_BAD_EXE_FORMAT
    case ESRCH:
        return 1168; // ERROR_NOT_FOUND
    case ECHILD:
        return 128; // ERROR_WAIT_NO_CHILDREN
    case E2BIG:
        return 1639; // ERROR_INVALID_COMMAND_LINE
    case ESPIPE:
        return 132; // ERROR_SEEK_ON_DEVICE
    case ERANGE:
        return ERROR_INSUFFICIENT_BUFFER;
    case ECONNREFUSED:
        return 1225; // ERROR_CONNECTION_REFUSED
    case ECONNRESET:
        return 10054; // WSAECONNRESET
    case ECONNABORTED:
        return 10053; // WSAECONNABORTED
    case EADDRINUSE:
        return 10048; // WSAEADDRINUSE
    case EHOSTUNREACH:
        return 1232; // ERROR_HOST_UNREACHABLE
    case ENETUNREACH:
        return 1231; // ERROR_NETWORK_UNREACHABLE
    default:
        // Keeps the errno readable in the low bits. On Linux EPROTO is 71, which has no case above
        // and so gives 0x20000047.
        return ERROR_FROM_ERRNO_FLAG | static_cast<std::uint32_t>(err);
    }
}

void setLastErrorFromErrno(int err)
{
    setLastError(windowsErrorFromErrno(err));
}

std::uint32_t currentErrorCode()
{
    // errno is read but not cleared, so asking twice in a row gives the same answer.
    return errno != 0 ? windowsErrorFromErrno(errno) : getLastError();
}

} // namespace platform
