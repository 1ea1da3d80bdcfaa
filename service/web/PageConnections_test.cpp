/*
 * Runs the registry on a single thread with pages that record what they are asked, so that each
 * effect shows as a close code or an abort count. One test changes the session user and asks for
 * the closing after each change. Another replays takes and releases of places, and the last goes
 * through a stop and then registers one more page.
 */
#include "service/web/PageConnections.h"

#include "platform/Session.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <vector>

namespace {

// Does nothing but record: a page asked to close stays registered, so it can be asked again.
class RecordingPage final : public service::ClosablePage
{
public:
    void requestClose(std::uint16_t code, const std::string&, bool) override { codes.push_back(code); }
    void abort() override { ++aborts; }

    std::vector<std::uint16_t> codes;
    int aborts = 0;
};

struct StandingCase
{
    const char* name;
    std::optional<unsigned> uid;
    bool closedWhileSessionUser; // closed while "nobody" is the session user
    bool closedAfterTheChange;   // closed once no session is active
};

TEST(PageConnectionsTest, ThePagesOfUsersWhoMayNoLongerConnectAreClosedWithAPolicyViolation)
{
    platform::test::TestRoot root;
    const auto nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    // The row with 4242 needs an account that is not this process's own, or it would be allowed
    // and the case would fail.
    ASSERT_NE(4242u, ::geteuid());
    // The session user's row is the one that changes between the two rounds. The user never found
    // is not judged, so it stays open in both.
    const std::vector<StandingCase> cases = {
        {"root", 0u, false, false},
        {"this process's user", ::geteuid(), false, false},
        {"the session user", nobody->uid, false, true},
        {"another account", 4242u, true, true},
        {"a user never found", std::nullopt, false, false},
    };
    // Sized before the pages are registered, because the registry keeps their addresses and a
    // vector that grew would move them.
    std::vector<RecordingPage> pages(cases.size());
    service::PageConnections connections;
    for (std::size_t i = 0; i < cases.size(); ++i)
        connections.add(pages[i], cases[i].uid);

    root.set("ZELVO_SESSION_USER", "nobody");
    connections.closePagesOfUsersNoLongerAllowed();
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(cases[i].closedWhileSessionUser ? 1u : 0u, pages[i].codes.size()) << cases[i].name;
        // The second round counts afresh: the other account, still registered, is asked to close
        // again.
        pages[i].codes.clear();
    }

    root.set("ZELVO_SESSION_USER", "");
    connections.closePagesOfUsersNoLongerAllowed();
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const auto expected = cases[i].closedAfterTheChange
                                  ? std::vector<std::uint16_t>{Poco::Net::WebSocket::WS_POLICY_VIOLATION}
                                  : std::vector<std::uint16_t>{};
        EXPECT_EQ(expected, pages[i].codes) << cases[i].name;
    }
    for (RecordingPage& page : pages)
        connections.remove(page);
}

// A step: take (true) or release (false) a place of uid; whether a take is granted.
struct PlaceStep
{
    unsigned uid;
    bool take;
    // Not looked at for a release.
    bool granted;
};

TEST(PageConnectionsTest, AUserButRootHoldsAtMostItsPlacesAndAReleaseGivesOneBack)
{
    // Each user may hold 2 places. In the last case the count goes 1, 2, stays 2 at the refusal,
    // then 1 and 2; had the refusal been counted, the final take would fail.
    const std::vector<std::pair<const char*, std::vector<PlaceStep>>> cases = {
        {"a user's third is refused, another user's first is not",
         {{1000, true, true}, {1000, true, true}, {1000, true, false}, {1001, true, true}}},
        {"root is never refused", {{0, true, true}, {0, true, true}, {0, true, true}, {1000, true, true}}},
        {"a release frees a place for that user",
         {{1000, true, true}, {1000, true, true}, {1000, false, true}, {1000, true, true}, {1000, true, false}}},
        {"a refusal takes nothing",
         {{1000, true, true}, {1000, true, true}, {1000, true, false}, {1000, false, true}, {1000, true, true}}},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.first);
        // A fresh registry for each case, so that places still held at the end of one do not count
        // in the next.
        service::PageConnections connections;
        for (std::size_t i = 0; i < test.second.size(); ++i)
        {
            const PlaceStep& step = test.second[i];
            if (step.take)
                EXPECT_EQ(step.granted, connections.takePlace(step.uid, 2)) << "step " << i;
            else
                connections.releasePlace(step.uid);
        }
    }
}

TEST(PageConnectionsTest, TheStopClosesEveryPageThenAbortsThoseLeftAndEveryLaterOne)
{
    RecordingPage open;
    RecordingPage later;
    service::PageConnections connections;
    connections.add(open);
    connections.closeAll();
    EXPECT_EQ(std::vector<std::uint16_t>{Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY}, open.codes);
    EXPECT_EQ(0, open.aborts) << "a page is given its time to close first";
    connections.abortAll();
    EXPECT_EQ(1, open.aborts);
    connections.add(later);
    // Registering is enough to bring both the close and the abort, as the stop's flags outlast the
    // calls that set them.
    EXPECT_EQ(std::vector<std::uint16_t>{Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY}, later.codes);
    EXPECT_EQ(1, later.aborts);
    connections.remove(open);
    connections.remove(later);
    // With a time of 0 this does not wait: it tells whether the registry is empty now.
    EXPECT_TRUE(connections.waitUntilEmpty(std::chrono::milliseconds(0)));
}

} // namespace
