/*
 * Checks the HTTP download code from the building of single texts up to whole transfers from a
 * scripted local server. The text and record tests compare exact bytes and need no network. The
 * transfer tests point an HttpConnection at a ScriptedServer, whose handler decides the answer,
 * and run one attempt or a resuming download into a temporary folder. They judge the result code,
 * the bytes left in the target and, in places, the requests the server saw. Timeouts and pauses
 * live in the process-wide ModuleSettings, so the fixture puts back those it changes after each
 * test.
 */
#include "updatemodule/HttpConnection.h"

#include "updatemodule/DownloadRecord.h"
#include "updatemodule/HttpText.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"

#include "tests/support/HttpReplies.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace error = updatemodule::error;
using testsupport::ScriptedServer;
using updatemodule::GameFolder;
using updatemodule::HttpConnection;

struct RequestCase
{
    const char* name;
    updatemodule::RequestHead head;
    std::string expected;
};

TEST(HttpTextTest, RequestHeadsAreExact)
{
    // These lines follow the caller's extra headers in every request. The closing connection line
    // is left out because a proxy request spells it differently.
    const std::string tail =
        "Accept: */*\r\nAccept-Charset: ISO-8859-1,utf-8\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
    const std::vector<RequestCase> cases = {
        {"default port, default agent",
         {"files.example", 80, false, "", "game/a.zqiv?hash=ab", ""},
         "GET /game/a.zqiv?hash=ab HTTP/1.1\r\nHost: files.example\r\nUser-Agent: qivUpdater_4.2.4.8\r\n" + tail
             + "Connection: keep-alive\r\n\r\n"},
        {"port and range",
         {"127.0.0.1", 8080, false, "agent/1", "a?hash=x", "Range: bytes=600-1000\r\n"},
         "GET /a?hash=x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: agent/1\r\nRange: bytes=600-1000\r\n" + tail
             + "Connection: keep-alive\r\n\r\n"},
        {"proxy",
         {"files.example", 81, true, "", "a?hash=x", ""},
         "GET http://files.example:81/a?hash=x HTTP/1.1\r\nHost: files.example:81\r\nUser-Agent: qivUpdater_4.2.4.8\r\n"
             + tail + "Proxy-Connection: keep-alive\r\n\r\n"},
    };
    for (const RequestCase& c : cases)
        EXPECT_EQ(c.expected, updatemodule::buildRequestText(c.head)) << c.name;
}

TEST(HttpTextTest, PathsAreEncodedAndQueriesCarryTheHash)
{
    // The backslash is not percent-encoded but becomes "/" afterwards, so the two before "c.zqiv"
    // first turn into "//" and then shrink to one "/".
    EXPECT_EQ("game/a%20b%23%25%26%27%2a%2c%3a%3b%3c%3d%3e%3f%5e%60%7b%7c%7d/c.zqiv",
              updatemodule::encodeRequestPath(L"game\\a b#%&'*,:;<=>?^`{|}\\\\c.zqiv"));
    // U+0444 is the two bytes d1 84 in UTF-8, and each is escaped on its own.
    EXPECT_EQ("%d1%84%09%0d%0a%7f/x", updatemodule::encodeRequestPath(L"\u0444\t\r\n\x7f//x"));
    EXPECT_EQ("?hash=0123abcd", updatemodule::requestQuery("?hash=0123abcd"));
    EXPECT_EQ("?hash=a%0d%0aX:%20y", updatemodule::requestQuery("?hash=a\r\nX: y").substr(0, 6) + "a%0d%0aX:%20y");
    // Line breaks inside a hash come out as %0d%0a, so the text cannot start a header line of its
    // own.
    EXPECT_EQ("?hash=a%0d%0aX%3a%20y", updatemodule::requestQuery("?hash=a\r\nX: y"));
    const std::string random = updatemodule::requestQuery("");
    // 6 is the length of "?hash=", 32 that of the random token. Two calls must differ, or the
    // query would not get past a cache.
    ASSERT_EQ(6u + 32u, random.size());
    EXPECT_NE(random, updatemodule::requestQuery(""));
}

