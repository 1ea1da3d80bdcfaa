// The update module's HTTP downloader against nginx on loopback, directly and through
// tinyproxy, and a published update applied from what it fetched.
#include "updatemodule/ChecksumCache.h"
#include "updatemodule/DownloadRecord.h"
#include "updatemodule/FileList.h"
#include "updatemodule/FileSteps.h"
#include "updatemodule/HttpConnection.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tinyproxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using updatemodule::GameFolder;
using updatemodule::HttpConnection;
using updatemodule::utf8ToWide;

// The time limits in the tests rest on this size: 4 MiB takes about four seconds from the location
// limited to 1m and about two at a client limit of 2048 KB/s.
constexpr std::size_t kBlobSize = 4 * 1024 * 1024;

class NginxDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings are one instance for the whole process, so the value set here would reach
        // later tests if TearDown did not put 600 back.
        updatemodule::ModuleSettings::instance().attemptPause = 50;
        served.write("game/blob.bin", blob);
        served.write("game/empty.bin", "");
        served.write("game/slow/blob.bin", blob);
        served.write("game/norange/blob.bin", blob);
        served.write("game/chunked/page.txt", std::string(300000, 'c'));
        testsupport::NginxOptions options;
        options.root = served.path();
        // The slow location leaves time to stop a transfer midway. With max_ranges 0 nginx ignores
        // a Range header and sends the whole file with status 200. Compressing on the fly means
        // the length is not known beforehand, so the chunked answer carries no Content-Length.
        options.serverDirectives =
            "location /game/slow/ { limit_rate 1m; }\n"
            "location /game/norange/ { max_ranges 0; }\n"
            "location /game/chunked/ { gzip on; gzip_types text/plain; gzip_min_length 0; keepalive_timeout 0; }\n"
            "location /game/blocked { return 403; }\n";
        nginx = std::make_unique<testsupport::NginxServer>(options, nginxWork.path());
    }

    void TearDown() override { updatemodule::ModuleSettings::instance().attemptPause = 600; }

    std::wstring rootUrl() const { return utf8ToWide(nginx->httpUrl("/game")); }

    // Successive calls share the target t.bin and the same hash query unless told otherwise, so a
    // later call can pick up what an earlier one left. The texts are cleared first, so a failure
    // message shows those of the last call only.
    int download(HttpConnection& connection, const std::wstring& path, std::uint64_t expected,
                 const std::wstring& target = L"t.bin")
    {
        std::uint64_t bytes = 0;
        texts.clear();
        return updatemodule::download_with_resume("?hash=0123abcd", bytes, connection, path, folder, target, expected,
                                                  nullptr, texts, true, false);
    }

    // Downloads with a stop once half of the file has arrived.
    void downloadHalf(HttpConnection& connection, const std::wstring& path)
    {
        // The deadline keeps the thread from polling forever when the transfer stays below 2097152
        // bytes; stop() is then called all the same.
        std::thread stopper([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (connection.received() < kBlobSize / 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            connection.stop();
        });
        download(connection, path, kBlobSize);
        // The thread uses the connection by reference, so it has to end before the caller can
        // destroy it.
        stopper.join();
    }

    const std::string blob = testsupport::patternBytes(kBlobSize, 5);
    testsupport::TempFolder served{"zelvo-served"};
    testsupport::TempFolder nginxWork{"zelvo-nginx"};
    testsupport::TempFolder game{"zelvo-game"};
    // Members are built in this order and destroyed in reverse: the game folder must exist before
    // it is held, and the server goes before the folders it serves from and works in.
    GameFolder folder{updatemodule::holdGameFolder(utf8ToWide(game.path()))};
    std::unique_ptr<testsupport::NginxServer> nginx;
    std::string texts;
};

