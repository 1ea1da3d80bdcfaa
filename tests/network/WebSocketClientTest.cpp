// The WebSocket client against a python3-websockets server: framing, control frames, large
// messages, closing, and the TLS checks of wss://.
#include "PeerProcess.h"
#include "common/network/WSClient.h"
#include "common/testing/LogCapture.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using namespace nettest;
using common::network::WSClient;
using common::network::WSClientObserver;

// Owns the child process that runs ws_peer.py, so the server lasts as long as this object. Extra
// arguments are passed on after the script path; the secure tests use them for the certificate and
// the key.
class ServerPeer
{
public:
    explicit ServerPeer(const std::vector<std::string>& tlsArguments = {})
    {
        std::vector<std::string> args{peerScript("ws_peer.py")};
        args.insert(args.end(), tlsArguments.begin(), tlsArguments.end());
        process_ = std::make_unique<PeerProcess>(kPython, args);
        // The first line the script prints is taken as its port. Waiting for it here means that a
        // test body cannot start before the script has spoken, and a missing line fails the
        // fixture instead of the first connect.
        const auto line = process_->readLine();
        if (!line)
            throw std::runtime_error("the WebSocket peer did not start");
        // std::stoi throws when the line does not begin with a number, so other text from the
        // script also ends the construction.
        port = static_cast<std::uint16_t>(std::stoi(*line));
    }

    std::uint16_t port = 0;

private:
    std::unique_ptr<PeerProcess> process_;
};

// Turns the client's callbacks into one ordered list of strings, so a test can wait for an event
// and then compare the whole sequence. The list is behind mutex_ because callbacks may come on
// another thread than the test's.
class Observer : public WSClientObserver
{
public:
    void onConnected() override { record("connected"); }
    void onDisconnected() override { record("disconnected"); }
    void onError(int, const std::string& text) override { record("error: " + text); }
    void onMessageReceived(const std::string& text) override { record("message: " + text); }

