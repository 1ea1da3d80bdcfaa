// The downloader against Debian's nginx on loopback, over HTTP and HTTPS (test CA made with
// openssl): whole files, ranges, Last-Modified and 304, redirects, a server that ignores
// ranges, gzip and chunked answers, per-connection rate limits, refused certificates, and a
// download killed halfway whose rerun fetches only the missing bytes.
#include "downloader/DlError.h"
#include "downloader/GDownloader.h"
#include "downloader/HTTPSessionFactory.h"
#include "downloader/Session.h"
#include "downloader/TlsClientContext.h"

#include "tests/support/TestSupport.h"

#include <Poco/String.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using testsupport::NginxServer;

// One nginx (HTTP and HTTPS) for the whole suite.
struct Peer
{
    // Members are built in declaration order, so folder comes first and www and certificates take
    // subfolders of it. nginx is declared last and is therefore destroyed first, while the folder
    // it serves from still exists.
    Peer() : folder("zelvo-dl-nginx"), www(folder.folder("www")), certificates(folder.folder("tls"))
    {
        // A std::map iterates in key order, not in the order written here, so the seeds follow the
        // sorted names: b10000.bin gets 1, b100000.bin 2, b4097.bin 3 and big.bin 4. Adding a name
        // shifts the seeds, and so the contents, of those sorted after it.
        const std::map<std::string, std::size_t> sizes{
            {"empty.bin", 0},        {"one.bin", 1},        {"b4097.bin", 4097},        {"b10000.bin", 10000},
            {"b100000.bin", 100000}, {"big.bin", 3u << 20}, {"quarter.bin", 512u << 10}};
        unsigned seed = 1;
        for (const auto& entry : sizes)
            files[entry.first] =
                folder.write("www/files/" + entry.first, testsupport::patternBytes(entry.second, seed++));
        // Kept out of files, because the whole-file test downloads every entry of that map and
        // this one is throttled.
        slow = folder.write("www/slow/slow.bin", testsupport::patternBytes(4u << 20, 99));
        testsupport::NginxOptions options;
        options.root = www;
        options.certificate = certificates.server("server");
        // With absolute_redirect off, nginx sends Location paths as written, so the client has to
        // resolve them: "c3" seen from /r/c2 becomes /r/c3. max_ranges 0 makes nginx answer a
        // range request with 200 and the whole file. sub_filter may change the length, so nginx
        // drops Content-Length and sends chunks even when nothing matches. limit_rate applies to
        // each request separately, so parallel connections add up.
        options.serverDirectives = "absolute_redirect off;\n"
                                   "location /norange/ { alias "
                                   + www
                                   + "/files/; max_ranges 0; }\n"
                                     "location /gzip/ { alias "
                                   + www
                                   + "/files/; gzip on; gzip_types *; gzip_min_length 1; }\n"
                                     "location /chunked/ { alias "
                                   + www
                                   + "/files/; sub_filter 'zzzqqq' 'x'; sub_filter_once off; sub_filter_types *; }\n"
                                     "location /slow/ { limit_rate 64k; }\n"
                                     "location /limited/ { alias "
                                   + www
                                   + "/files/; limit_rate 128k; }\n"
                                     "location = /r/abs { return 301 /files/big.bin; }\n"
                                     "location = /r/rel { return 302 ../files/big.bin; }\n"
                                     "location = /r/c1 { return 307 /r/c2; }\n"
                                     "location = /r/c2 { return 308 c3; }\n"
                                     "location = /r/c3 { return 303 /files/big.bin; }\n"
                                     "location = /r/loop { return 302 /r/loop; }\n"
                                     "location = /r/down { return 301 http://127.0.0.1:1/files/big.bin; }\n";
        // Started last, since the options name the certificate and the document root prepared
        // above.
        nginx = std::make_unique<NginxServer>(options, folder.file("nginx"));
    }

    // Reads the served file from disk on each call; a name that is not in files throws
    // std::out_of_range.
    std::string bytes(const std::string& name) const { return folder.read(files.at(name)); }

