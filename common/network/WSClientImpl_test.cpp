#include "common/network/WSClientImpl.h"

#include "common/network/WSTransport.h"
#include "common/network/testing/WebSocketPeers.h"
#include "common/testing/LogCapture.h"

#include <Poco/Net/WebSocket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using common::network::FrameReader;
using common::network::WebSocketFrame;
using common::network::WSClientImpl;
using common::network::WSTransport;
using Poco::Net::WebSocket;

constexpr auto kWait = 20s;
constexpr int kText = WebSocket::FRAME_TEXT;

// A socket pair, {client, server}, whose buffers are small, so that an end that reads nothing
// soon blocks the other's writes.
std::pair<int, int> smallSocketPair(int flags)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, ends) != 0)
        throw std::runtime_error("no socket pair");
    const int small = 16 * 1024;
    for (const int end : ends)
    {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    return {ends[0], ends[1]};
}

// The server's end of a plain connection.
class ServerEnd
{
public:
    ServerEnd()
    {
        std::tie(client_, server_) = smallSocketPair(0);
        ::fcntl(client_, F_SETFL, O_NONBLOCK);
    }
    ~ServerEnd() { close(); }

    ServerEnd(const ServerEnd&) = delete;
    ServerEnd& operator=(const ServerEnd&) = delete;

    // The client's end, for the connection to own.
    std::unique_ptr<WSTransport> clientTransport() { return std::make_unique<WSTransport>(client_, nullptr); }

    // Every frame until the client's end is shut down.
    std::vector<WebSocketFrame> readAll()
    {
        FrameReader reader(1 << 24);
        std::deque<WebSocketFrame> frames;
        char buffer[65536];
        for (ssize_t got; (got = ::recv(server_, buffer, sizeof buffer, 0)) > 0;)
            reader.feed(buffer, static_cast<std::size_t>(got), frames);
        return {frames.begin(), frames.end()};
    }

    // Whether bytes of the client arrived.
    bool waitForBytes()
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        int pending = 0;
        while (::ioctl(server_, FIONREAD, &pending) == 0 && pending == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return pending > 0;
    }

    void send(const std::string& bytes)
    {
        ASSERT_EQ(ssize_t(bytes.size()), ::send(server_, bytes.data(), bytes.size(), 0));
    }

    // Whether the client took from the socket all that was sent to it.
    bool waitUntilTaken()
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        int unread = 0;
        while (::ioctl(server_, SIOCOUTQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return unread == 0;
    }

    void stopReading() { ::shutdown(server_, SHUT_RD); }

    void close()
    {
        if (server_ >= 0)
            ::close(server_);
        server_ = -1;
    }

private:
    int client_ = -1;
    int server_ = -1;
};

class WSClientImplTest : public ::testing::Test
{
protected:
    std::unique_ptr<WSClientImpl> connect(std::size_t frames, std::size_t bytes,
                                          std::chrono::milliseconds sendTimeout = 60s)
    {
        return std::make_unique<WSClientImpl>(server.clientTransport(), std::string(),
                                              WSClientImpl::Limits{frames, bytes, sendTimeout}, 2s, 1 << 20,
                                              Poco::Logger::get("wsclient"));
    }

    // What receiveFrame answers, within the wait.
    static std::string received(WSClientImpl& connection)
    {
        auto answer = std::async(std::launch::async, [&] {
            WebSocketFrame frame;
            int code = 0;
            std::string reason;
            switch (connection.receiveFrame(frame, code, reason))
            {
            case WSClientImpl::Received::Frame:
                return "frame " + frame.payload;
            case WSClientImpl::Received::End:
                return std::string("end");
            default:
                return "given up " + std::to_string(code) + " " + reason;
            }
        });
        if (answer.wait_for(kWait) != std::future_status::ready)
        {
            connection.forceShutdown();
            return "nothing";
        }
        return answer.get();
    }

    std::vector<std::string> warnings() const { return log.texts(Poco::Message::PRIO_WARNING); }

