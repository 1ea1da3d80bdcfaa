/*
 * Records which bytes of a download are on disk and carries that record from one run to the next
 * through a small text file. The constructor fills the ranges from an earlier file, addRange
 * merges new ones and saves from time to time, and the destructor saves what is left. Paths are
 * mapped to the host just before each file access, and a path that cannot be mapped turns that
 * access into nothing. The lock is recursive because save calls isComplete and clear while holding
 * it.
 */
#include "downloader/Metadata.h"

#include "common/Utilities.h"
#include "platform/FileReplace.h"
#include "platform/Paths.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace vav {

namespace {

// The comparison in addRange is strict: a difference of exactly 10 does not save yet, 11 does.
constexpr std::int64_t kSavePeriodSeconds = 10;

// "" when the path cannot be mapped to the host: the metadata then lives nowhere.
std::string toHost(const std::string& path)
{
    try
    {
        return platform::hostPath(path);
    }
    catch (...)
    {
        return std::string();
    }
}

// Takes the keys in whatever order they come and ignores unknown ones, blank lines included. All
// four must appear, so a file that ends after its pairs is refused.
bool readIdentity(std::istream& in, DownloadIdentity& identity)
{
    std::string line;
    std::getline(in, line); // the rest of the last range's line
    bool url = false, offset = false, length = false, validator = false;
    while (std::getline(in, line))
    {
        const auto blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        // Only the first blank separates, so a date keeps its own blanks, and "validator " yields
        // an empty value that still counts as present.
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        // stoll throws when no number leads the value or it does not fit, and the whole file is
        // then refused.
        try
        {
            if (key == "url")
                identity.url = value, url = true;
            else if (key == "offset")
                identity.offset = std::stoll(value), offset = true;
            else if (key == "length")
                identity.length = std::stoll(value), length = true;
            else if (key == "validator")
                identity.validator = value, validator = true;
        }
        catch (...)
        {
            return false;
        }
    }
    return url && offset && length && validator;
}

// The text holds the full URL with its query, hence the mode that leaves the file to its owner.
bool writeAtomically(const std::string& hostTarget, const std::string& text)
{
    platform::ReplaceOptions options;
    options.mode = 0600;
    return platform::replaceFile(hostTarget, text, options) == 0;
}

} // namespace

Metadata::Metadata(const std::string& path, std::int64_t size, bool removeWhenComplete, DownloadIdentity identity)
    : path_(path)
    , metadataPath_(path + kSuffix)
    , size_(size)
    , removeWhenComplete_(removeWhenComplete)
    , identity_(std::move(identity))
    , lastSave_(Utilities::nowSeconds())
{
    // Runs last because it compares against identity_ and clips to size_.
    load();
}

Metadata::~Metadata()
{
    // An exception leaving a destructor would end the program.
    try
    {
        save();
    }
    catch (const std::exception&)
    {
    }
}

bool Metadata::load()
{
    const std::string hostTarget = toHost(path_);
    // The ranges describe bytes inside the target, so without the target they would claim data
    // that is gone.
    if (hostTarget.empty() || ::access(hostTarget.c_str(), F_OK) != 0)
        return false;
    std::ifstream in(toHost(metadataPath_));
    if (!in)
        return false;
    std::int32_t count = 0;
    if (!(in >> count) || count <= 0)
        return false;
    // Parsed into a local list first, so a file refused halfway leaves ranges_ as it was.
    std::vector<Range> loaded;
    for (std::int32_t i = 0; i < count; ++i)
    {
        Range range;
        if (!(in >> range.start >> range.length) || range.start < 0 || range.length < 0)
            return false;
        loaded.push_back(range);
    }
    DownloadIdentity recorded;
    if (!readIdentity(in, recorded) || !(recorded == identity_))
        return false;

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ranges_.clear();
    for (const Range& range : loaded)
    {
        const std::int64_t start = std::min(range.start, size_);
        // With size 1000, "900 500" becomes 900 and 100, while "5000 10" gets start 1000 and
        // length 0 and is dropped. Subtracting from the size avoids adding two numbers from the
        // file, which could overflow.
        const std::int64_t length = std::min(range.length, size_ - start);
        if (length > 0)
            merge(Range{start, length});
    }
    return true;
}

// The caller holds the lock. One pass is enough: the stored ranges never touch each other, so
// growing to take in one cannot reach another that was already passed over.
void Metadata::merge(Range range)
{
    std::int64_t start = range.start;
    std::int64_t end = range.start + range.length;
    for (auto it = ranges_.begin(); it != ranges_.end();)
    {
        const std::int64_t otherEnd = it->start + it->length;
        // Both comparisons include equality, so mere neighbours join: adding 100..200 to 0..100
        // and 200..300 leaves 0..300.
        if (it->start <= end && start <= otherEnd)
        {
            start = std::min(start, it->start);
            end = std::max(end, otherEnd);
            it = ranges_.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // The result goes to the end, so the list is in order of merging, not of position.
    ranges_.push_back(Range{start, end - start});
}

void Metadata::addRange(std::int64_t start, std::int64_t length)
{
    if (length <= 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    merge(Range{start, length});
    const std::int64_t now = Utilities::nowSeconds();
    if (now - lastSave_ > kSavePeriodSeconds)
    {
        save();
        lastSave_ = now;
    }
}

// Takes no lock itself; save calls it while holding one.
std::string Metadata::text() const
{
    std::ostringstream out;
    out << ranges_.size() << '\n';
    for (const Range& range : ranges_)
        out << range.start << ' ' << range.length << '\n';
    out << '\n';
    out << "url " << identity_.url << '\n';
    out << "offset " << identity_.offset << '\n';
    out << "length " << identity_.length << '\n';
    out << "validator " << identity_.validator << '\n';
    return out.str();
}

void Metadata::save()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (removeWhenComplete_ && isComplete())
    {
        clear();
        // clear has emptied the ranges, so without this flag isComplete would add up to 0 and deny
        // the completion.
        completed_ = true;
        return;
    }
    const std::string hostTarget = toHost(metadataPath_);
    if (!hostTarget.empty())
        writeAtomically(hostTarget, text());
}

void Metadata::clear()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ranges_.clear();
    lastSave_ = 0;
    remove(path_);
}

std::vector<Range> Metadata::ranges() const
{
    // Hands out a copy, so the caller can walk it while segments keep adding.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return ranges_;
}

bool Metadata::isComplete() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (completed_)
        return true;
    // A plain sum works because ranges never overlap: 600 and 400 cover 1000. A size of 0 is
    // complete without any range.
    std::int64_t covered = 0;
    for (const Range& range : ranges_)
        covered += range.length;
    return covered >= size_;
}

void Metadata::remove(const std::string& targetPath)
{
    const std::string hostTarget = toHost(targetPath + kSuffix);
    if (!hostTarget.empty())
        ::unlink(hostTarget.c_str());
}

} // namespace vav