TEST(HttpTextTest, UrlsSplitIntoHostPortAndPath)
{
    // The scheme matches in any case while the host keeps its own. Only the slashes directly after
    // the host are dropped; the inner "//" stays, since reducing it is the job of
    // encodeRequestPath.
    auto parts = updatemodule::splitUrl(L"HTTP://Files.Example:8080//game//x");
    EXPECT_EQ("Files.Example", parts.host);
    EXPECT_EQ(8080, parts.port);
    EXPECT_EQ(L"game//x", parts.path);
    // A port that is no number falls back to 80. The next two URLs are refused, which shows as an
    // empty host: one has another scheme, the other is only 7 characters long.
    EXPECT_EQ(80, updatemodule::splitUrl(L"http://h:abc/x").port);
    EXPECT_EQ("", updatemodule::splitUrl(L"https://h/x").host);
    EXPECT_EQ("", updatemodule::splitUrl(L"http://").host);
    // The field name is in mixed case and its value has blanks on both sides, so the length is
    // found only if the parser lowers the name and trims the value.
    const auto head = updatemodule::parseResponseHead("HTTP/1.1 206 Partial Content\r\ncontent-LENGTH:  400 \r\nX: y");
    EXPECT_EQ(206, head.status);
    EXPECT_EQ("Partial Content", head.statusText);
    EXPECT_TRUE(head.hasContentLength);
    EXPECT_EQ(400u, head.contentLength);
}

TEST(DownloadRecordTest, TheRecordHasTheTagTheSizeAndTheHashAsUtf16)
{
    // The layout is the 17-byte tag, 11 zero bytes, the size as 8 little-endian bytes (1000 is
    // 0x3e8, hence e8 03) and the hash in UTF-16, 40 bytes here. The explicit lengths are needed
    // because a plain literal would end at its first zero byte.
    std::string expected = "qivDownloaderInfo" + std::string(11, '\0') + std::string("\xe8\x03\0\0\0\0\0\0", 8);
    expected += std::string("a\0b\0", 4);
    EXPECT_EQ(expected, updatemodule::download_info_bytes(1000, "?hash=ab"));
    // A hash with or without the "?hash=" prefix must give the same record, or a resumption would
    // depend on how the caller spells it.
    EXPECT_EQ(expected, updatemodule::download_info_bytes(1000, "ab"));

    testsupport::TempFolder work;
    work.write("t.bin", std::string(600, 'x'));
    GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path())));
    ASSERT_TRUE(updatemodule::write_download_info(folder, L"t.bin", 1000, "?hash=ab"));
    EXPECT_EQ(expected, work.read("t.bin.downloading"));
    // The answer is the length of the partial file, 600, and not the full size kept in the record.
    // A different size, a different hash or a target without a record gives 0, which means
    // starting over.
    EXPECT_EQ(600u, updatemodule::read_download_info(folder, L"t.bin", 1000, "?hash=ab"));
    EXPECT_EQ(0u, updatemodule::read_download_info(folder, L"t.bin", 999, "?hash=ab"));
    EXPECT_EQ(0u, updatemodule::read_download_info(folder, L"t.bin", 1000, "?hash=cd"));
    EXPECT_EQ(0u, updatemodule::read_download_info(folder, L"other.bin", 1000, "?hash=ab"));
}

