/*
 * Turns a set of options into a repeatable distribution: each index gives a stage, a path, content
 * and a storage form, and the items go to a DistributionWriter. The manifest is computed from the
 * same items' unpacked content, so it describes the installed bytes and not the stored ones.
 * Options are checked before the first item is made, and so before the target folder is touched.
 */
#include "demo/distribution/DemoDistribution.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace demo {

namespace {

// A mix of random blocks and repeated text lines, so that LZMA has something to gain.
std::string fileContent(const DemoOptions& options, int index)
{
    // Every file has a generator of its own, so its bytes stay the same when the number of files
    // or stages changes.
    std::seed_seq seed{options.seed, static_cast<std::uint32_t>(index)};
    std::mt19937 random(seed);
    std::int64_t size = options.size;
    // For 4096 the length is 3584 plus 0 to 1024, so at most 4608; a size below 8 is kept exactly.
    if (options.size >= 8)
        size = options.size - options.size / 8
               + static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(options.size / 4 + 1));
    std::string salt;
    if (index % 4 == 0)
        salt = " version " + options.version;
    std::string content;
    content.reserve(static_cast<std::size_t>(size) + 64);
    int line = 0;
    while (static_cast<std::int64_t>(content.size()) < size)
    {
        if (random() % 2 == 0)
            for (int i = 0; i < 64; ++i)
                content += static_cast<char>(random() & 0xff);
        else
            content += "file " + std::to_string(index) + salt + " line " + std::to_string(line++) + "\n";
    }
    // The last block or line may run past the length drawn above, so it is cut.
    content.resize(static_cast<std::size_t>(size));
    return content;
}

std::string itemPath(int index, int stage)
{
    char name[32];
    std::snprintf(name, sizeof name, "file%04d.dat", index);
    return "data\\stage" + std::to_string(stage) + "\\" + name;
}

} // namespace

void checkDemoOptions(const DemoOptions& options)
{
    if (options.version.empty())
        throw std::invalid_argument("the version is empty");
    if (options.files < 1)
        throw std::invalid_argument("--files must be at least 1");
    if (options.size < 0)
        throw std::invalid_argument("--size must not be negative");
    // With more stages than files, some stage would stay empty.
    if (options.stages < 1 || options.stages > options.files)
        throw std::invalid_argument("--stages must be between 1 and the number of files");
}

std::vector<DistributionItem> demoItems(const DemoOptions& options)
{
    checkDemoOptions(options);
    std::vector<DistributionItem> items;
    for (int index = 0; index < options.files; ++index)
    {
        DistributionItem item;
        // With 10 files in 4 stages, files 0-2 go to stage 1, 3-4 to stage 2, 5-7 to stage 3 and
        // 8-9 to stage 4. The product is taken in 64 bits so that it cannot overflow.
        item.stage = 1 + static_cast<int>(static_cast<std::int64_t>(index) * options.stages / options.files);
        item.path = itemPath(index, item.stage);
        item.content = fileContent(options, index);
        switch (index % 3)
        {
        case 0: // a plain file of its own
            break;
        case 1:
            item.compressed = true;
            break;
        default: // packs never mix stages
            item.pack = "packs/stage" + std::to_string(item.stage) + ".pak";
            // Packed items alternate: index 2 is compressed, 5 is plain, 8 is compressed.
            item.compressed = (index / 3) % 2 == 0;
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string manifestOf(const std::vector<DistributionItem>& items)
{
    std::vector<std::string> lines;
    for (const DistributionItem& item : items)
    {
        std::string path = item.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        lines.push_back(path + " " + sha1Of(item.content) + "\n");
    }
    // Sorted only after the separators are replaced, since '\\' sorts after capital letters and
    // '/' before them.
    std::sort(lines.begin(), lines.end());
    std::string manifest;
    for (const std::string& line : lines)
        manifest += line;
    return manifest;
}

void writeDemoDistribution(const std::string& folder, const DemoOptions& options)
{
    Distribution distribution;
    distribution.version = options.version;
    distribution.items = demoItems(options);
    DistributionWriter writer(folder);
    writer.write(distribution);
    writer.writeFile("manifest.txt", manifestOf(distribution.items));
}

} // namespace demo
