/*
 * Runs the connector against loopback sockets that refuse a connection or take it and never
 * answer. Results are read from elapsed times and from the connector's own log, where every ended
 * attempt leaves one "NTF DISCONNECTED" line. A test fills the configuration before it calls
 * connect, which reads the host, port and scheme once; the reconnect pause is read again by each
 * later task.
 */
#include "service/web/NotificationServerConnector.h"

#include "common/testing/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// A stop that waited for an attempt or a pause would take the minute they are given here; a
// secure attempt's set-up alone may take a second on a loaded machine under the sanitizers.
constexpr auto kStopBound = 5s;

// A loopback port: listening without ever answering (silent), or closed (refusing).
class LoopbackPort
{
public:
    explicit LoopbackPort(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one, which
        // getsockname then reports.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no socket");
        port = ntohs(address.sin_port);
        // Without listen the port stays bound, so no other socket takes it, and connections to it
        // are refused at once.
        if (listening && ::listen(fd_, 16) != 0)
            throw std::runtime_error("no listener");
    }
    ~LoopbackPort() { ::close(fd_); }

    // Whether a connection came to the listener (it waits in the backlog, even when closed).
    bool reached() const
    {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0)
            return false;
        ::close(accepted);
        return true;
    }

    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

class NotificationServerConnectorTest : public ::testing::Test
{
protected:
    // The port is wider than 16 bits so that a test can pass a value above 65535: 105536 is read
    // by the connector as 40000.
    void configure(std::uint64_t port, int reconnectTimeout, int connectTimeout)
    {
        configuration->setString("notifications.server.host", "127.0.0.1");
        configuration->setUInt64("notifications.server.port", port);
        configuration->setBool("notifications.server.secure", false);
        configuration->setInt("notifications.server.reconnectTimeout", reconnectTimeout);
        configuration->setInt("notifications.server.connectTimeout", connectTimeout);
    }

    std::size_t count(const std::string& text) const
    {
        const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    LogCapture log{Poco::Logger::get("nfh")};
    // The connector keeps only a reference to this; as a local of the test body it is destroyed
    // before the fixture's members.
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration{new Poco::Util::MapConfiguration};
};

// Each refused attempt ends in onDisconnected on its own task's thread, which retires its handle
// and starts the next task; that one joins it when it fails in turn.
TEST_F(NotificationServerConnectorTest, FailedAttemptsHandOverFromTaskToTaskUntilStop)
{
    LoopbackPort refusing(false);
    configure(refusing.port, 10, 1000);
    service::NotificationServerConnector connector(*configuration);
    connector.connect();
    const auto deadline = Clock::now() + 20s;
    while (count("NTF DISCONNECTED") < 20 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(count("NTF DISCONNECTED"), 20u);
    connector.stop();
    const std::size_t stopped = count("NTF DISCONNECTED");
    // Ten reconnect pauses of 10 ms: a task that outlived stop would have logged another end by
    // now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stopped, count("NTF DISCONNECTED")) << "no attempt after stop";
    connector.stop();
}

TEST_F(NotificationServerConnectorTest, NobodyWaitsForAServerThatNeverAnswers)
{
    LoopbackPort silent(true);
    // Only the port's low 16 bits count.
    configure(silent.port + 65536ULL, 60000, 800);
    service::NotificationServerConnector connector(*configuration);

    auto began = Clock::now();
    connector.connect();
    EXPECT_LT(Clock::now() - began, 200ms);
    // Lets the attempt get under way, well inside its 800 ms, so that send meets a connection
    // still being made.
    std::this_thread::sleep_for(100ms);
    began = Clock::now();
    connector.send("{\"name\":\"subscribe\"}");
    EXPECT_LT(Clock::now() - began, 100ms);

    // The attempt ends at its time-out; the next one waits a minute, which stop cuts short.
    const auto deadline = Clock::now() + 10s;
    while (count("NTF DISCONNECTED") < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Exactly one, since the next attempt is a 60000 ms pause away.
    EXPECT_EQ(1u, count("NTF DISCONNECTED"));
    began = Clock::now();
    connector.stop();
    EXPECT_LT(Clock::now() - began, kStopBound);
    // Also shows that the port was cut to its low 16 bits, as the listener was found.
    EXPECT_TRUE(silent.reached());
}

// The parameter is the value of "notifications.server.secure".
class ConnectorStopTest : public NotificationServerConnectorTest, public ::testing::WithParamInterface<bool>
{};

// The attempt holds the connector's lock; stop must not wait for its time-out.
TEST_P(ConnectorStopTest, StopCutsAnAttemptInProgressShort)
{
    LoopbackPort silent(true);
    configure(silent.port, 60000, 60000);
    // Must follow configure, which sets false, and precede connect, which reads it.
    configuration->setBool("notifications.server.secure", GetParam());
    service::NotificationServerConnector connector(*configuration);
    connector.connect();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, count("NTF DISCONNECTED")) << "the attempt is under way";
    const auto began = Clock::now();
    connector.stop();
    EXPECT_LT(Clock::now() - began, kStopBound);
    EXPECT_TRUE(silent.reached());
    std::this_thread::sleep_for(100ms);
    // The attempt that was cut short still reports its end once, but stop_ is already set, so
    // onDisconnected starts no further task.
    EXPECT_EQ(1u, count("NTF DISCONNECTED")) << "no attempt after stop";
}

INSTANTIATE_TEST_SUITE_P(Schemes, ConnectorStopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& paramInfo) {
                             // GoogleTest allows only letters, digits and underscores here; the
                             // names end in /Plain and /Secure.
                             return std::string(paramInfo.param ? "Secure" : "Plain");
                         });

} // namespace