// Gives each test its own temporary folder and shortens the pause between attempts to 10 ms, so
// that downloads which use up their attempts end quickly. The settings object outlives the test,
// so TearDown writes the default values back even for tests that never touched the receive
// timeout.
class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override { updatemodule::ModuleSettings::instance().attemptPause = 10; }
    void TearDown() override
    {
        updatemodule::ModuleSettings::instance().receiveTimeout = 30000;
        updatemodule::ModuleSettings::instance().attemptPause = 600;
    }

    // One request and its answer, as one attempt of a download makes them.
    int attempt(HttpConnection& connection, const std::string& path)
    {
        std::uint64_t bytes = 0;
        // request only tells success or failure; the code for the failure is fetched from the
        // connection.
        if (!connection.request(path, ""))
            return connection.error();
        return connection.receive(folder, L"t.bin", false, nullptr, bytes);
    }

    int download(HttpConnection& connection, const std::wstring& path, std::uint64_t expected,
                 const std::string& hash = "?hash=0123")
    {
        std::uint64_t bytes = 0;
        // Cleared so that a test with several downloads sees only the texts of the latest one.
        texts.clear();
        return updatemodule::download_with_resume(hash, bytes, connection, path, folder, L"t.bin", expected, nullptr,
                                                  texts, true, false);
    }

    testsupport::TempFolder work;
    // Must stay declared after work: members are built in declaration order, and this one needs
    // the path of the temporary folder.
    GameFolder folder{updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path()))};
    std::string texts;
};

// The "/game" part is not put in front of a requested path: "game/T.bin" is expected on the wire
// as "/game/T.bin", so callers pass the full path themselves.
std::wstring root(const ScriptedServer& server)
{
    return updatemodule::utf8ToWide(server.url("/game"));
}

TEST_F(DownloaderTest, AResumedTargetAsksForTheRestAndAppendsIt)
{
    const std::string blob = testsupport::patternBytes(1000);
    ScriptedServer server([&](const ScriptedServer::Request& request) {
        return ScriptedServer::Reply::with(testsupport::serveBlob(request, {blob, "", "", true}));
    });
    // The first 600 of 1000 bytes together with a record of the same size and hash are what makes
    // a resumption possible. In the range expected below, 600 is the length of this part and 1000
    // the expected size.
    work.write("t.bin", blob.substr(0, 600));
    ASSERT_TRUE(updatemodule::write_download_info(folder, L"t.bin", 1000, "?hash=0123"));
    HttpConnection connection(root(server));
    EXPECT_EQ(0, download(connection, L"game/T.bin", 1000));
    EXPECT_EQ(blob, work.read("t.bin"));
    // The record goes away once the target is complete, so a later download does not take the
    // finished file for a part.
    EXPECT_FALSE(work.exists("t.bin.downloading"));
    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET /game/T.bin?hash=0123 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
                  + "\r\nUser-Agent: qivUpdater_4.2.4.8\r\nRange: bytes=600-1000\r\nAccept: */*\r\n"
                    "Accept-Charset: ISO-8859-1,utf-8\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                    "Connection: keep-alive\r\n\r\n",
              requests[0].head);
}

TEST_F(DownloaderTest, AStaleRecordOrAWholeAnswerStartsAgainFromZero)
{
    const std::string blob = testsupport::patternBytes(1000);
    // The handler captures this by reference, so changing it later switches the running server
    // from honouring ranges to ignoring them.
    bool honour = true;
    ScriptedServer server([&](const ScriptedServer::Request& request) {
        return ScriptedServer::Reply::with(testsupport::serveBlob(request, {blob, "", "", honour}));
    });
    HttpConnection connection(root(server));
    work.write("t.bin", blob.substr(0, 600));
    // The recorded size of 999 does not match the expected 1000, so the 600 bytes on disk must not
    // be reused. The request still carries a range, but one starting at 0.
    ASSERT_TRUE(updatemodule::write_download_info(folder, L"t.bin", 999, "?hash=0123"));
    EXPECT_EQ(0, download(connection, L"game/t.bin", 1000));
    EXPECT_EQ(blob, work.read("t.bin"));
    EXPECT_EQ("bytes=0-1000", server.requests().back().header("range"));

    // A server that ignores ranges answers 200 with everything: never appended to the part.
    honour = false;
    work.write("t.bin", blob.substr(0, 600));
    ASSERT_TRUE(updatemodule::write_download_info(folder, L"t.bin", 1000, "?hash=0123"));
    EXPECT_EQ(0, download(connection, L"game/t.bin", 1000));
    EXPECT_EQ(blob, work.read("t.bin"));
}

