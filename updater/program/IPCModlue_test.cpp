/*
 * Drives the module over real loopback connections, with FakeListener in the role of the service.
 * The fixture joins a handler that does no work, the listener and the module; connect() must come
 * first in a test, as it accepts the link and consumes the registration frame. Commands take
 * effect on another thread, so tests poll the handler's token with eventually() instead of reading
 * it once.
 */
#include "updater/program/IPCModlue.h"

#include "common/network/StringPackerUnpacker.h"
#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "updater/program/CmdHandler.h"
#include "updater/program/EventMessages.h"

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Patcher {
namespace {

using namespace std::chrono_literals;

class StopRecordingHandler : public CmdHandler
{
public:
    // Atomic because stop() may run on a thread of the link while the test reads the count.
    std::atomic<int> stops{0};

protected:
    void run() override {}
    void stop() override { ++stops; }
};

// Waits (generously) for a condition that another thread makes true.
template<class Predicate>
bool eventually(Predicate predicate)
{
    // The steady clock does not jump when the system time is changed, so the wait keeps its
    // length.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!predicate())
    {
        // Looked at only after the predicate failed, so a condition that already holds succeeds
        // without any sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The service's end of one events link: accepts one connection and reads frames from it.
class FakeListener
{
public:
    // Port 0 lets the system choose a free port, which port() then reads back. Test runs side by
    // side do not collide.
    FakeListener() : server_(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

    std::uint16_t port() const { return server_.address().port(); }

    Poco::Net::StreamSocket& accept()
    {
        peer_ = server_.acceptConnection();
        // A frame that never comes makes the read throw after 30 seconds instead of hanging the
        // test.
        peer_.setReceiveTimeout(Poco::Timespan(30, 0));
        return peer_;
    }

    // A frame is a two-byte length, low byte first, and then the text. The bytes 44 and 1 give 44
    // + 1 * 256 = 300 characters. They are unsigned, so a byte above 127 does not turn negative in
    // the sum.
    std::string readFrame()
    {
        unsigned char head[2];
        readExactly(reinterpret_cast<char*>(head), 2);
        std::string text(head[0] | (head[1] << 8), '\0');
        readExactly(text.data(), text.size());
        return text;
    }

    void sendFrame(const std::string& text)
    {
        const std::string frame = common::network::StringPackerUnpacker::frame(text);
        peer_.sendBytes(frame.data(), static_cast<int>(frame.size()));
    }

    Poco::Net::StreamSocket& peer() { return peer_; }

private:
    void readExactly(char* out, std::size_t count)
    {
        std::size_t done = 0;
        while (done < count)
        {
            // TCP may hand over fewer bytes than asked for, so the loop continues behind those
            // already read. Zero means that the other end has closed.
            const int n = peer_.receiveBytes(out + done, static_cast<int>(count - done));
            if (n <= 0)
                throw std::runtime_error("connection closed");
            done += static_cast<std::size_t>(n);
        }
    }

    Poco::Net::ServerSocket server_;
    Poco::Net::StreamSocket peer_;
};

class IPCModlueTest : public ::testing::Test
{
protected:
    void connect()
    {
        // Accepted meanwhile, as the service does: the updater sends nothing before it is.
        std::thread accepting([this] { listener.accept(); });
        module.connect(listener.port());
        // The join comes before the first read, because accept() sets peer_ on the other thread.
        accepting.join();
        ASSERT_EQ(registrationMessage(12, ""), listener.readFrame());
    }

    // The order of these members matters: module borrows handler, and members are destroyed in
    // reverse order, so the module goes first.
    StopRecordingHandler handler;
    FakeListener listener;
    IPCModlue module{&handler, 12};
};

TEST_F(IPCModlueTest, RegistersFirstThenSendsEachTextAsOneFrame)
{
    connect();
    EXPECT_TRUE(module.send(exitMessage(0)));
    EXPECT_EQ(R"({"name": "exit", "code": 0})", listener.readFrame());
    EXPECT_FALSE(handler.token().isInterrupted());
}

TEST_F(IPCModlueTest, ProgressEventsGoOutAsProgressMessages)
{
    connect();
    TotalProgressEvent event;
    event.type = "Prepare";
    module.onTotalProgress(event);
    EXPECT_EQ(progressMessage(event), listener.readFrame());
}

TEST_F(IPCModlueTest, TextTooLongForTheBufferIsDroppedAndTheLinkStays)
{
    connect();
    // The two length bytes count towards the buffer: a text of kSendBufferSize - 2 fills it
    // exactly, and one more character is refused.
    EXPECT_FALSE(module.send(std::string(Client::kSendBufferSize - 1, 'x')));
    EXPECT_TRUE(module.send(std::string(Client::kSendBufferSize - 2, 'y')));
    // The next frame read is the second text, which proves that no part of the refused one went
    // out.
    EXPECT_EQ(std::string(Client::kSendBufferSize - 2, 'y'), listener.readFrame());
    EXPECT_TRUE(module.isConnected());
}

TEST_F(IPCModlueTest, OrderlyCloseByTheServiceEndsTheReceiveThreadWithoutStoppingTheWork)
{
    connect();
    // Without this wait, the later check for a finished receive thread could pass before the
    // thread had even started.
    ASSERT_TRUE(eventually([&] { return module.isReceiving(); }));
    listener.peer().shutdown();
    listener.peer().close();
    EXPECT_TRUE(eventually([&] { return !module.isReceiving(); }));
    EXPECT_FALSE(handler.token().isInterrupted());
}

TEST_F(IPCModlueTest, CommandsSplitAcrossReadsAndBatchedInOneReadAllArrive)
{
    connect();
    const std::string pause = common::network::StringPackerUnpacker::frame(R"({"name":"pause"})");
    const std::string resumeAndStop = common::network::StringPackerUnpacker::frame(R"({"name":"resume"})")
                                      + common::network::StringPackerUnpacker::frame(R"({"name":"stop"})");
    // Three bytes are the whole length and the first character of the text. The pause after them
    // makes it likely that the module reads this piece alone.
    listener.peer().sendBytes(pause.data(), 3);
    std::this_thread::sleep_for(20ms);
    listener.peer().sendBytes(pause.data() + 3, static_cast<int>(pause.size() - 3));
    // The pause must be seen before the resume is sent; afterwards nothing would show that it had
    // arrived.
    ASSERT_TRUE(eventually([&] { return handler.token().isPaused(); }));
    listener.peer().sendBytes(resumeAndStop.data(), static_cast<int>(resumeAndStop.size()));
    EXPECT_TRUE(eventually([&] { return handler.token().isInterrupted(); }));
    // The resume frame lies before the stop frame, so it has been handled once the interruption is
    // visible.
    EXPECT_FALSE(handler.token().isPaused());
}

TEST_F(IPCModlueTest, SendOnALinkTheServiceClosedStopsTheWork)
{
    connect();
    listener.peer().close();
    // The first writes may still be taken by the system; one of them fails soon.
    EXPECT_TRUE(eventually([&] { return !module.send(exitMessage(0)); }));
    EXPECT_FALSE(module.isConnected());
    EXPECT_TRUE(handler.token().isInterrupted());
    // At least one, since a broken link may request the stop more than once.
    EXPECT_GE(handler.stops.load(), 1);
}

struct CommandCase
{
    const char* text;
    bool interrupted;
    bool paused;
    const char* logLine; // "" : none expected
};

// WithParamInterface adds the parameter to the existing fixture, so connect() and its members are
// reused.
class IPCCommandTest : public IPCModlueTest, public ::testing::WithParamInterface<CommandCase>
{};

TEST_P(IPCCommandTest, ReachesTheWorkOnlyThroughTheToken)
{
    LogCapture log;
    connect();
    const CommandCase& command = GetParam();
    // Resume starts from a paused token. Otherwise "not paused" would hold even if the command did
    // nothing.
    if (std::string(command.text) == R"({"name":"resume"})")
        handler.token().pause();
    listener.sendFrame(command.text);
    // Waiting for the log line proves that the text arrived. Cases that expect both flags false
    // would otherwise pass before the module had read anything.
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : log.lines())
            if (line.text == std::string("MSG RCVD from IPC: ") + command.text)
                return true;
        return false;
    }));
    // The command is handled on the receive thread right after its log line.
    EXPECT_TRUE(eventually([&] { return handler.token().isInterrupted() == command.interrupted; }));
    EXPECT_TRUE(eventually([&] { return handler.token().isPaused() == command.paused; }));
    if (*command.logLine != '\0')
    {
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : log.lines())
                if (line.text == command.logLine)
                    return true;
            return false;
        }));
    }
}

