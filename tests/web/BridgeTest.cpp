// The secure WebSocket bridge in this process, a python3-websockets page over wss trusting
// only the bridge's own CA, and a scripted local-link server as the service: the CORS answer
// and Origin checks, the page notices driven by the registry, relaying of messages and
// control frames, and the ways a page connection ends.
#include "Peer.h"

#include "common/PageNotices.h"
#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"
#include "service/web/Mediator.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace webtest;
using common::PageNotice;
using common::pageNoticeText;

// The bridge learns the service's port and the auto_updating flag from this key, so the tests
// steer it by writing there.
const char kConfigKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config";
// A subdomain of the example.test that SetUp() configures, so the bridge accepts it.
const char kPageOrigin[] = "https://www.example.test";

bool isMessage(const Json::Value& event, const std::string& text)
{
    return event["event"].asString() == "message" && event["text"].asString() == text;
}

bool isNotice(const Json::Value& event, PageNotice notice)
{
    return isMessage(event, pageNoticeText(notice));
}

// Looks once and does not wait, so it suits lines that must have been written by the time of the
// call; for others there is waitForLines().
bool logged(const LogCapture& log, const std::string& text)
{
    for (const auto& line : log.lines())
        if (line.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Waits until the log holds count lines containing text.
bool waitForLines(const LogCapture& log, const std::string& text, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;)
    {
        // Counts afresh in each round, so lines written before the call count too. It is satisfied
        // by more than count lines; a test that needs an exact number has to count them itself.
        std::size_t found = 0;
        for (const auto& line : log.lines())
            if (line.text.find(text) != std::string::npos)
                ++found;
        if (found >= count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool isClosed(const Json::Value& event)
{
    return event["event"].asString() == "closed";
}

// Prepares the configuration but leaves the start to the test, through startBridge(), so that a
// test can change settings such as pendingLimit or timeout first. The scripted service is optional
// and comes from startService().
class BridgeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configuration->setString("WsHTTPSServer.ports", std::to_string(port));
        configuration->setString("WsHTTPSServer.domains", "example.test");
        configuration->setString("WsHTTPSServer.certificateFolder", platform::windowsPath(temp.path() + "/private"));
        configuration->setString("WsHTTPSServer.caCertificate", platform::windowsPath(caPath()));
        // With port 0 there is no service yet: a page is told 710 until startService() writes a
        // real port.
        setServicePort(0);
    }

    void startBridge()
    {
        // The true makes the new AutoPtr add a reference of its own. Without it, both pointers
        // would release the same single reference, and the configuration would be freed twice.
        mediator =
            std::make_unique<service::Mediator>(Poco::AutoPtr<Poco::Util::AbstractConfiguration>(configuration, true));
        mediator->start();
        // An ASSERT leaves only the function it stands in, so the test itself goes on after a
        // failure here.
        ASSERT_EQ(std::vector<int>{port}, mediator->listeningPorts());
    }

    // The temporary folder starts empty and the bridge writes this file, so clients can load it
    // only after startBridge().
    std::string caPath() const { return temp.path() + "/public/zelvo-ca.pem"; }

    // A page written by hand over TLS, its upgrade asked for (the answer is left unread).
    Poco::Net::SecureStreamSocket handMadePage() const
    {
        // The last argument keeps the system's own CAs out, so with VERIFY_STRICT the handshake
        // succeeds only for a certificate issued by the bridge's CA.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caPath(),
                                                                 Poco::Net::Context::VERIFY_STRICT, 9, false);
        Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                                             context);
        const std::string upgrade =
            std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ") + kPageOrigin
            + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n";
        socket.sendBytes(upgrade.data(), static_cast<int>(upgrade.size()));
        return socket;
    }

    // May be called while the bridge is running: it picks the new port up by itself, as the test
    // of the notice sequence shows by starting the service after the page.
    void setServicePort(int servicePort) { platform::RegistryKey(kConfigKey).setInt("port", servicePort); }
    void setAutoUpdating(bool on) { platform::RegistryKey(kConfigKey).setInt("auto_updating", on ? 1 : 0); }

    // When the scripted service sends its greeting. Until then the bridge holds back the texts of
    // the page.
    enum class Greeting
    {
        AtOnce,
        Never,
        OnCommand
    };

    // A scripted service; its port is put into the registry.
    std::unique_ptr<Peer> startService(Greeting greeting = Greeting::AtOnce)
    {
        // The first argument picks the script's role: link for the service here, page in
        // openPage().
        std::vector<std::string> arguments{"link"};
        if (greeting == Greeting::Never)
            arguments.push_back("--no-greeting");
        if (greeting == Greeting::OnCommand)
            arguments.push_back("--greet-on-command");
        auto link = std::make_unique<Peer>(arguments);
        const auto ready = link->next();
        // Throws because an ASSERT cannot be used in a function that returns a value.
        if (!ready || !ready->isMember("port"))
            throw std::runtime_error("the scripted service did not start");
        // Written only after the script has reported its port, so the bridge does not try a
        // service that is still starting.
        setServicePort(ready->get("port", 0).asInt());
        return link;
    }

    std::unique_ptr<Peer> openPage(const std::string& origin = kPageOrigin)
    {
        return std::make_unique<Peer>(
            std::vector<std::string>{"page", "--port", std::to_string(port), "--ca", caPath(), "--origin", origin});
    }

    // A page that has seen 804 and 802 (the service's greeting may still be on its way).
    std::unique_ptr<Peer> openConnectedPage()
    {
        // The 802 notice needs a connection to the service, so startService() has to come before
        // this. It is an EXPECT because the function returns a value; until() passes over the
        // events before the match.
        auto page = openPage();
        EXPECT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::ServiceStarted); }));
        return page;
    }

    static Json::Value sendCommand(const std::string& text)
    {
        Json::Value command;
        command["op"] = "send";
        command["text"] = text;
        return command;
    }

    static Json::Value op(const std::string& name)
    {
        Json::Value command;
        command["op"] = name;
        return command;
    }

    // The first member, so it is destroyed last and the registry the bridge reads outlasts the
    // bridge.
    platform::test::TestRoot root;
    testsupport::TempFolder temp;
    // Held from here on: a port handed out and let go may be taken before the bridge binds it.
    testsupport::HeldPort heldPort;
    // Has to follow heldPort, from which it is initialised.
    int port = heldPort.port();
    Poco::AutoPtr<Poco::Util::MapConfiguration> configuration{new Poco::Util::MapConfiguration};
    // The last member, so the bridge is destroyed first, while its port, folder and registry still
    // exist. It is null until a test starts the bridge.
    std::unique_ptr<service::Mediator> mediator;
};