    // Searches the whole list, so an event recorded before the call counts too and there is no
    // race with an early callback. Returns false after 20 s without a match.
    bool waitFor(const std::string& prefix)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // rfind with position 0 can match only at the start of the entry. That matters for
        // "connected", which a plain find would also see inside "disconnected", at position 3.
        return changed_.wait_for(lock, 20s, [&] {
            for (const auto& call : calls_)
                if (call.rfind(prefix, 0) == 0)
                    return true;
            return false;
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks still add
    // entries.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    // The lock covers the push alone and is released before the notification, so a woken waitFor
    // can take the mutex at once.
    void record(const std::string& call)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// Members are destroyed in reverse order: client goes before peer, so the server process object
// still exists while the client closes.
class WebSocketClientTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    ServerPeer peer;
    WSClient client;

    std::string url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(peer.port) + path; }

    // Uses EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a
    // value. After a failed receive the text is still returned, and the caller's comparison runs
    // on it.
    std::string receiveOne()
    {
        std::string text;
        EXPECT_TRUE(client.receive(text));
        return text;
    }
};

TEST_F(WebSocketClientTest, ExchangesMessagesOverAnHttp11Handshake)
{
    client.connect("127.0.0.1", peer.port);
    EXPECT_TRUE(client.isConnected());
    client.send("hello");
    EXPECT_EQ("hello", receiveOne());
    // An empty message is still a message: receive must return true with empty text, while false
    // stands for the end of the connection.
    client.send("");
    EXPECT_EQ("", receiveOne());
}

TEST_F(WebSocketClientTest, APingInsideAFragmentedMessageIsAnsweredAndTheMessageStaysWhole)
{
    client.connect(url("/ws"));
    // One request gives two messages. The first is the joined fragments; the second is the
    // server's word that the pong reached it.
    client.send("ping-mid-message");
    EXPECT_EQ("part one part two", receiveOne());
    EXPECT_EQ("pong seen", receiveOne());
}

TEST_F(WebSocketClientTest, AFrameLargerThanTheReadBufferArrivesWhole)
{
    client.connect(url("/ws"));
    client.send("big");
    EXPECT_EQ(std::string(20000, 'b'), receiveOne());
    // A frame header holds a length up to 65535 in its 16-bit field and a larger one in its 64-bit
    // field, so 300000 bytes in one frame takes another path than the 20000 above. This text also
    // travels in both directions.
    const std::string large(300000, 'L');
    client.send(large);
    EXPECT_EQ(large, receiveOne());
}

TEST_F(WebSocketClientTest, AMessageOverTheCapIsAnError)
{
    client.connect(url("/ws"));
    client.send("huge");
    std::string text;
    // Poco::Exception is the base class, so the test fixes that receive throws but not which kind
    // of error it reports.
    EXPECT_THROW(client.receive(text), Poco::Exception);
}

TEST_F(WebSocketClientTest, TheServersCloseEndsReceiving)
{
    LogCapture log(Poco::Logger::get("wsclient"));
    client.connect(url("/ws"));
    client.send("bye");
    std::string text;
    // A close from the server is a normal end: receive returns false and does not throw.
    EXPECT_FALSE(client.receive(text));
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Connection closed"));
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
}

TEST_F(WebSocketClientTest, InTheAsynchronousModeMessagesAndTheEndGoToTheObserver)
{
    // The observer lives in the test body and client in the fixture, so the observer is destroyed
    // first. The connection must be ended before the body returns, or a callback could reach a
    // dead object.
    Observer observer;
    client.setObserver(&observer);
    client.setMode(1);
    client.connect(url("/ws"));
    ASSERT_TRUE(observer.waitFor("connected"));
    // The mode is fixed while a connection is open. It is set before connect above, and the change
    // back succeeds only after disconnect.
    EXPECT_THROW(client.setMode(0), Poco::Exception);
    client.send("ping-mid-message");
    ASSERT_TRUE(observer.waitFor("message: pong seen"));
    client.disconnect();
    // The list is read without a wait, so disconnect must have delivered the "disconnected"
    // callback by the time it returns.
    EXPECT_EQ(
        (std::vector<std::string>{"connected", "message: part one part two", "message: pong seen", "disconnected"}),
        observer.calls());
    client.setMode(0);
}

TEST_F(WebSocketClientTest, DisconnectDoesNotWaitForeverForAServerThatNeverAnswersTheClose)
{
    Observer observer;
    client.setObserver(&observer);
    client.setMode(1);
    // Shortens the wait for the server's close frame to half a second; disconnect below runs into
    // this limit.
    client.setCloseTimeout(std::chrono::milliseconds(500));
    LogCapture log(Poco::Logger::get("wsclient"));
    client.connect(url("/silent"));
    ASSERT_TRUE(observer.waitFor("connected"));
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    // The observer sees the same ending as after an answered close; the missing answer shows up in
    // the log alone.
    EXPECT_EQ((std::vector<std::string>{"connected", "disconnected"}), observer.calls());
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ("no answer to the close frame; closing the connection", warnings[0]);
}

TEST_F(WebSocketClientTest, AFailedConnectInTheAsynchronousModeReportsTheErrorThenTheEnd)
{
    Observer observer;
    client.setObserver(&observer);
    client.setMode(1);
    // Nothing is expected to listen on port 1, so the connection is refused. In this mode connect
    // does not throw: the failure goes to the observer, and both entries must be there when
    // connect returns, since the list is read at once.
    client.connect("127.0.0.1", 1);
    const auto calls = observer.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(0u, calls[0].rfind("error: ", 0));
    EXPECT_EQ("disconnected", calls[1]);
    EXPECT_FALSE(client.isConnected());
    // Without a connection send drops the text quietly; an exception here would fail the test.
    client.send("dropped without a connection");
}

struct RefusedUrlCase
{
    const char* url;
};

class WebSocketPlainRefusedTest : public ::testing::TestWithParam<RefusedUrlCase>
{};

TEST_P(WebSocketPlainRefusedTest, PlainWebSocketsGoToTheLoopbackOnly)
{
    WSClient client;
    // The exception type matters: a network failure would raise another one, so this shows that
    // the URL is rejected for what it says. The fixture therefore needs no server.
    EXPECT_THROW(client.connect(GetParam().url), Poco::InvalidArgumentException);
    EXPECT_FALSE(client.isConnected());
}

// The cases are a private address, a host name that is not loopback, and a loopback address with
// the wrong scheme. Names under .invalid are reserved and do not resolve.
INSTANTIATE_TEST_SUITE_P(Urls, WebSocketPlainRefusedTest,
                         ::testing::Values(RefusedUrlCase{"ws://10.1.2.3:8080/ws"},
                                           RefusedUrlCase{"ws://example.invalid/ws"},
                                           RefusedUrlCase{"http://127.0.0.1:8080/ws"}));

TEST(WebSocketPlainRefusedHostTest, TheHostAndPortFormIsPlainToo)
{
    WSClient client;
    EXPECT_THROW(client.connect("192.168.1.1", 80), Poco::InvalidArgumentException);
}

// A test CA and two server certificates: one for localhost and 127.0.0.1, one for another name.
class TestCertificates
{
public:
    // The order is fixed: server() signs with ca.key and ca.pem, so the CA must be made first. The
    // folder must already exist.
    explicit TestCertificates(const std::string& folder) : folder_(folder)
    {
        // With -nodes the key is written unencrypted, so openssl does not stop to ask for a
        // passphrase.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Zelvo Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        server("local", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        server("other", "subjectAltName=DNS:other.test");
    }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

private:
    // Makes one server certificate in three steps: the extension file, a key with its signing
    // request, and the CA's signature. The names a client checks come from altNames through the
    // extension file; the subject holds just the short name, such as /CN=local.
    void server(const std::string& name, const std::string& altNames)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before openssl reads it.
        std::ofstream(path(name + ".ext")) << altNames << "\nextendedKeyUsage=serverAuth\n";
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
        openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path(name + ".ext")});
    }

    // Waits for the tool to end. A missing exit status counts as a failure just like a non-zero
    // one. args must not be empty, since its first entry names the failed subcommand.
    static void openssl(const std::vector<std::string>& args)
    {
        PeerProcess tool("/usr/bin/openssl", args);
        if (tool.waitExit() != std::optional<int>(0))
            throw std::runtime_error("openssl " + args[0] + " failed");
    }

    std::string folder_;
};