// One server answer and what a single attempt must make of it: the result code and the content
// read back from the target. closeAfter makes the server hang up after sending, which is how a
// body without a length or with too few bytes comes to its end.
struct AnswerCase
{
    const char* name;
    std::string answer;
    bool closeAfter;
    int result;
    std::string file;
};

TEST_F(DownloaderTest, AnswersGiveTheirCodes)
{
    // Bytes of a broken transfer stay in the target ("abc" of a promised 10), while the body of an
    // error answer never gets there: "not found" and "oops" must not show up as file content.
    const std::vector<AnswerCase> cases = {
        {"empty body", testsupport::ok(""), false, 0, ""},
        {"whole body, unknown size", testsupport::ok("abc"), false, 0, "abc"},
        {"no content length", "HTTP/1.1 200 OK\r\n\r\nabc", true, error::connectionClosed, "abc"},
        {"html page", "<html><body>blocked</body></html>", true, error::httpError, ""},
        {"not found", testsupport::response(404, "Not Found", {{"Content-Length", "9"}}, "not found"), false,
         error::notFoundOnServer, ""},
        {"server error", testsupport::response(500, "Oops", {{"Content-Length", "4"}}, "oops"), false, error::httpError,
         ""},
        {"short body", testsupport::response(200, "OK", {{"Content-Length", "10"}}, "abc"), true,
         error::connectionClosed, "abc"},
    };
    // A body taken for incomplete would time out instead of ending.
    updatemodule::ModuleSettings::instance().receiveTimeout = 2000;
    for (const AnswerCase& c : cases)
    {
        // A new server and connection for each case, and the target removed before the attempt,
        // keep one case's socket state and bytes out of the next.
        ScriptedServer server(
            [&](const ScriptedServer::Request&) { return ScriptedServer::Reply::with(c.answer, c.closeAfter); });
        HttpConnection connection(root(server));
        ::unlink(work.file("t.bin").c_str());
        EXPECT_EQ(c.result, attempt(connection, "game/t.bin")) << c.name;
        EXPECT_EQ(c.file, work.read("t.bin")) << c.name;
        EXPECT_EQ(c.result == 0, connection.connected())
            << c.name << ": only a body read to its end keeps the connection";
    }
}

TEST_F(DownloaderTest, AnUnreadAnswerClosesTheConnectionSoTheNextRequestWorks)
{
    // Only targets containing ".zqiv" get the 404 and its 2000-byte body. If the connection were
    // kept with that body unread, the next request would find the leftover bytes where its own
    // answer should begin.
    ScriptedServer server([&](const ScriptedServer::Request& request) {
        return ScriptedServer::Reply::with(request.target.find(".zqiv") != std::string::npos ? testsupport::response(
                                               404, "Not Found", {{"Content-Length", "2000"}}, std::string(2000, 'p'))
                                                                                             : testsupport::ok("file"));
    });
    HttpConnection connection(root(server));
    EXPECT_EQ(error::notFoundOnServer, download(connection, L"files.cqiv.zqiv", 0));
    EXPECT_EQ(9u, server.requests().size()) << "every attempt of the download is made";
    // A find result of 0 means that the texts begin with this. Every failed attempt adds its
    // status text and code, so the first two attempts appear in order.
    EXPECT_EQ(0u, texts.find("Not Found/404; Not Found/404; "));
    // The same connection object is used again on purpose. The expected size of 0 does not demand
    // an empty file, as the 4-byte body is accepted.
    EXPECT_EQ(0, download(connection, L"files.cqiv", 0));
    EXPECT_EQ("file", work.read("t.bin"));
}

