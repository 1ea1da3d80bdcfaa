/*
 * Sends a whole buffer through repeated writes; writeAll only supplies write(2) to the loop in
 * writeAllThrough.
 */
#include "platform/WriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

int writeAll(int fd, const void* data, std::size_t length)
{
    return writeAllThrough(::write, fd, data, length);
}

int writeAllThrough(WriteFunction write, int fd, const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0)
    {
        const ssize_t n = write(fd, next, length);
        // An interrupted write took nothing, so next and length stay as they are for the retry.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Nothing taken and no error: asking again would only spin.
        if (n == 0)
            return EIO;
        next += n;
        // Ten bytes with three taken leave seven to send.
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace platform
