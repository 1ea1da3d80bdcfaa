// The install benchmark's driver (run.sh runs it; it is not a test).
//
//   zelvo-bench-install generate <www> <files> <min> <max> <big> <bigMin> <bigMax>
//       writes <www>/game/1.0 (the items: small ones in packs, big ones in files of their
//       own, every other item LZMA-compressed) and <www>/game/2.0 (every 20th small item
//       changed, with deltas from 1.0 made by "xdelta3 -e"); beside <www> it writes the
//       reference tools' plans: baseline.items ("<container> <offset> <size> <lzma> <sha1>"
//       per item, in the control file's order) and delta.pairs ("<item path> <delta file>
//       <sha1 of the result>").
//   zelvo-bench-install install <source> <packs|items|auto> [full]
//       one update of the game folder "C:\Games\Bench" under ZELVO_ROOT; prints
//       "wall=<s> cpu=<s> rss=<KiB>" (CPU and peak memory of this process and its children).
#include "common/InterruptionToken.h"
#include "demo/distribution/DistributionWriter.h"
#include "tests/support/TestSupport.h"
#include "updater/distribution/DiscGuard.h"
#include "updater/distribution/DistrManager.h"
#include "updater/distribution/RootStorage.h"
#include "updater/distribution/SevenZip.h"
#include "updater/distribution/StreamCopy.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;

// A xorshift generator. Its seeds are fixed, so generate builds the same items from the same
// arguments each time.
class Random
{
public:
    // The + 1 keeps seed 0 away from the all-zero state, which the shifts and XORs could not
    // leave.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them to at least 0 and
    // below 1.
    double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ull << 53); }

private:
    std::uint64_t state_;
};

// Half-compressible bytes: 16 symbols out of 256, as game data often is.
std::string content(std::size_t size, std::uint64_t seed)
{
    Random random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8)
    {
        // One draw serves eight bytes. Each takes the low four bits of the next byte of the value,
        // so 0x3C gives 12 and the letter 'M'; the symbols run from 'A' to 'P'.
        std::uint64_t value = random.next();
        for (std::size_t j = i; j < size && j < i + 8; ++j, value >>= 8)
            bytes[j] = static_cast<char>('A' + (value & 0x0F));
    }
    return bytes;
}

using demo::lzma;
using demo::sha1Of;

// With append the packs grow item by item; otherwise an existing file is replaced. Missing folders
// are created first.
void writeFile(const fs::path& path, const std::string& bytes, bool append = false)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes have left
    // its buffer before another step or program opens the file.
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << bytes;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Publishes a control text as "<name>.7z" and returns its SHA-1 for version-info.txt.
std::string publish(const fs::path& folder, const std::string& name, const std::string& text)
{
    writeFile(folder / (name + ".7z"), lzma(text));
    return sha1Of(text);
}

// Building the text also writes control.txt.7z and an empty delete.txt.7z into the folder. The
// hashes are those of the plain texts, not of the compressed files.
std::string versionInfo(const fs::path& folder, const std::string& version, const std::string& control,
                        const std::string& deltas)
{
    return "distribution {1}\r\nversion=" + version + "\r\ntype=full\r\nenv=live\r\nfiles=.\r\ncontrol-hash="
           + publish(folder, "control.txt", control) + "\r\ndeleted-control-hash=" + publish(folder, "delete.txt", "")
           + "\r\ncompressed-size=0\r\nsize=0\r\n\r\n" + deltas;
}

// One planned file. path is the installed name with backslashes, size its unpacked length, and
// container the file below the version folder that holds its stored bytes.
struct Item
{
    std::string path;
    std::size_t size;
    bool compressed;
    std::string container;
};

// Gives, for example, "1|data\0\f0.bin|<sha1>||packs/0.pack|0|900|2000" for 2000 bytes stored as
// 900. The hash covers the unpacked bytes, while offset and stored mark the slice of the
// container. The empty fourth field holds the old file's hash in delta lines.
std::string controlLine(const Item& item, const std::string& sha1, std::int64_t offset, std::size_t stored)
{
    return std::to_string(item.compressed ? 1 : 0) + "|" + item.path + "|" + sha1 + "||" + item.container + "|"
           + std::to_string(offset) + "|" + std::to_string(stored) + "|" + std::to_string(item.size) + "\r\n";
}

