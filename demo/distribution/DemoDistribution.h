// The demo distribution: a given number of files of about a given size with pseudo-random
// content fixed by a seed, spread over stages 1..K, stored in every way the updater reads
// (plain files, LZMA-compressed files, one pack per stage with plain and compressed items),
// written with a manifest of the installed files for tests to check an install against.
// Content of file i depends on the seed and i; every fourth file (i = 0, 4, 8, ...) also
// depends on the version, so a new version changes those files and keeps the others.
#pragma once

#include "demo/distribution/DistributionWriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct DemoOptions
{
    std::string version;
    int files = 12;
    std::int64_t size = 64 * 1024; // bytes per file, about (within an eighth either way)
    int stages = 1;
    std::uint32_t seed = 1;
};

// Throws std::invalid_argument for an empty version, no files, a negative size, or a stage
// count outside 1..files.
void checkDemoOptions(const DemoOptions& options);

// The items of the demo distribution, file i in stage 1 + i * stages / files.
std::vector<DistributionItem> demoItems(const DemoOptions& options);

// "<path with / separators> <sha1>" per item, sorted by path, each line ended by "\n".
std::string manifestOf(const std::vector<DistributionItem>& items);

// Writes the distribution and "manifest.txt" into the folder (made when missing).
void writeDemoDistribution(const std::string& folder, const DemoOptions& options);

} // namespace demo
