// A link request answered with two frames, the second written after the first went out (a status,
// then the answer), comes back to a client that acknowledges as the kernel does by default: the
// server does not hold the second frame for the client's delayed acknowledgement. Nor does the
// server hold back such a client's frames sent one after another (a page's burst of requests): the
// client sends the second once the first is acknowledged, which the server does at once.
#include "common/network/ServerCommunicator.h"
#include "common/network/testing/LinkTestSupport.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace linktest;

constexpr int kRounds = 20;
// Far below the 40 ms a delayed acknowledgement costs, far above a loaded machine's round trip.
constexpr auto kMedianRoundTrip = 20ms;

// A plain client: no TCP_NODELAY and no quick acknowledgements, as programs connect by default.
int plainClient(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

bool readBytes(int fd, std::size_t count)
{
    std::string received(count, '\0');
    for (std::size_t got = 0; got < count;)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, &received[got], count - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

TEST(LinkRoundTripTest, ASecondFrameDoesNotWaitForTheClientsAcknowledgement)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running(recorder);
    std::vector<std::thread> answers;
    std::atomic<bool> ending{false};
    recorder.onMessage = [&](const SessionPtr& session, const std::string&) {
        session->setHandshakeComplete();
        session->send("status");
        // The answer goes once the status reached the socket: two writes, as when a game's
        // status is broadcast just before a page's answer.
        answers.emplace_back([session, &ending] {
            while (!session->allQueuedWritten() && !ending)
                std::this_thread::yield();
            session->send("answer");
        });
    };
    const int client = plainClient(running.port);
    const std::string request = frameOf("request");
    const std::size_t answerBytes = frameOf("status").size() + frameOf("answer").size();
    std::vector<std::chrono::steady_clock::duration> took;
    for (int round = 0; round < kRounds; ++round)
    {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(client, request.data(), request.size(), MSG_NOSIGNAL));
        ASSERT_TRUE(readBytes(client, answerBytes)) << "round " << round;
        took.push_back(std::chrono::steady_clock::now() - sent);
    }
    ::close(client);
    std::sort(took.begin(), took.end());
    const auto median = std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]);
    EXPECT_LT(median.count(), std::chrono::microseconds(kMedianRoundTrip).count()) << "us at the median";
    running.stop();
    ending = true;
    for (std::thread& answer : answers)
        answer.join();
}

TEST(LinkRoundTripTest, FramesSentOneAfterAnotherDoNotWaitForTheServersAcknowledgement)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running(recorder);
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::chrono::steady_clock::time_point> secondAt;
    recorder.onMessage = [&](const SessionPtr& session, const std::string& text) {
        session->setHandshakeComplete();
        // An answer now and then, as to a page: the server's kernel then delays its
        // acknowledgements, hoping to send them with the next answer.
        if (text == "request")
            session->send("answer");
        if (text == "second")
        {
            std::lock_guard<std::mutex> lock(mutex);
            secondAt = std::chrono::steady_clock::now();
            arrived.notify_all();
        }
    };
    const int client = plainClient(running.port);
    const std::string request = frameOf("request");
    const std::string first = frameOf("first");
    const std::string second = frameOf("second");
    std::vector<std::chrono::steady_clock::duration> took;
    for (int round = 0; round < kRounds; ++round)
    {
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(client, request.data(), request.size(), MSG_NOSIGNAL));
        ASSERT_TRUE(readBytes(client, frameOf("answer").size())) << "round " << round;
        {
            std::lock_guard<std::mutex> lock(mutex);
            secondAt.reset();
        }
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(static_cast<ssize_t>(first.size()), ::send(client, first.data(), first.size(), MSG_NOSIGNAL));
        ASSERT_EQ(static_cast<ssize_t>(second.size()), ::send(client, second.data(), second.size(), MSG_NOSIGNAL));
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return secondAt.has_value(); })) << "round " << round;
        took.push_back(*secondAt - sent);
    }
    ::close(client);
    std::sort(took.begin(), took.end());
    const auto median = std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]);
    EXPECT_LT(median.count(), std::chrono::microseconds(kMedianRoundTrip).count()) << "us at the median";
    running.stop();
}

} // namespace