std::vector<Item> plan(long files, double low, double high, long big, double bigLow, double bigHigh)
{
    Random random(7);
    std::vector<Item> items;
    for (long i = 0; i < files; ++i)
    {
        // Spreads sizes evenly on a logarithmic scale, so small files are as well represented as
        // large ones: between 1000 and 100000 a draw of 0.5 gives about 10000. Both bounds must be
        // above zero.
        const double size = std::exp(std::log(low) + random.unit() * (std::log(high) - std::log(low)));
        // 100 items share a folder and 64 share a pack, so item 130 is data\1\f130.bin in
        // packs/2.pack, and compressed because 130 is even.
        items.push_back({"data\\" + std::to_string(i / 100) + "\\f" + std::to_string(i) + ".bin",
                         static_cast<std::size_t>(size), i % 2 == 0, "packs/" + std::to_string(i / 64) + ".pack"});
    }
    // Big items get a container each and sizes spread evenly between the bounds; here the odd ones
    // are compressed.
    for (long i = 0; i < big; ++i)
        items.push_back({"big\\b" + std::to_string(i) + ".bin",
                         static_cast<std::size_t>(bigLow + random.unit() * (bigHigh - bigLow)), i % 2 == 1,
                         "big/b" + std::to_string(i) + ".bin"});
    return items;
}

// A changed copy: a run of bytes in the middle rewritten.
std::string changed(std::string bytes, std::uint64_t seed)
{
    // The patch is a tenth of the item plus one byte, at most 4096 bytes: 1000 bytes get 101 new
    // ones from position 500. A non-empty item keeps its length.
    const std::string patch = content(std::min<std::size_t>(bytes.size() / 10 + 1, 4096), seed);
    bytes.replace(bytes.size() / 2, std::min(patch.size(), bytes.size() - bytes.size() / 2), patch);
    return bytes;
}

