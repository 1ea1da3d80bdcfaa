/*
 * Runs a real HTTPSession over loopback TCP against a scripted server and checks both directions
 * of the traffic: the bytes the session writes and what it makes of the bytes it gets back. The
 * fixture starts the server, connects the session to it and keeps both for the test; most tests
 * are tables of cases run through one parameterised body. A case fixes the answer, makes one call
 * with a collecting sink, then compares the recorded request, the delivered bytes, the exception
 * or whether the connection may be reused. Fixture tests must call serve() or answer() first,
 * since server and session are null until then.
 */
#include "downloader/HTTPSession.h"
#include "downloader/VAVException.h"

#include "tests/support/HttpReplies.h"
#include "tests/support/Network.h"
#include "tests/support/ScriptedServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ScriptedServer;
using Reply = ScriptedServer::Reply;

// Collects what a transfer hands to its sink.
struct Collected
{
    std::string bytes;
    // Counts sink calls separately from bytes, because an empty piece leaves the byte string
    // unchanged and would otherwise go unnoticed.
    int pieces = 0;
    // The returned function holds a pointer to this object, so the object must stay in place and
    // alive until the transfer ends.
    vav::DataSink sink()
    {
        return [this](const char* data, std::int64_t size) {
            bytes.append(data, static_cast<std::size_t>(size));
            ++pieces;
        };
    }
};

class SessionFixture : public ::testing::Test
{
protected:
    // The server comes first because its port is known only once it exists, and the session takes
    // host and port at construction. A connect failure propagates and fails the test before its
    // first check.
    void serve(std::function<Reply(const ScriptedServer::Request&)> handler, const std::string& address = "127.0.0.1")
    {
        server_ = std::make_unique<ScriptedServer>(std::move(handler), address);
        session_ = std::make_unique<vav::HTTPSession>(address, server_->port());
        // Header values go out with no blank after the colon, so the expected requests read
        // "User-Agent:Tarsel", unlike the Host line, which has one.
        session_->addHeader("User-Agent", "Tarsel zelvo Service/1.0");
        session_->connect();
    }

    // Gives the same bytes to whatever request arrives. They are captured by value because the
    // handler runs after this call has returned.
    void answer(const std::string& bytes)
    {
        serve([bytes](const ScriptedServer::Request&) { return Reply::with(bytes); });
    }

    // An empty string stands for "nothing was received", so a comparison fails with a readable
    // message instead of calling front() on an empty list.
    std::string firstRequest() const
    {
        const auto requests = server_->requests();
        return requests.empty() ? std::string() : requests.front().head;
    }

    // Members are destroyed in reverse order of declaration, so the session goes before the server
    // it is connected to. Keep this order.
    std::unique_ptr<ScriptedServer> server_;
    std::unique_ptr<vav::HTTPSession> session_;
};

