#include "platform/PeerCredentials.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

platform::TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port)
{
    platform::TcpEndpoint endpoint;
    endpoint.address = {a, b, c, d};
    endpoint.port = port;
    return endpoint;
}

platform::TcpEndpoint v6Loopback(std::uint16_t port)
{
    platform::TcpEndpoint endpoint;
    endpoint.v6 = true;
    endpoint.address[15] = 1;
    endpoint.port = port;
    return endpoint;
}

struct AddressCase
{
    platform::TcpEndpoint endpoint;
    bool v6Table;
    const char* text;
};

class ProcNetAddressTest : public ::testing::TestWithParam<AddressCase>
{};

TEST_P(ProcNetAddressTest, WritesTheEndpointAsTheKernelTableDoes)
{
    EXPECT_EQ(GetParam().text, platform::procNetAddress(GetParam().endpoint, GetParam().v6Table));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ProcNetAddressTest,
    ::testing::Values(AddressCase{v4(127, 0, 0, 1, 8080), false, "0100007F:1F90"},
                      AddressCase{v4(127, 0, 0, 1, 8080), true, "0000000000000000FFFF00000100007F:1F90"},
                      AddressCase{v4(10, 1, 2, 3, 44263), false, "0302010A:ACE7"},
                      AddressCase{v6Loopback(443), true, "00000000000000000000000001000000:01BB"}));

// Rows as the kernel writes them: a listener, an established pair (client 1000, server root),
// a socket in TIME_WAIT (uid 0, no inode), a half-closed client its owner holds (FIN_WAIT2,
// inode set), one its owner closed (FIN_WAIT1, no inode), an end whose handshake the kernel is
// completing (SYN_RECV: the listener's uid, no inode), a FIN_WAIT2 kept after its owner
// closed it (uid 0, no inode), and established ends no process holds yet, waiting in their
// listener's queue: read as root (older kernels) or as the listener's user, with no inode.
const char* const kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:ACE7 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:ACE7 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:D432 0100007F:ACE7 06 00000000:00000000 03:00000F8A 00000000     0        0 0 3 0\n"
    "   3: 0100007F:ACE7 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
    "   4: 0100007F:D434 0100007F:ACE7 05 00000000:00000000 00:00000000 00000000  1000        0 4 1 0 20 4 30 10 -1\n"
    "   5: 0100007F:D435 0100007F:ACE7 04 00000001:00000000 01:00000014 00000000  1000        0 0 1 0 20 4 30 10 -1\n"
    "   6: 0100007F:ACE7 0100007F:D436 03 00000000:00000000 02:00000064 00000000     0        0 0\n"
    "   7: 0100007F:D437 0100007F:ACE7 05 00000000:00000000 03:00000F8A 00000000     0        0 0 3 0\n"
    "   8: 0100007F:ACE7 0100007F:D438 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n"
    "   9: 0100007F:ACE7 0100007F:D439 01 00000000:00000000 00:00000000 00000000  4242        0 0 1 0 20 4 30 10 -1\n";

struct RowCase
{
    const char* local;
    const char* remote;
    std::optional<unsigned> uid;
    bool notYet;
};

class FindPeerRowTest : public ::testing::TestWithParam<RowCase>
{};

TEST_P(FindPeerRowTest, TakesTheUidOfASocketItsOwnerStillHolds)
{
    const platform::PeerAnswer answer = platform::findPeerRow(kTable, GetParam().local, GetParam().remote);
    EXPECT_EQ(GetParam().uid, answer.uid);
    EXPECT_EQ(GetParam().notYet, answer.notYet);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FindPeerRowTest,
    ::testing::Values(RowCase{"0100007F:D431", "0100007F:ACE7", 1000u, false},          // the client's own row
                      RowCase{"0100007F:ACE7", "0100007F:D431", 0u, false},             // the server's row of it
                      RowCase{"0100007F:D434", "0100007F:ACE7", 1000u, false},          // half-closed, still held
                      RowCase{"0100007F:D432", "0100007F:ACE7", std::nullopt, false},   // TIME_WAIT
                      RowCase{"0100007F:D435", "0100007F:ACE7", std::nullopt, false},   // closed by its owner
                      RowCase{"0100007F:D437", "0100007F:ACE7", std::nullopt, false},   // closed, kept as FIN_WAIT2
                      RowCase{"0100007F:ACE7", "0100007F:D436", std::nullopt, true},    // handshake under way
                      RowCase{"0100007F:ACE7", "0100007F:D438", std::nullopt, true},    // not accepted, read as root
                      RowCase{"0100007F:ACE7", "0100007F:D439", std::nullopt, true},    // not accepted, the listener's
                      RowCase{"0100007F:D433", "0100007F:ACE7", std::nullopt, false},   // no such connection
                      RowCase{"0100007F:ACE7", "00000000:0000", std::nullopt, false})); // a listener is not a peer

