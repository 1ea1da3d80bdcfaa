// zelvo-bench-updatemodule: the update module's file MD5, LZMA decoding, patching and HTTP
// download against md5sum, xz --format=lzma -dc, xdelta3 -d -s and curl -o, on generated files
// and a local nginx; then its speed limits (1024 KB/s per connection, 4096 KB/s module-wide
// over two connections) over 30 s beside curl --limit-rate. Each contender runs as its own
// process; the driver prints wall time, CPU, peak memory and the ratios against the goals.
// It reports and never fails on a result.
//
//   zelvo-bench-updatemodule [--size BYTES] [--download BYTES] [--seconds N]   (files under $TMPDIR)
//   zelvo-bench-updatemodule md5 <file>
//   zelvo-bench-updatemodule lzma <in> <out>
//   zelvo-bench-updatemodule patch <source> <patch> <out>      (decodes, then hashes the result)
//   zelvo-bench-updatemodule fetch <url> <out> [<connection KB/s> <module KB/s> <seconds> <connections>]
//   zelvo-bench-updatemodule generate <tree> <server> <small count> <small min> <small max> <big count>
//                            <big min> <big max> [<threads> [<LZMA preset> [<files a folder>]]]
//                            (a game and its server folder; 0 files a folder: all small files in one)
//   zelvo-bench-updatemodule install <library> <root URL> <game folder> <update type> <log file>
// game.sh runs the last two: a whole game installed through the C interface.
#include "bench/support/ChildRun.h"
#include "bench/updatemodule/GameInstall.h"
#include "bench/updatemodule/GameTree.h"
#include "updatemodule/FileMd5.h"
#include "updatemodule/FileSteps.h"
#include "updatemodule/HttpConnection.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"

#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// The module's functions take a flag that tells them to go on. It is constant here, so no command
// is cancelled through it; a timed fetch ends through stop() on its connections instead.
const std::atomic<bool> kRunning{true};

// Gives the part before the last slash, so "/tmp/b/new.bin" becomes "/tmp/b". The path must
// contain a slash, as the paths built in drive do.
std::string folderOf(const std::string& path)
{
    return path.substr(0, path.find_last_of('/'));
}

// The counterpart of folderOf: "/tmp/b/new.bin" becomes "new.bin", widened because the module
// takes a folder object plus wide file names rather than whole paths.
std::wstring nameOf(const std::string& path)
{
    return updatemodule::utf8ToWide(path.substr(path.find_last_of('/') + 1));
}

// An empty hash text counts as a failure and becomes exit code 1, which run turns into a Measure
// that is not ok.
int md5Command(const std::string& file)
{
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(folderOf(file))));
    const std::string text = updatemodule::file_md5(folder, nameOf(file), nullptr, kRunning);
    std::cout << text << "\n";
    return text.empty() ? 1 : 0;
}

// Only the name of out is used: the decoded file is written to the folder of in, so both paths
// must name the same folder. The module's result is passed on as the exit code.
int lzmaCommand(const std::string& in, const std::string& out)
{
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(folderOf(in))));
    return updatemodule::runDecodeLZMA_W(folder, nameOf(in), nameOf(out), nullptr, kRunning);
}

// All three files are looked up in the folder of source, so patch and out must lie there too. A
// failed decode returns its own code before anything is hashed. The hash is part of the measured
// time, while the xdelta3 run in drive has no separate MD5 step.
int patchCommand(const std::string& source, const std::string& patch, const std::string& out)
{
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(folderOf(source))));
    const int result = updatemodule::runPatchDecodeW(folder, nameOf(out), nameOf(patch), nameOf(source), kRunning);
    if (result != 0)
        return result;
    std::cout << updatemodule::file_md5(folder, nameOf(out), nullptr, kRunning) << "\n";
    return 0;
}