    // Whether the connection was given up within the wait.
    bool waitForGiveUp() const
    {
        const std::string given = ": the connection is given up";
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
        {
            for (const std::string& line : warnings())
                if (line.size() > given.size() && line.compare(line.size() - given.size(), given.size(), given) == 0)
                    return true;
        }
        return false;
    }

    LogCapture log{Poco::Logger::get("wsclient")};
    ServerEnd server;
};

TEST_F(WSClientImplTest, FramesGoOutInOrderMaskedAndTheCloseFrameIsTheLast)
{
    auto connection = connect(100, 1000);
    for (const char* text : {"one", "two", "three"})
        EXPECT_TRUE(connection->sendFrame(text, kText));
    connection->sendClose();
    EXPECT_FALSE(connection->sendFrame("after the close", kText));
    EXPECT_TRUE(connection->end());
    const std::vector<WebSocketFrame> frames = server.readAll();
    ASSERT_EQ(4u, frames.size());
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(kText, frames[i].flags);
    EXPECT_EQ("one", frames[0].payload);
    EXPECT_EQ("three", frames[2].payload);
    EXPECT_EQ(WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE, frames[3].flags);
    EXPECT_EQ(std::string("\x03\xe8", 2), frames[3].payload);
    connection.reset();
    EXPECT_EQ(std::vector<std::string>{"messages not sent: 1"}, warnings());
}

struct OverflowCase
{
    const char* name;
    std::size_t messages;
    std::size_t bytes;
    std::size_t frameSize;
    const char* reason;
};

class WSClientImplOverflowTest : public WSClientImplTest, public ::testing::WithParamInterface<OverflowCase>
{};

// The server reads nothing: a frame larger than the sockets' buffers is being written, and the
// queue fills behind it.
TEST_P(WSClientImplOverflowTest, AFullQueueGivesUpAtOnceAndCountsEveryFrameNotSent)
{
    auto connection = connect(GetParam().messages, GetParam().bytes);
    ASSERT_TRUE(connection->sendFrame(std::string(512 * 1024, 'w'), kText));
    ASSERT_TRUE(server.waitForBytes());
    std::size_t pushed = 0;
    while (connection->sendFrame(std::string(GetParam().frameSize, 'q'), kText))
        ASSERT_LT(++pushed, 100u);
    EXPECT_EQ(3u, pushed);
    EXPECT_EQ(std::string("given up 0 ") + GetParam().reason, received(*connection));
    EXPECT_FALSE(connection->sendFrame("later", kText));
    connection.reset();
    // The one being written, the three queued, the one that did not fit and the later one.
    EXPECT_EQ((std::vector<std::string>{std::string(GetParam().reason) + ": the connection is given up",
                                        "messages not sent: 6"}),
              warnings());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, WSClientImplOverflowTest,
    ::testing::Values(OverflowCase{"Messages", 3, 1 << 20, 10, "the outgoing queue is full (3 messages, 30 bytes)"},
                      OverflowCase{"Bytes", 100, 600 * 1024, 200000,
                                   "the outgoing queue is full (3 messages, 600000 bytes)"}),
    [](const ::testing::TestParamInfo<OverflowCase>& paramInfo) { return std::string(paramInfo.param.name); });

// A frame larger than both sockets' buffers never goes out to a server that reads nothing.
TEST_F(WSClientImplTest, AFrameThatOutlastsTheSendTimeOutGivesUpWhileReadingGoesOn)
{
    auto connection = connect(100, 1 << 20, 300ms);
    ASSERT_TRUE(connection->sendFrame(std::string(512 * 1024, 's'), kText));
    ASSERT_TRUE(connection->sendFrame("behind it", kText));
    server.send(std::string("\x81\x05hello", 7));
    EXPECT_EQ("frame hello", received(*connection));
    EXPECT_EQ("given up 0 nothing could be sent for 300 ms", received(*connection));
    EXPECT_FALSE(connection->sendFrame("later", kText));
    connection.reset();
    EXPECT_EQ((std::vector<std::string>{"nothing could be sent for 300 ms: the connection is given up",
                                        "messages not sent: 3"}),
              warnings());
}

TEST_F(WSClientImplTest, AWriteThatFailsGivesUpWithTheFailure)
{
    server.stopReading();
    auto connection = connect(100, 1000);
    ASSERT_TRUE(connection->sendFrame("refused", kText));
    const std::string answer = received(*connection);
    EXPECT_EQ(0u, answer.find("given up 32 Connection reset by peer: Broken pipe")) << answer;
    connection.reset();
    EXPECT_EQ("messages not sent: 1", warnings().back());
}

TEST_F(WSClientImplTest, TheServersEndEndsReceivingAfterTheFramesBeforeIt)
{
    auto connection = connect(100, 1000);
    server.send(std::string("\x81\x03one\x89\x00\x01\x03two", 12));
    server.close();
    EXPECT_EQ("frame one", received(*connection));
    EXPECT_EQ("frame ", received(*connection));
    EXPECT_EQ("frame two", received(*connection));
    EXPECT_EQ("end", received(*connection));
}

// --- what is read of the server ---------------------------------------------------------------

constexpr std::size_t kMiB = 1 << 20;

// A frame of the server, unmasked: payload bytes of one letter.
std::string serverFrame(std::size_t size, char letter)
{
    std::string frame{'\x81', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((size >> shift) & 0xff));
    return frame + std::string(size, letter);
}

enum class Path
{
    Plain,
    Tls,
};

// The server's end of a small socket pair, served on a thread of its own once the TLS handshake
// (on that path) is done.
class ServerThread
{
public:
    explicit ServerThread(Path path)
    {
        std::tie(client_, server_) = smallSocketPair(SOCK_NONBLOCK);
        if (path == Path::Tls)
        {
            tls_ = SSL_new(wstest::tlsPeer().context.get());
            SSL_set_fd(tls_, server_);
            SSL_set_accept_state(tls_);
            SSL_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    }

    virtual ~ServerThread()
    {
        SSL_free(tls_);
        ::close(server_);
        if (client_ >= 0)
            ::close(client_);
    }

    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // The client's end, connected (and through the TLS handshake on that path).
    std::unique_ptr<WSTransport> clientTransport()
    {
        const int client = std::exchange(client_, -1);
        if (!tls_)
            return std::make_unique<WSTransport>(client, nullptr);
        auto transport = std::make_unique<WSTransport>(
            client, WSTransport::clientSession("127.0.0.1", wstest::tlsPeer().certificates.caPath()));
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!transport->handshake() || !transport->flush())
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no TLS handshake");
            transport->flush();
            pollfd watched{client, POLLIN, 0};
            ::poll(&watched, 1, 10);
            transport->receive();
        }
        return transport;
    }

protected:
    // By the derived class, last in its constructor and first in its destructor.
    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }
    void stop()
    {
        stop_ = true;
        thread_.join();
    }

    // One turn after the handshake, once the socket is ready for what waitFor asks or 10 ms
    // have passed.
    virtual void turn() = 0;

    int server_ = -1;
    SSL* tls_ = nullptr;
    short waitFor_ = POLLIN | POLLOUT;