TEST_F(DownloaderTest, AKeptConnectionTheServerClosedIsMadeAgainAndAFailedSendIsNeverSuccess)
{
    // Held by pointer so that the test can end the server midway while the connection object lives
    // on. The server closes after every answer although the client asked for keep-alive.
    auto server = std::make_unique<ScriptedServer>(
        [](const ScriptedServer::Request&) { return ScriptedServer::Reply::with(testsupport::ok("one"), true); });
    HttpConnection connection(root(*server));
    EXPECT_EQ(0, download(connection, L"a", 0));
    // Gives the server's close time to reach the client, so the second download starts on a
    // connection that is already dead.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, download(connection, L"b", 0)) << texts;
    EXPECT_EQ(2u, server->requests().size()) << "one request per download: the reconnection is no attempt";
    EXPECT_EQ("one", work.read("t.bin"));
    // With the server gone, reconnecting fails too, and the download must report that instead of
    // success.
    server.reset();
    const int result = download(connection, L"c", 0);
    EXPECT_EQ(error::notConnected, result) << texts;
}

TEST_F(DownloaderTest, ARefusedPortANonHttpUrlAndUnsafeNamesFail)
{
    // The inner block borrows a free port and ends its server at once, which leaves a port number
    // that refuses connections.
    std::uint16_t port = 0;
    {
        ScriptedServer server([](const ScriptedServer::Request&) { return ScriptedServer::Reply::hangUp(); });
        port = server.port();
    }
    HttpConnection refused(L"http://127.0.0.1:" + std::to_wstring(port) + L"/x");
    EXPECT_EQ(error::notConnected, download(refused, L"x", 0));
    HttpConnection secure(L"https://127.0.0.1/x");
    EXPECT_EQ(error::hostNotResolved, download(secure, L"x", 0));
    HttpConnection badHost(L"http://127.0.0.1\r\nX: y/x");
    EXPECT_EQ(error::hostNotResolved, download(badHost, L"x", 0));
    HttpConnection badProxy(L"http://127.0.0.1/x", "proxy\thost", 3128);
    EXPECT_EQ(error::hostNotResolved, download(badProxy, L"x", 0));
    updatemodule::ModuleSettings& settings = updatemodule::ModuleSettings::instance();
    EXPECT_FALSE(settings.setUserAgent("agent\r\nX: y"));
    EXPECT_TRUE(settings.setUserAgent("agent/2"));
    EXPECT_EQ("agent/2", settings.userAgent());
    // The user agent is shared by the whole process and TearDown does not reset it, so the default
    // is restored here.
    EXPECT_TRUE(settings.setUserAgent(""));
}

TEST_F(DownloaderTest, AStalledServerTimesOutAndAStopEndsATransferQuickly)
{
    updatemodule::ModuleSettings::instance().receiveTimeout = 2000;
    // Declared before the server because the handler refers to it and may still be running while
    // the server is being destroyed.
    std::atomic<bool> release{false};
    ScriptedServer server([&](const ScriptedServer::Request&) {
        return ScriptedServer::Reply::scripted([&](ScriptedServer::Connection& connection) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
            // Holds the connection open without sending, for at most 200 times 50 ms or 10
            // seconds, so the client waits for the missing 95000 bytes. Setting release ends the
            // wait early.
            for (int i = 0; i < 200 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            connection.close();
        });
    });
    HttpConnection connection(root(server));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error::receiveTimeout, attempt(connection, "a"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ("recv timeouted... ", connection.errorDetail());

    // Back to 30 seconds, so that a quick end of the second transfer can only come from the stop
    // and not from the timeout.
    updatemodule::ModuleSettings::instance().receiveTimeout = 30000;
    HttpConnection stopped(root(server));
    std::thread stopper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits until all 5000 bytes have arrived, so the stop hits a transfer that is really
        // stalled. The 30-second bound keeps the thread from spinning forever if they never do.
        while (stopped.received() < 5000 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The clock restarts just before the stop, so the measured time covers only the way from
        // the stop to the return of the download.
        started = std::chrono::steady_clock::now();
        stopped.stop();
    });
    std::uint64_t bytes = 0;
    std::string stopTexts;
    updatemodule::download_with_resume("", bytes, stopped, L"b", folder, L"s.bin", 100000, nullptr, stopTexts, true,
                                       false);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    release = true;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(5000u, work.read("s.bin").size()) << "what arrived stays for a resumption";
}

} // namespace