// A connected pair on loopback: accepted (the server's end) and client.
class LoopbackPair
{
public:
    // client: an unconnected socket to connect with, or -1 for a new one of ours; listener
    // likewise. Unless accept is false the server's end is accepted at once.
    explicit LoopbackPair(int unconnected = -1, int listener = -1, bool accept = true)
    {
        listener_ = listener >= 0 ? listener : ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 4);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        client = unconnected >= 0 ? unconnected : ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (accept)
            accepted = ::accept(listener_, nullptr, nullptr);
    }
    ~LoopbackPair()
    {
        for (int fd : {client, accepted, listener_})
        {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void acceptPending() { accepted = ::accept(listener_, nullptr, nullptr); }
    void closeClient()
    {
        ::close(client);
        client = -1;
    }
    void closeAccepted()
    {
        ::close(accepted);
        accepted = -1;
    }

    int client = -1;
    int accepted = -1;

private:
    int listener_ = -1;
};

using Lookup = std::function<std::optional<unsigned>(int)>;

struct LookupCase
{
    const char* name;
    Lookup lookup;
};

class LoopbackPeerUidTest : public ::testing::TestWithParam<LookupCase>
{};

TEST_P(LoopbackPeerUidTest, FindsTheUserOfTheOtherEnd)
{
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    EXPECT_EQ(std::optional<unsigned>(::geteuid()), GetParam().lookup(pair.accepted));
    EXPECT_EQ(std::optional<unsigned>(::geteuid()), GetParam().lookup(pair.client));
}

TEST_P(LoopbackPeerUidTest, GivesNoAnswerOnceTheOtherEndIsClosed)
{
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    pair.closeClient();
    // The closed end leaves ESTABLISHED as soon as close() returns.
    EXPECT_EQ(std::nullopt, GetParam().lookup(pair.accepted));
}

// A client that half-closes after its request (shutdown for writing) is still its user's, and
// so is a server that did so after its answer.
TEST_P(LoopbackPeerUidTest, FindsTheUserOfAHalfClosedEnd)
{
    for (const bool clientCloses : {true, false})
    {
        SCOPED_TRACE(clientCloses ? "the client half-closed" : "the server half-closed");
        LoopbackPair pair;
        ASSERT_GE(pair.accepted, 0);
        const int closing = clientCloses ? pair.client : pair.accepted;
        const int asking = clientCloses ? pair.accepted : pair.client;
        ASSERT_EQ(0, ::shutdown(closing, SHUT_WR));
        char byte = 0;
        ASSERT_EQ(0, ::recv(asking, &byte, 1, 0)) << "the end of the other's data arrived";
        EXPECT_EQ(std::optional<unsigned>(::geteuid()), GetParam().lookup(asking));
    }
}

TEST_P(LoopbackPeerUidTest, GivesNoAnswerOnceAHalfClosedEndIsClosed)
{
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    ASSERT_EQ(0, ::shutdown(pair.client, SHUT_WR));
    char byte = 0;
    ASSERT_EQ(0, ::recv(pair.accepted, &byte, 1, 0));
    pair.closeClient();
    EXPECT_EQ(std::nullopt, GetParam().lookup(pair.accepted));
}

// Before the server accepts, its end is no process's: whoever made the listener (root too) it
// tells nothing yet; once accepted it is the acceptor's.
TEST_P(LoopbackPeerUidTest, TellsNothingBeforeTheServerAccepts)
{
    const bool asRoot = ::geteuid() == 0;
    for (const unsigned listenerUser : asRoot ? std::vector<unsigned>{0u, 4242u} : std::vector<unsigned>{::geteuid()})
    {
        SCOPED_TRACE("listener of user " + std::to_string(listenerUser));
        LoopbackPair pair(-1, platform::socketOfUser(listenerUser, AF_INET, SOCK_STREAM), false);
        ASSERT_GE(pair.client, 0);
        EXPECT_EQ(std::nullopt, GetParam().lookup(pair.client));
        pair.acceptPending();
        ASSERT_GE(pair.accepted, 0);
        EXPECT_EQ(std::optional<unsigned>(::geteuid()), GetParam().lookup(pair.client));
    }
}

// The socket's maker as the other end sees it: the user it was made as, by every lookup.
TEST_P(LoopbackPeerUidTest, TellsTheUserASocketWasMadeAs)
{
    const unsigned other = 4242;
    if (::geteuid() != 0)
    {
        EXPECT_EQ(-1, platform::socketOfUser(other, AF_INET, SOCK_STREAM));
        EXPECT_EQ(EPERM, errno);
        GTEST_SKIP() << "making a socket as another user needs root";
    }
    LoopbackPair pair(platform::socketOfUser(other, AF_INET, SOCK_STREAM));
    ASSERT_GE(pair.accepted, 0);
    EXPECT_EQ(std::optional<unsigned>(other), GetParam().lookup(pair.accepted));
    EXPECT_EQ(std::optional<unsigned>(0), GetParam().lookup(pair.client));
    // The thread is itself again: a socket made after is root's.
    LoopbackPair after;
    ASSERT_GE(after.accepted, 0);
    EXPECT_EQ(std::optional<unsigned>(0), GetParam().lookup(after.accepted));
}

using AnswerLookup = std::function<platform::PeerAnswer(int)>;

struct AnswerCase
{
    const char* name;
    AnswerLookup lookup;
};

class LoopbackPeerTest : public ::testing::TestWithParam<AnswerCase>
{};

// What a client's wait rests on: each road says "not yet" of an end waiting to be accepted,
// whoever made the listener, and tells its owner once accepted.
TEST_P(LoopbackPeerTest, AnEndWaitingToBeAcceptedIsNotYet)
{
    const bool asRoot = ::geteuid() == 0;
    for (const unsigned listenerUser : asRoot ? std::vector<unsigned>{0u, 4242u} : std::vector<unsigned>{::geteuid()})
    {
        SCOPED_TRACE("listener of user " + std::to_string(listenerUser));
        LoopbackPair pair(-1, platform::socketOfUser(listenerUser, AF_INET, SOCK_STREAM), false);
        ASSERT_GE(pair.client, 0);
        platform::PeerAnswer answer = GetParam().lookup(pair.client);
        EXPECT_EQ(std::nullopt, answer.uid);
        EXPECT_TRUE(answer.notYet);
        pair.acceptPending();
        answer = GetParam().lookup(pair.client);
        EXPECT_EQ(std::optional<unsigned>(::geteuid()), answer.uid);
        EXPECT_FALSE(answer.notYet);
    }
}

INSTANTIATE_TEST_SUITE_P(Lookups, LoopbackPeerTest,
                         ::testing::Values(AnswerCase{"Combined", platform::loopbackPeer},
                                           AnswerCase{"Netlink", platform::loopbackPeerByNetlink},
                                           AnswerCase{"ProcNet", platform::loopbackPeerByProcNet}),
                         [](const ::testing::TestParamInfo<AnswerCase>& paramInfo) { return paramInfo.param.name; });

INSTANTIATE_TEST_SUITE_P(Lookups, LoopbackPeerUidTest,
                         ::testing::Values(LookupCase{"Combined", platform::loopbackPeerUid},
                                           LookupCase{"Netlink", platform::loopbackPeerUidByNetlink},
                                           LookupCase{"ProcNet", platform::loopbackPeerUidByProcNet}),
                         [](const ::testing::TestParamInfo<LookupCase>& paramInfo) { return paramInfo.param.name; });

// What a client decides before it sends a byte.
TEST(CheckServiceEndTest, TakesOnlyRootOrItsOwnUserForTheService)
{
    {
        LoopbackPair ours;
        const platform::ServiceEnd end = platform::checkServiceEnd(ours.client);
        EXPECT_TRUE(end.isService) << end.why;
        EXPECT_EQ("", end.why);
    }
    {
        LoopbackPair gone;
        gone.closeAccepted();
        const platform::ServiceEnd end = platform::checkServiceEnd(gone.client);
        EXPECT_FALSE(end.isService);
        EXPECT_NE("", end.why);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root";
    // Accepted as another user: its process holds the other end.
    LoopbackPair other(platform::socketOfUser(4242, AF_INET, SOCK_STREAM));
    ASSERT_GE(other.accepted, 0);
    const platform::ServiceEnd end = platform::checkServiceEnd(other.accepted);
    EXPECT_FALSE(end.isService);
    EXPECT_NE(std::string::npos, end.why.find("user 4242")) << end.why;
}

// A listener that does not accept tells nothing of who would read what is sent, whoever made it
// (older kernels read such an end as root's): the client waits for the accept within its
// patience, and without one takes the other end for no service.
TEST(CheckServiceEndTest, WaitsForTheAcceptWithinItsPatience)
{
    const std::chrono::milliseconds patience(300);
    {
        LoopbackPair unaccepted(-1, -1, false);
        const auto asked = std::chrono::steady_clock::now();
        const platform::ServiceEnd end = platform::checkServiceEnd(unaccepted.client, patience);
        EXPECT_FALSE(end.isService);
        EXPECT_NE(std::string::npos, end.why.find("within 300 ms")) << end.why;
        EXPECT_GE(std::chrono::steady_clock::now() - asked, patience);
    }
    {
        LoopbackPair late(-1, -1, false);
        std::thread accepting([&late] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            late.acceptPending();
        });
        const platform::ServiceEnd end = platform::checkServiceEnd(late.client, std::chrono::seconds(10));
        accepting.join();
        EXPECT_TRUE(end.isService) << end.why;
    }
    {
        LoopbackPair given(-1, -1, false);
        const auto asked = std::chrono::steady_clock::now();
        const platform::ServiceEnd end =
            platform::checkServiceEnd(given.client, std::chrono::seconds(60), [] { return true; });
        EXPECT_FALSE(end.isService);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << "the wait was given up";
    }
}

TEST(CheckServiceEndTest, IsServiceUserMeansRootOrThisProcesssUser)
{
    EXPECT_TRUE(platform::isServiceUser(0));
    EXPECT_TRUE(platform::isServiceUser(::geteuid()));
    EXPECT_FALSE(platform::isServiceUser(4242));
}

} // namespace