private:
    void serve()
    {
        bool handshaken = tls_ == nullptr;
        while (!stop_)
        {
            pollfd watched{server_, handshaken ? waitFor_ : short(POLLIN | POLLOUT), 0};
            ::poll(&watched, 1, 10);
            if (!handshaken)
                handshaken = SSL_do_handshake(tls_) == 1;
            else
                turn();
        }
    }

    int client_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// It writes the given bytes as far as the socket takes them (over TLS on that path), counting
// what went out.
class FloodingServer : public ServerThread
{
public:
    FloodingServer(Path path, std::string bytes) : ServerThread(path), bytes_(std::move(bytes)) { start(); }
    ~FloodingServer() override { stop(); }

    // What went out once the server has been blocked a while (or sent everything).
    std::size_t settledWritten() const
    {
        std::size_t seen = written_;
        for (auto since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - since < 300ms;)
        {
            std::this_thread::sleep_for(10ms);
            if (written_ != seen)
            {
                seen = written_;
                since = std::chrono::steady_clock::now();
            }
        }
        return seen;
    }

    // Whether more than that went out within the wait.
    bool movesPast(std::size_t written) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (written_ <= written && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return written_ > written;
    }

private:
    void turn() override
    {
        if (written_ == bytes_.size())
            return;
        const std::size_t left = bytes_.size() - written_;
        const int most = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
        const int sent = tls_ ? SSL_write(tls_, bytes_.data() + written_, most)
                              : static_cast<int>(::send(server_, bytes_.data() + written_, most, MSG_NOSIGNAL));
        if (sent > 0)
            written_ += static_cast<std::size_t>(sent);
    }