    testsupport::TempFolder folder;
    std::string www;
    testsupport::TestCertificates certificates;
    std::map<std::string, std::string> files;
    std::string slow;
    std::unique_ptr<NginxServer> nginx;
};

// Null until the environment's SetUp has run, and the tests use it unchecked, so it must not be
// touched by static initialisers or by the parameter lists of the suites.
Peer* peer = nullptr;

// Builds the shared server before the first test and destroys it after the last. Its access log is
// shared too, so tests that count entries depend on which URIs the other tests request.
class NginxSuite : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::setenv("ZELVO_ROOT", machineRoot.folder("root").c_str(), 1);
        peer = new Peer();
        // Needs the peer to exist, because the CA file is made along with its certificates.
        vav::setExtraCaFile(peer->certificates.caPath());
    }
    void TearDown() override
    {
        delete peer;
        peer = nullptr;
    }

    testsupport::TempFolder machineRoot{"zelvo-dl-root"};
};

// The variable exists so that registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new NginxSuite);

std::string read(const std::string& path)
{
    // Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string, the
    // same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Waits (up to 30 s) until an entry of the access log for uri satisfies the predicate.
bool logShows(const std::string& uri, const std::string& scheme,
              const std::function<bool(const NginxServer::LogEntry&)>& predicate)
{
    // Polling is needed because nginx logs a request only once it has ended, which can be after
    // the client already has its answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        // Each pass starts again from the first entry, so the predicate may see the same entry
        // many times and should keep no state. Entries left by earlier tests can match as well.
        for (const auto& entry : peer->nginx->accessLog(uri, scheme))
        {
            if (predicate(entry))
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The parameter is the URL scheme. GoogleTest builds a new fixture for each test and scheme, so
// the work folder and downloader are not shared between them.
class SchemeTest : public ::testing::TestWithParam<std::string>
{
protected:
    std::string url(const std::string& path) const
    {
        return GetParam() == "https" ? peer->nginx->httpsUrl(path) : peer->nginx->httpUrl(path);
    }

    std::string target(const std::string& name) const { return work_.file(name); }

    // Gives the DlError's message, or an empty string if the call did not throw, so a search for
    // expected text then fails. Other exception types pass through to GoogleTest.
    std::string errorOf(const std::function<void()>& call) const
    {
        try
        {
            call();
        }
        catch (const DlError& e)
        {
            return e.message();
        }
        return "";
    }

    testsupport::TempFolder work_{"zelvo-dl-work"};
    GDownloader front_;
};

std::string schemeName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

TEST_P(SchemeTest, WholeFilesArriveCompleteAndLeaveNoMetadata)
{
    for (const auto& file : peer->files)
    {
        SCOPED_TRACE(file.first);
        const std::string expected = peer->bytes(file.first);
        EXPECT_EQ(static_cast<std::int64_t>(expected.size()),
                  front_.download(url("/files/" + file.first), target(file.first)));
        EXPECT_EQ(expected, read(target(file.first)));
        EXPECT_FALSE(exists(target(file.first) + ".downloading#"));
    }
    // The big one came over four connections, one range of a quarter each.
    const std::int64_t quarter = static_cast<std::int64_t>(peer->bytes("big.bin").size()) / 4;
    // big.bin has 3145728 bytes, so each quarter is 786432. The set counts distinct connections:
    // four ranges sent one after another over a single connection would give 1, not 4.
    std::set<long> connections;
    for (const auto& entry : peer->nginx->waitForEntries("/files/big.bin", 5, GetParam()))
    {
        // Entries with other methods are skipped, but every GET must be a 206 of exactly one
        // quarter. An earlier GET of another size for this URI and scheme, such as the 5000-byte
        // range of the next test, would break the check.
        if (entry.method == "GET")
        {
            EXPECT_EQ(206, entry.status);
            EXPECT_EQ(quarter, entry.bytesSent);
            connections.insert(entry.connection);
        }
    }
    EXPECT_EQ(4u, connections.size());
}

TEST_P(SchemeTest, RangesArriveAsAsked)
{
    const std::string big = peer->bytes("big.bin");
    front_.downloadRange(url("/files/big.bin"), target("middle"), 1000, 5000);
    EXPECT_EQ(big.substr(1000, 5000), read(target("middle")));
    // A length of -1 means up to the end of the file: the range starts at 3145628 and yields the
    // last 100 bytes.
    front_.downloadRange(url("/files/big.bin"), target("tail"), big.size() - 100, -1);
    EXPECT_EQ(big.substr(big.size() - 100), read(target("tail")));
}

TEST_P(SchemeTest, LastModifiedDecidesWhetherToDownloadAndTheServerAnswers304)
{
    std::string stamp;
    ASSERT_TRUE(front_.downloadIfModified(url("/files/b10000.bin"), target("c"), stamp));
    EXPECT_NE(std::string::npos, stamp.find("GMT")) << stamp;
    // Replaces the downloaded content with a marker, so an unwanted second download would show up
    // in the file.
    std::ofstream(target("c")) << "kept";
    // The call can write to its stamp argument, so it gets a copy and the original value stays
    // available for the session request below.
    std::string same = stamp;
    EXPECT_FALSE(front_.downloadIfModified(url("/files/b10000.bin"), target("c"), same));
    EXPECT_EQ("kept", read(target("c")));

    // The session's own conditional request gets nginx's 304.
    vav::HTTPSessionFactory factory;
    const std::uint16_t port = GetParam() == "https" ? peer->nginx->httpsPort() : peer->nginx->httpPort();
    Poco::SharedPtr<vav::Session> session = factory.create(vav::Endpoint{GetParam(), "127.0.0.1", port});
    session->connect();
    std::string conditional = stamp;
    EXPECT_FALSE(session->download_if_modified("/files/b10000.bin", conditional, [](const char*, std::int64_t) {}));
    EXPECT_TRUE(logShows("/files/b10000.bin", GetParam(),
                         [](const NginxServer::LogEntry& e) { return e.method == "GET" && e.status == 304; }));
    // A 304 has no body, so the connection must be left ready for another request.
    EXPECT_TRUE(session->isReusable());
}

TEST_P(SchemeTest, RedirectsAreFollowedRelativeAndChained)
{
    const std::string big = peer->bytes("big.bin");
    // /r/c1 takes three hops, 307 to /r/c2, 308 to /r/c3 and 303 to the file, which mixes relative
    // and absolute paths.
    for (const std::string path : {"/r/abs", "/r/rel", "/r/c1"})
    {
        SCOPED_TRACE(path);
        // Turns "/r/c1" into "r_c1", so the target lies directly in the work folder and needs no
        // subfolder.
        const std::string name = Poco::replace(path.substr(1), "/", "_");
        EXPECT_EQ(static_cast<std::int64_t>(big.size()), front_.download(url(path), target(name)));
        EXPECT_EQ(big, read(target(name)));
    }
    EXPECT_NE(std::string::npos,
              errorOf([&]() { front_.download(url("/r/loop"), target("loop")); }).find("Too many redirects"));
}

TEST_P(SchemeTest, AServerThatIgnoresRangesStillDeliversTheFile)
{
    const std::string expected = peer->bytes("big.bin");
    EXPECT_EQ(static_cast<std::int64_t>(expected.size()), front_.download(url("/norange/big.bin"), target("norange")));
    EXPECT_EQ(expected, read(target("norange")));
    const auto size = static_cast<std::int64_t>(expected.size());
    // A 200 that sent the full size shows that the file came as one whole answer instead of
    // ranges.
    EXPECT_TRUE(logShows("/norange/big.bin", GetParam(), [size](const NginxServer::LogEntry& e) {
        return e.method == "GET" && e.status == 200 && e.bytesSent == size;
    }));
}

TEST_P(SchemeTest, GzipAndChunkedAnswersGiveTheExactBytes)
{
    const std::string expected = peer->bytes("b100000.bin");
    // The expected count is the size of the decoded file, whatever number of bytes travelled
    // compressed.
    EXPECT_EQ(100000, front_.download(url("/gzip/b100000.bin"), target("gzip")));
    EXPECT_EQ(expected, read(target("gzip")));
    EXPECT_EQ(100000, front_.download(url("/chunked/b100000.bin"), target("chunked")));
    EXPECT_EQ(expected, read(target("chunked")));
    EXPECT_FALSE(exists(target("chunked") + ".downloading#"));
}

TEST_P(SchemeTest, ARateLimitedFileComesOverFourConnections)
{
    const std::string expected = peer->bytes("quarter.bin");
    EXPECT_EQ(static_cast<std::int64_t>(expected.size()),
              front_.download(url("/limited/quarter.bin"), target("limited")));
    EXPECT_EQ(expected, read(target("limited")));
    // Each quarter is 131072 bytes, about one second at 128 KiB/s. The sum of bytes sent must
    // equal the file size, so a range fetched twice would fail even though the file came out
    // right.
    std::set<long> connections;
    std::int64_t sent = 0;
    for (const auto& entry : peer->nginx->waitForEntries("/limited/quarter.bin", 5, GetParam()))
    {
        if (entry.method == "GET")
        {
            connections.insert(entry.connection);
            sent += entry.bytesSent;
        }
    }
    EXPECT_EQ(4u, connections.size());
    EXPECT_EQ(static_cast<std::int64_t>(expected.size()), sent);
}

TEST(SecureOrigin, RefusesARedirectToHttp)
{
    GDownloader front;
    testsupport::TempFolder work("zelvo-dl-down");
    try
    {
        front.download(peer->nginx->httpsUrl("/r/down"), work.file("down"));
        // FAIL records the failure and returns from the test; it is not caught as a DlError below.
        FAIL() << "the downgrade was followed";
    }
    catch (const DlError& e)
    {
        EXPECT_NE(std::string::npos,
                  e.message().find("Refused a redirect from https to http://127.0.0.1:1/files/big.bin"))
            << e.message();
    }
    EXPECT_FALSE(exists(work.file("down")));
}

TEST(SecureOrigin, SendsTheHostNameAsServerNameIndication)
{
    GDownloader front;
    testsupport::TempFolder work("zelvo-dl-sni");
    const std::string url = "https://localhost:" + std::to_string(peer->nginx->httpsPort()) + "/files/b4097.bin";
    EXPECT_EQ(4097, front.download(url, work.file("sni")));
    EXPECT_TRUE(logShows("/files/b4097.bin", "https",
                         [](const NginxServer::LogEntry& e) { return e.serverName == "localhost"; }));
}

INSTANTIATE_TEST_SUITE_P(Schemes, SchemeTest, ::testing::Values("http", "https"), schemeName);

// Certificates that must be refused, each served by its own nginx.
struct CertificateCase
{
    const char* name;
    testsupport::TestCertificates::Kind kind;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CertificateCase. It makes failures show the case's name instead of raw bytes.
void PrintTo(const CertificateCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedCertificateTest : public ::testing::TestWithParam<CertificateCase>
{};

TEST_P(RefusedCertificateTest, EndsTheDownloadBeforeAnythingIsWritten)
{
    testsupport::TempFolder folder("zelvo-dl-cert");
    testsupport::NginxOptions options;
    options.root = peer->www;
    // The name and kind from the parameter give each case its own certificate, while the files
    // come from the shared peer's root.
    options.certificate = peer->certificates.server(GetParam().name, GetParam().kind);
    NginxServer server(options, folder.file("nginx"));
    GDownloader front;
    try
    {
        front.download(server.httpsUrl("/files/b10000.bin"), folder.file("target"));
        FAIL() << "the certificate was accepted";
    }
    catch (const DlError& e)
    {
        // Lowercased first, so the check does not depend on how the message capitalises the word.
        EXPECT_NE(std::string::npos, Poco::toLower(e.message()).find("certificate")) << e.message();
    }
    EXPECT_FALSE(exists(folder.file("target")));
    // An empty log shows that the connection ended during the TLS handshake, before a request was
    // sent.
    EXPECT_TRUE(server.accessLog("/files/b10000.bin").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedCertificateTest,
    ::testing::Values(CertificateCase{"wrong_host", testsupport::TestCertificates::Kind::WrongHost},
                      CertificateCase{"self_signed", testsupport::TestCertificates::Kind::SelfSigned},
                      CertificateCase{"expired", testsupport::TestCertificates::Kind::Expired}));

// The ranges recorded in a metadata file, summed.
std::int64_t recordedBytes(const std::string& metadataPath)
{
    // The file holds a count followed by that many pairs of start and length: "2 0 100 500 50"
    // gives 150. A missing or empty file gives 0, which lets callers poll before the first save.
    std::ifstream in(metadataPath);
    int count = 0;
    std::int64_t sum = 0;
    if (!(in >> count))
        return 0;
    for (int i = 0; i < count; ++i)
    {
        // Reset for each pair, so that if the file ends early the failed reads leave length at 0
        // and add nothing.
        std::int64_t start = 0, length = 0;
        in >> start >> length;
        sum += length;
    }
    return sum;
}

TEST(KilledDownload, TheRerunFetchesOnlyTheMissingBytes)
{
    // 4 MiB at 64 KiB/s per connection over 4 connections: about 16 s. The first periodic
    // metadata save comes after 10 s; the process is killed once it records half the file.
    testsupport::TempFolder work("zelvo-dl-kill");
    const std::string url = peer->nginx->httpUrl("/slow/slow.bin");
    const std::string target = work.file("slow.bin");
    const std::string metadata = target + ".downloading#";
    // Must match the size given to slow.bin in Peer. Half of it is 2 MiB, and after 10 s four
    // connections at 64 KiB/s have brought about 2.5 MiB, so the first save is normally enough.
    const std::int64_t length = 4 << 20;
    {
        testsupport::ChildProcess fetch({ZELVO_TEST_FETCH, url, target}, work.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (recordedBytes(metadata) < length / 2 && fetch.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The loop also ends when the child exits or time runs out. A child that is no longer
        // running leaves nothing to interrupt, so its output is shown instead.
        ASSERT_TRUE(fetch.running()) << fetch.output() << fetch.errors();
        // SIGKILL cannot be caught, so the child gets no chance to save or clean up, and the rerun
        // has only what was already on disk.
        fetch.signal(SIGKILL);
        fetch.wait(std::chrono::seconds(30));
    }
    // Read again now that the child is gone, since another save may have landed between the last
    // poll and the kill.
    const std::int64_t recorded = recordedBytes(metadata);
    ASSERT_GE(recorded, length / 2);
    // Something must be left to fetch, or the rerun would prove nothing.
    ASSERT_LT(recorded, length);
    // Waits for the killed run's requests to reach the log and remembers how many there are, so
    // that their bytes are not charged to the rerun.
    const std::size_t entriesBefore = peer->nginx->waitForEntries("/slow/slow.bin", 5).size();

    // Same URL and target as before, so the rerun finds the partial file and its metadata.
    const testsupport::ProgramResult rerun =
        testsupport::runProgram({ZELVO_TEST_FETCH, url, target}, work.path(), std::chrono::minutes(5));
    EXPECT_EQ(0, rerun.status) << rerun.output << rerun.errors;
    EXPECT_EQ(peer->folder.read(peer->slow), read(target));
    EXPECT_FALSE(exists(metadata));

    // nginx logs each request a moment after it ended.
    std::int64_t sentToRerun = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do
    {
        const auto entries = peer->nginx->accessLog("/slow/slow.bin");
        // Summed afresh on each pass, because the whole log is read again; adding to the old total
        // would count entries twice.
        sentToRerun = 0;
        for (std::size_t i = entriesBefore; i < entries.size(); ++i)
            sentToRerun += entries[i].bytesSent;
    } while (sentToRerun < length - recorded && std::chrono::steady_clock::now() < deadline
             && (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
    // With 2.5 MiB recorded, exactly 1.5 MiB, or 1572864 bytes, must have been sent. The loop
    // stops once at least that much is logged, and the equality then catches a rerun that fetched
    // too much.
    EXPECT_EQ(length - recorded, sentToRerun);
}

} // namespace