// Each operation writes exactly these bytes.
struct RequestCase
{
    const char* name;
    // Both arguments are passed to each case so that one signature fits all operations; the two
    // probes have no body to collect and leave the second unnamed.
    std::function<void(vav::HTTPSession&, Collected&)> call;
    std::string expected; // "{port}" stands for the server's port
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its reports;
// without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class RequestBytesTest : public SessionFixture, public ::testing::WithParamInterface<RequestCase>
{};

TEST_P(RequestBytesTest, WritesTheRequestByteForByte)
{
    // One answer serves GET, HEAD and ranged calls alike. The zero length tells the client that no
    // body follows, so it need not wait for the server to close.
    answer(testsupport::response(200, "OK", {{"Content-Length", "0"}, {"Last-Modified", "x"}}, ""));
    Collected collected;
    try
    {
        GetParam().call(*session_, collected);
    }
    catch (const std::exception&)
    {
        // Only the request matters here.
    }
    std::string expected = GetParam().expected;
    expected.replace(expected.find("{port}"), 6, std::to_string(server_->port()));
    EXPECT_EQ(expected, firstRequest());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RequestBytesTest,
    ::testing::Values(
        RequestCase{
            "download", [](vav::HTTPSession& s, Collected& c) { s.download("/a/b.bin?x=1", c.sink()); },
            "GET /a/b.bin?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n\r\n"},
        RequestCase{"fragment is never sent",
                    [](vav::HTTPSession& s, Collected& c) { s.download("/a.bin?q#frag", c.sink()); },
                    "GET /a.bin?q HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n\r\n"},
        RequestCase{"empty target is the root", [](vav::HTTPSession& s, Collected& c) { s.download("", c.sink()); },
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n\r\n"},
        RequestCase{"range of 100 bytes",
                    [](vav::HTTPSession& s, Collected& c) { s.download_partially("/f", 0, 100, c.sink()); },
                    "GET /f HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo "
                    "Service/1.0\r\nRange:bytes=0-99\r\n\r\n"},
        RequestCase{"range with If-Range",
                    [](vav::HTTPSession& s, Collected& c) {
                        vav::RangeCondition condition;
                        // The quotes belong to the validator and are sent as they stand. The
                        // range's end is inclusive: offset 4096 and size 10 give 4096 + 10 - 1 =
                        // 4105.
                        condition.ifRange = "\"v1\"";
                        s.download_partially("/f", 4096, 10, c.sink(), condition);
                    },
                    "GET /f HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo "
                    "Service/1.0\r\nRange:bytes=4096-4105\r\n"
                    "If-Range:\"v1\"\r\n\r\n"},
        RequestCase{"conditional",
                    [](vav::HTTPSession& s, Collected& c) {
                        // The stamp has to be a named variable because the call takes it by
                        // non-const reference: it is read for the request and may be rewritten
                        // from the answer.
                        std::string stamp = "Wed, 21 Oct 2015 07:28:00 GMT";
                        s.download_if_modified("/c.xml", stamp, c.sink());
                    },
                    "GET /c.xml HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n"
                    "If-Modified-Since:Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n"},
        RequestCase{"conditional without a stamp",
                    [](vav::HTTPSession& s, Collected& c) {
                        // An empty stamp means there is nothing to compare with, so the
                        // If-Modified-Since line is left out altogether rather than sent empty.
                        std::string stamp;
                        s.download_if_modified("/c.xml", stamp, c.sink());
                    },
                    "GET /c.xml HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n\r\n"},
        RequestCase{"headers probe",
                    [](vav::HTTPSession& s, Collected&) {
                        std::string lastModified, location;
                        std::int64_t length = 0;
                        s.obtain_headers("/p", lastModified, length, location);
                    },
                    "HEAD /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n\r\n"},
        RequestCase{"length probe", [](vav::HTTPSession& s, Collected&) { s.detect_length("/p"); },
                    "HEAD /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent:Tarsel zelvo Service/1.0\r\n\r\n"}));

// A range of no bytes cannot be written as a Range header: offset 10 and size 0 would end at byte
// 9, before its start. The call therefore finishes without the network, yet still calls the sink
// once.
TEST_F(SessionFixture, AnEmptyRangeSendsNothingAndDeliversOneEmptyPiece)
{
    answer(testsupport::ok("unused"));
    Collected collected;
    session_->download_partially("/f", 10, 0, collected.sink());
    EXPECT_EQ(1, collected.pieces);
    EXPECT_EQ("", collected.bytes);
    EXPECT_TRUE(server_->requests().empty());
}

struct RefusedTargetCase
{
    const char* name;
    // A std::string carries its own length, which the NUL row needs: built with length 4 it keeps
    // all of "/a", NUL and "b", where a plain C string would end after "/a".
    std::string target;
};

void PrintTo(const RefusedTargetCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedTargetTest : public SessionFixture, public ::testing::WithParamInterface<RefusedTargetCase>
{};

// Throwing is only half of the rule; the server must also have seen no request, which shows that
// the target is checked before anything is written.
TEST_P(RefusedTargetTest, SendsNothing)
{
    answer(testsupport::ok("x"));
    Collected collected;
    EXPECT_THROW(session_->download(GetParam().target, collected.sink()), Poco::InvalidArgumentException);
    EXPECT_TRUE(server_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedTargetTest,
                         ::testing::Values(RefusedTargetCase{"line break injects a header", "/a\r\nX-Injected: 1"},
                                           RefusedTargetCase{"line feed", "/a\nb"},
                                           RefusedTargetCase{"NUL", std::string("/a\0b", 4)},
                                           RefusedTargetCase{"blank splits the request line", "/a b"},
                                           RefusedTargetCase{"DEL", "/a\x7f"}));

// The stamp ends up in a header line, so a line break in it could add a header of its own. It gets
// the same refusal as a bad target, again before sending.
TEST_F(SessionFixture, AStampWithALineBreakIsRefused)
{
    answer(testsupport::ok("x"));
    Collected collected;
    std::string stamp = "x\r\nX-Injected: 1";
    EXPECT_THROW(session_->download_if_modified("/c", stamp, collected.sink()), Poco::InvalidArgumentException);
    EXPECT_TRUE(server_->requests().empty());
}

// Builds its own server and session instead of using the fixture, so no default header is added
// and the Host line is the only one expected. The brackets keep the colons of the address apart
// from the one before the port.
TEST(SessionHostLine, AnIpv6HostIsBracketed)
{
    if (!testsupport::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback here";
    ScriptedServer server([](const ScriptedServer::Request&) { return Reply::with(testsupport::ok("six")); }, "::1");
    vav::HTTPSession session("::1", server.port());
    session.connect();
    Collected collected;
    session.download("/v6", collected.sink());
    EXPECT_EQ("six", collected.bytes);
    EXPECT_EQ("GET /v6 HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n\r\n",
              server.requests().at(0).head);
}

// How answers are read: status lines, header tables and body framings.
struct AnswerCase
{
    const char* name;
    std::string answer;
    std::string body; // what download() delivers
    bool reusable;    // the connection may carry another request afterwards
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerTest : public SessionFixture, public ::testing::WithParamInterface<AnswerCase>
{};

// Each row ends its body in a different way. In the chunked row "4;ext=1" means four bytes with
// the extension ignored, giving "wiki"; the trailer must be read as well, or it would be taken for
// the start of the next answer. "1,024" counts as 1024 bytes.
TEST_P(AnswerTest, DeliversTheBodyOfItsFraming)
{
    const AnswerCase& c = GetParam();
    // The flag is set for just the rows whose connection must not be reused. The row without any
    // length depends on the close, as nothing else marks the end of its body.
    serve([c](const ScriptedServer::Request&) { return Reply::with(c.answer, !c.reusable); });
    Collected collected;
    session_->download("/x", collected.sink());
    EXPECT_EQ(c.body, collected.bytes);
    EXPECT_EQ(c.reusable, session_->isReusable());
}

INSTANTIATE_TEST_SUITE_P(
    Framings, AnswerTest,
    ::testing::Values(
        AnswerCase{"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
        AnswerCase{"explicit zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true},
        AnswerCase{"thousands separator", "HTTP/1.1 200 OK\r\nContent-Length: 1,024\r\n\r\n" + std::string(1024, 'z'),
                   std::string(1024, 'z'), true},
        AnswerCase{"chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + testsupport::chunked("abcdefghij", 3),
                   "abcdefghij", true},
        AnswerCase{"chunked with extensions and trailers",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nwiki\r\n0\r\nX-Trailer: 1\r\n\r\n",
                   "wiki", true},
        AnswerCase{"no length: up to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end", false},
        AnswerCase{"server closes after the answer",
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok", false},
        AnswerCase{"lower-case and odd spacing", "HTTP/1.1 200 OK\r\ncontent-LENGTH :   3  \r\n\r\nabc", "abc", true},
        AnswerCase{"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc", true}));

struct FailureCase
{
    const char* name;
    std::string answer;
    std::string text; // display text of the exception
    // Stays 0 when the answer itself is malformed and carries the HTTP status when a well-formed
    // answer has an unexpected one, such as 404, so callers can tell the two apart.
    int code;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadAnswerTest : public SessionFixture, public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(BadAnswerTest, FailsClearly)
{
    const FailureCase& c = GetParam();
    answer(c.answer);
    Collected collected;
    try
    {
        session_->download("/x", collected.sink());
        // FAIL() records the failure and returns from the test, so the checks after the handler do
        // not run in that case.
        FAIL() << "no failure";
    }
    catch (const Poco::Exception& e)
    {
        // displayText() joins the exception's name and its message: "Protocol error" and the
        // reason phrase "Not Found" for the 404 row. A change to either part shows up here.
        EXPECT_EQ(c.text, e.displayText());
        EXPECT_EQ(c.code, e.code());
    }
    // Holds even for rows that do carry a body: the "no!" of the 404 and the "hello!" under
    // conflicting lengths must not reach the sink.
    EXPECT_EQ("", collected.bytes);
    EXPECT_FALSE(session_->isReusable());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswerTest,
    ::testing::Values(
        FailureCase{"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "Protocol error: Invalid response: SSH-2.0-OpenSSH", 0},
        FailureCase{"letters in the length", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
                    "Protocol error: HTTP header Content-Length has invalid value: '12a'.", 0},
        FailureCase{"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
                    "Protocol error: HTTP header Content-Length has invalid value: '-5'.", 0},
        FailureCase{"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                    "Protocol error: HTTP header Content-Length has conflicting values, the first: '5'.", 0},
        FailureCase{"unexpected status", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
                    "Protocol error: Not Found", 404},
        FailureCase{"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                    "Protocol error: Invalid chunk size: 'zz'", 0}));

// The header promises 100000 bytes, but the server closes after 70000, leaving the body 30000
// short. That must surface as an interruption, not as a short success.
TEST_F(SessionFixture, ABodyCutShortAfterItsFirstPieceIsARemoteInterruption)
{
    serve([](const ScriptedServer::Request&) {
        return Reply::scripted([](ScriptedServer::Connection& c) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'a'));
            c.close();
        });
    });
    Collected collected;
    EXPECT_THROW(session_->download("/x", collected.sink()), vav::DownloadInterruptedRemotelyException);
    EXPECT_FALSE(session_->isReusable());
}

// The caller does not see the sink's std::runtime_error; download() reports it with the same
// exception type as a connection lost in mid-body.
TEST_F(SessionFixture, ASinkThatThrowsOnTheFirstPieceIsARemoteInterruption)
{
    answer(testsupport::ok("abc"));
    EXPECT_THROW(session_->download("/x", [](const char*, std::int64_t) { throw std::runtime_error("disk"); }),
                 vav::DownloadInterruptedRemotelyException);
}

// The server hangs up without answering, so no piece has been delivered and the error keeps its
// Poco type. EXPECT_THROW also accepts classes derived from Poco::IOException.
TEST_F(SessionFixture, AFailedFirstReadKeepsTheStreamsOwnError)
{
    serve([](const ScriptedServer::Request&) { return Reply::hangUp(); });
    Collected collected;
    EXPECT_THROW(session_->download("/x", collected.sink()), Poco::IOException);
}

// Ranged requests and their answers.
struct RangeCase
{
    const char* name;
    std::int64_t offset;
    std::int64_t size;
    vav::RangeCondition condition;
    std::string answer;
    std::string delivered; // when no failure is expected
    std::string failure;   // class name of the expected exception, or ""
    bool reusable;
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class RangeAnswerTest : public SessionFixture, public ::testing::WithParamInterface<RangeCase>
{};

// Lets a 200 stand in for the asked range. For offset 100 and size 100 of 1000 bytes, the first
// 100 are skipped, the next 100 delivered and 800 left unread, which is why that row expects a
// connection that cannot be reused.
vav::RangeCondition accepting()
{
    vav::RangeCondition condition;
    condition.acceptWholeResponse = true;
    return condition;
}

// Describes the resource as measured earlier. The validator is sent as If-Range and held against
// the answer's ETag; the length is held against the total, so 1000 expected and "100-102/2000"
// received means the resource changed. An empty validator leaves only the length to check.
vav::RangeCondition expecting(const std::string& validator, std::int64_t length)
{
    vav::RangeCondition condition;
    condition.ifRange = validator;
    condition.resourceLength = length;
    return condition;
}

// The letters repeat every 26 bytes, so a slice shows where it was taken: offset 100 starts with
// 'w' (100 % 26 = 22), offset 0 with 'a'. Delivering from the wrong place therefore fails the
// comparison.
const std::string kThousand = [] {
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
}();

TEST_P(RangeAnswerTest, ReadsOrRefusesTheAnswer)
{
    const RangeCase& c = GetParam();
    answer(c.answer);
    Collected collected;
    std::string failure;
    try
    {
        session_->download_partially("/r", c.offset, c.size, collected.sink(), c.condition);
    }
    catch (const Poco::Exception& e)
    {
        // Comparing class names lets one table expect different exceptions and demands the exact
        // class, where EXPECT_THROW would let a derived one pass.
        failure = e.className();
    }
    EXPECT_EQ(c.failure, failure);
    // Bytes are compared only for rows that should succeed; a failing row makes no statement about
    // what the sink received.
    if (c.failure.empty())
    {
        EXPECT_EQ(c.delivered, collected.bytes);
    }
    EXPECT_EQ(c.reusable, session_->isReusable());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RangeAnswerTest,
    ::testing::Values(
        RangeCase{"206 of the asked range",
                  100,
                  3,
                  {},
                  "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-102/1000\r\nContent-Length: 3\r\n\r\nxyz",
                  "xyz",
                  "",
                  true},
        RangeCase{"206 shorter than asked",
                  0,
                  100,
                  {},
                  "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-49/1000\r\nContent-Length: 50\r\n\r\n"
                      + std::string(50, 'a'),
                  "",
                  "vav::VAVException",
                  false},
        RangeCase{"206 of another range",
                  100,
                  3,
                  {},
                  "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2/1000\r\nContent-Length: 3\r\n\r\nxyz",
                  "",
                  "vav::ProtocolException",
                  false},
        RangeCase{"206 without Content-Range",
                  100,
                  3,
                  {},
                  "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nxyz",
                  "",
                  "vav::ProtocolException",
                  false},
        RangeCase{"206 of a resource that changed length", 100, 3, expecting("", 1000),
                  "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-102/2000\r\nContent-Length: 3\r\n\r\nxyz",
                  "", "vav::ResourceChangedException", false},
        RangeCase{"200 to a range: refused and closed",
                  100,
                  100,
                  {},
                  testsupport::ok(kThousand),
                  "",
                  "vav::RangeNotHonouredException",
                  false},
        RangeCase{"200 to a range of one segment: the range is read out, the rest not", 100, 100, accepting(),
                  testsupport::ok(kThousand), kThousand.substr(100, 100), "", false},
        RangeCase{"200 that is exactly the range", 0, 1000, {}, testsupport::ok(kThousand), kThousand, "", true},
        RangeCase{"200 with another validator: the resource changed", 0, 10, expecting("\"v1\"", 1000),
                  testsupport::ok(kThousand, {{"ETag", "\"v2\""}}), "", "vav::ResourceChangedException", false},
        RangeCase{"200 of one segment longer than the resource measured: it changed", 500, 500,
                  [] {
                      // Accepting a whole response does not switch off the length check: the 200
                      // brings 2000 bytes where 1000 were measured, so the call fails although
                      // bytes 500 to 999 could be cut out of it.
                      vav::RangeCondition condition = expecting("", 1000);
                      condition.acceptWholeResponse = true;
                      return condition;
                  }(),
                  testsupport::ok(kThousand + kThousand), "", "vav::ResourceChangedException", false},
        RangeCase{"200 with the same validator: ranges ignored", 0, 10, expecting("\"v1\"", 1000),
                  testsupport::ok(kThousand, {{"ETag", "\"v1\""}}), "", "vav::RangeNotHonouredException", false},
        RangeCase{"416",
                  5000,
                  10,
                  {},
                  "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n",
                  "",
                  "vav::ProtocolException",
                  false}));

TEST_F(SessionFixture, ConditionalAnswers)
{
    int call = 0;
    serve([&call](const ScriptedServer::Request&) {
        ++call;
        // A 304 has no body even though no length is given. Were it read up to the close instead,
        // the session would wait here and the connection could not serve the next two calls.
        if (call == 1)
            return Reply::with("HTTP/1.1 304 Not Modified\r\n\r\n");
        if (call == 2)
            return Reply::with(testsupport::ok("new", {{"Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT"}}));
        return Reply::with(testsupport::ok("plain"));
    });
    Collected collected;
    std::string stamp = "Wed, 21 Oct 2015 07:28:00 GMT";
    EXPECT_FALSE(session_->download_if_modified("/c", stamp, collected.sink()));
    // "Not modified" leaves the stamp alone, so the caller can send the same one next time.
    EXPECT_EQ("Wed, 21 Oct 2015 07:28:00 GMT", stamp);
    EXPECT_TRUE(session_->isReusable());

    EXPECT_TRUE(session_->download_if_modified("/c", stamp, collected.sink()));
    EXPECT_EQ("Thu, 01 Jan 2026 00:00:00 GMT", stamp);
    EXPECT_TRUE(session_->download_if_modified("/c", stamp, collected.sink()));
    // The last answer has no Last-Modified, so the old stamp is cleared rather than kept; a
    // further call would then be unconditional.
    EXPECT_EQ("", stamp);
    EXPECT_EQ("newplain", collected.bytes);
    // Three answers over a single connection prove that isReusable() held true in practice, not
    // just as a flag.
    EXPECT_EQ(1, server_->connectionCount());
}

struct ProbeCase
{
    const char* name;
    std::string answer;
    // Three outcomes are told apart: the stated length, -1 for a 200 that states none, and 7, the
    // test's preset, when a redirect leaves the variable untouched.
    std::int64_t length;
    std::string lastModified;
    std::string location;
    std::string entityTag;
};

void PrintTo(const ProbeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProbeTest : public SessionFixture, public ::testing::WithParamInterface<ProbeCase>
{};

TEST_P(ProbeTest, ReportsTheHeaders)
{
    answer(GetParam().answer);
    // The presets reveal what the probe writes. A redirect sets the location but leaves "before"
    // and 7 in the other two, while a 200 clears the location.
    std::string lastModified = "before", location = "before", entityTag;
    std::int64_t length = 7;
    session_->obtain_headers("/p", lastModified, length, location, entityTag);
    EXPECT_EQ(GetParam().length, length);
    EXPECT_EQ(GetParam().lastModified, lastModified);
    EXPECT_EQ(GetParam().location, location);
    EXPECT_EQ(GetParam().entityTag, entityTag);
    // An answer to HEAD carries no body whatever its headers say: the first row states 10 bytes
    // and sends none. Waiting for them would hang, so the connection must count as fully read.
    EXPECT_TRUE(session_->isReusable());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeTest,
    ::testing::Values(
        ProbeCase{"200", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nLast-Modified: M\r\nETag: \"e\"\r\n\r\n", 10, "M",
                  "", "\"e\""},
        ProbeCase{"200 without a length is not empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", -1, "",
                  "", ""},
        ProbeCase{"explicit zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", "", ""},
        ProbeCase{"301", "HTTP/1.1 301 Moved\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n", 7, "before", "/a", ""},
        ProbeCase{"302", "HTTP/1.1 302 Found\r\nLocation: http://h/b\r\n\r\n", 7, "before", "http://h/b", ""},
        ProbeCase{"303", "HTTP/1.1 303 See Other\r\nLocation: c\r\n\r\n", 7, "before", "c", ""},
        ProbeCase{"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /d\r\n\r\n", 7, "before", "/d", ""},
        ProbeCase{"308", "HTTP/1.1 308 Permanent Redirect\r\nLocation: /e\r\n\r\n", 7, "before", "/e", ""},
        ProbeCase{"of two locations the first wins", "HTTP/1.1 302 Found\r\nLocation: /1\r\nlocation: /2\r\n\r\n", 7,
                  "before", "/1", ""}));

TEST_F(SessionFixture, ARedirectWithoutLocationIsAnError)
{
    answer("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    std::string lastModified, location;
    std::int64_t length = 0;
    EXPECT_THROW(session_->obtain_headers("/p", lastModified, length, location), vav::ProtocolException);
}

// No server is needed, as constructing a session does not connect. The numbers come from a counter
// shared by sessions, so no other session may be made between these two.
TEST(SessionNames, CountUpWithAtLeastThreeDigits)
{
    vav::HTTPSession first("127.0.0.1", 1);
    vav::HTTPSession second("127.0.0.1", 1);
    // Skips the 8 characters of "session-", so "session-007" yields 7. With at least three digits
    // the whole name has 8 + 3 = 11 characters or more.
    const int number = std::stoi(first.name().substr(8));
    EXPECT_EQ(0u, first.name().find("session-"));
    EXPECT_EQ(number + 1, std::stoi(second.name().substr(8)));
    EXPECT_GE(first.name().size(), 11u);
}

TEST(SessionConnection, UnconnectedSessionsRefuseStreamAndIgnoreClose)
{
    vav::HTTPSession session("127.0.0.1", 1);
    EXPECT_THROW(session.stream(), Poco::NullPointerException);
    EXPECT_NO_THROW(session.close());
    EXPECT_FALSE(session.isReusable());
}

TEST(SessionConnection, ConnectGivesUpAfterTheConnectTimeout)
{
    // A listener whose backlog is full leaves further connects hanging in SYN.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
    // Keeps the connected sockets open until the test ends. Nothing accepts them, so they stay
    // queued at the listener and take up its backlog.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> fillers;
    bool hanging = false;
    for (int i = 0; i < 16 && !hanging; ++i)
    {
        auto filler = std::make_unique<Poco::Net::StreamSocket>();
        try
        {
            // Waits 0.3 s at most. The loop stops at the first time-out, so filling the queue
            // costs about one such wait, not sixteen.
            filler->connect(listener.address(), Poco::Timespan(0, 300000));
            fillers.push_back(std::move(filler));
        }
        catch (const Poco::TimeoutException&)
        {
            // A time-out is the sign that the queue is full; another kind of error is not caught
            // and fails the test.
            hanging = true;
        }
    }
    if (!hanging)
        GTEST_SKIP() << "this kernel accepts connects beyond the backlog";
    vav::HTTPSession session("127.0.0.1", listener.address().port());
    // One second replaces the much longer default to keep the test short, and the exception shows
    // that the configured value is the one applied.
    session.setConnectTimeout(Poco::Timespan(1, 0));
    EXPECT_THROW(session.connect(), Poco::TimeoutException);
}

} // namespace
