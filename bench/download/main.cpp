// zelvo-bench-download: the downloader against curl -o and aria2c -x4 -s4, on one local nginx
// over HTTP and HTTPS (test CA). Each contender runs as its own process; the driver prints wall
// time, MB/s, CPU seconds per GiB, peak memory and the sha256 of every output, then the ratios
// and the goals. It reports and never fails on a result.
//
//   zelvo-bench-download [--size BYTES] [--big] [--work DIR]
//       --size   the test file (default 64 MiB; run.sh passes 1 GiB)
//       --big    also a file over 4 GiB (4.5 GiB), when the disk has room for it
//   zelvo-bench-download fetch <url> <target> <connections> [<ca file>] [mapped|positional]
//       one download with the blocking downloader (what the driver runs as our contender)
#include "bench/support/ChildRun.h"
#include "downloader/File.h"
#include "downloader/GDownloader.h"
#include "downloader/TlsClientContext.h"

#include "tests/support/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

// Runs in the child process that Bench::ours starts. The exit code is all the driver learns: 0 for
// a finished download, 1 for an exception, 2 for too few arguments, and run() counts anything but
// 0 as failed.
int fetch(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    try
    {
        // "-" holds the place of the CA file, so that plain HTTP can still pass a write mode
        // behind it.
        if (argc > 5 && std::string(argv[5]) != "-")
            vav::setExtraCaFile(argv[5]);
        // Any word but "mapped" selects positional writes; without the argument the library's own
        // default stays.
        if (argc > 6)
            vav::File::setDefaultWriteMode(std::string(argv[6]) == "mapped" ? vav::File::WriteMode::Mapped
                                                                            : vav::File::WriteMode::Positional);
        GDownloader downloader;
        // std::stoi throws on text that is not a number, which ends in the handler below and exit
        // code 1.
        downloader.setConnectionCount(std::stoi(argv[4]));
        downloader.download(argv[2], argv[3]);
        return 0;
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so this handler has to come first;
        // displayText also carries the message, where what() gives just the kind of exception.
        std::cerr << e.displayText() << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
    }
    return 1;
}

// The result of one contender. When ok is false the figures mean nothing, and print and ratio
// leave them out.
struct Measure
{
    std::string name;
    bool ok = false;
    double wall = 0; // seconds
    double cpu = 0;  // user + system seconds
    long peakKiB = 0;
    // The size the caller expects, not the size of the output; the MiB/s and CPU per GiB figures
    // rest on it.
    double bytes = 0;
    // Filled in by Bench::finish after a successful run and left empty after a failed one.
    std::string sha256;
};

// Runs argv as a child and measures it with wait4.
Measure run(const std::string& name, const std::vector<std::string>& argv, double bytes)
{
    Measure measure;
    measure.name = name;
    measure.bytes = bytes;
    const bench::ChildRun child = bench::runChild(argv, "/dev/null");
    measure.wall = child.wall;
    measure.cpu = child.cpu;
    measure.peakKiB = child.peakKiB;
    // exitCode says nothing about a child that did not start, so both conditions are needed.
    measure.ok = child.started && child.exitCode == 0;
    return measure;
}

// sha256sum prints 64 hex digits and then the file name, so just the first 64 characters are kept.
// A failed run gives a placeholder text instead of an exception, and the benchmark goes on.
std::string sha256(const std::string& path, const std::string& work)
{
    const auto result = testsupport::runProgram({"sha256sum", path}, work, std::chrono::minutes(30));
    return result.status == 0 ? result.output.substr(0, 64) : "(no sha256)";
}

// A large file quickly: a random MiB repeated, with its index stamped into every copy.
void makeFile(const std::string& path, std::uint64_t size)
{
    const std::string block = testsupport::patternBytes(1 << 20, 7);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0, index = 0; written < size; ++index)
    {
        std::string copy = block;
        // Writes 20 digits and a terminating null, 21 bytes of the 32 allowed; 20 digits are
        // enough for the largest 64-bit index. As each MiB differs from the others, a piece
        // written at the wrong MiB changes the sha256.
        std::snprintf(copy.data(), 32, "%020llu", static_cast<unsigned long long>(index));
        // Cuts the last copy to fit: 2.5 MiB are written as 1, 1 and 0.5 MiB.
        const std::uint64_t take = std::min<std::uint64_t>(copy.size(), size - written);
        out.write(copy.data(), static_cast<std::streamsize>(take));
        written += take;
    }
}

// Counts the blocks an unprivileged user may take, in units of f_frsize, multiplied in 64 bits. A
// failed call gives 0, which makes runBench skip the big file.
std::uint64_t freeBytes(const std::string& path)
{
    struct statvfs stats
    {};
    return ::statvfs(path.c_str(), &stats) == 0 ? static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize : 0;
}