// Declaration order is initialisation order here: certificates needs ZELVO_ROOT to be set and so
// follows root, and both servers need the finished certificate files.
class WebSocketSecureTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    TestCertificates certificates{std::getenv("ZELVO_ROOT")};
    ServerPeer local{{"--cert", certificates.path("local.pem"), "--key", certificates.path("local.key")}};
    ServerPeer other{{"--cert", certificates.path("other.pem"), "--key", certificates.path("other.key")}};
    WSClient client;
};

TEST_F(WebSocketSecureTest, AServerWithATrustedCertificateForItsNameIsReached)
{
    client.setTrustedCertificates(certificates.path("ca.pem"));
    for (const std::string host : {"localhost", "127.0.0.1"})
    {
        client.connect("wss://" + host + ":" + std::to_string(local.port) + "/ws");
        client.send("over TLS to " + host);
        std::string text;
        EXPECT_TRUE(client.receive(text));
        EXPECT_EQ("over TLS to " + host, text);
        client.disconnect();
    }
}

TEST_F(WebSocketSecureTest, AnUntrustedCertificateIsRefused)
{
    // The test CA is not set as trusted here, although the name would match, so the unknown issuer
    // is the reason for the refusal.
    EXPECT_THROW(client.connect("wss://localhost:" + std::to_string(local.port) + "/ws"), Poco::Exception);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(WebSocketSecureTest, ACertificateForAnotherNameIsRefused)
{
    // The CA is trusted this time, which leaves the name as the reason to refuse: the certificate
    // is for other.test alone.
    client.setTrustedCertificates(certificates.path("ca.pem"));
    EXPECT_THROW(client.connect("wss://localhost:" + std::to_string(other.port) + "/ws"), Poco::Exception);
    EXPECT_THROW(client.connect("wss://127.0.0.1:" + std::to_string(other.port) + "/ws"), Poco::Exception);
    EXPECT_FALSE(client.isConnected());
}

} // namespace

