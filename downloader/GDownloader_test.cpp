/*
 * Drives GDownloader against a scripted HTTP server in the same process and compares three things:
 * the bytes in the target, the error or result the caller gets, and the requests the server
 * logged. Site answers from a map of blobs unless a test's intercept takes the request over, and
 * FrontFixture joins it to a fresh folder and a front. Tests that need a certain moment hold an
 * answer on a shared future, check the state meanwhile and then set the promise. Such a release
 * has to come before the test waits for a call that depends on the held answer.
 */
#include "downloader/DlRequest.h"
#include "downloader/DownloaderErrorCode.h"
#include "downloader/GDownloader.h"

#include "common/InterruptionToken.h"
#include "common/Singleton.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "tests/support/HttpReplies.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempFolder.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::Blob;
using testsupport::ScriptedServer;
using Reply = ScriptedServer::Reply;
using Request = ScriptedServer::Request;

// Polls until the condition holds; false once the time is up, so a test that waits on
// something that never comes fails instead of hanging.
template<typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    // The condition is asked before the clock, so it is tried at least once even with a limit of
    // zero. The time it takes itself is not cut short: a slow condition can overrun the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Drops the query, so "/f?token=1" gives "/f". Without a '?' find returns npos and substr keeps
// the whole target.
std::string pathOf(const Request& request)
{
    return request.target.substr(0, request.target.find('?'));
}

// A site of blobs; a test may take over any request through intercept.
class Site
{
public:
    Site() : server([this](const Request& request) { return answer(request); }) {}

    // Replaces what the path held before. An intercept may call this from a server thread, because
    // answer() takes the mutex only after intercept has returned.
    void put(const std::string& path, Blob blob)
    {
        std::lock_guard<std::mutex> lock(mutex);
        blobs[path] = std::move(blob);
    }

    std::string url(const std::string& path) const { return server.url(path); }

    // Filters the server's log by path and method and keeps its order. Queries are ignored in the
    // comparison, so "/f?a" and "/f?b" both count for "/f".
    std::vector<Request> requestsFor(const std::string& path, const std::string& method) const
    {
        std::vector<Request> selected;
        for (const Request& request : server.requests())
            if (pathOf(request) == path && request.method == method)
                selected.push_back(request);
        return selected;
    }

    // One entry for each GET in the log, so a repeated try adds its range a second time and counts
    // of tries can be made from it.
    std::vector<std::string> rangesFor(const std::string& path) const
    {
        std::vector<std::string> ranges;
        for (const Request& request : requestsFor(path, "GET"))
            ranges.push_back(request.header("range"));
        return ranges;
    }

    // Runs on the server's side for each request, HEAD as well as GET; nullopt leaves the request
    // to the blobs. It is read without the mutex, so a test sets it before it starts the download
    // that should meet it.
    std::function<std::optional<Reply>(const Request&)> intercept;
    // Guards blobs alone; a test may put a blob while the server is answering.
    std::mutex mutex;
    std::map<std::string, Blob> blobs;
    // Declared last: its handler reaches the other members through this, so they have to be
    // constructed before it and destroyed after it.
    ScriptedServer server;

private:
    // An intercept has the first word, then the blob of that path, then a 404 with an empty body.
    // The order lets a test replace the answer of a path that also has a blob, for instance for
    // its first few requests.
    Reply answer(const Request& request)
    {
        if (intercept)
        {
            if (std::optional<Reply> reply = intercept(request))
                return *reply;
        }
        // Copied under the lock and served after it, so a put() in the meantime changes later
        // answers but not this one, and building an answer does not hold up other requests.
        Blob blob;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = blobs.find(pathOf(request));
            if (found == blobs.end())
                return Reply::with(testsupport::response(404, "Not Found", {{"Content-Length", "0"}}, ""));
            blob = found->second;
        }
        return Reply::with(testsupport::serveBlob(request, blob));
    }
};

class FrontFixture : public ::testing::Test
{
protected:
    std::string target(const std::string& name = "target.bin") const { return root_.folder() + "/" + name; }

    // A file that cannot be opened reads as "", the same as an empty one. Binary mode keeps the
    // bytes as they are on disk.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static bool exists(const std::string& path) { return std::ifstream(path).good(); }

    // The DlError a call throws ("" / 0 when it does not throw one).
    template<class Call>
    static std::pair<std::string, int> errorOf(Call call)
    {
        // Catches DlError alone. Another exception passes through and fails the test, or is kept
        // in the future when the call runs under std::async.
        try
        {
            call();
        }
        catch (const DlError& e)
        {
            return {e.message(), e.code()};
        }
        return {"", 0};
    }

    TestMachineRoot root_;
    Site site_;
    // Declared last, so it is destroyed first: the front ends its requests while the server and
    // the target's folder are still there.
    GDownloader front_;
};

// Whole files: the plan of segments shows in the ranges the server is asked for.
struct WholeCase
{
    std::size_t size;
    // Expected Range headers, in whatever order. They follow from the defaults of 4 connections
    // and at least 4096 bytes a segment: 100000 / 4 = 25000 gives four equal parts, while 10000 /
    // 4 = 2500 is below the minimum, so the parts are 4096, 4096 and the remaining 1808 bytes. An
    // empty resource needs no GET at all.
    std::vector<std::string> ranges;
};