// --- HTTP side: the CORS answer and the Origin check --------------------------------------

struct HttpCase
{
    const char* name;
    const char* method;
    const char* origin; // nullptr: no Origin header
    int status;
    const char* webSocketVersion = nullptr; // asks for an upgrade with this version
};

// GoogleTest prints the parameter with this in its messages, instead of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const HttpCase& c)
{
    return out << c.name;
}

class HttpTest : public BridgeFixture, public ::testing::WithParamInterface<HttpCase>
{};

TEST_P(HttpTest, AnswersByMethodAndOrigin)
{
    startBridge();
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caPath(),
                                                             Poco::Net::Context::VERIFY_STRICT, 9, false);
    // Written by hand: a client session would replace the Connection header of an upgrade.
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                                         context);
    std::string request = std::string(GetParam().method) + " /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (GetParam().origin)
        request += std::string("Origin: ") + GetParam().origin + "\r\n";
    if (GetParam().webSocketVersion)
        request +=
            std::string("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
            + "Sec-WebSocket-Version: " + GetParam().webSocketVersion + "\r\n";
    else
        request += "Connection: close\r\n";
    request += "\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    Poco::Net::SocketStream stream(socket);
    Poco::Net::HTTPResponse response;
    response.read(stream);
    std::string content;
    // Poco reports an absent length as -1, so content then stays empty and the read below asks for
    // 0 bytes. Otherwise the read waits for exactly the announced number.
    if (response.getContentLength() > 0)
        content.resize(static_cast<std::size_t>(response.getContentLength()));
    stream.read(&content[0], static_cast<std::streamsize>(content.size()));

    EXPECT_EQ(GetParam().status, response.getStatus());
    if (GetParam().status == 200)
    {
        // The accepted origin is sent back as it came, port included. Every case that expects 200
        // has an origin, so the null pointer of the others does not get here.
        EXPECT_EQ(GetParam().origin, response.get("Access-Control-Allow-Origin", ""));
        EXPECT_EQ("GET, OPTIONS", response.get("Access-Control-Allow-Methods", ""));
        // The answer depends on the Origin header, so a cache must not hand one site's answer to
        // another.
        EXPECT_EQ("Origin", response.get("Vary", ""));
        EXPECT_EQ("", content);
    }
    else
    {
        // Holds for an accepted origin too: GetWithoutUpgrade gets its 400 without this header.
        EXPECT_FALSE(response.has("Access-Control-Allow-Origin"));
    }
    if (GetParam().webSocketVersion)
    {
        EXPECT_EQ("13", response.get("Sec-WebSocket-Version", "")) << "the version the bridge speaks";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpTest,
    ::testing::Values(HttpCase{"ExactDomain", "OPTIONS", "https://example.test", 200},
                      HttpCase{"Subdomain", "OPTIONS", "https://www.example.test", 200},
                      HttpCase{"WithPort", "OPTIONS", "https://www.example.test:8443", 200},
                      HttpCase{"HostMerelyEndingInTheDomain", "OPTIONS", "https://badexample.test", 501},
                      HttpCase{"DomainAsAPrefix", "OPTIONS", "https://example.test.evil.net", 501},
                      HttpCase{"HttpScheme", "OPTIONS", "http://www.example.test", 501},
                      HttpCase{"LetterCase", "OPTIONS", "https://WWW.EXAMPLE.TEST", 501},
                      HttpCase{"NoOrigin", "OPTIONS", nullptr, 501},
                      HttpCase{"GetWithoutUpgrade", "GET", "https://www.example.test", 400},
                      HttpCase{"GetWithoutOrigin", "GET", nullptr, 501},
                      HttpCase{"UnsupportedWebSocketVersion", "GET", "https://www.example.test", 400, "8"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(BridgeFixture, HttpPageOfARefusedOriginCannotOpenAWebSocket)
{
    startBridge();
    auto page = openPage("https://badexample.test");
    // The upgrade is not completed, so the page script's first event is refused with the HTTP
    // status, and no open event comes before it.
    const auto event = page->next();
    ASSERT_TRUE(event);
    EXPECT_EQ("refused", (*event)["event"].asString());
    EXPECT_EQ(501, (*event)["status"].asInt());
}

// Also used as the exit status of the child in knockAs(), so the values have to fit into the 8
// bits that a parent gets to see.
enum class Knock
{
    Answered,
    ClosedUnheard,
    KeptOpen,
    Failed
};

// A client of another account: it sends the start of a TLS record (the bridge answers a broken
// one with an alert) and reports whether the bridge answered, closed the connection without a
// byte, or kept it open for 20 s. Only async-signal-safe calls after the fork.
Knock knockAs(unsigned uid, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bridge's threads run in this process, and fork() copies only the calling one. A lock
    // that another thread held at that moment stays locked in the child, so the child allocates
    // nothing and leaves through _exit() on every path.
    const pid_t child = ::fork();
    if (child == 0)
    {
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups. The same number serves as user and group.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(static_cast<int>(Knock::Failed));
        // Made after the change of user, so that the socket belongs to the account the bridge is
        // to judge.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(static_cast<int>(Knock::Failed));
        // The escape \x05 ends at the h, which is no hex digit; a text beginning with a to f would
        // be drawn into it. The 5 is the length of hello, and the send below leaves out the
        // closing zero byte.
        const char record[] = "\x16\x03\x01\x00\x05hello";
        (void)!::send(fd, record, sizeof(record) - 1, MSG_NOSIGNAL);
        pollfd entry{fd, POLLIN, 0};
        // Nothing to read within 20 s, not even an end of the connection: the bridge has kept it
        // open.
        if (::poll(&entry, 1, 20000) == 0)
            ::_exit(static_cast<int>(Knock::KeptOpen));
        // Readable may also mean an end or a reset. One byte or more is an answer; both 0 and -1
        // count as closed unheard.
        char answer[64];
        ::_exit(static_cast<int>(::read(fd, answer, sizeof(answer)) > 0 ? Knock::Answered : Knock::ClosedUnheard));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status of its own and counts as Failed.
    return WIFEXITED(status) ? static_cast<Knock>(WEXITSTATUS(status)) : Knock::Failed;
}

// Another account is turned away at the accept, before TLS and whatever its Origin would be,
// with one log line; a page of this process's user is served after it.
TEST_F(BridgeFixture, HttpAnotherAccountIsClosedBeforeTls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another account";
    LogCapture log(Poco::Logger::get("Mediator"));
    startBridge();
    // Any number other than this process's user will do. No account with it has to exist, as
    // setuid() takes the bare number.
    const unsigned other = 4242;
    EXPECT_EQ(Knock::ClosedUnheard, knockAs(other, port));
    const std::string line = "a process of user " + std::to_string(other) + " may not connect";
    EXPECT_TRUE(waitForLines(log, line, 1));
    std::size_t lines = 0;
    // waitForLines() is content with more than one line, so the exact number is counted here.
    for (const auto& entry : log.lines())
        lines += entry.text.find(line) != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, lines);
    // The same bytes from this process's own user do get an answer, so the account alone made the
    // difference above.
    EXPECT_EQ(Knock::Answered, knockAs(::geteuid(), port));
    auto service = startService();
    openConnectedPage();
}

// --- The page notices, driven by the registry ----------------------------------------------

TEST_F(BridgeFixture, NoticeSequenceFollowsTheServiceLink)
{
    startBridge();
    auto page = openPage();
    // next() takes the events one by one, so nothing may come between open and the first two
    // notices. Further down, until() passes over whatever lies before the match.
    auto first = page->next();
    ASSERT_TRUE(first);
    EXPECT_EQ("open", (*first)["event"].asString());
    first = page->next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(isNotice(*first, PageNotice::PluginIsUp)) << first->toStyledString();
    auto second = page->next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(isNotice(*second, PageNotice::ServiceNotRunning)) << "port 0 gives 710: " << second->toStyledString();

    auto link = startService();
    // 802 comes once the bridge's connect completes, which may be before the service has
    // accepted it: a close before the greeting could find nothing to close.
    const auto greeted = [](const Json::Value& e) { return e["event"].asString() == "greeted"; };
    ASSERT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::ServiceStarted); }))
        << "a connection gives 802";
    ASSERT_TRUE(link->until(greeted));

    link->command(op("close"));
    ASSERT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::ServiceDisconnected); }))
        << "a disconnection gives 711";

    // The script goes on listening at the same port after its close, and the bridge connects again
    // without a change in the registry.
    ASSERT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::ServiceStarted); }))
        << "the link comes back";
    ASSERT_TRUE(link->until(greeted));
    // Set before the close, because the flag decides whether the page is told of the lost link
    // with 711 or with 801.
    setAutoUpdating(true);
    link->command(op("close"));
    ASSERT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::AutoUpdating); }))
        << "a disconnection while auto_updating is set gives 801";
}