void print(const Measure& m)
{
    // std::left is for the name alone; std::right and std::fixed stay set on std::cout afterwards.
    std::cout << std::left << std::setw(34) << m.name << std::right << std::fixed;
    if (!m.ok)
    {
        std::cout << "  FAILED\n";
        return;
    }
    // 1024 MiB in 2 s print as 512.0 MiB/s, and 0.5 CPU seconds for 64 MiB, a sixteenth of a GiB,
    // as 8.00 cpu-s/GiB. The peak is an integer division and drops the fraction of a MiB.
    std::cout << std::setprecision(2) << std::setw(9) << m.wall << " s" << std::setw(10) << std::setprecision(1)
              << m.bytes / kMiB / m.wall << " MiB/s" << std::setw(9) << std::setprecision(2) << m.cpu / (m.bytes / kGiB)
              << " cpu-s/GiB" << std::setw(9) << m.peakKiB / 1024 << " MiB peak  " << m.sha256 << "\n";
}

// Holds what the contenders share: server, certificates and one output path. start() must come
// before ours, curl and aria2, because url() dereferences nginx_. All three write to out.bin in
// the work folder, so the runs have to follow one another.
class Bench
{
public:
    Bench(const std::string& self, const std::string& work) : self_(self), work_(work), certificates_(work + "/tls") {}

    void start(const std::string& www)
    {
        testsupport::NginxOptions options;
        options.root = www;
        options.certificate = certificates_.server("server");
        // Serves the same folder a second time at 4 MiB/s per connection: /limited/data.bin is
        // <www>/data.bin. The slash at the end of the alias stands in for the one that the
        // location prefix consumes.
        options.serverDirectives = "location /limited/ { alias " + www + "/; limit_rate 4m; }\n";
        // Ends each sendfile call after 2 MiB, so one fast connection cannot hold a worker while
        // the other connections of a download wait.
        options.httpDirectives = "sendfile_max_chunk 2m;";
        nginx_ = std::make_unique<testsupport::NginxServer>(options, work_ + "/nginx");
    }

    std::string url(const std::string& scheme, const std::string& path) const
    {
        return scheme == "https" ? nginx_->httpsUrl(path) : nginx_->httpUrl(path);
    }

    Measure ours(const std::string& scheme, const std::string& path, int connections, double bytes,
                 const std::string& mode = "positional")
    {
        const std::string out = work_ + "/out.bin";
        // Each run starts without a target, so nothing left by an earlier contender can be resumed
        // or hashed by mistake.
        std::remove(out.c_str());
        // The order must match what fetch reads from argv[2] to argv[6]: URL, target, connections,
        // CA file or "-", write mode.
        Measure m = run("zelvo " + std::to_string(connections) + " conn (" + mode + ") " + scheme,
                        {self_, "fetch", url(scheme, path), out, std::to_string(connections),
                         scheme == "https" ? certificates_.caPath() : "-", mode},
                        bytes);
        return finish(m, out);
    }

    Measure curl(const std::string& scheme, const std::string& path, double bytes)
    {
        const std::string out = work_ + "/out.bin";
        std::remove(out.c_str());
        std::vector<std::string> argv{"curl", "-s", "-o", out};
        // The server's certificate comes from the test CA, so each contender is given that CA's
        // file for HTTPS.
        if (scheme == "https")
            argv.insert(argv.end(), {"--cacert", certificates_.caPath()});
        argv.push_back(url(scheme, path));
        return finish(run("curl -o " + scheme, argv, bytes), out);
    }

    Measure aria2(const std::string& scheme, const std::string& path, double bytes)
    {
        const std::string out = work_ + "/out.bin";
        std::remove(out.c_str());
        // -d and -o together name the same file as out. Overwriting without renaming keeps aria2c
        // from choosing another name, which finish would not find.
        std::vector<std::string> argv{
            "aria2c", "-x4", "-s4", "-q",     "--allow-overwrite=true", "--auto-file-renaming=false",
            "-d",     work_, "-o",  "out.bin"};
        if (scheme == "https")
            argv.push_back("--ca-certificate=" + certificates_.caPath());
        argv.push_back(url(scheme, path));
        return finish(run("aria2c -x4 -s4 " + scheme, argv, bytes), out);
    }

private:
    // Hashing starts after the child has been measured, so it costs the contender nothing.
    // Removing the output at once leaves room on the disk for the next run.
    Measure finish(Measure m, const std::string& out)
    {
        if (m.ok)
            m.sha256 = sha256(out, work_);
        std::remove(out.c_str());
        print(m);
        return m;
    }

    std::string self_;
    std::string work_;
    testsupport::TestCertificates certificates_;
    std::unique_ptr<testsupport::NginxServer> nginx_;
};

// Divides wall times, so a value under 1 means a was faster: 3.3 s against 3.0 s gives 1.10x.
// Nothing is printed if either run failed.
void ratio(const std::string& text, const Measure& a, const Measure& b, const std::string& goal)
{
    if (!a.ok || !b.ok)
        return;
    // The fixed notation comes from print, which has already run for both measures.
    std::cout << "  " << std::left << std::setw(46) << text << std::right << std::setprecision(2) << a.wall / b.wall
              << "x   " << goal << "\n";
}