TEST_F(NginxDownloadTest, ACutTransferIsResumedWithOneRangeRequestForTheRest)
{
    HttpConnection connection(rootUrl());
    downloadHalf(connection, L"game/slow/blob.bin");
    const std::size_t part = game.read("t.bin").size();
    // Both bounds matter: an empty part would give nothing to resume, and a full one nothing left
    // to fetch.
    ASSERT_GT(part, 0u);
    ASSERT_LT(part, kBlobSize);
    EXPECT_TRUE(game.exists("t.bin.downloading"));

    // A new connection carries nothing over from the stopped one, so the resume can rest only on
    // the partial file and its .downloading record.
    HttpConnection again(rootUrl());
    EXPECT_EQ(0, download(again, L"game/slow/blob.bin", kBlobSize)) << texts;
    EXPECT_TRUE(blob == game.read("t.bin"));
    EXPECT_FALSE(game.exists("t.bin.downloading"));
    const auto entries = nginx->waitForEntries("/game/slow/blob.bin", 2);
    ASSERT_EQ(2u, entries.size());
    // The range ends at the file size, one past the last byte, and the server cuts it to what
    // exists. With a part of 2100000 bytes the header is bytes=2100000-4194304 and 2094304 bytes
    // are sent.
    EXPECT_EQ("bytes=" + std::to_string(part) + "-" + std::to_string(kBlobSize), entries[1].range);
    EXPECT_EQ(206, entries[1].status);
    EXPECT_EQ(static_cast<std::int64_t>(kBlobSize - part), entries[1].bytesSent);
}

TEST_F(NginxDownloadTest, AStaleRecordRestartsAtZeroAndIgnoredRangesStillGiveTheFile)
{
    game.write("t.bin", blob.substr(0, 1000));
    // The hash is the one download() sends, so only the size, one byte short, makes the record
    // stale. The 1000 bytes on disk must then not be kept, and the request starts at 0.
    ASSERT_TRUE(updatemodule::write_download_info(folder, L"t.bin", kBlobSize - 1, "?hash=0123abcd"));
    HttpConnection connection(rootUrl());
    EXPECT_EQ(0, download(connection, L"game/blob.bin", kBlobSize)) << texts;
    EXPECT_TRUE(blob == game.read("t.bin"));
    EXPECT_EQ("bytes=0-" + std::to_string(kBlobSize), nginx->waitForEntries("/game/blob.bin", 1).back().range);

    game.write("t.bin", blob.substr(0, 1000));
    // This record matches, so the 1000 bytes count as a valid start. The server still answers with
    // the whole file, which has to replace them: appending would give 4195304 bytes.
    ASSERT_TRUE(updatemodule::write_download_info(folder, L"t.bin", kBlobSize, "?hash=0123abcd"));
    EXPECT_EQ(0, download(connection, L"game/norange/blob.bin", kBlobSize)) << texts;
    EXPECT_TRUE(blob == game.read("t.bin"));
    EXPECT_EQ(200, nginx->waitForEntries("/game/norange/blob.bin", 1).back().status);
}

TEST_F(NginxDownloadTest, NotFoundThenAFileOnOneConnectionAndAnEmptyFile)
{
    HttpConnection connection(rootUrl());
    EXPECT_EQ(26, download(connection, L"game/files.cqiv.zqiv", 0));
    // An expected size of 0 leaves the size open, so the 4 MiB file is accepted. Using the same
    // connection shows that the 404 before it left it usable.
    EXPECT_EQ(0, download(connection, L"game/blob.bin", 0)) << texts;
    EXPECT_TRUE(blob == game.read("t.bin"));
}

TEST_F(NginxDownloadTest, EmptyFilesPagesAndUnsizedBodiesGiveTheirCodes)
{
    HttpConnection connection(rootUrl());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, download(connection, L"game/empty.bin", 0)) << texts;
    EXPECT_TRUE(game.exists("t.bin"));
    EXPECT_EQ("", game.read("t.bin"));
    // The bound catches a client that goes on waiting for body bytes after an answer of length
    // zero.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    std::uint64_t bytes = 0;
    // request() and receive() are called directly here, so the codes belong to a single exchange
    // and not to download_with_resume as a whole.
    ASSERT_TRUE(connection.request("game/blocked", ""));
    EXPECT_EQ(20, connection.receive(folder, L"p.bin", false, nullptr, bytes));
    // The extra header has to bring its own line ending. It makes nginx compress the page, and the
    // body without a stated length gives 21.
    ASSERT_TRUE(connection.request("game/chunked/page.txt", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(21, connection.receive(folder, L"c.bin", false, nullptr, bytes));
}

TEST_F(NginxDownloadTest, AStopEndsATransferWithinASecondAndAHalf)
{
    HttpConnection connection(rootUrl());
    std::chrono::steady_clock::time_point stoppedAt;
    std::thread stopper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connection.received() < 100000 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The time is taken before stop(), so the bound covers the call itself. The main thread
        // reads it only after join(), which keeps the two threads from racing on it.
        stoppedAt = std::chrono::steady_clock::now();
        connection.stop();
    });
    download(connection, L"game/slow/blob.bin", kBlobSize);
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    // At the limited rate, stopping near 100000 bytes leaves almost four seconds of transfer, so a
    // stop that waited for the end of the file would miss this bound.
    EXPECT_LT(ended - stoppedAt, std::chrono::milliseconds(1500));
    EXPECT_LT(game.read("t.bin").size(), kBlobSize);
}