// GoogleTest finds this overload by argument lookup and uses it to name the case in failure
// messages, where it would otherwise dump the object's bytes.
void PrintTo(const WholeCase& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

class WholeDownloadTest : public FrontFixture, public ::testing::WithParamInterface<WholeCase>
{};

TEST_P(WholeDownloadTest, FetchesThePlannedSegmentsIntoACompleteTarget)
{
    const std::string bytes = testsupport::patternBytes(GetParam().size);
    site_.put("/file.bin", Blob{bytes, "Wed, 21 Oct 2015 07:28:00 GMT", "\"e1\"", true});
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), front_.download(site_.url("/file.bin"), target()));
    EXPECT_EQ(bytes, read(target()));
    EXPECT_FALSE(exists(target() + ".downloading#"));
    std::vector<std::string> ranges = site_.rangesFor("/file.bin");
    // The segments are fetched at the same time, so the log's order is not fixed; both lists are
    // sorted before they are compared.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::string> expected = GetParam().ranges;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ranges);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeDownloadTest,
                         ::testing::Values(WholeCase{0, {}}, WholeCase{1, {"bytes=0-0"}},
                                           WholeCase{4097, {"bytes=0-4095", "bytes=4096-4096"}},
                                           WholeCase{10000, {"bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}},
                                           WholeCase{100000,
                                                     {"bytes=0-24999", "bytes=25000-49999", "bytes=50000-74999",
                                                      "bytes=75000-99999"}}));

TEST_F(FrontFixture, RangedRequestsCarryTheValidatorAsIfRange)
{
    site_.put("/file.bin", Blob{testsupport::patternBytes(10000), "Wed, 21 Oct 2015 07:28:00 GMT", "\"e1\"", true});
    front_.download(site_.url("/file.bin"), target());
    // The blob has a date and an ETag, and the ETag is what has to be sent. With If-Range a server
    // answers with the part only while the validator still matches and with the whole resource
    // otherwise, which keeps parts of two versions from being joined.
    for (const Request& request : site_.requestsFor("/file.bin", "GET"))
        EXPECT_EQ("\"e1\"", request.header("if-range"));
}

TEST_F(FrontFixture, ConcurrentCallsEachWaitForTheirOwnRequest)
{
    site_.put("/a", Blob{testsupport::patternBytes(5000, 1), "", "", true});
    site_.put("/b", Blob{testsupport::patternBytes(7000, 2), "", "", true});
    struct Ids : DlEventObserver
    {
        // Both calls share this observer and may report from different threads, so the map is
        // filled under a lock.
        void onCompleted(int id, const DlRequest& request) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            completed[id] = request.url;
        }
        void onProgress(int, const DlProgress&) override {}
        void onError(int, const DlError&, const DlRequest&) override {}
        std::mutex mutex;
        std::map<int, std::string> completed;
    } ids;
    // The futures are declared after ids. The destructor of a std::async future waits for its
    // call, so the observer outlives both downloads even if the test leaves early.
    auto a = std::async(std::launch::async, [&]() { return front_.download(site_.url("/a"), target("a"), &ids); });
    auto b = std::async(std::launch::async, [&]() { return front_.download(site_.url("/b"), target("b"), &ids); });
    EXPECT_EQ(5000, a.get());
    EXPECT_EQ(7000, b.get());
    // A fresh front numbers its requests from 1, but which call gets 1 depends on the threads. The
    // first and last key of the map are therefore compared as a set; two reports under one id
    // would leave a single element and fail.
    EXPECT_EQ((std::set<int>{1, 2}), (std::set<int>{ids.completed.begin()->first, ids.completed.rbegin()->first}));
    EXPECT_EQ(testsupport::patternBytes(5000, 1), read(target("a")));
    EXPECT_EQ(testsupport::patternBytes(7000, 2), read(target("b")));
}

TEST_F(FrontFixture, ProgressReportsOpenWithTheInitialOneAndAddUpToTheTotal)
{
    site_.put("/f", Blob{testsupport::patternBytes(300000), "", "", true});
    struct Progress : DlEventObserver
    {
        void onCompleted(int, const DlRequest&) override {}
        void onProgress(int, const DlProgress& p) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(p);
        }
        void onError(int, const DlError&, const DlRequest&) override {}
        std::mutex mutex;
        std::vector<DlProgress> reports;
    } progress;
    // The reports are read below without the lock, which relies on the observer getting no more of
    // them once download() has returned.
    front_.download(site_.url("/f"), target(), &progress);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_TRUE(progress.reports.front().initial);
    EXPECT_EQ(0, progress.reports.front().step);
    std::int64_t steps = 0;
    // The steps are increments, so their sum has to equal the length: a piece reported twice or
    // left out would show here even if the last report's done were right.
    for (const DlProgress& p : progress.reports)
        steps += p.step;
    EXPECT_EQ(300000, steps);
    EXPECT_EQ(300000, progress.reports.back().total);
    EXPECT_EQ(300000, progress.reports.back().done);
}

// Conditional downloads: true whenever a transfer wrote the target.
struct ConditionalCase
{
    // Labels the case in failure messages.
    const char* name;
    // The stamp the caller passes in, compared as text and not as a date.
    std::string given;
    std::string serverStamp;
    // The expected result, which also decides which bytes the target must hold and whether a GET
    // may be seen.
    bool modified;
    std::string after;
};

