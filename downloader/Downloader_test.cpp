/*
 * Runs real downloads against a scripted local server and checks the bytes on disk, what the
 * observer was told and which requests arrived. The builder joins the pooled session factory, the
 * writer and the observer into a downloader; segments pass their bytes to the writer, whose cache
 * puts them into the target. A test that uses the server calls serve or serveBlob before build,
 * because build asks the server for its address. Resume tests record ranges for the target first,
 * so that the writer made in build finds them.
 */
#include "downloader/AsyncFileWriter.h"
#include "downloader/Downloader.h"
#include "downloader/DownloaderBuilder.h"
#include "downloader/HTTPSessionFactory.h"
#include "downloader/PooledSessionFactory.h"
#include "downloader/Segment.h"
#include "downloader/SessionPool.h"
#include "downloader/VAVException.h"

#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "tests/support/HttpReplies.h"
#include "tests/support/Network.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempFolder.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using testsupport::ScriptedServer;

// The mutex guards the lists and the hook while a download runs. Tests read the lists directly
// only after waitAll has returned.
class RecordingObserver : public vav::DownloaderObserver
{
public:
    void onProgress(vav::Downloader&, const vav::Progress& progress) override
    {
        // The hook is taken and cleared under the lock but called after it is released. It
        // therefore runs once, and it may call back into the observer or the downloader without
        // locking this non-recursive mutex twice.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(progress);
            hook = onFirstProgress;
            onFirstProgress = nullptr;
        }
        if (hook)
            hook();
    }
    void onChunkBegin(vav::Downloader&) override {}
    void onChunkEnd(vav::Downloader&) override {}
    void onFailed(vav::Downloader&, const std::string& text, int code) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        failures.emplace_back(text, code);
    }

    // Takes the lock so that a test can poll the sum while segments are still reporting.
    std::int64_t reportedBytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::int64_t sum = 0;
        for (const auto& report : reports)
            sum += report.size;
        return sum;
    }

    std::mutex mutex;
    std::vector<vav::Progress> reports;
    std::vector<std::pair<std::string, int>> failures;
    // Set it before start(), since a test assigns it without the lock.
    std::function<void()> onFirstProgress;
};

// build passes fileOffset twice to addSegment, so a piece sits at the same offset in the resource
// and in the target.
struct Piece
{
    std::int64_t fileOffset;
    std::int64_t size;
};

class DownloaderFixture : public ::testing::Test
{
protected:
    // The budget of 16777216 bytes exceeds the 300000-byte blob, so these downloads don't wait for
    // the cache to free memory.
    DownloaderFixture()
        : blob_(testsupport::patternBytes(300000))
        , target_(root_.folder() + "/target.bin")
        , cache_(1 << 24)
        , pool_(std::make_shared<vav::SessionPool>(std::make_shared<vav::HTTPSessionFactory>(), 60))
        , factory_(pool_)
    {
    }

    void serve(ScriptedServer::Handler handler) { server_ = std::make_unique<ScriptedServer>(std::move(handler)); }

    void serveBlob()
    {
        serve([this](const ScriptedServer::Request& request) {
            return ScriptedServer::Reply::with(testsupport::serveBlob(request, testsupport::Blob{blob_, "", "", true}));
        });
    }

    // Used by both writeRanges and build, so the ranges recorded beforehand and the writer made
    // later describe the same resource and length.
    vav::DownloadIdentity identity(std::int64_t length) const { return {"u", 0, length, ""}; }

    void writeRanges(const std::vector<vav::Range>& ranges, std::int64_t length)
    {
        vav::Metadata metadata(target_, length, false, identity(length));
        for (const vav::Range& range : ranges)
            metadata.addRange(range.start, range.length);
    }

    // An empty url means the scripted server's blob, which needs server_ to be set. With a url
    // given server_ isn't touched, so a test can do without a server.
    std::shared_ptr<vav::Downloader> build(const std::vector<Piece>& pieces, std::int64_t length,
                                           const std::string& url = "")
    {
        writer_ = std::make_shared<vav::AsyncFileWriter>(target_, length, cache_, nullptr, identity(length));
        vav::DownloaderBuilder builder;
        builder.setWriter(writer_)
            .setUri(Poco::URI(url.empty() ? server_->url("/blob.bin") : url))
            .setSessionFactory(factory_)
            .setObserver(observer_);
        for (const Piece& piece : pieces)
            builder.addSegment(piece.fileOffset, piece.fileOffset, piece.size);
        return builder.build();
    }

