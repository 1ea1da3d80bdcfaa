// zelvo-link-bench [seconds]: requests per second and p50/p99 latency of the local link's
// server communicator with 1, 16 and 128 sessions, and of a minimal Asio echo server with the
// same framing; prints the communicator's share of the echo server's throughput (goal: 0.8).
// Then the reply times of 16 sessions while one more session floods the communicator with
// pipelined requests, beside the same 16 unloaded (goal: at most twice the unloaded time).
// It reports and never fails.
#include "EchoServer.h"
#include "LoadGenerator.h"

#include "common/network/CommunicatorObserver.h"
#include "common/network/ServerCommunicator.h"
#include "common/network/Session.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace common::network;

// Answers the greeting, then sends every text back to its session.
class Echo final : public CommunicatorObserver
{
public:
    // Keeps a reference, so the server has to outlive this observer.
    explicit Echo(ServerCommunicator& server) : server_(server) {}

    void onMessageReceived(const SessionPtr& session, const std::string& text) override
    {
        // The first text of a session counts as its greeting whatever it says: it is answered with
        // the fixed hello and not echoed. Later texts find the handshake complete and go back
        // unchanged.
        if (!session->isHandshakeComplete())
        {
            // Set before the handshake is completed, with the same destination that the echoing
            // send names below.
            session->setProperty("type", OutgointMsgDestination::Plugin);
            server_.sendAndCompleteHandshake("HELLO I AM SERVICE", session);
            return;
        }
        server_.send(text, session, OutgointMsgDestination::Plugin);
    }
    void onSessionAccepted(const SessionPtr&) override {}
    void onAcceptFailed(const SessionPtr&) override {}
    void onSessionConnected(const SessionPtr&) override {}
    void onConnectFailed(const SessionPtr&) override {}
    void onSessionClosed(const SessionPtr&) override {}

private:
    ServerCommunicator& server_;
};