// Runs the four contenders over HTTP and then HTTPS, one at a time, and compares each output with
// the hash of the served file.
void matrix(Bench& bench, const std::string& path, double bytes, const std::string& expectedSha)
{
    std::cout << "\n" << path << " (" << bytes / kMiB << " MiB), sha256 " << expectedSha << "\n";
    for (const std::string scheme : {"http", "https"})
    {
        const Measure one = bench.ours(scheme, path, 1, bytes);
        const Measure four = bench.ours(scheme, path, 4, bytes);
        const Measure curl = bench.curl(scheme, path, bytes);
        const Measure aria = bench.aria2(scheme, path, bytes);
        ratio("zelvo 1 conn / curl (" + scheme + ")", one, curl, "goal <= 1.10");
        ratio("zelvo 4 conn / aria2c -x4 -s4 (" + scheme + ")", four, aria, "goal <= 1.00");
        for (const Measure* m : {&one, &four, &curl, &aria})
        {
            // A failed run has no hash and has already been printed as FAILED, so it is not
            // reported again here.
            if (m->ok && m->sha256 != expectedSha)
                std::cout << "  sha256 differs: " << m->name << "\n";
        }
    }
}

int runBench(int argc, char** argv)
{
    std::uint64_t size = 64ull << 20;
    bool big = false;
    std::string workBase;
    // Unknown arguments, and an option at the end without its value, are passed over silently.
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--size" && i + 1 < argc)
            size = std::stoull(argv[++i]);
        else if (argument == "--big")
            big = true;
        else if (argument == "--work" && i + 1 < argc)
            workBase = argv[++i];
    }
    if (!workBase.empty())
        ::setenv("TMPDIR", workBase.c_str(), 1);
    ::setenv("ZELVO_ROOT", "/nonexistent-machine-root-for-bench", 0);

    testsupport::TempFolder work("zelvo-bench-download");
    const std::string www = work.folder("www");
    char self[4096] = {};
    // readlink adds no terminating null; the zeroed array and the byte held back by sizeof self -
    // 1 supply it. The path is needed because Bench::ours starts this same program again with
    // "fetch".
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        throw std::runtime_error("cannot find this program");
    Bench bench(self, work.path());
    std::cout << "making " << size / kMiB << " MiB test file...\n";
    makeFile(www + "/data.bin", size);
    ::chmod((www + "/data.bin").c_str(), 0644);
    bench.start(www);
    // Hashed straight from the disk, so the reference does not depend on the server or on a
    // downloader.
    const std::string expected = sha256(www + "/data.bin", work.path());

    matrix(bench, "/data.bin", static_cast<double>(size), expected);

    // The write path: a mapped view against positional writes, same bytes.
    std::cout << "\nwrite path (http, 4 connections)\n";
    const Measure mapped = bench.ours("http", "/data.bin", 4, static_cast<double>(size), "mapped");
    const Measure positional = bench.ours("http", "/data.bin", 4, static_cast<double>(size), "positional");
    ratio("mapped / positional", mapped, positional, "(the faster one is the default: positional)");

    // Per-connection rate limit: four connections should be close to four times faster.
    const double limitedBytes = std::min<double>(static_cast<double>(size), 64 * kMiB);
    // With the full 64 MiB, one connection at 4 MiB/s needs about 16 s and four need about 4 s.
    std::cout << "\nlimit_rate 4m per connection, " << limitedBytes / kMiB << " MiB\n";
    if (limitedBytes < size)
    {
        makeFile(www + "/limited.bin", static_cast<std::uint64_t>(limitedBytes));
        ::chmod((www + "/limited.bin").c_str(), 0644);
    }
    // At the default 64 MiB the limit equals the size, so data.bin itself is fetched and no second
    // file is made.
    const std::string limitedPath = limitedBytes < size ? "/limited/limited.bin" : "/limited/data.bin";
    const Measure slowOne = bench.ours("http", limitedPath, 1, limitedBytes);
    const Measure slowFour = bench.ours("http", limitedPath, 4, limitedBytes);
    ratio("1 conn / 4 conn", slowOne, slowFour, "goal close to 4");

    if (big)
    {
        // 4608 MiB are 4.5 GiB, past what a 32-bit offset or length can hold.
        const std::uint64_t bigSize = 4608ull << 20;
        // Room for the served file and one output at a time, plus 1 GiB to spare: 10 GiB in all.
        if (freeBytes(work.path()) < bigSize * 2 + (1ull << 30))
        {
            std::cout << "\nno room for the file over 4 GiB: skipped\n";
        }
        else
        {
            // No later step reads data.bin, so its space is given back before the big file is
            // written.
            std::remove((www + "/data.bin").c_str());
            std::cout << "\nmaking " << bigSize / kMiB << " MiB test file...\n";
            makeFile(www + "/big.bin", bigSize);
            ::chmod((www + "/big.bin").c_str(), 0644);
            matrix(bench, "/big.bin", static_cast<double>(bigSize), sha256(www + "/big.bin", work.path()));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // One binary plays both parts: the driver, and the contender that the driver starts as a
    // child.
    if (argc > 1 && std::string(argv[1]) == "fetch")
        return fetch(argc, argv);
    try
    {
        return runBench(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "benchmark could not run: " << e.what() << std::endl;
    }
    return 0;
}
