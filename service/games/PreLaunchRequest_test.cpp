#include "service/games/PreLaunchRequest.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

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

// The peer's end of the request's connection, once the request connected.
Poco::Net::StreamSocket acceptedBy(Poco::Net::ServerSocket& peer)
{
    if (!peer.poll(Poco::Timespan(60, 0), Poco::Net::Socket::SELECT_READ))
        throw std::runtime_error("the request never connected");
    return peer.acceptConnection();
}

// True once the request's side of the connection is gone (shut down or closed).
bool closedByTheRequest(Poco::Net::StreamSocket& connection)
{
    connection.setReceiveTimeout(Poco::Timespan(60, 0));
    char buffer[4096];
    try
    {
        // The TLS hello comes first; then nothing more until the end.
        while (connection.receiveBytes(buffer, sizeof buffer) > 0)
        {
        }
        return true;
    }
    catch (const Poco::TimeoutException&)
    {
        return false;
    }
    catch (const Poco::Net::NetException&)
    {
        return true;
    }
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
