/*
 * Tests the sender against a real datagram socket, bound to the name that NOTIFY_SOCKET then
 * carries, once as a path and once as an abstract name. A second test covers the cases in which
 * sending has to fail.
 */
#include "platform/SystemdNotify.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifyListener
{
public:
    explicit NotifyListener(const std::string& name) : _fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name must be shorter than sun_path; the zeroed address then ends it.
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        // Must be counted as the sender counts it, since abstract names match only with equal
        // length.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("bind failed");
    }
    ~NotifyListener() { ::close(_fd); }

    std::string receive()
    {
        pollfd entry{_fd, POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0)
            return "(nothing)";
        char buffer[256];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int _fd;
};

class SystemdNotifyTest : public ::testing::TestWithParam<bool>
{
protected:
    platform::test::TestRoot root;
};

TEST_P(SystemdNotifyTest, SendsEachStateAsOneDatagram)
{
    // Abstract names lie outside the test's directory, so the process id keeps parallel runs
    // apart.
    const std::string name =
        GetParam() ? "@zelvo-notify-test-" + std::to_string(::getpid()) : root.path() + "/notify.sock";
    // Bound before anything is sent, as sending needs a receiver. Both datagrams then wait in the
    // socket's queue, and each receive() takes exactly one.
    NotifyListener listener(name);
    root.set("NOTIFY_SOCKET", name);
    EXPECT_TRUE(platform::runsUnderServiceManager());
    EXPECT_TRUE(platform::notifyServiceManager("READY=1"));
    EXPECT_TRUE(platform::notifyServiceManager("STOPPING=1"));
    EXPECT_EQ("READY=1", listener.receive());
    EXPECT_EQ("STOPPING=1", listener.receive());
}

INSTANTIATE_TEST_SUITE_P(Namespaces, SystemdNotifyTest, ::testing::Values(false, true),
                         [](const auto& paramInfo) { return paramInfo.param ? "Abstract" : "Path"; });

TEST(SystemdNotifyOutside, NothingIsSentWithoutASocket)
{
    platform::test::TestRoot root;
    root.unset("NOTIFY_SOCKET");
    EXPECT_FALSE(platform::runsUnderServiceManager());
    EXPECT_FALSE(platform::notifyServiceManager("READY=1"));
    // Refused for its first character, before a socket is opened.
    root.set("NOTIFY_SOCKET", "relative/name");
    EXPECT_FALSE(platform::notifyServiceManager("READY=1"));
    // A usable name this time, so the failure comes from sendto, which finds no socket there.
    root.set("NOTIFY_SOCKET", root.path() + "/nobody-listens.sock");
    EXPECT_FALSE(platform::notifyServiceManager("READY=1"));
}

} // namespace
