#include "downloader/CutSwitch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vav::CutSwitch;

// A loopback connection whose far end never reads: once the near end's buffers are full, a
// blocking send on it waits for as long as the peer lets it.
class UnreadConnection
{
public:
    UnreadConnection()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Small buffers on both ends: full after a few kilobytes. The accepted end takes the
        // listener's.
        setBufferSize(listener, SO_RCVBUF);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ::close(listener);
            return;
        }
        near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setBufferSize(near_, SO_SNDBUF);
        if (::connect(near_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            far_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }

    ~UnreadConnection()
    {
        closeFarEnd();
        if (near_ >= 0)
            ::close(near_);
    }

    UnreadConnection(const UnreadConnection&) = delete;
    UnreadConnection& operator=(const UnreadConnection&) = delete;

    bool connected() const { return near_ >= 0 && far_ >= 0; }
    int nearEnd() const { return near_; }
    int farEnd() const { return far_; }

    // Sends without waiting until nothing more fits; true once a send would have waited.
    bool fill() const
    {
        const std::string bytes(4096, 'x');
        for (;;)
        {
            if (::send(near_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // Reads what the far end holds until the end of data; the bytes read.
    std::size_t drainFarEnd() const
    {
        std::vector<char> bytes(65536);
        std::size_t total = 0;
        for (;;)
        {
            const ssize_t n = ::recv(far_, bytes.data(), bytes.size(), 0);
            if (n <= 0)
                return total;
            total += static_cast<std::size_t>(n);
        }
    }

    // Closing with unread bytes resets the connection: a send still waiting on it ends.
    void closeFarEnd()
    {
        if (far_ >= 0)
            ::close(far_);
        far_ = -1;
    }

private:
    static void setBufferSize(int descriptor, int option)
    {
        const int size = 4096;
        ::setsockopt(descriptor, SOL_SOCKET, option, &size, sizeof size);
    }

    int near_ = -1;
    int far_ = -1;
};

struct BlockedSendCase
{
    const char* name;
    // The connection is linked to a switch already cut (the cut stays for later links).
    bool cutBeforeLink;
};

void PrintTo(const BlockedSendCase& c, std::ostream* os)
{
    *os << c.name;
}

class BlockedSendTest : public ::testing::TestWithParam<BlockedSendCase>
{};

// A send blocked on a peer that never reads ends at the cut; the connection's sends fail from
// then on instead of waiting.
TEST_P(BlockedSendTest, TheCutEndsIt)
{
    UnreadConnection connection;
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.fill());
    const auto cut = std::make_shared<CutSwitch>();
    if (GetParam().cutBeforeLink)
        cut->cut();
    std::promise<void> linked;
    auto sending = std::async(std::launch::async, [&] {
        const CutSwitch::Scope scope(cut);
        const auto link = CutSwitch::linkCurrent(connection.nearEnd());
        linked.set_value();
        const std::vector<char> bytes(1 << 20, 'y');
        return ::send(connection.nearEnd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
    linked.get_future().wait();
    cut->cut();
    // Far beyond the cut's effect; only a send the cut never reached gets there.
    const bool ended = sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended)
        connection.closeFarEnd(); // ends the send the cut did not
    sending.wait();
    ASSERT_TRUE(ended) << "the send blocked on the peer outlived the cut";
    const char byte = 'z';
    EXPECT_EQ(-1, ::send(connection.nearEnd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT));
    EXPECT_EQ(EPIPE, errno);
}

// The far end reads what was queued after its cut and closes, as a download does once it gave
// up: the near end, sending into a full window, hears of it at once. Closed gracefully, the far
// end never reopens its window and the send waits until the kernel drops the half-closed end.
TEST(CutSwitchTest, ASenderIntoACutConnectionHearsOfItsClose)
{
    UnreadConnection connection;
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.fill());
    const auto cut = std::make_shared<CutSwitch>();
    {
        const CutSwitch::Scope scope(cut);
        const auto link = CutSwitch::linkCurrent(connection.farEnd());
        cut->cut();
        EXPECT_GT(connection.drainFarEnd(), 0u);
    }
    connection.closeFarEnd();
    pollfd sender{connection.nearEnd(), POLLOUT, 0};
    // Far beyond a reset's delivery on loopback, and well short of the kernel's minute.
    ASSERT_EQ(1, ::poll(&sender, 1, 30000)) << "the sender still waits on the closed connection";
    const char byte = 'z';
    EXPECT_EQ(-1, ::send(connection.nearEnd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT));
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
}

INSTANTIATE_TEST_SUITE_P(Cuts, BlockedSendTest,
                         ::testing::Values(BlockedSendCase{"CutWhileLinked", false},
                                           BlockedSendCase{"CutBeforeTheLink", true}),
                         [](const ::testing::TestParamInfo<BlockedSendCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
