/*
 * Runs TNetStat against the loopback address over real raw sockets, so the tests are skipped where
 * the process may not open one. They check the result texts for several counts, for runs in
 * parallel threads and for a stop flag set beforehand.
 */
#include "service/sysinfo/NetStat.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

bool canOpenRawSockets()
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The short gap keeps the tests quick, while the long reply wait is used up only when an answer is
// missing.
TNetStat::Options fast()
{
    TNetStat::Options options;
    options.replyWait = std::chrono::milliseconds(2000);
    options.sendGap = std::chrono::milliseconds(5);
    return options;
}

std::vector<std::string> entries(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (!text.empty())
    {
        const std::size_t end = text.find("; ", start);
        // At the last entry end is npos, and the huge count makes substr take the rest. "1:64,0;
        // 2:-1" gives "1:64,0" and "2:-1"; an empty text gives no entries.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return result;
}

// The loopback answers every probe itself: a route of one hop and a reply to every request.
void expectLoopbackResults(const TNetStat& stat, int count)
{
    EXPECT_EQ("1: 127.0.0.1", stat.tracert());
    const std::vector<std::string> pings = entries(stat.ping());
    // Must be an ASSERT: it leaves the helper on a mismatch, before the loop indexes past the end.
    ASSERT_EQ(static_cast<std::size_t>(count), pings.size()) << stat.ping();
    for (int n = 1; n <= count; ++n)
        EXPECT_TRUE(std::regex_match(pings[n - 1], std::regex(std::to_string(n) + ":64,\\d+"))) << pings[n - 1];
}

class NetStatTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!canOpenRawSockets())
            GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
    }
};

TEST_F(NetStatTest, TheLoopbackIsOneHopAndAnswersEveryRequest)
{
    for (const int count : {0, 1, 4})
    {
        TNetStat stat(fast());
        stat.Run("127.0.0.1", count);
        expectLoopbackResults(stat, count);
    }
}

TEST_F(NetStatTest, RunsAtTheSameTimeCountOnlyTheirOwnReplies)
{
    constexpr int kRuns = 4;
    // Filled to its full size before the threads start, so the references they hold stay valid.
    std::vector<TNetStat> stats(kRuns, TNetStat(fast()));
    std::vector<std::thread> threads;
    for (TNetStat& stat : stats)
        threads.emplace_back([&stat] { stat.Run("127.0.0.1", 5); });
    for (std::thread& thread : threads)
        thread.join();
    for (const TNetStat& stat : stats)
        expectLoopbackResults(stat, 5);
}

TEST_F(NetStatTest, ASetStopFlagEndsTheRunWithoutPings)
{
    std::atomic<bool> stop{true};
    TNetStat::Options options = fast();
    options.stop = &stop;
    TNetStat stat(options);
    stat.Run("127.0.0.1", 10);
    // The trace is not checked, because it may get its answer before the flag is first polled.
    EXPECT_EQ("", stat.ping());
}

} // namespace