// Writes both versions in one pass over the plan. 1.0 gets each item; 2.0 gets the same control
// line for an unchanged item, or a new container and a delta for a changed one. A missing argument
// makes at() throw, which main turns into exit code 1.
int generate(const std::vector<std::string>& args)
{
    const fs::path www = args.at(0);
    const fs::path work = www.parent_path();
    const std::vector<Item> items = plan(std::stol(args.at(1)), std::stod(args.at(2)), std::stod(args.at(3)),
                                         std::stol(args.at(4)), std::stod(args.at(5)), std::stod(args.at(6)));
    const fs::path v1 = www / "game/1.0";
    const fs::path v2 = www / "game/2.0";
    std::string control1;
    std::string control2;
    std::string deltaControl;
    std::ofstream baseline(work / "baseline.items");
    std::ofstream pairs(work / "delta.pairs");
    std::map<std::string, std::int64_t> packSizes;
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        const Item& item = items[i];
        const std::string bytes = content(item.size, i + 1);
        const std::string stored = item.compressed ? lzma(bytes) : bytes;
        // The container's size so far is this item's offset, so it is read before the size grows:
        // stored sizes of 300 and 500 in one pack give offsets 0 and 300.
        const std::int64_t offset = packSizes[item.container];
        packSizes[item.container] += static_cast<std::int64_t>(stored.size());
        // Appends, so the containers must not exist when generate starts; old bytes in them would
        // shift the data away from the recorded offsets.
        writeFile(v1 / item.container, stored, true);
        const std::string sha1 = sha1Of(bytes);
        control1 += controlLine(item, sha1, offset, stored.size());
        baseline << "game/1.0/" << item.container << ' ' << offset << ' ' << stored.size() << ' ' << item.compressed
                 << ' ' << sha1 << '\n';
        // Picks items 7, 27, 47 and so on, as long as they lie in a pack; big items do not change.
        if (i % 20 != 7 || item.container.rfind("packs/", 0) != 0)
        {
            control2 += controlLine(item, sha1, offset, stored.size());
            continue;
        }
        // The added number keeps the patch seeds apart from the content seeds, which start at 1,
        // for plans of up to a million items.
        const std::string next = changed(bytes, i + 1000003);
        Item moved = item;
        // A changed item has a container to itself, hence offset 0 in its control line.
        moved.container = "changed/" + std::to_string(i);
        const std::string nextStored = item.compressed ? lzma(next) : next;
        writeFile(v2 / moved.container, nextStored);
        control2 += controlLine(moved, sha1Of(next), 0, nextStored.size());

        // xdelta3 works on files, so both states go to a scratch folder that the next changed item
        // overwrites.
        writeFile(work / "scratch/old", bytes);
        writeFile(work / "scratch/new", next);
        const std::string deltaName = std::to_string(i) + ".vcdiff";
        fs::create_directories(v2 / "delta-1.0");
        const testsupport::ProgramResult made =
            testsupport::runProgram({"/usr/bin/xdelta3", "-e", "-f", "-s", (work / "scratch/old").string(),
                                     (work / "scratch/new").string(), (v2 / "delta-1.0" / deltaName).string()},
                                    (work / "scratch").string());
        if (made.status != 0)
            throw std::runtime_error("xdelta3 -e failed: " + made.errors);
        const std::string delta = readFile(v2 / "delta-1.0" / deltaName);
        // A delta line carries the hash of the delta file and then that of the old content it
        // applies to. The delta is stored uncompressed, so both sizes are equal.
        deltaControl += "0|" + item.path + "|" + sha1Of(delta) + "|" + sha1 + "|" + deltaName + "|0|"
                        + std::to_string(delta.size()) + "|" + std::to_string(delta.size()) + "\r\n";
        // The pairs are read by tools on the host, which need forward slashes.
        std::string hostPath = item.path;
        std::replace(hostPath.begin(), hostPath.end(), '\\', '/');
        pairs << hostPath << " game/2.0/delta-1.0/" << deltaName << ' ' << sha1Of(next) << '\n';
    }
    // Unchanged items of 2.0 lie where they lay in 1.0.
    for (const auto& container : packSizes)
    {
        fs::create_directories((v2 / container.first).parent_path());
        // A link saves the space of a second copy but needs both folders on one file system, and
        // it throws if the target exists. Changed items cannot collide with it, as they lie under
        // changed/.
        fs::create_hard_link(v1 / container.first, v2 / container.first);
    }
    writeFile(v1 / "version-info.txt", versionInfo(v1, "1.0", control1, "delta {0}\r\n"));
    writeFile(v2 / "delta-1.0/control.txt.7z", lzma(deltaControl));
    // The delta block names its folder and the hash of the uncompressed delta control text written
    // just above.
    writeFile(v2 / "version-info.txt", versionInfo(v2, "2.0", control2,
                                                   "delta {1}\r\nversion=1.0\r\nfiles=delta-1.0\r\ncontrol-hash="
                                                       + sha1Of(deltaControl) + "\r\ncompressed-size=0\r\n\r\n"));
    fs::remove_all(work / "scratch");
    return 0;
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Modes other than "packs" and "items" leave the settings at their defaults, which is how "auto"
// works.
int install(const std::vector<std::string>& args)
{
    const std::string source = args.at(0);
    const std::string mode = args.at(1);
    const bool full = args.size() > 2 && args[2] == "full";
    Patcher::DistrManager::Settings settings;
    if (mode == "packs")
        settings.setPackDownloadByPercent(-1);
    if (mode == "items")
    {
        settings.setPackDownloadByPercent(100);
        settings.setPackDownloadByMissing(INT_MAX);
    }
    Patcher::RootStorage::create();
    DiscGuard::create();
    // The clock starts after the two shared objects exist and stops before they are destroyed. The
    // block below ends the manager's life inside the timed span, and before the objects it was
    // created after go away.
    const auto started = std::chrono::steady_clock::now();
    {
        InterruptionToken token;
        Patcher::DistrManager manager(source, "C:\\Games\\Bench", nullptr);
        manager.setSettings(settings);
        if (full)
            manager.fullUpdate();
        manager.update(token);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    DiscGuard::destroy();
    Patcher::RootStorage::destroy();
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    // RUSAGE_CHILDREN covers children that have ended and been waited for. CPU time is for the
    // whole process, start-up included, while wall covers just the update.
    const double cpu =
        seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
    // The peaks are not added: ru_maxrss for children is that of the largest one, so 200 MiB here
    // and 300 MiB there print as 300 MiB, in KiB.
    std::cout << "wall=" << wall << " cpu=" << cpu << " rss=" << std::max(self.ru_maxrss, children.ru_maxrss) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
    // Without a command argc is 1, and the minimum keeps the start of the range from passing its
    // end; args is then empty.
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    try
    {
        if (command == "generate")
            return generate(args);
        if (command == "install")
            return install(args);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "exception: " << e.displayText() << "\n";
        return 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "exception: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: zelvo-bench-install generate|install ...\n";
    return 2;
}
