/*
 * Runs userEnvironment with a known caller environment and a temporary runtime folder, then looks
 * up single entries in the result. The fixture plants variables that should pass beside others
 * that should not, so a leak shows as an unexpected value. Tests add sockets and files to the
 * folder before the call, because their presence decides which variables appear.
 */
#include "platform/UserEnvironment.h"
#include "platform/testing/TestEnvironment.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using platform::test::ScopedVariable;

// Gives nullopt for a missing name, which differs from a variable that is present but empty. The
// equals sign is part of the comparison, so "HOME" does not match an entry such as "HOMEPAGE=x".
std::optional<std::string> valueIn(const std::vector<std::string>& environment, const std::string& name)
{
    for (const std::string& entry : environment)
    {
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

void makeSocket(const std::string& path)
{
    // bind() creates the socket's entry in the file system, and it stays there after the
    // descriptor is closed. Nobody has to listen, since the code under test only looks at the file
    // type.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed structure supplies the
    // terminator.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ::close(fd);
}

class UserEnvironmentTest : public ::testing::Test
{
protected:
    UserEnvironmentTest()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a literal.
        char pattern[] = "/tmp/zelvo-env-XXXXXX";
        runtime_ = ::mkdtemp(pattern);
        // The new folder belongs to the user running the test, so this uid is what makes the
        // ownership check succeed.
        user_.uid = ::getuid();
        user_.gid = ::getgid();
        user_.name = "player";
        user_.home = "/home/player";
        user_.runtimeDir = runtime_;
    }
    ~UserEnvironmentTest() override { Poco::File(runtime_).remove(true); }

    std::string runtime_;
    platform::SessionUser user_;
    // These stand for the variables of the starting process. ZELVO_ROOT, LANG and DISPLAY should
    // reach the result in the first test; the password, the caller's PATH and HOME, ZELVO_TEMP and
    // XAUTHORITY should not.
    ScopedVariable serviceSecret_{"SERVICE_PASSWORD", "hunter2"};
    ScopedVariable path_{"PATH", "/root/bin:/usr/bin"};
    ScopedVariable home_{"HOME", "/root"};
    ScopedVariable root_{"ZELVO_ROOT", "/srv/zelvo-root"};
    ScopedVariable temp_{"ZELVO_TEMP", "C:\\Windows\\Temp"};
    ScopedVariable lang_{"LANG", "de_DE.UTF-8"};
    ScopedVariable display_{"DISPLAY", ":5"};
    ScopedVariable authority_{"XAUTHORITY", "/root/.Xauthority"};
    // The first test expects no WAYLAND_DISPLAY and the second expects the socket's name, so a
    // value from the desktop running the tests must not interfere.
    ScopedVariable wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(UserEnvironmentTest, HoldsTheUsersOwnVariablesAndNoneOfTheCallers)
{
    const std::vector<std::string> environment = platform::userEnvironment(user_, std::nullopt);
    EXPECT_EQ("/home/player", valueIn(environment, "HOME"));
    EXPECT_EQ("player", valueIn(environment, "USER"));
    EXPECT_EQ("player", valueIn(environment, "LOGNAME"));
    EXPECT_EQ(runtime_, valueIn(environment, "XDG_RUNTIME_DIR"));
    EXPECT_NE("/root/bin:/usr/bin", valueIn(environment, "PATH"));
    EXPECT_FALSE(valueIn(environment, "SERVICE_PASSWORD"));
    EXPECT_EQ("/srv/zelvo-root", valueIn(environment, "ZELVO_ROOT")) << "machine-wide settings pass";
    EXPECT_FALSE(valueIn(environment, "ZELVO_TEMP")) << "the caller's own folder does not";
    EXPECT_EQ("de_DE.UTF-8", valueIn(environment, "LANG"));
    EXPECT_EQ(":5", valueIn(environment, "DISPLAY")) << "no session display: the caller's";
    // The runtime folder exists but is empty here, so neither a bus nor a Wayland socket nor an X
    // cookie is found.
    EXPECT_FALSE(valueIn(environment, "DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_FALSE(valueIn(environment, "WAYLAND_DISPLAY"));
    EXPECT_FALSE(valueIn(environment, "XAUTHORITY"));
    EXPECT_TRUE(std::is_sorted(environment.begin(), environment.end()));
}

TEST_F(UserEnvironmentTest, TakesTheDisplayAndBusOfTheSession)
{
    // The two sockets and the cookie file must exist before the call, which checks for them once.
    makeSocket(runtime_ + "/bus");
    makeSocket(runtime_ + "/wayland-0");
    Poco::File(runtime_ + "/gdm").createDirectory();
    std::ofstream(runtime_ + "/gdm/Xauthority") << "cookie";
    platform::LoginSession session;
    // Differs from the caller's ":5", so the check below shows that the session's display wins.
    session.display = ":0";
    session.type = "wayland";
    const std::vector<std::string> environment = platform::userEnvironment(user_, session);
    EXPECT_EQ(":0", valueIn(environment, "DISPLAY"));
    EXPECT_EQ("wayland-0", valueIn(environment, "WAYLAND_DISPLAY"));
    EXPECT_EQ("wayland", valueIn(environment, "XDG_SESSION_TYPE"));
    EXPECT_EQ("unix:path=" + runtime_ + "/bus", valueIn(environment, "DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_EQ(runtime_ + "/gdm/Xauthority", valueIn(environment, "XAUTHORITY"));
}

TEST_F(UserEnvironmentTest, AMissingRuntimeFolderIsNotNamed)
{
    // The path is set but nothing is there: the owner check fails, and the bus is not even looked
    // for.
    user_.runtimeDir = runtime_ + "/absent";
    const std::vector<std::string> environment = platform::userEnvironment(user_, std::nullopt);
    EXPECT_FALSE(valueIn(environment, "XDG_RUNTIME_DIR"));
    EXPECT_FALSE(valueIn(environment, "DBUS_SESSION_BUS_ADDRESS"));
}

} // namespace