TEST_F(BridgeFixture, NoticeForARefusedConnectionIs713)
{
    startBridge();
    // The port is held but nobody listens on it, so a connection is refused, and no other process
    // can start a service there during the test.
    const testsupport::HeldPort nothingListens;
    // Written before the page opens, so the page does not meet port 0 and its 710 notice, which
    // the loop at the end rules out.
    setServicePort(nothingListens.port());
    auto page = openPage();
    std::vector<std::string> seen;
    // The last argument is called with the events on the way to the match, which collects their
    // texts for the check below.
    ASSERT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::CantConnectRestarting); }, 30s,
                            [&](const Json::Value& e) { seen.push_back(e["text"].asString()); }));
    for (const auto& text : seen)
        EXPECT_NE(pageNoticeText(PageNotice::ServiceNotRunning), text);
}

// --- Relaying -----------------------------------------------------------------------------

struct RelayCase
{
    const char* name;
    std::vector<std::size_t> parts; // one part: a whole message; more: its fragments
};

std::ostream& operator<<(std::ostream& out, const RelayCase& c)
{
    return out << c.name;
}

class RelayTest : public BridgeFixture, public ::testing::WithParamInterface<RelayCase>
{};

// Repeats the alphabet from a letter set by the seed: 'x' is 120, and 120 % 26 = 16, so the text
// starts with q; seeds 'a' and 'b' start with t and u. Neighbouring fragments thus differ, and a
// swapped or shifted part shows. Each letter is one byte, so size() is also the length on the
// wire.
std::string patterned(std::size_t size, char seed)
{
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (static_cast<std::size_t>(seed) + i) % 26);
    return text;
}