void PrintTo(const ConditionalCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConditionalTest : public FrontFixture, public ::testing::WithParamInterface<ConditionalCase>
{};

TEST_P(ConditionalTest, AnswersModifiedExactlyWhenTheTargetWasWritten)
{
    const ConditionalCase& c = GetParam();
    // Written in each case, even for "no copy yet", so that the content afterwards tells whether
    // the transfer touched the target.
    std::ofstream(target()) << "the caller's copy";
    site_.put("/config.xml", Blob{"<games/>", c.serverStamp, "", true});
    std::string stamp = c.given;
    EXPECT_EQ(c.modified, front_.downloadIfModified(site_.url("/config.xml"), target(), stamp));
    EXPECT_EQ(c.after, stamp);
    EXPECT_EQ(c.modified ? "<games/>" : "the caller's copy", read(target()));
    // An unmodified resource must not cost a GET, so the stamp has to come from the request before
    // it. A modified one takes exactly one, since the 8 bytes of "<games/>" fit into a single
    // segment.
    EXPECT_EQ(c.modified ? 1u : 0u, site_.requestsFor("/config.xml", "GET").size());
}

// Only equal, non-empty stamps give false. In the second case both stamps are "" and so equal, yet
// the result is true because the target was written; this is what the wroteTarget() test in
// downloadIfModified() is for. In the last case the caller's old stamp has to be replaced by "".
INSTANTIATE_TEST_SUITE_P(
    Stamps, ConditionalTest,
    ::testing::Values(ConditionalCase{"no copy yet", "", "Wed, 21 Oct 2015 07:28:00 GMT", true,
                                      "Wed, 21 Oct 2015 07:28:00 GMT"},
                      ConditionalCase{"no copy, no stamp from the server", "", "", true, ""},
                      ConditionalCase{"same stamp", "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT",
                                      false, "Wed, 21 Oct 2015 07:28:00 GMT"},
                      ConditionalCase{"newer stamp", "Tue, 20 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT",
                                      true, "Wed, 21 Oct 2015 07:28:00 GMT"},
                      ConditionalCase{"server lost its stamp", "Tue, 20 Oct 2015 07:28:00 GMT", "", true, ""}));

TEST_F(FrontFixture, ARangeDownloadFetchesItsBytesOrEverythingToTheEnd)
{
    const std::string bytes = testsupport::patternBytes(20000);
    site_.put("/pack", Blob{bytes, "", "", true});
    // Bytes 1000 to 5999 of the resource, which land at the start of the target: its length is
    // 5000, not 6000.
    front_.downloadRange(site_.url("/pack"), target("middle"), 1000, 5000);
    EXPECT_EQ(bytes.substr(1000, 5000), read(target("middle")));
    // -1 stands for everything from the offset on, here 20000 - 12000 = 8000 bytes.
    front_.downloadRange(site_.url("/pack"), target("tail"), 12000, -1);
    EXPECT_EQ(bytes.substr(12000), read(target("tail")));
}

TEST_F(FrontFixture, ARangeFromBeyondTheEndIsAClearError)
{
    site_.put("/pack", Blob{"short", "", "", true});
    // The resource has 5 bytes, so with an open length there is nothing from offset 100 on. The
    // test wants an error that says so and not an empty target.
    const auto error = errorOf([&]() { front_.downloadRange(site_.url("/pack"), target(), 100, -1); });
    EXPECT_NE(std::string::npos, error.first.find("lies beyond the end")) << error.first;
}

// Redirects: followed up to five times, relative ones resolved against the current URI.
struct RedirectCase
{
    const char* name;
    std::vector<std::pair<int, std::string>> hops; // status and Location of /r0, /r1, ...
    // False when the chain is longer than the front follows; the call then has to fail with the
    // redirect text.
    bool arrives;
};

void PrintTo(const RedirectCase& c, std::ostream* os)
{
    *os << c.name;
}

class RedirectTest : public FrontFixture, public ::testing::WithParamInterface<RedirectCase>
{};

TEST_P(RedirectTest, FollowsTheChain)
{
    const std::string bytes = testsupport::patternBytes(9000);
    site_.put("/files/final.bin", Blob{bytes, "", "", true});
    const auto hops = GetParam().hops;
    // The hops are captured by value because the intercept stays in site_, which outlives the
    // locals of this test body.
    site_.intercept = [hops](const Request& request) -> std::optional<Reply> {
        const std::string path = pathOf(request);
        // Hop i answers at "/r/i" whatever the method, so a HEAD is redirected in the same way as
        // a GET. Other paths, the final one among them, fall through to the blobs.
        for (std::size_t i = 0; i < hops.size(); ++i)
        {
            if (path == "/r/" + std::to_string(i))
                return Reply::with(testsupport::response(hops[i].first, "Moved",
                                                         {{"Location", hops[i].second}, {"Content-Length", "0"}}, ""));
        }
        return std::nullopt;
    };
    const auto error = errorOf([&]() { front_.download(site_.url("/r/0"), target()); });
    if (GetParam().arrives)
    {
        EXPECT_EQ("", error.first);
        EXPECT_EQ(bytes, read(target()));
    }
    else
    {
        EXPECT_NE(std::string::npos, error.first.find("Too many redirects")) << error.first;
    }
}

// Relative targets are resolved step by step: from /r/0, "../files/final.bin" leaves the folder /r
// and gives /files/final.bin, and from /r/1 a plain "2" gives /r/2. The last two chains mark the
// limit from both sides: the fifth redirect is still followed, the sixth is refused although it
// points to a resource that exists.
INSTANTIATE_TEST_SUITE_P(
    Chains, RedirectTest,
    ::testing::Values(
        RedirectCase{"absolute path", {{301, "/files/final.bin"}}, true},
        RedirectCase{"relative to the current folder", {{302, "../files/final.bin"}}, true},
        RedirectCase{"303 then 307 then 308", {{303, "/r/1"}, {307, "2"}, {308, "/files/final.bin"}}, true},
        RedirectCase{
            "five hops", {{301, "/r/1"}, {302, "/r/2"}, {303, "/r/3"}, {307, "/r/4"}, {308, "/files/final.bin"}}, true},
        RedirectCase{
            "six hops",
            {{301, "/r/1"}, {301, "/r/2"}, {301, "/r/3"}, {301, "/r/4"}, {301, "/r/5"}, {301, "/files/final.bin"}},
            false}));

TEST_F(FrontFixture, AResourceWithoutALengthIsStreamedNotTakenForEmpty)
{
    const std::string bytes = testsupport::patternBytes(150000);
    // Neither answer has a Content-Length, so the HEAD leaves the size unknown. Taken as 0 it
    // would end the call with an empty target, as for a resource that really is empty.
    site_.intercept = [bytes](const Request& request) -> std::optional<Reply> {
        if (request.method == "HEAD")
            return Reply::with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        return Reply::with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           + testsupport::chunked(bytes, 10000));
    };
    // The server never states the total, so the 150000 can only come from counting the body.
    EXPECT_EQ(150000, front_.download(site_.url("/dynamic"), target()));
    EXPECT_EQ(bytes, read(target()));
    EXPECT_FALSE(exists(target() + ".downloading#"));
}

TEST_F(FrontFixture, AServerThatIgnoresRangesGetsTheRequestAgainAsOneSegment)
{
    const std::string bytes = testsupport::patternBytes(100000);
    // The last field is false here, which makes the server answer a ranged request with the whole
    // resource.
    site_.put("/whole", Blob{bytes, "", "\"w\"", false});
    EXPECT_EQ(100000, front_.download(site_.url("/whole"), target()));
    EXPECT_EQ(bytes, read(target()));
    // The server may log a cut segment's request after the new one: the order it sees is not
    // the order they were sent in.
    const std::vector<std::string> ranges = site_.rangesFor("/whole");
    // The first plan asks for four parts of 25000 bytes. How many of these requests get out before
    // the front changes its plan is not fixed, so only a lower bound holds: at least one of them
    // and the single request that follows.
    EXPECT_GE(ranges.size(), 2u);
    EXPECT_EQ(1, std::count(ranges.begin(), ranges.end(), "bytes=0-99999"));
}