// Downloads url to out on `connections` connections (each its own copy: out, out.2, ...),
// optionally limited and stopped after some seconds; prints the bytes received.
int fetchCommand(int argc, char** argv)
{
    const std::string url = argv[2];
    const std::string out = argv[3];
    // A limit that is left out becomes -1, the same value limits() passes for the limit a case
    // does not test. The module limit is a whole number, the connection limit a float.
    const float connectionLimit = argc > 4 ? std::stof(argv[4]) : -1;
    const int moduleLimit = argc > 5 ? std::stoi(argv[5]) : -1;
    const int seconds = argc > 6 ? std::stoi(argv[6]) : 0;
    const int count = argc > 7 ? std::stoi(argv[7]) : 1;
    // The module-wide limit sits in one shared settings object, so it covers the connections of
    // this process together. It is set before the first download starts.
    updatemodule::ModuleSettings::instance().setTotalMaxSpeed(moduleLimit);
    const std::size_t slash = url.find('/', 7);
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(folderOf(out))));
    std::vector<std::unique_ptr<updatemodule::HttpConnection>> connections;
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> total{0};
    std::atomic<int> failures{0};
    for (int i = 0; i < count; ++i)
    {
        connections.push_back(
            std::make_unique<updatemodule::HttpConnection>(updatemodule::utf8ToWide(url.substr(0, slash))));
        connections.back()->setMaxSpeed(connectionLimit);
        threads.emplace_back([&, i] {
            std::uint64_t bytes = 0;
            std::string texts;
            // The first connection writes to the plain name and later ones add their number
            // counted from 1: out "a.bin" gives "a.bin", then "a.bin.2". limits() removes the same
            // two names.
            const std::wstring target = nameOf(out) + (i ? L"." + std::to_wstring(i + 1) : L"");
            const int result = updatemodule::download_with_resume("?hash=bench", bytes, *connections[i],
                                                                  updatemodule::utf8ToWide(url.substr(slash + 1)),
                                                                  folder, target, 0, nullptr, texts, true, false);
            // The bytes are added before the result is looked at, so a download that ends with an
            // error still counts what it reported as received.
            total += bytes;
            if (result != 0)
                ++failures;
        });
    }
    // With 0 seconds the downloads run to their end. Otherwise the full time is slept even if they
    // finish sooner, and then each connection is told to stop.
    if (seconds > 0)
    {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        for (auto& connection : connections)
            connection->stop();
    }
    // The threads use the locals of this function by reference, and destroying a joinable
    // std::thread ends the process, so all are joined before the total is read and the function
    // returns.
    for (std::thread& thread : threads)
        thread.join();
    std::cout << total.load() << "\n";
    return failures == 0 ? 0 : 1;
}

// Relies on main having checked argc > 9. argv ends with a null pointer, so argv[10] may be read
// even when it was not given, and each later test first makes sure that the one before it was not
// the end. Values left out keep the defaults of GameShape.
int generateCommand(char** argv)
{
    bench::GameShape shape;
    shape.smallCount = std::stoi(argv[4]);
    shape.smallMin = std::stoull(argv[5]);
    shape.smallMax = std::stoull(argv[6]);
    shape.bigCount = std::stoi(argv[7]);
    shape.bigMin = std::stoull(argv[8]);
    shape.bigMax = std::stoull(argv[9]);
    if (argv[10])
        shape.threads = std::stoi(argv[10]);
    if (argv[10] && argv[11])
        shape.preset = static_cast<std::uint32_t>(std::stoul(argv[11]));
    if (argv[10] && argv[11] && argv[12])
        shape.perFolder = std::stoi(argv[12]);
    return bench::generateGame(argv[2], argv[3], shape) ? 0 : 1;
}

// The result of one child process. The numbers are meaningful only when ok is set, that is when
// the child started and exited with 0; limits() is the exception and uses wall and output without
// asking.
struct Measure
{
    std::string name;
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    long peakKiB = 0;
    std::string output;
};