    const std::string bytes_;
    std::atomic<std::size_t> written_{0};
};

class WSClientImplReadBoundTest : public WSClientImplTest, public ::testing::WithParamInterface<Path>
{};

// Frames of 1 MiB - 1 leave 4 bytes of the reader's 4 MiB after the fourth: the fifth, larger
// than the room left, comes whole, and the socket is read no further. Taking frames makes room
// again, and every frame arrives in order.
TEST_P(WSClientImplReadBoundTest, TheSocketIsReadOnlyAsFarAsTheReaderHasRoomAndNothingIsLost)
{
    std::vector<std::string> frames;
    for (char letter = 'a'; letter < 'm'; ++letter)
        frames.push_back(serverFrame(letter == 'e' ? kMiB : kMiB - 1, letter));
    frames.push_back(serverFrame(1, 'z'));
    std::string stream;
    for (const std::string& frame : frames)
        stream += frame;
    FloodingServer flooding(GetParam(), stream);
    WSClientImpl connection(flooding.clientTransport(), std::string(), WSClientImpl::Limits{100, kMiB, 60s}, 2s, kMiB,
                            Poco::Logger::get("wsclient"));

    // The reader's bound and one frame, besides what the socket pair, the transport and TLS
    // hold (tens of kilobytes).
    EXPECT_TRUE(flooding.movesPast(5 * kMiB));
    const std::size_t held = flooding.settledWritten();
    EXPECT_LT(held, 5 * kMiB + 512 * 1024);

    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        const std::string answer = received(connection);
        ASSERT_TRUE(answer == "frame " + frames[i].substr(10)) << "frame " << i << ": " << answer.substr(0, 40);
        if (i == 0)
        {
            EXPECT_TRUE(flooding.movesPast(held));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, WSClientImplReadBoundTest, ::testing::Values(Path::Plain, Path::Tls),
                         [](const ::testing::TestParamInfo<Path>& paramInfo) {
                             return std::string(paramInfo.param == Path::Plain ? "Plain" : "Tls");
                         });

// --- what ends the connection --------------------------------------------------------------------

enum class GiveUp
{
    SendTimeOut,
    FailedWrite,
    FullQueue,
};

struct GiveUpCase
{
    const char* name;
    GiveUp way;
    const char* answer; // how receiveFrame's answer begins
};

class WSClientImplGiveUpTest : public WSClientImplTest, public ::testing::WithParamInterface<GiveUpCase>
{};

// The reader takes nothing until the connection is given up: every frame that came before is
// handed over all the same, in order, and then the give-up.
TEST_P(WSClientImplGiveUpTest, FramesReceivedBeforeAGiveUpAreAllTakenInOrderBeforeIt)
{
    auto connection = connect(2, 1 << 20, 300ms);
    std::vector<std::string> frames;
    for (const std::size_t size : {5, 300, 70000, 0, 1000})
    {
        frames.push_back(serverFrame(size, static_cast<char>('a' + frames.size())));
        server.send(frames.back());
    }
    ASSERT_TRUE(server.waitUntilTaken());

    // A frame larger than both sockets' buffers blocks the writes of a server that reads nothing.
    if (GetParam().way == GiveUp::FailedWrite)
        server.stopReading();
    ASSERT_TRUE(connection->sendFrame(std::string(512 * 1024, 'w'), kText));
    if (GetParam().way == GiveUp::FullQueue)
    {
        ASSERT_TRUE(server.waitForBytes());
        for (std::size_t pushed = 0; connection->sendFrame("q", kText);)
            ASSERT_LT(++pushed, 100u);
    }
    ASSERT_TRUE(waitForGiveUp());

    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        const std::string answer = received(*connection);
        EXPECT_TRUE(answer == "frame " + frames[i].substr(10)) << "frame " << i << ": " << answer.substr(0, 60);
    }
    const std::string end = received(*connection);
    EXPECT_EQ(0u, end.find(GetParam().answer)) << end;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WSClientImplGiveUpTest,
    ::testing::Values(GiveUpCase{"SendTimeOut", GiveUp::SendTimeOut, "given up 0 nothing could be sent for 300 ms"},
                      GiveUpCase{"FailedWrite", GiveUp::FailedWrite, "given up 32 Connection reset by peer"},
                      GiveUpCase{"FullQueue", GiveUp::FullQueue, "given up 0 the outgoing queue is full"}),
    [](const ::testing::TestParamInfo<GiveUpCase>& paramInfo) { return std::string(paramInfo.param.name); });