    std::string target() const
    {
        std::ifstream in(target_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declaration order matters: target_ is built from root_ and factory_ from pool_. Destruction
    // runs the other way, so the fixture lets go of writer_ while the cache_ it was built on still
    // exists.
    TestMachineRoot root_;
    std::string blob_;
    std::string target_;
    vav::FileActiveCache cache_;
    std::shared_ptr<vav::SessionPool> pool_;
    vav::PooledSessionFactory factory_;
    RecordingObserver observer_;
    std::unique_ptr<ScriptedServer> server_;
    std::shared_ptr<vav::AsyncFileWriter> writer_;
};

// done holds the expected count for each segment, in the order of segments.
struct ResumeCase
{
    const char* name;
    std::vector<vav::Range> recorded;
    std::vector<Piece> segments;
    std::vector<std::int64_t> done;
};

// GoogleTest picks this up by argument lookup and prints the name instead of the raw bytes of the
// case.
void PrintTo(const ResumeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ResumeTest : public DownloaderFixture, public ::testing::WithParamInterface<ResumeCase>
{};

// The downloader is built but not started, so the counts come from the recorded ranges alone.
TEST_P(ResumeTest, CountsTheRecordedStartOfEachSegment)
{
    serveBlob();
    std::ofstream(target_) << "x";
    writeRanges(GetParam().recorded, 4000);
    auto downloader = build(GetParam().segments, 4000);
    std::vector<std::int64_t> done;
    for (const auto& segment : downloader->segments())
        done.push_back(segment->done());
    EXPECT_EQ(GetParam().done, done);
}

// Only the part of a range that covers a segment from its first byte counts. With 0-1499 recorded,
// the segment at 0 has its full 1000 and the one at 1000 has 1500 - 1000 = 500. A range starting
// at 500 leaves a gap at the start of the segment at 0, which therefore counts 0.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ResumeTest,
    ::testing::Values(ResumeCase{"range up to the next segment", {{0, 1000}}, {{0, 2000}, {1000, 1000}}, {1000, 0}},
                      ResumeCase{"range longer than its segment", {{0, 1500}}, {{0, 1000}, {1000, 1000}}, {1000, 500}},
                      ResumeCase{"range that begins inside a segment is not used", {{500, 1000}}, {{0, 2000}}, {0}},
                      ResumeCase{"several ranges", {{0, 10}, {2000, 300}}, {{0, 2000}, {2000, 2000}}, {10, 300}}));

TEST_F(DownloaderFixture, SegmentsFetchTheirRangesInParallelIntoTheTarget)
{
    serveBlob();
    auto downloader = build({{0, 100000}, {100000, 100000}, {200000, 100000}}, 300000);
    downloader->start();
    downloader->waitAll();
    EXPECT_TRUE(downloader->isComplete());
    EXPECT_TRUE(observer_.failures.empty());
    EXPECT_EQ(300000, observer_.reportedBytes());
    EXPECT_NO_THROW(downloader->finish());
    EXPECT_EQ(blob_, target());
    // Three connections for three segments: none waited to reuse the session of another.
    EXPECT_EQ(3, server_->connectionCount());
}

// With no segments, start and waitAll must return without anything to wait for.
TEST_F(DownloaderFixture, ADownloadOfNothingIsCompleteAtOnce)
{
    serveBlob();
    auto downloader = build({}, 0);
    EXPECT_TRUE(downloader->isComplete());
    downloader->start();
    downloader->waitAll();
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DownloaderFixture, ACompleteSegmentSendsNothingAndReportsOneEmptyPiece)
{
    serveBlob();
    std::ofstream(target_) << "x";
    writeRanges({{0, 1000}}, 2000);
    auto downloader = build({{0, 1000}, {1000, 1000}}, 2000);
    downloader->start();
    downloader->waitAll();
    ASSERT_EQ(1u, server_->requests().size());
    EXPECT_EQ("bytes=1000-1999", server_->requests()[0].header("range"));
    // Nor does it connect: a connect it made once the request had ended would be cut by nothing.
    EXPECT_EQ(1, server_->connectionCount());
    // The finished segment still reports once, with size 0. Exactly one such report also means
    // that the fetching segment sent no empty ones.
    int emptyReports = 0;
    for (const auto& report : observer_.reports)
        emptyReports += report.size == 0 ? 1 : 0;
    EXPECT_EQ(1, emptyReports);
    EXPECT_TRUE(downloader->isComplete());
}

TEST_F(DownloaderFixture, AnAbortedSegmentStopsAfterItsPieceAndARestartResumes)
{
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // Counts requests: the first gets the reply that stalls half way, later ones get the blob
    // without a pause.
    int gets = 0;
    serve([&, released](const ScriptedServer::Request& request) {
        if (++gets > 1)
            return ScriptedServer::Reply::with(testsupport::serveBlob(request, testsupport::Blob{blob_, "", "", true}));
        return ScriptedServer::Reply::scripted([&, released](ScriptedServer::Connection& connection) {
            const std::string answer = testsupport::serveBlob(request, testsupport::Blob{blob_, "", "", true});
            // The 4 skips the blank line that ends the head, so the first send carries the head
            // and exactly 100000 body bytes.
            const std::size_t headEnd = answer.find("\r\n\r\n") + 4;
            connection.send(answer.substr(0, headEnd + 100000));
            released.wait();
            connection.send(answer.substr(headEnd + 100000));
        });
    });
    auto downloader = build({{0, 300000}}, 300000);
    // The abort comes from inside the first progress report, while the segment is in the middle of
    // its transfer.
    observer_.onFirstProgress = [&]() { downloader->abort(); };
    downloader->start();
    // 65536 is below the 100000 body bytes already sent, so this loop can end while the server
    // still holds back the rest. Only then is the server released.
    while (observer_.reportedBytes() < 65536)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go.set_value();
    downloader->waitAll();

    ASSERT_FALSE(observer_.failures.empty());
    EXPECT_EQ("Download interrupted remotely", observer_.failures.back().first);
    EXPECT_FALSE(downloader->isComplete());
    const std::int64_t done = downloader->segments()[0]->done();
    EXPECT_EQ(done, observer_.reportedBytes());

    downloader->start();
    downloader->waitAll();
    EXPECT_TRUE(downloader->isComplete());
    // The restart asks for the first byte not yet done up to the last index: with 65536 done that
    // is bytes=65536-299999.
    EXPECT_EQ("bytes=" + std::to_string(done) + "-299999", server_->requests().back().header("range"));
    EXPECT_NO_THROW(downloader->finish());
    EXPECT_EQ(blob_, target());
}

TEST_F(DownloaderFixture, ASegmentThatCannotConnectReportsUnderThePlaceholderName)
{
    LogCapture capture(Poco::Logger::get("vav.Segment"));
    auto downloader = build({{0, 100}}, 100, "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x");
    downloader->start();
    downloader->waitAll();
    ASSERT_EQ(1u, observer_.failures.size());
    EXPECT_NE(std::string::npos, observer_.failures[0].first.find("refused")) << observer_.failures[0].first;
    const auto errors = capture.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    // Position 0 means that the line starts with the placeholder, which stands where a connected
    // session's name would be.
    EXPECT_EQ(0u, errors[0].find("pooled-session-not-initialized: ")) << errors[0];
}

// setUri accepts the ftp address; the refusal comes from addSegment. The text before the colon is
// the exception's name, which displayText puts in front of the message.
TEST_F(DownloaderFixture, AnUnsupportedSchemeIsRefusedWhenASegmentIsAdded)
{
    vav::DownloaderBuilder builder;
    builder.setUri(Poco::URI("ftp://example.test/f")).setSessionFactory(factory_);
    try
    {
        builder.addSegment(0, 0, 10);
        FAIL() << "ftp accepted";
    }
    catch (const vav::VAVException& e)
    {
        EXPECT_EQ("VAV library error: Unsupported protocol: ftp", e.displayText());
    }
}

// A null session is enough because the segment is not started; abort in Idle just returns false.
TEST(SegmentStates, StartAndAbortOnlyFromTheirStates)
{
    auto session = Poco::SharedPtr<vav::Session>();
    vav::Segment segment(Poco::URI("http://example.test/"), 0, 0, 0, session, vav::RangeCondition());
    EXPECT_EQ(vav::Segment::Idle, segment.state());
    EXPECT_FALSE(segment.abort());
}

} // namespace