// Without a stdoutFile the child's output goes to stdout.txt in the work folder, shared by such
// runs, and its first line is kept in the result at once. With one, the output is the data itself,
// such as decoded xz output, and the output member stays empty.
Measure run(const std::string& name, const std::vector<std::string>& argv, const std::string& work,
            const std::string& stdoutFile = "")
{
    Measure measure;
    measure.name = name;
    const std::string capture = stdoutFile.empty() ? work + "/stdout.txt" : stdoutFile;
    const bench::ChildRun child = bench::runChild(argv, capture);
    measure.wall = child.wall;
    measure.cpu = child.cpu;
    measure.peakKiB = child.peakKiB;
    measure.ok = child.started && child.exitCode == 0;
    if (stdoutFile.empty())
    {
        std::ifstream in(capture);
        std::getline(in, measure.output);
    }
    return measure;
}

// The bytes are those of the unpacked file, so decoders are rated by what they produce: 256 MiB in
// 2 s prints 128.0 MiB/s. The peak is divided as an integer and so rounded down.
void print(const Measure& m, double bytes)
{
    // std::fixed stays set on std::cout after this call; ratio and limits set only the precision
    // and count on it.
    std::cout << std::left << std::setw(36) << m.name << std::right << std::fixed;
    if (!m.ok)
    {
        std::cout << "  FAILED\n";
        return;
    }
    // 32 characters are the length of an MD5 in hex, which cuts off the path that md5sum prints
    // after it.
    std::cout << std::setprecision(2) << std::setw(8) << m.wall << " s" << std::setw(9) << std::setprecision(1)
              << bytes / kMiB / m.wall << " MiB/s" << std::setw(8) << std::setprecision(2) << m.cpu << " cpu-s"
              << std::setw(7) << m.peakKiB / 1024 << " MiB peak  " << m.output.substr(0, 32) << "\n";
}

// Below 1 means the module was faster: 2.1 s against 2.0 s gives 1.05, which meets a goal of 1.1.
// Only wall time decides; the CPU ratio is shown for information.
void ratio(const std::string& what, const Measure& ours, const Measure& theirs, double goal)
{
    if (!ours.ok || !theirs.ok)
    {
        std::cout << "  " << what << ": not compared (a run failed)\n";
        return;
    }
    const double r = ours.wall / theirs.wall;
    // The reference's CPU time is raised to at least 0.01 s, so that a very short run does not
    // cause a division by zero.
    std::cout << "  " << std::left << std::setw(28) << what << std::right << std::setprecision(2) << r << "x wall, "
              << ours.cpu / std::max(theirs.cpu, 0.01) << "x cpu (goal " << goal
              << "x): " << (r <= goal ? "met" : "NOT met") << "\n";
}

// A missing file counts as 0 bytes, so a curl run that wrote nothing shows up in limits() as a
// rate of 0, 100% below the goal.
std::uint64_t fileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Repeats one 1 MiB block and stamps its index at the start, so that the blocks differ from each
// other. The content depends only on size and seed: two calls with the same values give equal
// files.
void makeFile(const std::string& path, std::uint64_t size, unsigned seed)
{
    const std::string block = testsupport::patternBytes(1 << 20, seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0, index = 0; written < size; ++index)
    {
        std::string copy = block;
        // 20 digits hold the largest 64-bit index, and with the terminating zero 21 bytes of the
        // block are overwritten.
        std::snprintf(copy.data(), 32, "%020llu", static_cast<unsigned long long>(index));
        // The last block is cut to what is left: a size of 2.5 MiB is written as 1, 1 and 0.5 MiB.
        const std::uint64_t take = std::min<std::uint64_t>(copy.size(), size - written);
        out.write(copy.data(), static_cast<std::streamsize>(take));
        written += take;
    }
}