// A TLS 1.3 server that reads nothing and asks again and again for the client's key update: each
// answer is TLS's own output, which the socket no longer takes. A pong every 8 updates keeps
// OpenSSL's count of updates in a row below its limit.
class KeyUpdatingServer : public ServerThread
{
public:
    KeyUpdatingServer() : ServerThread(Path::Tls)
    {
        waitFor_ = POLLOUT;
        start();
    }
    ~KeyUpdatingServer() override { stop(); }

    long updates() const { return updates_; }

private:
    void turn() override
    {
        for (int burst = 0; burst < 1000; ++burst)
        {
            ERR_clear_error();
            if (pongDue_)
            {
                if (SSL_write(tls_, "\x8a\x00", 2) <= 0)
                    return;
                pongDue_ = false;
            }
            if (!updateQueued_ && SSL_key_update(tls_, SSL_KEY_UPDATE_REQUESTED) != 1)
                return;
            updateQueued_ = true;
            // What the socket does not take yet goes out on a later turn.
            if (SSL_do_handshake(tls_) != 1)
                return;
            updateQueued_ = false;
            pongDue_ = ++updates_ % 8 == 0;
        }
    }

    std::atomic<long> updates_{0};
    bool pongDue_ = false;
    bool updateQueued_ = false;
};

TEST_F(WSClientImplTest, TlsOwnAnswersToAServerThatReadsNothingStayBoundedAndAreGivenUpByTheSendTimeOut)
{
    KeyUpdatingServer updating;
    WSClientImpl connection(updating.clientTransport(), std::string(), WSClientImpl::Limits{100, kMiB, 300ms}, 2s, kMiB,
                            Poco::Logger::get("wsclient"));
    // The reader takes every pong at once.
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    do
        answer = received(connection);
    while (answer == "frame " && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ("given up 0 nothing could be sent for 300 ms", answer);
    // Each update the client read left its answer with the client or in the sockets' buffers:
    // the client holds its bound of 64 KiB, what one step's reading (64 KiB) adds and a record;
    // answers are 27 bytes long, and the sockets hold some hundreds of them.
    EXPECT_LT(updating.updates(), 10000);
}

// A TLS 1.2 server that sends frames, asks for a renegotiation, and sends more frames before it
// reads the client's answer: the handshake's answers come behind all of them. It then reads the
// client's frames.
class RenegotiatingServer : public ServerThread
{
public:
    RenegotiatingServer(std::string before, std::string behind)
        : ServerThread(Path::Tls)
        , before_(std::move(before))
        , behind_(std::move(behind))
    {
        SSL_set_max_proto_version(tls_, TLS1_2_VERSION);
        waitFor_ = POLLOUT; // the client is read only once all is written
        start();
    }
    ~RenegotiatingServer() override { stop(); }

    // Whether the request went out within the wait.
    bool waitForRequest() const
    {
        return waitFor([this] { return stage_ >= Stage::Behind; });
    }

    // Whether a frame of the client with this payload came, after the renegotiation, within
    // the wait.
    bool waitForFrame(const std::string& payload) const
    {
        return waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const WebSocketFrame& frame : frames_)
                if (frame.payload == payload)
                    return renegotiated_;
            return false;
        });
    }