TEST_F(FrontFixture, AResourceThatChangesUnderTheDownloadStartsOver)
{
    const std::string before = testsupport::patternBytes(100000, 1);
    const std::string after = testsupport::patternBytes(100000, 2);
    site_.put("/moving", Blob{before, "", "\"v1\"", true});
    // Atomic because several segments may ask at once; exchange(true) gives false to exactly one
    // of them, so the resource changes once.
    std::atomic<bool> swapped{false};
    site_.intercept = [&](const Request& request) -> std::optional<Reply> {
        // The swap comes before the blob is looked up, so even the GET that triggers it meets the
        // new version. The front still holds "v1" from its HEAD, and none of its ranged requests
        // matches any more.
        if (request.method == "GET" && !swapped.exchange(true))
            site_.put("/moving", Blob{after, "", "\"v2\"", true});
        return std::nullopt;
    };
    EXPECT_EQ(100000, front_.download(site_.url("/moving"), target()));
    EXPECT_EQ(after, read(target()));
    // The second HEAD shows that the restart asks for length and validator anew; keeping the old
    // ones would repeat the same mismatch.
    EXPECT_EQ(2u, site_.requestsFor("/moving", "HEAD").size());
}

TEST_F(FrontFixture, AFailureThatPassesIsRetriedAndThreeFailuresEndTheRequest)
{
    // Each try of a segment is repeated once on a fresh connection: 4 failures use up two tries.
    site_.put("/flaky", Blob{testsupport::patternBytes(3000), "", "", true});
    // fetch_sub returns the value before the subtraction: the first four GETs see 4, 3, 2 and 1
    // and fail, the fifth sees 0 and is served. With 3000 bytes there is one segment, so the count
    // of GETs is exact.
    std::atomic<int> failuresLeft{4};
    site_.intercept = [&](const Request& request) -> std::optional<Reply> {
        if (request.method == "GET" && failuresLeft.fetch_sub(1) > 0)
            return Reply::with(testsupport::response(500, "Internal Server Error", {{"Content-Length", "0"}}, ""));
        return std::nullopt;
    };
    EXPECT_EQ(3000, front_.download(site_.url("/flaky"), target()));

    // Far more than one call can use up, so each GET of the second download fails.
    failuresLeft = 1000;
    const auto error = errorOf([&]() { front_.download(site_.url("/flaky"), target("second")); });
    // The caller gets the last failure's own text and code and not the general 70003, which is
    // kept for tries that ran out without a text.
    EXPECT_EQ("Protocol error: Internal Server Error", error.first);
    EXPECT_EQ(500, error.second);
    // 4 failed and 1 good for the first call, then 3 tries of 2 for the second.
    EXPECT_EQ(5u + 6u, site_.requestsFor("/flaky", "GET").size());
}

// A target whose volume has no room fails the same way on every try, and is no fault of the
// network: the request ends at once with the disk's error, whether the room runs out when the
// target is reserved (a known length) or while it is written (a body without a length).
struct FullVolumeCase
{
    const char* name;
    // True for a body without a length, which meets the full volume while it is written; false for
    // a known length, which meets it when the target is reserved.
    bool streamed;
};