// The served file must be larger than the limit lets through in the given time, or the download
// ends early and the rate comes out too low. 4096 KB/s over 30 s are 120 MiB, well under the
// default of 1 GiB.
void limits(const std::string& self, const std::string& url, const std::string& work, int seconds)
{
    std::cout << "\nspeed limits over " << seconds << " s\n";
    struct Case
    {
        std::string name;
        std::vector<std::string> argv;
        double goal; // KB/s
        bool curl;
    };
    const std::string out = work + "/limited.bin";
    const std::vector<Case> cases = {
        {"zelvo 1 conn, 1024 KB/s per connection",
         {self, "fetch", url, out, "1024", "-1", std::to_string(seconds), "1"},
         1024,
         false},
        {"zelvo 2 conn, 4096 KB/s module-wide",
         {self, "fetch", url, out, "-1", "4096", std::to_string(seconds), "2"},
         4096,
         false},
        {"curl --limit-rate 1024K",
         {"curl", "-s", "--limit-rate", "1024K", "--max-time", std::to_string(seconds), "-o", out, url},
         1024,
         true},
    };
    for (const Case& c : cases)
    {
        // Removes what the case before left, so that each one starts without a file and fileSize
        // sees only the bytes of this run.
        std::remove(out.c_str());
        std::remove((out + ".2").c_str());
        const Measure m = run(c.name, c.argv, work);
        // The fetch command prints the sum over its connections, while curl -s prints nothing and
        // is measured by its file. m.ok is not asked, because curl exits with an error when
        // --max-time cuts it off.
        const double bytes = c.curl ? static_cast<double>(fileSize(out)) : std::atof(m.output.c_str());
        // The time is that of the whole process, start-up included: 31457280 bytes in 30.5 s are
        // about 1007.2 KB/s, 1.6% below a goal of 1024.
        const double rate = bytes / 1024.0 / m.wall;
        const double off = (rate - c.goal) / c.goal * 100;
        // showpos puts the sign on the deviation and must be switched off again, since it would
        // stay set for the goal and all later numbers.
        std::cout << "  " << std::left << std::setw(42) << c.name << std::right << std::setprecision(1) << std::setw(9)
                  << rate << " KB/s (" << std::showpos << off << std::noshowpos << "% of " << c.goal
                  << "): " << (std::abs(off) <= 10 ? "within 10%" : "NOT within 10%") << "\n";
    }
}

