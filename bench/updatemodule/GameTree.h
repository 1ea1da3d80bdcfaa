// A generated game and what an update server offers for it: the files under <tree>, each as
// <path>.zqiv (LZMA-alone with an end marker, what `xz --format=lzma` writes) under <server>,
// the list files.cqiv (UTF-16LE, CRLF lines) and files.cqiv.zqiv, plus for the reference
// tools <server>/../sums.md5 (md5sum -c, paths relative to the game) and
// <server>/../zqiv.txt (one served path per line).
//
// Small files have sizes spread evenly on a log scale between their bounds, big ones evenly
// between theirs; about a third of every file is random bytes, the rest text-like, so that
// the compressed files are about half as large. The same seed gives the same game.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct GameShape
{
    int smallCount = 10000;
    std::uint64_t smallMin = 4096;
    std::uint64_t smallMax = 1 << 20;
    int bigCount = 3;
    std::uint64_t bigMin = 64ull << 20;
    std::uint64_t bigMax = 256ull << 20;
    int threads = 4;
    std::uint32_t preset = 6;
    // Small files a folder (data/000/, data/001/, ...); 0: all of them in data/ itself.
    int perFolder = 100;
    unsigned seed = 17;
};

// Writes the game and the server folder; false (with a message on stderr) on a failure.
bool generateGame(const std::string& tree, const std::string& server, const GameShape& shape);

} // namespace bench