// A communicator serving on its own thread for as long as the object lives, so a block scope
// bounds one server's run.
class CommunicatorUnderLoad
{
public:
    CommunicatorUnderLoad() : echo_(server_)
    {
        // Registered before the thread starts, so that no session can greet while nobody is there
        // to answer.
        server_.addObserver(&echo_);
        thread_ = std::thread([this] { server_.start(); });
        // Port 0 is no usable port, so the constructor waits until the serving thread has a real
        // one; port() can then be handed to clients at once.
        while (server_.localPort() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CommunicatorUnderLoad()
    {
        // The thread is inside start(), so shutdown has to come before the join, which waits for
        // start() to return. Without the join, destroying a running std::thread would terminate
        // the program.
        server_.shutdown();
        thread_.join();
    }
    std::uint16_t port() const { return server_.localPort(); }

private:
    // Declared before echo_, which refers to it: members are built in this order and destroyed in
    // reverse.
    ServerCommunicator server_{0};
    Echo echo_;
    std::thread thread_;
};

// Sets the level by logger name. Poco creates a logger on the first get, so this also works before
// a communicator exists.
void setLinkLogLevel(int level)
{
    for (const char* name : {"common.cmtr", "common.session"})
        Poco::Logger::get(name).setLevel(level);
}

void printRow(const char* server, int sessions, const linkbench::LoadResult& result)
{
    std::printf("%-34s %8d %14.0f %10.0f %10.0f%s\n", server, sessions, result.requestsPerSecond,
                result.p50Microseconds, result.p99Microseconds,
                result.failedSessions ? "  (some sessions failed to connect)" : "");
}

// One session pipelines requests without pause while 16 others keep one request each in
// flight: their reply times beside those of the same 16 without the flood (goal: at most 2x).
void floodRun(std::chrono::milliseconds duration, const std::string& payload)
{
    constexpr int kSessions = 16;
    std::printf("\none session flooding, %d sessions with one request in flight each\n", kSessions);
    std::printf("%-34s %14s %10s %10s %14s\n", "communicator", "requests/s", "p50 us", "p99 us", "flood frames/s");
    for (const auto& variant : {std::make_pair("logs at warning", int(Poco::Message::PRIO_WARNING)),
                                std::make_pair("info logs (null sink)", int(Poco::Message::PRIO_INFORMATION))})
    {
        // Set before the server is built, so that its whole life runs at one level.
        setLinkLogLevel(variant.second);
        CommunicatorUnderLoad server;
        // Measured on the same server just before the flood, so the two runs differ by the
        // flooding session.
        const linkbench::LoadResult quiet = linkbench::runLoad(server.port(), kSessions, duration, payload);
        linkbench::LoadResult loaded;
        double floodRate = 0;
        {
            // The inner scope ends the flood before the results are printed and before the server
            // is shut down.
            linkbench::Flood flood(server.port(), payload);
            if (!flood.connected())
            {
                std::printf("the flooding session could not connect\n");
                return;
            }
            // Frames written before the measured run are subtracted. With 20000 before and 320000
            // after a 3000 ms run, the rate is 300000 / 3.0 = 100000 frames/s.
            const std::uint64_t before = flood.framesSent();
            loaded = linkbench::runLoad(server.port(), kSessions, duration, payload);
            floodRate =
                static_cast<double>(flood.framesSent() - before) / (static_cast<double>(duration.count()) / 1000.0);
        }
        std::printf("%-34s %14.0f %10.0f %10.0f %14s\n", (std::string(variant.first) + ", unloaded").c_str(),
                    quiet.requestsPerSecond, quiet.p50Microseconds, quiet.p99Microseconds, "-");
        std::printf("%-34s %14.0f %10.0f %10.0f %14.0f\n", (std::string(variant.first) + ", one flooding").c_str(),
                    loaded.requestsPerSecond, loaded.p50Microseconds, loaded.p99Microseconds, floodRate);
        // Ratios of reply times, with 0 standing for no unloaded figure to divide by. An unloaded
        // p50 of 50 us and a loaded one of 90 us print 1.80x, within the goal.
        const double p50 = quiet.p50Microseconds > 0 ? loaded.p50Microseconds / quiet.p50Microseconds : 0;
        const double p99 = quiet.p99Microseconds > 0 ? loaded.p99Microseconds / quiet.p99Microseconds : 0;
        // The verdict looks at p50; p99 is printed for information.
        std::printf("%-34s p50 %.2fx, p99 %.2fx  (goal 2.00x%s)\n", "  reply time, flooded / unloaded", p50, p99,
                    p50 <= 2.0 ? ", reached for p50" : ", NOT reached for p50");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Parsed as a floating number, so fractions of a second work: "0.5" gives 500 ms. Without an
    // argument a run lasts 3000 ms.
    const std::chrono::milliseconds duration(argc > 1 ? static_cast<long>(std::atof(argv[1]) * 1000) : 3000);
    const std::string payload =
        "{\"name\": \"getStatus\", \"data\": {\"serviceId\": 42, \"lang\": \"en\", \"session\": \"web-7\", "
        "\"fields\": [\"status\", \"progress\", \"size\", \"downloaded\", \"currentVersion\", \"newVersion\"]}}";
    std::printf("local link: %zu-byte requests, one in flight per session, %.1f s per run\n", payload.size(),
                static_cast<double>(duration.count()) / 1000.0);
    std::printf("%-34s %8s %14s %10s %10s\n", "server", "sessions", "requests/s", "p50 us", "p99 us");
    bool allReached = true;
    for (int sessions : {1, 16, 128})
    {
        linkbench::LoadResult echo;
        {
            // Scoped so that the echo server is gone before a communicator starts and the two do
            // not compete for the processor.
            linkbench::EchoServer server;
            echo = linkbench::runLoad(server.port(), sessions, duration, payload);
        }
        printRow("asio echo server", sessions, echo);
        for (const auto& variant :
             {std::make_pair("communicator, logs at warning", int(Poco::Message::PRIO_WARNING)),
              std::make_pair("communicator, info logs (null sink)", int(Poco::Message::PRIO_INFORMATION))})
        {
            setLinkLogLevel(variant.second);
            linkbench::LoadResult link;
            {
                CommunicatorUnderLoad server;
                link = linkbench::runLoad(server.port(), sessions, duration, payload);
            }
            printRow(variant.first, sessions, link);
            // For example 72000 requests/s against the echo server's 90000 give 0.80, which
            // reaches the goal.
            const double ratio = echo.requestsPerSecond > 0 ? link.requestsPerSecond / echo.requestsPerSecond : 0;
            std::printf("%-34s %8d %14.2f  (goal 0.80%s)\n", "  ratio to echo", sessions, ratio,
                        ratio >= 0.8 ? ", reached" : ", NOT reached");
            // Rows with info logs leave the verdict as it is; a single row at warning below 0.8
            // turns it to not reached for good.
            allReached = allReached && (variant.second != Poco::Message::PRIO_WARNING || ratio >= 0.8);
        }
    }
    std::printf("%s\n", allReached ? "goal reached with logs at warning" : "goal not reached with logs at warning");
    // Runs after the verdict is printed, so the flood figures have no part in it.
    floodRun(duration, payload);
    return 0;
}
