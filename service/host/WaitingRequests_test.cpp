#include "service/host/WaitingRequests.h"

#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::network::SessionPtr;
using service::WaitingRequests;

// Two sessions' requests against a restart the test turns on and off; what is served and refused
// is written down in order.
class WaitingRequestsTest : public ::testing::Test
{
protected:
    // One turn of the I/O thread: whether another request may go.
    bool release()
    {
        return requests.release([this] { return restarting; },
                                [this](const WaitingRequests::Request& request) {
                                    served.push_back(request.text);
                                    restarting = restarting || request.text == "setEnvironment";
                                },
                                [this](const WaitingRequests::Request& request) { refused.push_back(request.text); });
    }
    // Turns until none may go; how many there were.
    int releaseAll()
    {
        int turns = 1;
        while (release())
            ++turns;
        return turns;
    }

    WaitingRequests requests{100ms};
    common::network::ClientCommunicator communicator;
    SessionPtr first = std::make_shared<common::network::Session>(communicator);
    SessionPtr second = std::make_shared<common::network::Session>(communicator);
    bool restarting = true;
    std::vector<std::string> served;
    std::vector<std::string> refused;
};

TEST_F(WaitingRequestsTest, ASessionWaitsBehindItsGameRequestWhileOthersGoOnOneATurn)
{
    ASSERT_TRUE(requests.add("play", first, true));
    ASSERT_TRUE(requests.add("probe", first, false));
    ASSERT_TRUE(requests.add("getData", second, false));
    ASSERT_TRUE(requests.add("getStatus", second, true));
    EXPECT_TRUE(requests.holds(first));
    EXPECT_EQ(1, releaseAll());
    EXPECT_EQ(std::vector<std::string>{"getData"}, served);
    EXPECT_TRUE(requests.holds(first));
    EXPECT_TRUE(requests.holds(second));

    restarting = false;
    EXPECT_EQ(3, releaseAll());
    EXPECT_EQ((std::vector<std::string>{"getData", "play", "probe", "getStatus"}), served);
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(requests.holds(first));
}

TEST_F(WaitingRequestsTest, ARequestServedMayStartARestartThatTheNextOnesWaitFor)
{
    requests.add("play", first, true);
    requests.add("setEnvironment", second, false);
    requests.add("install", second, true);
    restarting = false;
    releaseAll();
    EXPECT_EQ((std::vector<std::string>{"play", "setEnvironment"}), served);
    EXPECT_TRUE(requests.holds(second));
}

TEST_F(WaitingRequestsTest, ARequestWaitsNoLongerThanTheLongestWait)
{
    const auto before = WaitingRequests::Clock::now();
    requests.add("play", first, true);
    requests.add("probe", first, false);
    EXPECT_GE(requests.firstDeadline(), before + 100ms);
    releaseAll();
    EXPECT_TRUE(refused.empty());
    std::this_thread::sleep_until(requests.firstDeadline());
    releaseAll();
    // The request behind the refused one is its session's next: it goes on.
    EXPECT_EQ(std::vector<std::string>{"play"}, refused);
    EXPECT_EQ(std::vector<std::string>{"probe"}, served);
    EXPECT_TRUE(requests.empty());
}

// One a turn lets other pages' frames go in between; a request whose time is up waits no
// more turns.
TEST_F(WaitingRequestsTest, RequestsWhoseTimeIsUpGoTogetherInOneTurn)
{
    ASSERT_TRUE(requests.add("play", first, true));
    ASSERT_TRUE(requests.add("probe", first, false));
    ASSERT_TRUE(requests.add("getStatus", second, true));
    std::this_thread::sleep_until(requests.firstDeadline() + 10ms);
    restarting = false;
    EXPECT_EQ(1, releaseAll());
    EXPECT_EQ((std::vector<std::string>{"play", "probe", "getStatus"}), served);
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(requests.empty());
}

TEST_F(WaitingRequestsTest, TextsBeyondTheBoundAreNotQueued)
{
    const std::string half(WaitingRequests::kMostBytes / 2, 'x');
    EXPECT_TRUE(requests.add(half, first, true));
    EXPECT_TRUE(requests.add(half, second, true));
    EXPECT_FALSE(requests.add("x", second, true));
    restarting = false;
    releaseAll();
    EXPECT_EQ(2u, served.size());
    EXPECT_TRUE(requests.add("x", second, true));
}

TEST_F(WaitingRequestsTest, APageThatFillsTheQueueKeepsNoOtherPagesRequestOut)
{
    const std::string full(WaitingRequests::kMostBytes, 'x');
    EXPECT_TRUE(requests.add(full, first, true));
    EXPECT_TRUE(requests.add("{\"name\": \"getStatus\", \"data\": {\"serviceId\": 1}}", second, true));
    // Two pages wait now: the first holds more than its share.
    EXPECT_FALSE(requests.add("x", first, true));
    restarting = false;
    releaseAll();
    EXPECT_EQ(2u, served.size());
}

// The share is split among the users first: one user's many sessions shrink only its own.
TEST_F(WaitingRequestsTest, AnotherUsersManySessionsLeaveAUserHalfTheQueue)
{
    first->setProperty("peerUid", 0u);
    std::vector<SessionPtr> others;
    for (int i = 0; i < 255; ++i)
    {
        others.push_back(std::make_shared<common::network::Session>(communicator));
        others.back()->setProperty("peerUid", 1000u);
        ASSERT_TRUE(requests.add("getStatus", others.back(), true));
    }
    const std::string half(WaitingRequests::kMostBytes / 2, 'x');
    EXPECT_TRUE(requests.add(half, first, true));
    EXPECT_FALSE(requests.add("x", first, true));
    // The many sessions' user holds its half among them, whichever session adds.
    const std::string bulk(WaitingRequests::kMostBytes / 2 / others.size(), 'x');
    EXPECT_FALSE(requests.add(bulk, others.front(), true));
}

// Requests the owner judges: one served may find it must wait for a read first.
TEST_F(WaitingRequestsTest, ARequestThatMustWaitForAReadKeepsItsPlaceAndItsDeadline)
{
    restarting = false;
    bool readDone = false;
    std::vector<std::string> parked;
    auto turn = [&] {
        return requests.release(
            [&](const WaitingRequests::Request& request) { return request.readWanted != 0 && !readDone; },
            [&](WaitingRequests::Request& request) {
                if (request.text == "play" && request.readWanted == 0)
                {
                    request.readWanted = 1;
                    parked.push_back(request.text);
                    return false;
                }
                served.push_back(request.text);
                return true;
            },
            [&](WaitingRequests::Request& request) {
                refused.push_back(request.text);
                return true;
            });
    };
    ASSERT_TRUE(requests.add("play", first, true));
    ASSERT_TRUE(requests.add("after", first, false));
    ASSERT_TRUE(requests.add("other", second, false));
    while (turn())
    {
    }
    EXPECT_EQ(std::vector<std::string>{"play"}, parked);
    EXPECT_EQ(std::vector<std::string>{"other"}, served);
    EXPECT_TRUE(requests.holds(first));

    readDone = true;
    while (turn())
    {
    }
    turn();
    EXPECT_EQ((std::vector<std::string>{"other", "play", "after"}), served);

    // Never read: refused at the deadline it had from the start.
    readDone = false;
    ASSERT_TRUE(requests.add("play", first, true));
    turn();
    std::this_thread::sleep_for(120ms);
    turn();
    EXPECT_EQ(std::vector<std::string>{"play"}, refused);
    EXPECT_TRUE(requests.empty());
}

} // namespace