TEST_P(RelayTest, MessagesUpToTheLinkLimitRelayIntactBothWays)
{
    startBridge();
    auto link = startService();
    auto page = openConnectedPage();
    Json::Value command;
    std::string whole;
    // One part goes out as an ordinary message; several go out as the fragments of a single
    // message.
    if (GetParam().parts.size() == 1)
    {
        whole = patterned(GetParam().parts[0], 'x');
        command = sendCommand(whole);
    }
    else
    {
        command = op("fragments");
        char seed = 'a';
        for (const std::size_t size : GetParam().parts)
        {
            const std::string part = patterned(size, seed++);
            command["parts"].append(part);
            whole += part;
        }
    }
    page->command(command);
    // The service has to see one message however many fragments there were: for ThreeFragments one
    // of 5 + 8193 + 11 = 8209 bytes.
    const auto received = link->until([](const Json::Value& e) { return e["event"].asString() == "received"; });
    ASSERT_TRUE(received);
    EXPECT_EQ(whole.size(), (*received)["length"].asUInt());
    // The service echoes the text. Stopping at a closed event as well makes a refused message fail
    // at once instead of after the time limit.
    const auto echoed = page->until([&](const Json::Value& e) { return isMessage(e, whole) || isClosed(e); });
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(isMessage(*echoed, whole));
}

