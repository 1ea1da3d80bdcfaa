/*
 * Binding is the whole vote: the constructor binds a stream socket to a hashed abstract address
 * and turns the result into Won, Taken or Failed. It never listens or connects; the open
 * descriptor alone holds the name until release() or the destructor closes it. The outcome is
 * fixed then and stays Won after a release.
 */
#include "plugin/MachineElection.h"

#include "platform/MachineRoot.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Root and name may be long; the socket name is limited, so they are hashed.
std::string socketName(const std::string& name)
{
    Poco::SHA1Engine digest;
    digest.update(platform::machineRoot());
    // The zero byte keeps root "/a" with name "bc" apart from "/ab" with "c".
    digest.update(std::string(1, '\0'));
    digest.update(name);
    return "zelvo-election-" + Poco::DigestEngine::digestToHex(digest.digest());
}

} // namespace

MachineElection::MachineElection(const std::string& name)
{
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
    {
        errorText_ = std::strerror(errno);
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketName(name);
    std::memcpy(address.sun_path + 1, text.data(), text.size());
    // Trailing zeros would count in an abstract name, so the length stops at the text: 1 + 55
    // bytes of sun_path.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    {
        outcome_ = Outcome::Won;
        return;
    }
    // Saved first, as close() may change errno.
    const int error = errno;
    ::close(socket_);
    socket_ = -1;
    if (error == EADDRINUSE)
        outcome_ = Outcome::Taken;
    else
        errorText_ = std::strerror(error);
}

MachineElection::~MachineElection()
{
    release();
}

void MachineElection::release()
{
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}
