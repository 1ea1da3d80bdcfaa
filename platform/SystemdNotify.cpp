/*
 * Sends a service state as one datagram to the socket that NOTIFY_SOCKET names. The variable is
 * read anew on each call and the socket is opened and closed within it, so nothing is kept between
 * calls.
 */
#include "platform/SystemdNotify.h"

#include "platform/LastError.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The socket address of NOTIFY_SOCKET and its length; 0 when unusable.
socklen_t notifyAddress(sockaddr_un& address)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return 0;
    const std::size_t length = std::strlen(name);
    // A lone "/" or "@" names nothing. The upper limit leaves room for the zero that ends a path.
    if (length < 2 || length >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@'))
        return 0;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    // Counts the name's bytes only: in an abstract name trailing zeros would count too and name a
    // different socket.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

} // namespace

bool runsUnderServiceManager()
{
    sockaddr_un address;
    return notifyAddress(address) != 0;
}

bool notifyServiceManager(const std::string& state)
{
    sockaddr_un address;
    const socklen_t length = notifyAddress(address);
    if (length == 0)
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        setLastErrorFromErrno(errno);
        return false;
    }
    const ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(state.size()))
    {
        setLastErrorFromErrno(sent < 0 ? err : EMSGSIZE);
        return false;
    }
    return true;
}

} // namespace platform
