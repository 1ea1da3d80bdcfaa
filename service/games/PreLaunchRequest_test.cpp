#include "service/games/PreLaunchRequest.h"
#include "service/games/testing/HoldingPeer.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using gamestest::acceptedBy;
using gamestest::closedByTheRequest;

using namespace std::chrono_literals;
using service::PreLaunchRequest;

// Far beyond every wait of a test: a request that ends did not run into it.
constexpr auto kRequestTimeout = 120s;

PreLaunchRequest::Request requestTo(const Poco::Net::ServerSocket& peer)
{
    PreLaunchRequest::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(peer.address().port()) + "/session?x=1";
    request.method = "POST";
    request.body = "user=bob&pass=pw";
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    return request;
}

// A peer that accepts and never answers holds the TLS handshake: the stop alone ends the wait,
// and cuts the connection rather than leaving it to its time-out.
TEST(PreLaunchRequestTest, TheStopCutsARequestItsPeerHolds)
{
    Poco::Net::ServerSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0));
    PreLaunchRequest request(requestTo(peer));
    Poco::Net::StreamSocket connection = acceptedBy(peer);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    bool sent = false;
    const std::optional<PreLaunchRequest::Answer> answer =
        request.await([&] { return stop.load(); }, [&](const std::string&) { sent = true; });
    stopper.join();
    EXPECT_FALSE(answer.has_value());
    EXPECT_FALSE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRequestTimeout / 2);
    EXPECT_TRUE(closedByTheRequest(connection));
}

// A request given up without awaiting it to its end (its waiter left) is cut all the same.
TEST(PreLaunchRequestTest, ARequestLeftBehindIsCut)
{
    Poco::Net::ServerSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket connection;
    {
        PreLaunchRequest request(requestTo(peer));
        connection = acceptedBy(peer);
    }
    EXPECT_TRUE(closedByTheRequest(connection));
}

// Without a stop, a failure of the request reaches its waiter.
TEST(PreLaunchRequestTest, APeerThatHangsUpFailsTheRequest)
{
    Poco::Net::ServerSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0));
    PreLaunchRequest request(requestTo(peer));
    acceptedBy(peer).close();
    EXPECT_THROW(request.await([] { return false; }), Poco::Exception);
}

} // namespace