namespace {

using namespace std::chrono_literals;

// A listener that takes connections (the kernel's backlog) and never answers a byte.
class SilentListener
{
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. The calls are chained with ||, so the first failure skips the rest.
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener");
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }

    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

struct SilentCase
{
    const char* name;
    const char* scheme;
};

// With ws the client gets as far as waiting for the upgrade answer, with wss it waits inside the
// TLS handshake. The TCP connection itself succeeds through the backlog in both cases.
class WebSocketClientAttemptTest : public ::testing::TestWithParam<SilentCase>
{
protected:
    std::string url() const
    {
        return std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(silent.port) + "/ws";
    }

    SilentListener silent;
};

// The time-out bounds the whole attempt: TCP connect, TLS handshake and upgrade together.
TEST_P(WebSocketClientAttemptTest, AnUnansweredAttemptEndsAtTheConnectTimeOutAndSendNeverWaitsForIt)
{
    WSClient client;
    client.setConnectTimeout(1000ms);
    std::atomic<bool> attempting{true};
    const auto began = std::chrono::steady_clock::now();
    // EXPECT_THROW also keeps the exception inside the thread; one that escaped the thread
    // function would end the whole process.
    std::thread attempt([&] {
        EXPECT_THROW(client.connect(url()), Poco::TimeoutException);
        attempting = false;
    });
    // Gives the attempt 200 ms to get under way, so that send below overlaps with it.
    std::this_thread::sleep_for(200ms);
    const auto sendBegan = std::chrono::steady_clock::now();
    client.send("dropped while the attempt runs");
    // If send waited for the attempt it would take about 800 ms, the rest of the 1000 ms time-out,
    // and miss this limit clearly.
    EXPECT_LT(std::chrono::steady_clock::now() - sendBegan, 100ms);
    // Shows that the attempt was still running when send returned; without this the short time
    // would prove nothing.
    EXPECT_TRUE(attempting.load());
    attempt.join();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(client.isConnected());
}

TEST_P(WebSocketClientAttemptTest, CancellingEndsTheAttemptAtOnceAndRefusesTheNextUntilAllowed)
{
    WSClient client;
    // A limit of 60 s cannot be what ends the attempt within the second allowed below, so the
    // cancellation must be.
    client.setConnectTimeout(60s);
    std::thread attempt([&] { EXPECT_THROW(client.connect(url()), Poco::Exception); });
    std::this_thread::sleep_for(300ms);
    const auto began = std::chrono::steady_clock::now();
    client.cancelAttempts();
    attempt.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

    const auto refused = std::chrono::steady_clock::now();
    // The cancellation stays in force after the first attempt has ended, so this connect fails
    // without using its 60 s.
    EXPECT_THROW(client.connect(url()), Poco::Exception);
    EXPECT_LT(std::chrono::steady_clock::now() - refused, 1s);

    client.allowAttempts();
    client.setConnectTimeout(300ms);
    // The exception type is the proof: a time-out means the attempt really ran to its 300 ms limit
    // and was not refused by the earlier cancellation.
    EXPECT_THROW(client.connect(url()), Poco::TimeoutException);
}

// The last argument names the tests by the name field, giving the endings Plain and Secure instead
// of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketClientAttemptTest,
                         ::testing::Values(SilentCase{"Plain", "ws"}, SilentCase{"Secure", "wss"}),
                         [](const ::testing::TestParamInfo<SilentCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST(WebSocketClientHostPortAttemptTest, TheHostAndPortFormHasTheSameBound)
{
    SilentListener silent;
    WSClient client;
    client.setConnectTimeout(700ms);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(client.connect("127.0.0.1", silent.port), Poco::TimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

} // namespace