// The array case is valid JSON without a name, so it changes nothing and expects no further log
// line.
INSTANTIATE_TEST_SUITE_P(Commands, IPCCommandTest,
                         ::testing::Values(CommandCase{R"({"name":"stop"})", true, false, ""},
                                           CommandCase{R"({"name":"pause"})", false, true, ""},
                                           CommandCase{R"({"name":"resume"})", false, false, ""},
                                           CommandCase{R"({"name":"restart"})", false, false,
                                                       "IGNORING command: restart"},
                                           CommandCase{R"(not json)", false, false, "Message parsing failed."},
                                           CommandCase{R"(["stop"])", false, false, ""}));

TEST(IPCModlueConnectTest, RefusedConnectionStopsTheWorkAndSendsNothing)
{
    std::uint16_t port = 0;
    {
        // Binding to port 0 finds a free port, and leaving the block closes the socket again.
        // Nobody listens there afterwards, so the connection is refused.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    StopRecordingHandler handler;
    IPCModlue module(&handler, 3);
    module.connect(port);
    EXPECT_FALSE(module.isConnected());
    EXPECT_TRUE(handler.token().isInterrupted());
    EXPECT_FALSE(module.send(exitMessage(70)));
}

// The service's events port held by another account (the service is gone): the updater sends
// nothing there, not even its registration, says why, and stops as with no service.
TEST(IPCModlueConnectTest, AnotherUsersListenerHearsNothingAndTheWorkStops)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root";
    linktest::ForeignListener other;
    // This capture is attached to the "IPCLogger" logger, where the reason for the refusal is
    // expected.
    LogCapture log(Poco::Logger::get("IPCLogger"));
    StopRecordingHandler handler;
    IPCModlue module(&handler, 3);
    module.connect(other.port);
    EXPECT_FALSE(module.isConnected());
    EXPECT_TRUE(handler.token().isInterrupted());
    EXPECT_EQ(0u, other.heard().bytes);
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(std::string::npos, errors[0].find("user 4242")) << errors[0];
}

} // namespace
} // namespace Patcher
