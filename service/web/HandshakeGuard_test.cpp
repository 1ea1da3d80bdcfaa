/*
 * Checks the guard's admission limits over real loopback sockets, with the user of each connection
 * chosen by the test. Peers makes a client, notes the wanted user under its port and returns the
 * accepted end; its lookup(), given to the guard, finds that user again from the descriptor. The
 * first test runs a table of connection orders and checks each answer and the logged refusals, the
 * second checks that a completed connection gives its place back. No test calls started(), so the
 * connections stay in their queued state.
 */
#include "service/web/HandshakeGuard.h"

#include "common/testing/LogCapture.h"
#include "platform/Session.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

// A connection to make: its user (as the guard's lookup will tell it) and its address.
struct Connection
{
    unsigned uid;
    const char* address;
    // What accept() must answer, given the connections made before it in the same case.
    bool accepted;
};

struct LimitCase
{
    const char* name;
    std::vector<Connection> connections; // made in this order, none completing
};

// Real loopback connections whose users are told by their client ports, so that one process
// stands for several accounts.
class Peers
{
public:
    Peers() : listener_(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

    Poco::Net::StreamSocket connect(unsigned uid, const std::string& address)
    {
        Poco::Net::StreamSocket client;
        // Bound before connecting so that the guard sees the case's address as the peer; port 0
        // lets the system choose a free port.
        client.impl()->bind(Poco::Net::SocketAddress(address, 0), false);
        client.connect(listener_.address());
        // Keeps the client end open after this function returns; otherwise the peer would hang up
        // before the guard looks at it.
        clients_.push_back(client);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Must be noted before the accepted socket is handed out, since accept() asks for the
            // user at once.
            users_[client.address().port()] = uid;
        }
        return listener_.acceptConnection();
    }

    service::HandshakeGuard::PeerUser lookup()
    {
        // The lambda holds a plain pointer to this object, so Peers must outlive the guard; the
        // tests declare it first for that reason.
        return [this](int descriptor) -> std::optional<unsigned> {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
                return std::nullopt;
            std::lock_guard<std::mutex> lock(mutex_);
            // getpeername() gives the port in network byte order, while the map is keyed by the
            // host order of client.address().port().
            const auto found = users_.find(ntohs(peer.sin_port));
            if (found == users_.end())
                return std::nullopt;
            return found->second;
        };
    }

private:
    Poco::Net::ServerSocket listener_;
    std::vector<Poco::Net::StreamSocket> clients_;
    std::mutex mutex_;
    std::map<unsigned, unsigned> users_;
};

TEST(HandshakeGuardTest, EachUserHasItsOwnBoundOfUnfinishedConnections)
{
    platform::test::TestRoot root;
    // The guard still passes the looked-up user through isAllowedLinkUser(), so nobody has to be
    // the session user or its connections would be refused before any counting.
    root.set("ZELVO_SESSION_USER", "nobody");
    const auto nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    const unsigned user = nobody->uid;
    const std::vector<LimitCase> cases = {
        {"the session user's silent ones never refuse root's",
         {{user, "127.0.0.1", true},
          {user, "127.0.0.1", true},
          {user, "127.0.0.1", false},
          {0, "127.0.0.1", true},
          {0, "127.0.0.1", true}}},
        {"root's silent ones never refuse the session user's",
         {{0, "127.0.0.1", true}, {0, "127.0.0.1", true}, {0, "127.0.0.1", false}, {user, "127.0.0.1", true}}},
        {"a user's bound holds however the users interleave",
         {{user, "127.0.0.1", true},
          {0, "127.0.0.1", true},
          {user, "127.0.0.1", true},
          {0, "127.0.0.1", true},
          {user, "127.0.0.1", false},
          {0, "127.0.0.1", false}}},
        {"another address of root is counted apart",
         {{0, "127.0.0.2", true}, {0, "127.0.0.2", true}, {0, "127.0.0.2", false}, {0, "127.0.0.1", true}}},
        {"the session user's other addresses count with its first",
         {{user, "127.0.0.1", true}, {user, "127.0.0.2", true}, {user, "127.0.0.3", false}, {0, "127.0.0.1", true}}},
    };
    for (const LimitCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        // Captured anew for each case: several cases expect the very same line, and each must find
        // it exactly once.
        LogCapture log(Poco::Logger::get("guard"));
        Peers peers;
        // Both limits are 2. The 10 s time-out does not apply yet: a connection not started gets
        // the longer kQueuedLimit of 60 s, so none expires while a case runs.
        service::HandshakeGuard::Ptr guard =
            new service::HandshakeGuard(10s, 2, 2, Poco::Logger::get("guard"), peers.lookup());
        std::vector<Poco::Net::StreamSocket> accepted;
        for (std::size_t i = 0; i < test.connections.size(); ++i)
        {
            const Connection& connection = test.connections[i];
            accepted.push_back(peers.connect(connection.uid, connection.address));
            // In the interleaved case the first four calls bring each user to 2, so the fifth and
            // sixth each meet a full count and are refused.
            EXPECT_EQ(connection.accepted, guard->accept(accepted.back())) << "connection " << i;
        }
        for (const Connection& connection : test.connections)
        {
            if (connection.accepted)
                continue;
            // The 2 in the text is the count at the refusal, so it changes with the limits given
            // above. The address is that of the refused connection, even where the count covers
            // several addresses.
            const std::string line = std::string("Refusing connections from ") + connection.address + " of user "
                                     + std::to_string(connection.uid) + ": 2 of its handshakes are unfinished";
            const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
            EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), line)) << line;
        }
        guard->stop();
    }
}

TEST(HandshakeGuardTest, AUsersConnectionThatCompletesFreesItsPlaceForThatUserAlone)
{
    platform::test::TestRoot root;
    root.set("ZELVO_SESSION_USER", "nobody");
    const auto nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    Peers peers;
    service::HandshakeGuard::Ptr guard =
        new service::HandshakeGuard(10s, 1, 1, Poco::Logger::get("guard"), peers.lookup());
    auto first = peers.connect(nobody->uid, "127.0.0.1");
    ASSERT_TRUE(guard->accept(first));
    EXPECT_EQ(nobody->uid, guard->peerUid(first));
    auto second = peers.connect(nobody->uid, "127.0.0.1");
    EXPECT_FALSE(guard->accept(second));
    auto roots = peers.connect(0, "127.0.0.1");
    EXPECT_TRUE(guard->accept(roots));

    // Takes nobody's count from 1 to 0 without shutting the socket down, so the third connection
    // fits.
    guard->completed(first);
    auto third = peers.connect(nobody->uid, "127.0.0.1");
    EXPECT_TRUE(guard->accept(third));
    // Root's connection and the third one remain; the first has completed and the second was never
    // recorded.
    EXPECT_EQ(2u, guard->unfinished());
    guard->stop();
}

} // namespace