// Options are read in pairs; an unknown name is skipped with its value, and a last argument
// without a value is ignored.
int drive(int argc, char** argv)
{
    std::uint64_t size = 256ull << 20;
    std::uint64_t downloadSize = 1ull << 30;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--size")
            size = std::stoull(argv[i + 1]);
        else if (option == "--download")
            downloadSize = std::stoull(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::stoi(argv[i + 1]);
    }
    // readlink adds no terminating zero; the cleared buffer and the size less one provide it. The
    // path lets the driver start its own program again for each module run.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 0;
    testsupport::TempFolder work("zelvo-bench-updatemodule");
    const std::string dir = work.path();
    std::cout << "update module benchmark: files of " << size / kMiB << " MiB, download of " << downloadSize / kMiB
              << " MiB, in " << dir << "\n\n";

    // The same seed makes both files identical, so the edits below are their only difference.
    makeFile(dir + "/old.bin", size, 11);
    makeFile(dir + "/new.bin", size, 11);
    {
        // The new version differs in a few places.
        std::fstream patchIt(dir + "/new.bin", std::ios::in | std::ios::out | std::ios::binary);
        // At 256 MiB the step is 16 MiB, which gives 16 edits of 32 bytes, the first at 4096. The
        // stream is closed at the end of this block, before xz and xdelta3 read the file.
        for (std::uint64_t at = 4096; at < size; at += size / 16)
        {
            patchIt.seekp(static_cast<std::streamoff>(at));
            patchIt.write("changed-bytes-of-the-new-version", 32);
        }
    }
    // Preparation only: the result is not printed. Both decoders later read this one archive, and
    // both patchers the one patch made next.
    run("prepare .zqiv", {"xz", "--format=lzma", "-1", "-c", dir + "/new.bin"}, dir, dir + "/new.zqiv");
    testsupport::runProgram({"xdelta3", "-f", "-e", "-s", dir + "/old.bin", dir + "/new.bin", dir + "/new.pqiv"}, dir,
                            std::chrono::minutes(30));

    const Measure md5Ours = run("zelvo file MD5", {self, "md5", dir + "/new.bin"}, dir);
    const Measure md5Ref = run("md5sum", {"md5sum", dir + "/new.bin"}, dir);
    print(md5Ours, size);
    print(md5Ref, size);
    const Measure lzmaOurs = run("zelvo LZMA decoding", {self, "lzma", dir + "/new.zqiv", dir + "/ours.out"}, dir);
    // xz writes to its standard output, which goes to a file, so both contenders have to store the
    // decoded data.
    const Measure lzmaRef =
        run("xz --format=lzma -dc", {"xz", "--format=lzma", "-dc", dir + "/new.zqiv"}, dir, dir + "/xz.out");
    print(lzmaOurs, size);
    print(lzmaRef, size);
    const Measure patchOurs =
        run("zelvo patch + MD5", {self, "patch", dir + "/old.bin", dir + "/new.pqiv", dir + "/patched.out"}, dir);
    const Measure patchRef =
        run("xdelta3 -d -s", {"xdelta3", "-f", "-d", "-s", dir + "/old.bin", dir + "/new.pqiv", dir + "/xd.out"}, dir);
    print(patchOurs, size);
    print(patchRef, size);
    // The results are already held in memory; removing the files makes room for the big download.
    for (const char* name : {"/ours.out", "/xz.out", "/patched.out", "/xd.out"})
        std::remove((dir + name).c_str());

    std::remove((dir + "/old.bin").c_str());
    std::remove((dir + "/new.zqiv").c_str());
    std::remove((dir + "/new.pqiv").c_str());
    const std::string www = work.folder("www");
    makeFile(www + "/big.bin", downloadSize, 13);
    testsupport::NginxOptions options;
    options.root = www;
    // The server is needed until limits() has returned. It is declared after the work folder and
    // therefore destroyed before it.
    testsupport::NginxServer nginx(options, work.folder("nginx"));
    const std::string url = nginx.httpUrl("/big.bin");
    const Measure fetchOurs = run("zelvo download", {self, "fetch", url, dir + "/fetched.bin"}, dir);
    // Removed before curl runs, so that both downloads write a new file under the same name.
    std::remove((dir + "/fetched.bin").c_str());
    const Measure fetchRef = run("curl -o", {"curl", "-s", "-o", dir + "/fetched.bin", url}, dir);
    std::remove((dir + "/fetched.bin").c_str());
    print(fetchOurs, downloadSize);
    print(fetchRef, downloadSize);

    std::cout << "\nratios\n";
    ratio("MD5 / md5sum", md5Ours, md5Ref, 1.1);
    ratio("LZMA / xz", lzmaOurs, lzmaRef, 1.1);
    ratio("patch+MD5 / xdelta3", patchOurs, patchRef, 1.15);
    ratio("download / curl", fetchOurs, fetchRef, 1.1);
    // The fetch and decode results are not compared with anything; here the hash alone from the
    // module is checked against the first 32 characters of the md5sum line.
    if (md5Ours.ok && md5Ref.ok)
        std::cout << "  MD5 equal to md5sum: " << (md5Ref.output.substr(0, 32) == md5Ours.output ? "yes" : "NO")
                  << "\n";
    limits(self, url, dir, seconds);
    return 0;
}

} // namespace

// A command is taken only with enough arguments. Exceptions, such as std::stoi on text that is no
// number, become exit code 1, which a parent driver sees as a failed run.
int main(int argc, char** argv)
{
    try
    {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "md5" && argc > 2)
            return md5Command(argv[2]);
        if (command == "lzma" && argc > 3)
            return lzmaCommand(argv[2], argv[3]);
        if (command == "patch" && argc > 4)
            return patchCommand(argv[2], argv[3], argv[4]);
        if (command == "fetch" && argc > 3)
            return fetchCommand(argc, argv);
        if (command == "generate" && argc > 9)
            return generateCommand(argv);
        if (command == "install" && argc > 6)
            return bench::installThroughLibrary(argv[2], argv[3], argv[4], std::stoi(argv[5]), argv[6]);
        // Whatever matched no command above, including a command with too few arguments, runs the
        // whole benchmark.
        return drive(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "benchmark: " << e.what() << "\n";
        return 1;
    }
}
