#include "service/host/WaitingRequests.h"

#include "common/network/ClientCommunicator.h"
#include "common/network/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(WaitingRequestsTest, ASessionWaitsBehindItsGameRequestWhileOthersGoOn)
{
    ASSERT_TRUE(requests.add("play", first, true));
    ASSERT_TRUE(requests.add("probe", first, false));
    ASSERT_TRUE(requests.add("getData", second, false));
    ASSERT_TRUE(requests.add("getStatus", second, true));
    EXPECT_TRUE(requests.holds(first));
    releaseAll();
    EXPECT_EQ(std::vector<std::string>{"getData"}, served);
    EXPECT_TRUE(requests.holds(first));
    EXPECT_TRUE(requests.holds(second));

    restarting = false;
    releaseAll();
    EXPECT_EQ((std::vector<std::string>{"getData", "play", "getStatus", "probe"}), served);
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

// A turn's work is bounded whatever the pages queued, due or not: the acceptor and other pages'
// frames go between two turns, and one page's backlog never holds another page's requests.
TEST_F(WaitingRequestsTest, ABoundedNumberGoesATurnInTurnAmongThePages)
{
    const std::size_t pages = WaitingRequests::kServedPerTurn + 4;
    std::vector<SessionPtr> sessions;
    for (std::size_t page = 0; page < pages; ++page)
    {
        sessions.push_back(std::make_shared<common::network::Session>(communicator));
        for (int request = 0; request < 3; ++request)
            ASSERT_TRUE(requests.add(std::to_string(page) + "." + std::to_string(request), sessions.back(), true));
    }
    // A backlog queued first, then one request of a page that comes last.
    ASSERT_TRUE(requests.add("late", first, true));
    std::this_thread::sleep_until(requests.firstDeadline() + 10ms);
    restarting = false;
    std::vector<std::vector<std::string>> turns;
    do
    {
        const std::size_t before = served.size();
        const bool more = release();
        turns.emplace_back(served.begin() + static_cast<std::ptrdiff_t>(before), served.end());
        if (!more)
            break;
    } while (turns.size() < 100);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(3 * pages + 1, served.size());
    for (const std::vector<std::string>& turn : turns)
    {
        EXPECT_LE(turn.size(), WaitingRequests::kServedPerTurn);
        // At most one of each page a turn.
        std::vector<std::string> pagesServed;
        for (const std::string& text : turn)
            pagesServed.push_back(text.substr(0, text.find('.')));
        std::sort(pagesServed.begin(), pagesServed.end());
        EXPECT_EQ(pagesServed.end(), std::adjacent_find(pagesServed.begin(), pagesServed.end()));
    }
    // The late page is served within the first round of the pages, not behind their backlogs.
    const auto late = std::find(served.begin(), served.end(), "late");
    EXPECT_LE(late - served.begin(), static_cast<std::ptrdiff_t>(pages));
    // Each page is answered in the order it asked.
    for (std::size_t page = 0; page < pages; ++page)
    {
        std::vector<std::string> own;
        for (const std::string& text : served)
            if (text.substr(0, text.find('.')) == std::to_string(page))
                own.push_back(text);
        const std::string prefix = std::to_string(page) + ".";
        EXPECT_EQ((std::vector<std::string>{prefix + "0", prefix + "1", prefix + "2"}), own);
    }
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

// An empty frame is a request all the same: what a page keeps waiting is bounded in number too.
TEST_F(WaitingRequestsTest, ShortTextsCountTheLeastCost)
{
    const std::size_t room = WaitingRequests::kMostBytes / WaitingRequests::kLeastCost;
    for (std::size_t request = 0; request < room; ++request)
        ASSERT_TRUE(requests.add("", first, true)) << request;
    EXPECT_FALSE(requests.add("", first, true));
    EXPECT_TRUE(requests.add(std::string(WaitingRequests::kLeastCost, 'x'), second, true));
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

// Each user's share is its own: nothing another user queues closes a page whose requests fitted,
// and one user's many sessions shrink only that user's.
TEST_F(WaitingRequestsTest, AnotherUsersRequestsNeverShrinkAUsersShare)
{
    first->setProperty("peerUid", 0u);
    second->setProperty("peerUid", 1000u);
    const std::string most(WaitingRequests::kMostBytes * 3 / 4, 'x');
    ASSERT_TRUE(requests.add(most, second, true));
    // Root's page queues a small request: the session user's page keeps its whole share.
    ASSERT_TRUE(requests.add("getStatus", first, true));
    EXPECT_TRUE(requests.add(std::string(WaitingRequests::kMostBytes / 8, 'x'), second, true));
    EXPECT_TRUE(requests.add(std::string(WaitingRequests::kMostBytes * 3 / 4, 'x'), first, true));

    // Many sessions of the session user leave root's share whole, and split their user's.
    requests.drop(first);
    requests.drop(second);
    std::vector<SessionPtr> others;
    for (int i = 0; i < 255; ++i)
    {
        others.push_back(std::make_shared<common::network::Session>(communicator));
        others.back()->setProperty("peerUid", 1000u);
        ASSERT_TRUE(requests.add("getStatus", others.back(), true));
    }
    EXPECT_TRUE(requests.add(std::string(WaitingRequests::kMostBytes - 1, 'x'), first, true));
    EXPECT_FALSE(requests.add("xx", first, true));
    const std::string bulk(WaitingRequests::kMostBytes / others.size(), 'x');
    EXPECT_FALSE(requests.add(bulk, others.front(), true));
}

TEST_F(WaitingRequestsTest, ADroppedPagesRequestsAreNeverCarriedOut)
{
    ASSERT_TRUE(requests.add("install", first, true));
    ASSERT_TRUE(requests.add("cancel", first, false));
    ASSERT_TRUE(requests.add("getStatus", second, true));
    EXPECT_EQ(2u, requests.drop(first));
    EXPECT_FALSE(requests.holds(first));
    EXPECT_EQ(0u, requests.drop(first));
    restarting = false;
    std::this_thread::sleep_until(requests.firstDeadline() + 10ms);
    releaseAll();
    EXPECT_EQ(std::vector<std::string>{"getStatus"}, served);
    EXPECT_TRUE(refused.empty());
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