void PrintTo(const FullVolumeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullVolumeTest : public FrontFixture, public ::testing::WithParamInterface<FullVolumeCase>
{};

TEST_P(FullVolumeTest, EndsTheRequestWithoutAnotherTry)
{
    // A volume of its own inside the test's folder: 64 KiB for a resource of 300000 bytes, so it
    // is certain to run out without filling a disk that others use.
    const std::string volume = root_.folder() + "/volume";
    if (::geteuid() != 0 || ::mkdir(volume.c_str(), 0700) != 0
        || ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "needs root: the target is on a small tmpfs of its own";
    // Takes the volume away on each way out of the test, and before the fixture removes its
    // folder, since locals go before the members of the fixture. MNT_DETACH lets the unmount
    // succeed even while a file on the volume is still open.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{volume};
    const std::string bytes = testsupport::patternBytes(300000);
    if (GetParam().streamed)
        site_.intercept = [bytes](const Request& request) -> std::optional<Reply> {
            return Reply::with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               + (request.method == "HEAD" ? std::string() : testsupport::chunked(bytes, 10000)));
        };
    else
        site_.put("/big", Blob{bytes, "", "", true});

    LogCapture log;
    const auto error = errorOf([&]() { front_.download(site_.url("/big"), volume + "/big.bin"); });
    EXPECT_EQ(112, error.second) << error.first;
    // Zero or one: a target that cannot be reserved may end the request before its first GET, a
    // streamed one needs a GET to fill the volume.
    EXPECT_LE(site_.requestsFor("/big", "GET").size(), 1u);
    // A count of GETs cannot show a repeated try that fails before it sends one, as in the
    // reserved case, so the warnings are searched for the trace of a retry as well.
    for (const std::string& text : log.texts(Poco::Message::PRIO_WARNING))
        EXPECT_EQ(std::string::npos, text.find("tries left")) << text;
}

INSTANTIATE_TEST_SUITE_P(Targets, FullVolumeTest,
                         ::testing::Values(FullVolumeCase{"Reserved", false}, FullVolumeCase{"Streamed", true}),
                         [](const ::testing::TestParamInfo<FullVolumeCase>& paramInfo) {
                             // Used as it stands, since both names are single words. GoogleTest
                             // accepts only letters, digits and underscores in a test name.
                             return std::string(paramInfo.param.name);
                         });

TEST_F(FrontFixture, AnInterruptedTokenEndsTheRequestAsAShutdown)
{
    site_.put("/f", Blob{testsupport::patternBytes(100000), "", "", true});
    InterruptionToken token;
    // Interrupted before the call starts, so the front has to notice a state that is already there
    // and not only a change during the transfer.
    token.interrupt();
    DownloadOptions options;
    // The token is passed by address and not handed over, so it has to live until the call is
    // over; that is why it is a local declared before the options.
    options.setInterruptionToken(&token);
    const auto error = errorOf([&]() { front_.download(site_.url("/f"), target(), nullptr, &options); });
    EXPECT_EQ("Downloader shut down has been requested", error.first);
    EXPECT_EQ(70001, error.second);
}

// A server that holds a request without a byte more: a stop ends the call at once, long
// before the receive time-out (20 s, and a try more after it).
struct HeldCase
{
    const char* name;
    // The method of the request that is held. "HEAD" stops the front while it detects the length;
    // "GET" lets that pass and stops it in the transfer.
    const char* method;
    // The answer's head and first bytes go out before the hold.
    bool headSent;
    // What stops it: the call's stop check, its options' token or the front's global token.
    enum Stop
    {
        byCheck,
        byToken,
        byGlobalToken
    } stop;
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldRequestTest : public FrontFixture, public ::testing::WithParamInterface<HeldCase>
{};

TEST_P(HeldRequestTest, AStopCutsTheHeldRequestAtOnce)
{
    const HeldCase held = GetParam();
    site_.put("/f", Blob{testsupport::patternBytes(10), "", "", true});
    std::promise<void> release;
    // A shared future can be copied into the server's scripts, and one set_value() wakes all who
    // wait on it.
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stop{false};
    // The server's thread may still be inside interrupt() when the download ends: it shares the token.
    const auto token = std::make_shared<InterruptionToken>();
    site_.intercept = [&, released, token](const Request& request) -> std::optional<Reply> {
        if (request.method != held.method)
            return std::nullopt;
        // The head promises 10 bytes and only 5 follow, so the client has to wait for the rest.
        // The empty string of the other cases holds it before the status line.
        const std::string head = held.headSent ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n"
                                                 "Content-Length: 10\r\n\r\n01234"
                                               : "";
        // The stop is raised from inside the script, after the request has arrived and its first
        // bytes are sent. The client is therefore known to be waiting on the server, where a timer
        // could fire too early or too late.
        return Reply::scripted([&, head, released, token](ScriptedServer::Connection& connection) {
            connection.send(head);
            if (held.stop != HeldCase::byCheck)
                token->interrupt();
            // Set in each case, but the call's check looks at it only for byCheck; in the token
            // cases the check stays false and the token has to do the work alone.
            stop.store(true);
            released.wait();
        });
    };
    DownloadOptions options;
    // One connection and 10 bytes mean a single GET, so the count of requests at the end shows a
    // repeated try.
    options.setConnectionCount(1);
    if (held.stop == HeldCase::byToken)
        options.setInterruptionToken(token.get());
    // A front of its own, which the token outlives, carries the global token.
    GDownloader globalFront;
    // Done before the first download because the scheduler is handed the token when it is created.
    // The other cases set it too but use front_, which knows nothing of it.
    globalFront.setInterruptionToken(token.get());
    GDownloader& front = held.stop == HeldCase::byGlobalToken ? globalFront : front_;
    const auto began = std::chrono::steady_clock::now();
    const auto error = errorOf([&]() {
        front.download(site_.url("/f"), target(), nullptr, &options,
                       [&] { return held.stop == HeldCase::byCheck && stop.load(); });
    });
    const auto took = std::chrono::steady_clock::now() - began;
    // Only after the time is taken: while the clock ran the server still held the request, so it
    // was the stop that ended the call and not an answer.
    release.set_value();
    EXPECT_EQ(std::make_pair(std::string("Downloader shut down has been requested"), 70001), error);
    EXPECT_LT(took, std::chrono::seconds(10));
    // Ended, not tried again.
    EXPECT_EQ(1u, site_.requestsFor("/f", held.method).size());
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldRequestTest,
                         ::testing::Values(HeldCase{"length detection held", "HEAD", false, HeldCase::byCheck},
                                           HeldCase{"transfer held before its answer", "GET", false, HeldCase::byCheck},
                                           HeldCase{"transfer held in its body", "GET", true, HeldCase::byCheck},
                                           HeldCase{"transfer held, token interrupted", "GET", true, HeldCase::byToken},
                                           HeldCase{"length detection held, global token interrupted", "HEAD", false,
                                                    HeldCase::byGlobalToken},
                                           HeldCase{"transfer held before its answer, global token interrupted", "GET",
                                                    false, HeldCase::byGlobalToken}),
                         [](const ::testing::TestParamInfo<HeldCase>& param) {
                             // Keeps letters and digits only, as GoogleTest demands of test names:
                             // "transfer held in its body" becomes "transferheldinitsbody". The
                             // names have to stay different from each other after this.
                             std::string name;
                             // The cast below is needed because std::isalnum is undefined for
                             // negative values, which a plain char may have.
                             for (const char* c = param.param.name; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// A loopback listener whose queue of connections is full: the kernel drops every further
// handshake, so a connect to it stays under way until its time-out (20 s).
class FullListener
{
public:
    FullListener()
    {
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        ::listen(listener_, 0);
        // The bind was made with port 0, so the kernel chose the port; getsockname() writes it
        // into address_, where the connects below and url() take it from.
        socklen_t length = sizeof address_;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
        // Nobody accepts, so these clients fill the queue and stay in it. Four are more than a
        // backlog of 0 takes in; those beyond it remain in their handshake.
        for (int i = 0; i < 4; ++i)
        {
            // Non-blocking, because a connect that finds the queue full would otherwise hold up
            // this constructor itself.
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
            queued_.push_back(client);
        }
    }
    ~FullListener()
    {
        for (const int client : queued_)
            ::close(client);
        ::close(listener_);
    }
    // A copy would close the same descriptors a second time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string url(const std::string& path) const
    {
        // sin_port is in network byte order and has to be turned round before it is printed.
        return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port)) + path;
    }

private:
    static sockaddr_in loopback()
    {
        // The braces zero the structure, which leaves the port at 0: the kernel is to pick a free
        // one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    sockaddr_in address_ = loopback();
    const int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Kept open until the destructor: closing one earlier could make room in the queue and let the
    // tested connect through.
    std::vector<int> queued_;
};

// A connect the server never completes ends at the stop, not at its time-out.
TEST_F(FrontFixture, AStopCutsAConnectTheServerNeverCompletes)
{
    const FullListener server;
    DownloadOptions options;
    options.setConnectionCount(1);
    const auto began = std::chrono::steady_clock::now();
    // The check turns true 300 ms after the start, which gives the front time to get into its
    // connect. No request reaches a server here, so only the error and the time can be looked at.
    const auto error = errorOf([&]() {
        front_.download(server.url("/f"), target(), nullptr, &options,
                        [&] { return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(300); });
    });
    EXPECT_EQ(std::make_pair(std::string("Downloader shut down has been requested"), 70001), error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(FrontFixture, ATargetThatCannotBeCreatedFailsWithTheFileError)
{
    site_.put("/f", Blob{"bytes", "", "", true});
    const auto error = errorOf([&]() { front_.download(site_.url("/f"), root_.folder() + "/missing/dir/f"); });
    // The front puts "File access error: " before the text that vav::File throws for a folder that
    // is not there, and passes the code on.
    EXPECT_EQ("File access error: Failed to create file: " + root_.folder() + "/missing/dir/f", error.first);
    EXPECT_EQ(2, error.second);
}

TEST_F(FrontFixture, AFifthTransferStartsOnlyWhenOneOfFourHasEnded)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // 1000 bytes each, which is one segment, so a transfer costs exactly one HEAD and one GET and
    // the requests can be counted.
    for (int i = 0; i < 5; ++i)
        site_.put("/f" + std::to_string(i),
                  Blob{testsupport::patternBytes(1000, static_cast<unsigned>(i)), "", "", true});
    // Only GETs are held. The probes are answered at once, so a fifth request that was started
    // would show at least its HEAD in the log.
    site_.intercept = [released](const Request& request) -> std::optional<Reply> {
        if (request.method == "GET")
            released.wait();
        return std::nullopt;
    };
    std::vector<std::future<std::int64_t>> calls;
    for (int i = 0; i < 5; ++i)
        calls.push_back(std::async(std::launch::async, [this, i]() {
            return front_.download(site_.url("/f" + std::to_string(i)), target("f" + std::to_string(i)));
        }));
    ASSERT_TRUE(site_.server.waitForRequests(8)); // four probes and four transfers
    // Time for a fifth request to show itself if the limit did not hold; the check is for
    // something that must not happen, so there is no event to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counted before the release, because the fifth transfer may start as soon as one of the four
    // has ended.
    const std::size_t seenWhileFourRan = site_.server.requests().size();
    release.set_value();
    for (auto& call : calls)
        EXPECT_EQ(1000, call.get());
    EXPECT_EQ(8u, seenWhileFourRan);
}

TEST_F(FrontFixture, APausedRequestDoesNotHoldUpOthers)
{
    site_.put("/paused", Blob{testsupport::patternBytes(200000, 1), "", "", true});
    site_.put("/other", Blob{testsupport::patternBytes(200000, 2), "", "", true});
    InterruptionToken token;
    // Paused before the call, so the transfer meets the pause from the start and cannot finish
    // before the other download is under way.
    token.pause();
    DownloadOptions options;
    options.setInterruptionToken(&token);
    auto paused = std::async(std::launch::async, [&]() {
        return front_.download(site_.url("/paused"), target("paused"), nullptr, &options);
    });
    // Waits until the paused request is in its transfer: had it not started yet, the other
    // download would prove nothing.
    EXPECT_TRUE(waitUntil([&] { return !site_.requestsFor("/paused", "GET").empty(); }))
        << "the paused request never reached the server";
    auto other =
        std::async(std::launch::async, [&]() { return front_.download(site_.url("/other"), target("other")); });
    // Bounded, and the result is only stored. Should the pause hold up both downloads, the test
    // still gets to resume() and ends with a failure instead of blocking.
    const bool otherDone = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Has to come before paused.get(), which would otherwise wait for a transfer that nobody lets
    // go on.
    token.resume();
    EXPECT_TRUE(otherDone);
    EXPECT_EQ(200000, paused.get());
    EXPECT_EQ(testsupport::patternBytes(200000, 1), read(target("paused")));
}

TEST_F(FrontFixture, FailuresWhilePausedDoNotUseUpTries)
{
    // Three times: the request is paused, its server gives up on the idle connection, the
    // request resumes and finds the connection gone. Only the fourth connection delivers.
    const std::string bytes = testsupport::patternBytes(262144);
    site_.put("/long", Blob{bytes, "", "\"l\"", true});
    constexpr int kCycles = 3;
    // Two signals for each cycle: go lets the server send its part of the answer, hangUp lets it
    // close the connection. The test sets them so that the close falls into the pause.
    std::vector<std::promise<void>> go(kCycles), hangUp(kCycles);
    std::vector<std::shared_future<void>> goFuture, hangUpFuture;
    for (int i = 0; i < kCycles; ++i)
    {
        goFuture.push_back(go[i].get_future().share());
        hangUpFuture.push_back(hangUp[i].get_future().share());
    }
    std::atomic<int> gets{0};
    site_.intercept = [&](const Request& request) -> std::optional<Reply> {
        if (request.method != "GET")
            return std::nullopt;
        // Numbers the GETs. With one connection they come one after another, so cycle i belongs to
        // try i; from the fourth on the blob is served in full.
        const int cycle = gets++;
        if (cycle >= kCycles)
            return std::nullopt;
        const std::string answer = testsupport::serveBlob(request, Blob{bytes, "", "\"l\"", true});
        // Copies of the shared futures go into the script, which runs after this lambda has
        // returned.
        auto goSignal = goFuture[cycle];
        auto hangUpSignal = hangUpFuture[cycle];
        return Reply::scripted([answer, goSignal, hangUpSignal](ScriptedServer::Connection& connection) {
            goSignal.wait();
            // Sends the head, the 4 bytes of the blank line and 70000 bytes of body. That is more
            // than the 65536 the test waits for, yet three such parts give at most 210000 of the
            // 262144 bytes, so the fourth connection is needed to finish.
            connection.send(answer.substr(0, answer.find("\r\n\r\n") + 4 + 70000));
            hangUpSignal.wait();
            connection.close();
        });
    };
    InterruptionToken token;
    DownloadOptions options;
    options.setConnectionCount(1);
    options.setInterruptionToken(&token);
    token.pause();
    auto call = std::async(std::launch::async,
                           [&]() { return front_.download(site_.url("/long"), target(), nullptr, &options); });
    // False when the call ended (it ran out of tries) before the try arrived, or it never came.
    const auto waitForGet = [&](std::size_t count) {
        // Also ends when the call is over, since no further GET can come then. The count is asked
        // again below, so a call that ended early gives false and the loop is left.
        const bool arrived = waitUntil([&] {
            return site_.requestsFor("/long", "GET").size() >= count
                   || call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        EXPECT_TRUE(arrived) << "try " << count << " never came";
        return arrived && site_.requestsFor("/long", "GET").size() >= count;
    };
    for (int i = 0; i < kCycles; ++i)
    {
        // Paused before the answer flows: the first piece stops the segment at its checkpoint.
        if (!waitForGet(static_cast<std::size_t>(i) + 1))
            break;
        const std::string range = site_.requestsFor("/long", "GET")[static_cast<std::size_t>(i)].header("range");
        // "bytes=" has 6 characters; stoul reads the digits after it and stops at the '-', so
        // "bytes=65536-262143" gives 65536.
        const std::size_t resumedAt = std::stoul(range.substr(6));
        go[i].set_value();
        // That piece (at least 64 KiB) reached the file: the segment waits on the pause.
        const std::size_t expectedOnDisk = resumedAt + 65536;
        // Compares the bytes themselves: a target of known length can have its full size before
        // any data, so its size would say nothing.
        if (!waitUntil([&] { return read(target()).substr(0, expectedOnDisk) == bytes.substr(0, expectedOnDisk); }))
        {
            ADD_FAILURE() << "the first piece of try " << i + 1 << " never reached the file";
            break;
        }
        // Having the piece in the file does not yet mean that the segment has reached its wait;
        // the margin lets it settle there before the connection goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The hang-up comes first, then the resume: the request has to find its connection lost
        // when it goes on, as after a long pause.
        hangUp[i].set_value();
        token.resume();
        // The failed try is followed by the next one, held by the server until the pause is back.
        if (!waitForGet(static_cast<std::size_t>(i) + 2))
            break;
        // Set again while the server still holds the next answer, so that one meets the pause as
        // well. After the last cycle it stays off and the fourth connection can deliver.
        if (i + 1 < kCycles)
            token.pause();
    }
    for (int i = 0; i < kCycles; ++i)
    {
        // Lets a server script that never got its turn end.
        if (goFuture[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            go[i].set_value();
        // A promise takes one value and throws at the second, so each one is asked first whether
        // the loop above has already set it.
        if (hangUpFuture[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            hangUp[i].set_value();
    }
    // The loop may have been left while the token was paused; call.get() would then never return.
    // After a full run this changes nothing.
    token.resume();
    EXPECT_EQ(262144, call.get());
    EXPECT_EQ(bytes, read(target()));
}

TEST_F(FrontFixture, DestroyingTheFrontEndsQueuedAndRunningRequests)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 6; ++i)
        site_.put("/f" + std::to_string(i), Blob{testsupport::patternBytes(300000), "", "", true});
    site_.intercept = [released](const Request& request) -> std::optional<Reply> {
        if (request.method == "GET")
            released.wait();
        return std::nullopt;
    };
    // Held by pointer so that the test decides when the front ends, while the fixture's server
    // goes on.
    auto front = std::make_unique<GDownloader>();
    DownloadOptions options;
    // With one connection a transfer sends a single GET even for 300000 bytes. Four running
    // requests thus make 4 HEADs and 4 GETs, the 8 that are awaited below, and two of the six
    // calls stay queued.
    options.setConnectionCount(1);
    std::vector<std::future<std::pair<std::string, int>>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(std::async(std::launch::async, [&, i]() {
            return errorOf([&]() {
                front->download(site_.url("/f" + std::to_string(i)), target("f" + std::to_string(i)), nullptr,
                                &options);
            });
        }));
    ASSERT_TRUE(site_.server.waitForRequests(8));
    // On a thread of its own: the end of the front may have to wait for running requests, and
    // their answers are released only further down.
    auto destruction = std::async(std::launch::async, [&]() { front.reset(); });
    // The two queued requests end first; then the held answers may flow.
    EXPECT_TRUE(waitUntil([&] {
        int ended = 0;
        // A wait of zero merely asks whether the call has ended. Two are enough here, since the
        // other four may still hang on the held answers.
        for (auto& call : calls)
            ended += call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ? 1 : 0;
        return ended >= 2;
    })) << "the queued requests did not end";
    release.set_value();
    destruction.get();
    // The running requests end with the shutdown error too, although the server's answers were
    // flowing again by then.
    for (auto& call : calls)
        EXPECT_EQ(std::make_pair(std::string("Downloader shut down has been requested"), 70001), call.get());
}

// A length detection that a server holds without a byte, for a caller with no stop of its own:
// the front's end cuts it rather than waiting out the receive time-out (20 s).
TEST_F(FrontFixture, DestroyingTheFrontCutsALengthDetectionTheServerHolds)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    site_.put("/f", Blob{testsupport::patternBytes(1000), "", "", true});
    site_.intercept = [released](const Request& request) -> std::optional<Reply> {
        if (request.method == "HEAD")
            released.wait();
        return std::nullopt;
    };
    auto front = std::make_unique<GDownloader>();
    auto call = std::async(std::launch::async,
                           [&]() { return errorOf([&]() { front->download(site_.url("/f"), target()); }); });
    // The first request of a download is its HEAD, so one logged request means that the length
    // detection is under way and held.
    ASSERT_TRUE(site_.server.waitForRequests(1));
    const auto began = std::chrono::steady_clock::now();
    front.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    // Follows the measurement, so the held answer cannot be what let the front end. The server's
    // thread needs it to get out of its wait.
    release.set_value();
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(std::make_pair(std::string("Downloader shut down has been requested"), 70001), call.get());
}

// Callers that stop their own requests while the front goes may hold them a moment longer
// than the scheduler: its end waits for them to let go, and every call ends with 70001.
TEST_F(FrontFixture, DestroyingTheFrontWhileCallersStopTheirRequestsEndsEveryCall)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 4; ++i)
        site_.put("/f" + std::to_string(i), Blob{testsupport::patternBytes(300000), "", "", true});
    // The same held answers serve all five rounds: no transfer gets any data, so a call can end
    // only through its stop check or the front's end.
    site_.intercept = [released](const Request& request) -> std::optional<Reply> {
        if (request.method == "GET")
            released.wait();
        return std::nullopt;
    };
    DownloadOptions options;
    options.setConnectionCount(1);
    // Which of the two ends comes first is left to the threads, so the race is run several times
    // with a new front each.
    for (std::size_t round = 1; round <= 5; ++round)
    {
        auto front = std::make_unique<GDownloader>();
        // The callers use this plain pointer because reset() changes the unique_ptr itself while
        // they may still be reading it.
        GDownloader* const downloader = front.get();
        std::atomic<bool> stopping{false};
        std::vector<std::future<std::pair<std::string, int>>> calls;
        for (int i = 0; i < 4; ++i)
            calls.push_back(std::async(std::launch::async, [&, i]() {
                return errorOf([&]() {
                    downloader->download(site_.url("/f" + std::to_string(i)), target("f" + std::to_string(i)), nullptr,
                                         &options, [&] { return stopping.load(); });
                });
            }));
        // Every transfer under way (a HEAD and a held GET each).
        ASSERT_TRUE(site_.server.waitForRequests(8 * round));
        auto destruction = std::async(std::launch::async, [&]() { front.reset(); });
        // Set without waiting for the destruction, so that the callers' own stops and the
        // scheduler's end overlap.
        stopping.store(true);
        destruction.get();
        for (auto& call : calls)
            EXPECT_EQ(std::make_pair(std::string("Downloader shut down has been requested"), 70001), call.get());
    }
    release.set_value();
}

TEST_F(FrontFixture, QueriesNeverReachTheLogs)
{
    site_.put("/secret.bin", Blob{testsupport::patternBytes(10000), "", "", true});
    site_.put("/files/secret.bin", Blob{testsupport::patternBytes(10000), "", "", true});
    // The Location has a query of its own, so the secret reaches the front from the server as well
    // as from the caller's URL.
    site_.intercept = [](const Request& request) -> std::optional<Reply> {
        if (pathOf(request) == "/moved")
            return Reply::with(testsupport::response(
                302, "Found", {{"Location", "/files/secret.bin?token=s3cr3t"}, {"Content-Length", "0"}}, ""));
        return std::nullopt;
    };
    std::vector<std::unique_ptr<LogCapture>> captures;
    // Poco hands a parent's channel to a logger when that logger is created, so a capture on the
    // root "" would miss loggers that exist already. The named ones are therefore captured one by
    // one.
    for (const char* name : {"", "vav.Session", "vav.SessionPool", "vav.Segment", "vav.FileActiveCache"})
        captures.push_back(std::make_unique<LogCapture>(Poco::Logger::get(name)));
    front_.download(site_.url("/secret.bin?token=s3cr3t"), target("a"));
    front_.download(site_.url("/moved?token=s3cr3t"), target("b"));
    // A 404 takes the failure path, where a URL is easily put into a text. The error itself is
    // dropped, since only the log lines matter here.
    errorOf([&]() { front_.download(site_.url("/missing?token=s3cr3t"), target("c")); });
    std::size_t lines = 0;
    for (const auto& capture : captures)
    {
        for (const auto& line : capture->lines())
        {
            ++lines;
            EXPECT_EQ(std::string::npos, line.text.find("s3cr3t")) << line.text;
        }
    }
    // Without a single captured line the loop above would have checked nothing, so silence counts
    // as a failure.
    EXPECT_GT(lines, 0u);
}

TEST(GDownloaderSingleton, IsTheProcesssOneFrontWithItsDefaultOptions)
{
    // Asking for the instance does not create it: before create() and after destroy() it throws,
    // and so does a second create().
    EXPECT_THROW(Singleton<GDownloader>::instance(), std::logic_error);
    Singleton<GDownloader>::create();
    Singleton<GDownloader>::instance().defaultOptions().setConnectionCount(1);
    // Read from the front itself: defaultOptions() returns the front as its own options, so both
    // ways lead to the same value.
    EXPECT_EQ(1, Singleton<GDownloader>::instance().connectionCount());
    EXPECT_THROW(Singleton<GDownloader>::create(), std::logic_error);
    // Leaves the process without an instance, as the test found it.
    Singleton<GDownloader>::destroy();
    EXPECT_THROW(Singleton<GDownloader>::instance(), std::logic_error);
}

TEST(DownloaderErrorCodes, HaveTheirFixedTexts)
{
    EXPECT_EQ("Downloader generic error", DownloaderErrorCode::text(70000));
    EXPECT_EQ("Downloader shut down has been requested", DownloaderErrorCode::text(70001));
    EXPECT_EQ("Abandoned downloader is detected", DownloaderErrorCode::text(70002));
    EXPECT_EQ("Exceeded the maximum number of download attempts", DownloaderErrorCode::text(70003));
    // A code outside the table gives an empty text and no exception.
    EXPECT_EQ("", DownloaderErrorCode::text(42));
}

TEST(DownloadOptions, RefuseCountsBelowOneAndKeepThePreviousOne)
{
    DownloadOptions options;
    // These two defaults are also what the expected ranges of WholeDownloadTest are worked out
    // from; a change here changes them too.
    EXPECT_EQ(4, options.connectionCount());
    EXPECT_EQ(4096, options.minSegmentSize());
    options.setConnectionCount(2);
    try
    {
        options.setConnectionCount(0);
        FAIL() << "0 accepted";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ("Connection count should be greater then 0", e.what());
    }
    // The refused 0 must not have replaced the 2: the value has to be checked before it is stored.
    EXPECT_EQ(2, options.connectionCount());
    EXPECT_THROW(options.setMinSegmentSize(0), std::invalid_argument);
    GDownloader front;
    front.defaultOptions().setMinSegmentSize(65536);
    EXPECT_EQ(65536, front.minSegmentSize());
}

} // namespace