// A total maximum speed of 0 or less is no total limit, so the connection's own limit holds.
class ConnectionLimitTest : public NginxDownloadTest, public ::testing::WithParamInterface<int>
{
protected:
    void TearDown() override
    {
        updatemodule::ModuleSettings::instance().setTotalMaxSpeed(-1);
        // This override replaces the base version, which must still run to restore the attempt
        // pause.
        NginxDownloadTest::TearDown();
    }
};

TEST_P(ConnectionLimitTest, TheUpdatersOwnLimitHoldsWithoutATotalLimit)
{
    updatemodule::ModuleSettings::instance().setTotalMaxSpeed(GetParam());
    HttpConnection connection(rootUrl());
    connection.setMaxSpeed(2048);
    const auto started = std::chrono::steady_clock::now();
    // This path lies outside the rate-limited location, so the connection's own limit is what
    // slows the transfer.
    EXPECT_EQ(0, download(connection, L"game/blob.bin", kBlobSize)) << texts;
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
        << "4 MiB at 2048 KB/s take about two seconds";
    EXPECT_TRUE(blob == game.read("t.bin"));
}

INSTANTIATE_TEST_SUITE_P(TotalLimits, ConnectionLimitTest, ::testing::Values(-1, 0, -5));

TEST_F(NginxDownloadTest, TheSameThroughTinyproxy)
{
    testsupport::TempFolder proxyWork{"zelvo-proxy"};
    testsupport::Tinyproxy proxy(proxyWork, testsupport::freePort());
    HttpConnection connection(rootUrl(), "127.0.0.1", proxy.port());
    downloadHalf(connection, L"game/slow/blob.bin");
    const std::size_t part = game.read("t.bin").size();
    ASSERT_LT(part, kBlobSize);
    // The stopped connection is used again here, so a stop must end only the transfer under way
    // and leave the object fit for another download.
    EXPECT_EQ(0, download(connection, L"game/slow/blob.bin", kBlobSize)) << texts;
    EXPECT_TRUE(blob == game.read("t.bin"));
    const auto entries = nginx->waitForEntries("/game/slow/blob.bin", 2);
    EXPECT_EQ("bytes=" + std::to_string(part) + "-" + std::to_string(kBlobSize), entries.back().range);

    EXPECT_EQ(26, download(connection, L"game/files.cqiv.zqiv", 0));
    EXPECT_EQ(0, download(connection, L"game/empty.bin", 0)) << texts;
    EXPECT_EQ("", game.read("t.bin"));

    // Nothing is expected to listen on this port. nginx itself is still reachable, so 17 also
    // shows that the client does not fall back to a direct connection.
    HttpConnection refused(rootUrl(), "127.0.0.1", testsupport::freePort());
    EXPECT_EQ(17, download(refused, L"game/blob.bin", 0));
}

