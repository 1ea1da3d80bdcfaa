// zelvo-bench-patching: the update module's patch step (runPatchDecodeW: the decoder started as
// a process, its output through a pipe into a file of the module's own, which then takes its
// name) over many small files, one after another as one worker applies them, against xdelta3
// alone on the same files. Each command prints the milliseconds per file.
//
//   zelvo-bench-patching make <folder> <count> <size>   sources s<i>, patches s<i>.pqiv, and
//                                                       the expected results s<i>.new
//   zelvo-bench-patching module <folder> <count>        the module's patch step, s<i>.tqiv
//   zelvo-bench-patching xdelta3 <folder> <count>       xdelta3 -D -R -d -c -s, into s<i>.xd
//   zelvo-bench-patching check <folder> <count>         whether every s<i>.tqiv is s<i>.new
#include "bench/support/ChildRun.h"
#include "updatemodule/FileSteps.h"
#include "updatemodule/GameFolder.h"
#include "updatemodule/ModuleText.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string name(const std::string& folder, int index, const char* suffix = "")
{
    return folder + "/s" + std::to_string(index) + suffix;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with standard output into the file (none: inherited); its exit status.
int spawn(const std::vector<std::string>& argv, const std::string& output = "")
{
    return bench::runChild(argv, output).exitCode;
}

void perFile(Clock::time_point start, int count)
{
    const double milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%.3f\n", milliseconds / count);
}

// Sources of text-like bytes; each new version differs in a few places.
int make(const std::string& folder, int count, std::size_t size)
{
    std::mt19937_64 generator(29);
    for (int i = 0; i < count; ++i)
    {
        std::string source(size, '\0');
        for (char& c : source)
            c = static_cast<char>('a' + generator() % 16);
        std::string changed = source;
        for (std::size_t at = 100; at + 16 < size; at += size / 4)
            changed.replace(at, 16, "changed-version!");
        writeFile(name(folder, i), source);
        writeFile(name(folder, i, ".new"), changed);
        if (spawn({"/usr/bin/xdelta3", "-f", "-e", "-s", name(folder, i), name(folder, i, ".new"),
                   name(folder, i, ".pqiv")})
            != 0)
        {
            std::cerr << "xdelta3 -e failed\n";
            return 1;
        }
    }
    return 0;
}

int module(const std::string& folder, int count)
{
    const updatemodule::GameFolder game(updatemodule::holdGameFolder(updatemodule::utf8ToWide(folder)));
    const std::atomic<bool> running{true};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
    {
        const std::wstring source = L"s" + std::to_wstring(i);
        if (const int result =
                updatemodule::runPatchDecodeW(game, source + L".tqiv", source + L".pqiv", source, running))
        {
            std::cerr << "patch " << i << " failed: " << result << "\n";
            return 1;
        }
    }
    perFile(start, count);
    return 0;
}

int xdelta3(const std::string& folder, int count)
{
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (spawn({"/usr/bin/xdelta3", "-D", "-R", "-d", "-c", "-s", name(folder, i), name(folder, i, ".pqiv")},
                  name(folder, i, ".xd"))
            != 0)
        {
            std::cerr << "xdelta3 -d " << i << " failed\n";
            return 1;
        }
    perFile(start, count);
    return 0;
}

int check(const std::string& folder, int count)
{
    for (int i = 0; i < count; ++i)
        if (readFile(name(folder, i, ".tqiv")) != readFile(name(folder, i, ".new")))
        {
            std::cout << "s" << i << ".tqiv differs\n";
            return 1;
        }
    std::cout << "all " << count << " results right\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 3 ? argv[1] : "";
    const std::string folder = argc > 3 ? argv[2] : "";
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    if (command == "make" && argc > 4)
        return make(folder, count, static_cast<std::size_t>(std::atoll(argv[4])));
    if (command == "module")
        return module(folder, count);
    if (command == "xdelta3")
        return xdelta3(folder, count);
    if (command == "check")
        return check(folder, count);
    std::cerr << "usage: zelvo-bench-patching make|module|xdelta3|check <folder> <count> [size]\n";
    return 2;
}