// 65535 bytes is the longest message the link takes, and one byte more is the subject of the next
// test. FragmentsToTheLimit reaches it exactly: 30000 + 30000 + 5535.
INSTANTIATE_TEST_SUITE_P(Sizes, RelayTest,
                         ::testing::Values(RelayCase{"Small", {17}}, RelayCase{"OneReceiveBuffer", {8192}},
                                           RelayCase{"OneByteMore", {8193}}, RelayCase{"LinkLimit", {65535}},
                                           RelayCase{"ThreeFragments", {5, 8193, 11}},
                                           RelayCase{"FragmentsToTheLimit", {30000, 30000, 5535}}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct TooLongCase
{
    const char* name;
    std::vector<std::size_t> parts;
};

class RelayTooLongTest : public BridgeFixture, public ::testing::WithParamInterface<TooLongCase>
{};

TEST_P(RelayTooLongTest, AMessageOverTheLinkLimitClosesThePageConnection)
{
    startBridge();
    auto link = startService();
    auto page = openConnectedPage();
    LogCapture log(Poco::Logger::get("WSRequestHandler"));
    // The OneFrame case uses this command too; with a single part the message is one frame.
    Json::Value command = op("fragments");
    for (const std::size_t size : GetParam().parts)
        command["parts"].append(std::string(size, 'z'));
    page->command(command);
    const auto closed = page->until(isClosed);
    ASSERT_TRUE(closed);
    // 1009 is the WebSocket code for a message that is too big.
    EXPECT_EQ(1009, (*closed)["code"].asInt());
    // Looked for without waiting, so the reason has to be in the log by the time the page hears of
    // the close.
    EXPECT_TRUE(logged(log, "A page message is longer than 65535 bytes"));
}

// Both cases are one byte over the limit. In Fragments each part alone would pass, but 40000 +
// 25536 = 65536, so the sum is what counts.
INSTANTIATE_TEST_SUITE_P(Sizes, RelayTooLongTest,
                         ::testing::Values(TooLongCase{"OneFrame", {65536}}, TooLongCase{"Fragments", {40000, 25536}}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// The bridge's side of a hand-made page: the upgrade's answer skipped, then frames as sent.
class FramesFromTheBridge
{
public:
    // Keeps a reference, so the socket has to outlive this object.
    explicit FramesFromTheBridge(Poco::Net::SecureStreamSocket& socket) : socket_(socket) {}

    // The next frame's opcode and payload; nothing at the end of the connection.
    std::optional<std::pair<int, std::string>> next()
    {
        std::size_t end = 0;
        // On the first call, reads up to the blank line that ends the HTTP answer. Bytes after it
        // already belong to the first frame and stay in bytes_.
        while ((end = bytes_.find("\r\n\r\n")) == std::string::npos && !upgraded_)
            if (!more())
                return std::nullopt;
        if (!upgraded_)
            bytes_.erase(0, end + 4);
        upgraded_ = true;
        if (!need(2))
            return std::nullopt;
        // The low 7 bits are the length itself up to 125; 126 announces 2 further length bytes and
        // 127 announces 8. No mask key is expected, as a server sends its frames unmasked.
        std::size_t length = static_cast<std::uint8_t>(bytes_[1]) & 0x7f;
        std::size_t header = 2;
        if (length >= 126)
        {
            header = length == 126 ? 4 : 10;
            if (!need(header))
                return std::nullopt;
            length = 0;
            // High byte first: the length bytes 0x01 0x00 give 256.
            for (std::size_t i = 2; i < header; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(bytes_[i]);
        }
        if (!need(header + length))
            return std::nullopt;
        // The low four bits of the first byte are the opcode: a close arrives as 0x88 and is
        // returned as 0x8, without the bit that marks the last fragment.
        std::pair<int, std::string> frame{bytes_[0] & 0x0f, bytes_.substr(header, length)};
        bytes_.erase(0, header + length);
        return frame;
    }

private:
    // False at the end of the connection. A receive timeout or a reset comes out as a Poco
    // exception and passes through next() to the test.
    bool more()
    {
        char chunk[16384];
        const int received = socket_.receiveBytes(chunk, sizeof chunk);
        if (received <= 0)
            return false;
        bytes_.append(chunk, static_cast<std::size_t>(received));
        return true;
    }
    // May read more than count bytes; the surplus stays in bytes_ for the following frames.
    bool need(std::size_t count)
    {
        while (bytes_.size() < count)
            if (!more())
                return false;
        return true;
    }

    Poco::Net::SecureStreamSocket& socket_;
    std::string bytes_;
    bool upgraded_ = false;
};

// A frame as a page sends it: masked (with a zero key, so the payload stays as it is).
std::string pageFrame(std::uint8_t head, const std::string& payload)
{
    // The first byte holds the final-fragment bit and the opcode: 0x81 is a whole text message,
    // 0x88 a close.
    std::string frame(1, static_cast<char>(head));
    // The 0x80 is the mask bit, which a client's frames must carry. From 126 bytes on, the 8-byte
    // form of the length is used throughout, with its lowest three bytes filled: 65536 becomes 1,
    // 0, 0. That is enough for payloads below 16 MiB.
    if (payload.size() < 126)
        frame += static_cast<char>(0x80 | payload.size());
    else
        frame += std::string{static_cast<char>(0x80 | 127),
                             0,
                             0,
                             0,
                             0,
                             0,
                             static_cast<char>(payload.size() >> 16),
                             static_cast<char>(payload.size() >> 8),
                             static_cast<char>(payload.size())};
    return frame + std::string(4, '\0') + payload;
}

void sendAll(Poco::Net::SecureStreamSocket& socket, const std::string& bytes)
{
    // sendBytes() may take fewer bytes than it was offered, so the loop goes on from where the
    // last call stopped.
    for (std::size_t sent = 0; sent < bytes.size();)
        sent += static_cast<std::size_t>(socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent)));
}

class RelayCloseHandshakeTest : public BridgeFixture, public ::testing::WithParamInterface<bool>
{};

// A message over the link's limit, sent whole: the bridge's close (1009) reaches the page, and
// the bridge reads what the page still sends; the connection then ends with the TCP close, not
// a reset (a socket closed with unread bytes is reset, and a page may lose the close frame to
// it): once the page answers the close, or after a bounded wait for a page that does not.
TEST_P(RelayCloseHandshakeTest, TheBridgesCloseAwaitsThePageAndEndsWithoutAReset)
{
    const bool pageAnswers = GetParam();
    startBridge();
    Poco::Net::SecureStreamSocket socket = handMadePage();
    // Keeps a bridge that does not close from blocking the test: a read then ends with a timeout
    // exception after 30 s.
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    FramesFromTheBridge frames(socket);
    sendAll(socket, pageFrame(0x81, std::string(65536, 'z')));
    std::optional<std::pair<int, std::string>> frame;
    // The page notices come as text frames ahead of the close and are passed over. The loop also
    // ends at the end of the connection, with frame empty.
    while ((frame = frames.next()) && frame->first != 0x8)
    {
    }
    ASSERT_TRUE(frame) << "no close frame came";
    ASSERT_GE(frame->second.size(), 2u);
    // The first two payload bytes are the close code, high byte first: 0x03 0xf1 is 3 * 256 + 241
    // = 1009.
    EXPECT_EQ(1009, (static_cast<std::uint8_t>(frame->second[0]) << 8) | static_cast<std::uint8_t>(frame->second[1]));
    // Answers with the same code and without the reason text. The silent page sends nothing, and
    // the bridge has to end the connection by its own time limit.
    if (pageAnswers)
        sendAll(socket, pageFrame(0x88, frame->second.substr(0, 2)));

    // The TLS close, then the TCP one; a reset that follows it shows as a hang-up with an error.
    std::string ending;
    try
    {
        char rest[256];
        while (socket.receiveBytes(rest, sizeof rest) > 0)
        {
        }
        // Nothing asked for: only an error or a hang-up is reported, and a clean close has neither.
        pollfd hangUp{static_cast<int>(socket.impl()->sockfd()), 0, 0};
        ending = ::poll(&hangUp, 1, 1000) == 0 ? "closed" : "reset";
    }
    catch (const Poco::Exception& e)
    {
        // A reset or a timeout during the read puts its own text here, so the failed comparison
        // names the cause.
        ending = e.displayText();
    }
    EXPECT_EQ("closed", ending);
}

INSTANTIATE_TEST_SUITE_P(Page, RelayCloseHandshakeTest, ::testing::Values(true, false),
                         [](const auto& paramInfo) { return paramInfo.param ? "Answers" : "StaysSilent"; });

TEST_F(BridgeFixture, RelayDeliversTextsSentBeforeTheServiceGreetedInOrderAfterIt)
{
    startBridge();
    auto link = startService(Greeting::OnCommand);
    LogCapture log(Poco::Logger::get("WSRequestHandler"));
    auto page = openConnectedPage();
    // From here on the link is up and lacks only the greeting, which this script sends on command.
    ASSERT_TRUE(link->until([](const Json::Value& e) { return e["event"].asString() == "hello"; }));
    const std::vector<std::string> texts{"first", "second text", "third text!"};
    for (const auto& text : texts)
        page->command(sendCommand(text));
    // The texts have to be with the bridge before the greeting; otherwise they could be relayed
    // directly, and the buffer would go untested.
    ASSERT_TRUE(waitForLines(log, "Frame received", texts.size())) << "the texts reached the bridge";
    EXPECT_TRUE(waitForLines(log, "First need to complete handshake.", texts.size()))
        << "connected, not yet greeted: each text waits with a warning";
    link->command(op("greet"));
    EXPECT_TRUE(waitForLines(log, "Transfer buffered messages to SERVICE", 1));
    for (const auto& text : texts)
    {
        const auto received = link->until([](const Json::Value& e) { return e["event"].asString() == "received"; });
        ASSERT_TRUE(received);
        // A received event tells only the length, and the second and third text are both 11 long.
        // It is the echoed text on the page that proves the order.
        EXPECT_EQ(text.size(), (*received)["length"].asUInt());
        ASSERT_TRUE(page->until([&](const Json::Value& e) { return isMessage(e, text) || isClosed(e); }));
    }
}

TEST_F(BridgeFixture, RelayAnswersAPingAndEchoesAClose)
{
    startBridge();
    auto page = openPage();
    // No service is started in this test: the bridge answers ping and close itself.
    ASSERT_TRUE(page->until([](const Json::Value& e) { return isNotice(e, PageNotice::PluginIsUp); }));
    page->command(op("ping"));
    ASSERT_TRUE(page->until([](const Json::Value& e) { return e["event"].asString() == "pong"; }));
    page->command(op("close"));
    const auto closed = page->until(isClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(1000, (*closed)["code"].asInt()) << "the close was echoed";
}

class RelaySecretsTest : public BridgeFixture, public ::testing::WithParamInterface<bool>
{};

TEST_P(RelaySecretsTest, RelayMasksSecretsInEveryLogLine)
{
    const bool serviceAnswers = GetParam();
    startBridge();
    // Without the service's greeting the text waits in the cache and is dropped at the end.
    auto link = startService(serviceAnswers ? Greeting::AtOnce : Greeting::Never);
    LogCapture handlerLog(Poco::Logger::get("WSRequestHandler"));
    LogCapture linkLog(Poco::Logger::get("common.cmtr"));
    LogCapture rootLog;
    auto page = openConnectedPage();
    const std::string secret =
        R"({"name":"signIn","data":{"userId":"u","accessToken":"tok-SECRET-1","password":"pw-SECRET-2"}})";
    page->command(sendCommand(secret));
    if (serviceAnswers)
    {
        // Only the log is masked; the message itself has to come back with its secrets intact.
        ASSERT_TRUE(page->until([&](const Json::Value& e) { return isMessage(e, secret); })) << "relayed unchanged";
    }
    page->command(op("close"));
    ASSERT_TRUE(page->until(isClosed));
    // Ends the connections before the logs are searched, since logged() does not wait for a late
    // line such as the one about the dropped text.
    mediator->stop();
    // Proves that the message was logged at all; without such a line the search below would pass
    // on an empty log.
    EXPECT_TRUE(logged(handlerLog, serviceAnswers ? "to WEB: " : "Dropped a page message"));
    for (const LogCapture* log : {&handlerLog, &linkLog, &rootLog})
        for (const auto& line : log->lines())
            EXPECT_EQ(std::string::npos, line.text.find("SECRET")) << line.text;
}

INSTANTIATE_TEST_SUITE_P(ServiceAnswers, RelaySecretsTest, ::testing::Bool());

// --- How page connections end -------------------------------------------------------------

TEST_F(BridgeFixture, LifecycleStoppingTheBridgeClosesOpenPages)
{
    startBridge();
    auto link = startService();
    auto page = openConnectedPage();
    mediator->stop();
    const auto closed = page->until(isClosed);
    ASSERT_TRUE(closed);
    // 1001 is the WebSocket code of an endpoint that is going away.
    EXPECT_EQ(1001, (*closed)["code"].asInt());
    EXPECT_TRUE(mediator->listeningPorts().empty());
}

TEST_F(BridgeFixture, LifecycleTooManyTextsWaitingForTheServiceCloseThePage)
{
    // Set before startBridge(), so that the bridge starts with the small limit.
    configuration->setInt("WsHTTPSServer.pendingLimit", 3);
    startBridge();
    auto link = startService(Greeting::Never);
    auto page = openConnectedPage();
    // Three texts may wait; the fourth is one too many and closes the page.
    for (int i = 0; i < 4; ++i)
        page->command(sendCommand("{\"name\":\"getAllStatuses\",\"data\":{}}"));
    const auto closed = page->until(isClosed);
    ASSERT_TRUE(closed);
    // 1013 asks the page to try again later, so the bridge tells a service that is not ready apart
    // from a fault of the page.
    EXPECT_EQ(1013, (*closed)["code"].asInt());
}

TEST_F(BridgeFixture, LifecycleTooManyBytesWaitingForTheServiceCloseThePage)
{
    // Fewer texts than the limit, but more bytes than the link would take at the greeting:
    // the last of them passes 2 MiB (the page ends at the close, so no text follows it).
    startBridge();
    auto link = startService(Greeting::Never);
    auto page = openConnectedPage();
    // Each text is 40 + 60000 + 3 = 60043 bytes, under the limit for a single message. 34 of them
    // make 2,041,462 bytes and 35 make 2,101,505, which passes the 2,097,152 of 2 MiB.
    const std::string big = "{\"name\":\"getAllStatuses\",\"data\":{\"pad\":\"" + std::string(60000, 'x') + "\"}}";
    for (int i = 0; i < 35; ++i)
        page->command(sendCommand(big));
    const auto closed = page->until(isClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(1013, (*closed)["code"].asInt());
}

TEST_F(BridgeFixture, LifecycleGivingUpOnTheServiceClosesThePage)
{
    startBridge();
    const testsupport::HeldPort nothingListens;
    setServicePort(nothingListens.port());
    auto page = openPage();
    int refusals = 0;
    // The page is told of each refused attempt, so counting the notices counts the attempts. The
    // long limit leaves room for the pauses between them.
    const auto closed = page->until(isClosed, 120s, [&](const Json::Value& e) {
        if (isNotice(e, PageNotice::CantConnectRestarting))
            ++refusals;
    });
    ASSERT_TRUE(closed);
    EXPECT_EQ(1013, (*closed)["code"].asInt());
    // The bridge gives up after the eleventh refusal, and the close follows it.
    EXPECT_EQ(11, refusals);
}

TEST_F(BridgeFixture, LifecycleDestroyingARunningBridgeStopsItsServers)
{
    startBridge();
    auto link = startService();
    auto page = openConnectedPage();
    // Destroyed without a call to stop(), so the destructor has to close the pages itself, with
    // the same 1001 as an ordinary stop.
    mediator.reset();
    const auto closed = page->until(isClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(1001, (*closed)["code"].asInt());
    // heldPort still holds the port but does not listen on it, so a connection could only succeed
    // if a server of the bridge were left over.
    EXPECT_FALSE(testsupport::waitForPort(static_cast<std::uint16_t>(port), 100ms)) << "nothing listens any more";
}

TEST_F(BridgeFixture, LifecycleAFrameLeftUnfinishedEndsTheConnection)
{
    configuration->setInt("WsHTTPSServer.timeout", 1);
    startBridge();
    Poco::Net::SecureStreamSocket socket = handMadePage();
    // A masked text frame announcing a 16-bit length, cut after the first length byte.
    const unsigned char partialHeader[] = {0x81, 0xFE, 0x01};
    socket.sendBytes(partialHeader, sizeof partialHeader);

    // Far longer than the bridge's own timeout set above, so a timeout here means that the bridge
    // kept the connection open.
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    bool ended = false;
    try
    {
        char buffer[4096];
        // Reads and drops the answer to the upgrade and the notices until the connection ends.
        while (socket.receiveBytes(buffer, sizeof buffer) > 0)
        {
        }
        ended = true;
    }
    catch (const Poco::TimeoutException&)
    {
        // Caught ahead of its base class Poco::Exception, whose handler would count a connection
        // that is still open as ended.
        ended = false;
    }
    catch (const Poco::Exception&)
    {
        ended = true; // reset by the bridge
    }
    EXPECT_TRUE(ended) << "a stream cut inside a frame cannot be resumed; the bridge closes it";
}

TEST_F(BridgeFixture, LifecycleBadPortItemsAreSkipped)
{
    const testsupport::HeldPort secondPort;
    const int second = secondPort.port();
    // Of the five items two are usable: 0 and 70000 are no ports to listen on, and the one with an
    // x in front is no number although a valid port follows it.
    configuration->setString("WsHTTPSServer.ports", "0; x" + std::to_string(port) + " ;" + std::to_string(port)
                                                        + ";70000;" + std::to_string(second));
    // Built by hand, because startBridge() expects exactly one listening port, and because the log
    // has to be captured before start() reads the list.
    mediator =
        std::make_unique<service::Mediator>(Poco::AutoPtr<Poco::Util::AbstractConfiguration>(configuration, true));
    LogCapture log(Poco::Logger::get("Mediator"));
    mediator->start();
    // The ports come in the order of the configuration. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ((std::vector<int>{port, second}), mediator->listeningPorts());
    EXPECT_TRUE(logged(log, "Ignoring the websocket port \"70000\""));
    // stop() has to give up both ports, or the second start could not listen on them again.
    mediator->stop();
    mediator->start();
    EXPECT_EQ((std::vector<int>{port, second}), mediator->listeningPorts()) << "a stopped bridge starts again";
}

} // namespace