TEST(PublishedUpdateTest, ListAndFilesFetchedFromNginxApplyToTheGameFolder)
{
    testsupport::TempFolder work{"zelvo-update"};
    // The two versions of a.txt differ only in their last three bytes and can be patched, while
    // b.bin has no old version and must come as a full file.
    work.write("new/Data/a.txt", std::string(50000, 'n') + "new");
    work.write("new/b.bin", testsupport::patternBytes(200000, 9));
    work.write("old/Data/a.txt", std::string(50000, 'n') + "old");
    const std::string source =
        std::getenv("ZELVO_SOURCE_DIR") ? std::getenv("ZELVO_SOURCE_DIR") : ZELVO_SOURCE_DIR_FALLBACK;
    const auto published =
        testsupport::runProgram({"/usr/bin/python3", source + "/tests/peers/update_server.py", "publish", "--tree",
                                 work.file("new"), "--old", work.file("old"), "--server", work.file("served/game")},
                                work.path());
    ASSERT_EQ(0, published.status) << published.errors;
    testsupport::NginxOptions options;
    options.root = work.file("served");
    testsupport::NginxServer nginx(options, work.folder("nginx"));
    const std::string gamePath = work.folder("game");
    // The installed copy has to equal the published old one, because its checksum is the key under
    // which the patch is found.
    work.write("game/Data/a.txt", std::string(50000, 'n') + "old");
    GameFolder folder(updatemodule::holdGameFolder(utf8ToWide(gamePath)));
    HttpConnection connection(utf8ToWide(nginx.httpUrl("/game")));
    const std::atomic<bool> running{true};
    std::string texts;
    std::uint64_t bytes = 0;

    ASSERT_EQ(0, updatemodule::download_with_resume("", bytes, connection, L"game/files.cqiv.zqiv", folder,
                                                    L"files.cqiv.zqiv", 0, nullptr, texts, true, false))
        << texts;
    updatemodule::FileList list;
    ASSERT_EQ(0, updatemodule::read_file_list(folder, L"files.cqiv.zqiv", list, running));
    updatemodule::checksum_cache cache(folder, true);
    for (auto& [path, descriptor] : list.descriptors)
    {
        std::wstring local;
        bool fromCache = false;
        // Besides telling whether the file differs, the lookup fills in the local checksum, which
        // then selects the patch in descriptor.patches. A file not there yet, such as b.bin, also
        // counts as different.
        const bool differs = cache.lookup(descriptor.checksum.wide(), local, path, nullptr, 1, running, fromCache);
        ASSERT_TRUE(differs);
        const bool patch = updatemodule::has_pqiv(nullptr, descriptor, local);
        const std::wstring suffix = patch ? L".pqiv" : L".zqiv";
        const std::uint64_t size = patch ? descriptor.patches.at(local).size : descriptor.zipSize;
        const std::wstring hash = patch ? descriptor.patches.at(local).checksum : descriptor.zipChecksum.wide();
        ASSERT_EQ(0, folder.createParentFolders(path));
        // The URL is lower-cased but the local path keeps its case: Data/a.txt is fetched as
        // game/data/a.txt.pqiv.
        ASSERT_EQ(0, updatemodule::download_with_resume("?hash=" + updatemodule::wideToUtf8(hash), bytes, connection,
                                                        updatemodule::lowerCase(L"game/" + path + suffix), folder,
                                                        path + suffix, size, nullptr, texts, true, false))
            << texts;
        // The argument orders differ: the patch decoder takes its output first, then the patch and
        // the old file, while the LZMA decoder takes input before output. Both write to .tqiv, so
        // the old file stays readable as the patch's base until the rename.
        const int applied =
            patch ? updatemodule::runPatchDecodeW(folder, path + L".tqiv", path + suffix, path, running)
                  : updatemodule::runDecodeLZMA_W(folder, path + suffix, path + L".tqiv", nullptr, running);
        ASSERT_EQ(0, applied);
        ASSERT_EQ(0, folder.rename(path + L".tqiv", path));
        // As the action performer does: its own cache, not the checker's.
        updatemodule::checksum_cache verified(folder, false);
        EXPECT_FALSE(verified.lookup(descriptor.checksum.wide(), local, path, nullptr, 1, running, fromCache));
    }
    EXPECT_TRUE(work.read("new/Data/a.txt") == work.read("game/Data/a.txt"));
    EXPECT_TRUE(work.read("new/b.bin") == work.read("game/b.bin"));
    EXPECT_EQ(1u, nginx.accessLog("/game/data/a.txt.pqiv").size()) << "the changed file came as a patch";
}

} // namespace