private:
    enum class Stage
    {
        Before,
        Request,
        Behind,
        Reading,
    };

    template<class Condition>
    static bool waitFor(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return condition();
    }

    void turn() override
    {
        ERR_clear_error();
        switch (stage_.load())
        {
        case Stage::Before:
            if (writeSome(before_))
                stage_ = Stage::Request;
            return;
        case Stage::Request:
            if (SSL_renegotiate_pending(tls_) == 0)
                SSL_renegotiate(tls_);
            if (const int result = SSL_do_handshake(tls_);
                result == 1 || SSL_get_error(tls_, result) != SSL_ERROR_WANT_WRITE)
                stage_ = Stage::Behind;
            return;
        case Stage::Behind:
            if (writeSome(behind_))
            {
                stage_ = Stage::Reading;
                waitFor_ = POLLIN | POLLOUT;
            }
            return;
        case Stage::Reading:
            read();
            return;
        }
    }

    // Whether all of bytes went out.
    bool writeSome(const std::string& bytes)
    {
        const int sent = SSL_write(tls_, bytes.data() + written_,
                                   static_cast<int>(std::min<std::size_t>(bytes.size() - written_, 1 << 20)));
        if (sent > 0)
            written_ += static_cast<std::size_t>(sent);
        if (written_ < bytes.size())
            return false;
        written_ = 0;
        return true;
    }

    void read()
    {
        char buffer[16384];
        const int got = SSL_read(tls_, buffer, sizeof buffer);
        std::deque<WebSocketFrame> frames;
        if (got > 0)
            reader_.feed(buffer, static_cast<std::size_t>(got), frames);
        std::lock_guard<std::mutex> lock(mutex_);
        renegotiated_ = renegotiated_ || SSL_renegotiate_pending(tls_) == 0;
        frames_.insert(frames_.end(), frames.begin(), frames.end());
    }

    const std::string before_;
    const std::string behind_;
    std::atomic<Stage> stage_{Stage::Before};
    std::size_t written_ = 0;
    FrameReader reader_{1 << 20};
    mutable std::mutex mutex_;
    std::vector<WebSocketFrame> frames_;
    bool renegotiated_ = false;
};

// The reader's bound is reached when the request comes, and the handshake's answers wait behind
// six more frames: the reader, which takes a frame every 500 ms, holds the handshake, and the
// frame that waits to go out behind it, about 2.5 s, beyond the send time-out (1 s). That wait
// is the client's own: the connection is kept, and the frame goes out once the handshake is done.
TEST_F(WSClientImplTest, ARenegotiationThatWaitsBehindDataTheReaderHasNoRoomForKeepsTheConnection)
{
    std::vector<std::string> frames;
    std::string before;
    std::string behind;
    for (char letter = 'a'; letter < 'k'; ++letter)
    {
        frames.push_back(serverFrame(kMiB - 1, letter));
        (letter < 'e' ? before : behind) += frames.back();
    }
    RenegotiatingServer renegotiating(before, behind);
    WSClientImpl connection(renegotiating.clientTransport(), std::string(), WSClientImpl::Limits{100, kMiB, 1s}, 2s,
                            kMiB, Poco::Logger::get("wsclient"));
    ASSERT_TRUE(renegotiating.waitForRequest());
    ASSERT_TRUE(connection.sendFrame("after the renegotiation", kText));
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        std::this_thread::sleep_for(500ms);
        const std::string answer = received(connection);
        ASSERT_TRUE(answer == "frame " + frames[i].substr(10)) << "frame " << i << ": " << answer.substr(0, 60);
    }
    EXPECT_TRUE(renegotiating.waitForFrame("after the renegotiation"));
    EXPECT_EQ(std::vector<std::string>{}, warnings());
}

} // namespace
