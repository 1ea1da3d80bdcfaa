/*
 * Turns a version-info.txt into Distr, Delta and PatcherInfo records and answers queries on them.
 * load opens the file and parse walks it from top to bottom: a header gives a count, readEntry
 * collects each block's keys into a map, and the other read methods turn that map into a record
 * through small helpers that convert and check values. The helpers report faults by throwing, and
 * load adds the path to Poco exceptions. currentDistr and isEnvironment depend on the file's
 * order, so the distributions must stay unsorted.
 */
#include "updater/distribution/VersionInfo.h"

#include "common/FileError.h"
#include "common/UpdaterError.h"
#include "common/UrlOrPath.h"
#include "platform/Paths.h"
#include "updater/distribution/ItemNames.h"
#include "updater/distribution/TextLines.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace Patcher {
namespace {

struct Header
{
    std::string name;
    int count = 0;
};

Header parseHeader(const std::string& line)
{
    // For "distribution {12}", open is 13 and close 16: the name comes from the first 13
    // characters, the count from the 2 characters at 14. Refusing close < open keeps the length
    // close - open - 1 from wrapping around.
    const std::string::size_type open = line.find('{');
    const std::string::size_type close = line.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw Poco::DataFormatException("Invalid version info file format. Missing { or }");
    Header header;
    header.name = trimmed(line.substr(0, open));
    header.count = Poco::NumberParser::parse(trimmed(line.substr(open + 1, close - open - 1)), ',');
    return header;
}

// True while something is left to read.
bool readable(std::istream& in)
{
    return in.good() && in.peek() != std::char_traits<char>::eof();
}

const std::string* findValue(const VersionInfo::Entry& entry, const std::string& key)
{
    const auto found = entry.find(key);
    return found == entry.end() ? nullptr : &found->second;
}

std::string required(const VersionInfo::Entry& entry, const std::string& key)
{
    if (const std::string* value = findValue(entry, key))
        return *value;
    throw Poco::DataFormatException("Required field '" + key + "' is not found in version-info.txt file");
}

std::string optional(const VersionInfo::Entry& entry, const std::string& key)
{
    const std::string* value = findValue(entry, key);
    return value != nullptr ? *value : std::string();
}

std::int64_t number(const std::string& value)
{
    // A key without a value counts as 0, and so does an absent optional key, which arrives here as
    // an empty text.
    return value.empty() ? 0 : Poco::NumberParser::parse64(value, ',');
}

// Decimal numbers, each followed by one separator character: "1000,2000" -> 1000, 2000.
std::vector<std::int64_t> stageSizes(const std::string& value)
{
    // For "1000,2000" the first strtoll stops at index 4 and position becomes 5; the second stops
    // at 9 and position becomes 10, past the size of 9, which ends the loop. A trailing separator
    // adds no size.
    std::vector<std::int64_t> sizes;
    std::string::size_type position = 0;
    while (position < value.size())
    {
        const char* begin = value.c_str() + position;
        char* end = nullptr;
        // strtoll sets errno on overflow but never clears it, so an old ERANGE would look like a
        // new one.
        errno = 0;
        const long long size = std::strtoll(begin, &end, 10);
        // The two exceptions thrown here are not Poco exceptions, so they pass load's handlers
        // without the path being added.
        if (end == begin)
            throw std::invalid_argument("invalid stoll argument");
        if (errno == ERANGE)
            throw std::out_of_range("stoll argument out of range");
        sizes.push_back(size);
        position += static_cast<std::string::size_type>(end - begin) + 1;
    }
    return sizes;
}

std::string version(const VersionInfo::Entry& entry)
{
    std::string text = required(entry, "version");
    checkVersion(text);
    return text;
}

std::string environment(const VersionInfo::Entry& entry)
{
    std::string text = required(entry, "env");
    if (!isSafeVersion(text))
        throw InvalidDistr("Invalid environment '" + printableName(text) + "'");
    return text;
}

// A files value names where files are read from: a URL, a folder, or a path relative to the
// source. It never names a place in the game folder, so only control characters are refused.
std::string filesRoot(const VersionInfo::Entry& entry)
{
    std::string text = required(entry, "files");
    if (printableName(text) != text)
        throw InvalidDistr("Unsafe files value '" + printableName(text) + "'");
    return text;
}

// Empty (the distribution has no such file) or a SHA-1.
std::string hash(const std::string& text)
{
    if (!text.empty())
        checkSha1Text(text);
    return text;
}

std::string parentFolder(const std::string& path)
{
    const std::string::size_type last = path.find_last_of("\\/");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string problem(const std::string& path, const std::string& message)
{
    return "Problem while loading file: " + path + ", Extended info: " + message;
}

} // namespace

DistrType distrTypeFromName(const std::string& name)
{
    if (name == "full")
        return DistrType::full;
    if (name == "partial")
        return DistrType::partial;
    if (name == "env")
        return DistrType::env;
    throw Poco::DataFormatException("Unknown distribution type name: " + name);
}

void VersionInfo::load(const std::string& path)
{
    distributions_.clear();
    deltas_.clear();
    folder_.clear();
    patcher_ = PatcherInfo();
    const std::string host = platform::hostPath(path);
    std::ifstream in(host, std::ios::in | std::ios::binary);
    // errno is passed on at once, before another call can change it; folder_ is set only after a
    // successful open.
    if (!in)
        common::throwFileError(path, errno);
    folder_ = parentFolder(path);
    try
    {
        parse(in);
    }
    catch (const InvalidDistr& e)
    {
        // Caught ahead of Poco::Exception so that the type InvalidDistr survives; the next handler
        // turns everything it catches into InternalError.
        throw InvalidDistr(problem(path, e.message()));
    }
    catch (const Poco::Exception& e)
    {
        throw InternalError(problem(path, e.message()));
    }
}

void VersionInfo::parse(std::istream& in)
{
    std::string line;
    readLine(in, line);
    const Header distributionHeader = parseHeader(trimmed(line));
    if (distributionHeader.name != "distribution")
        throw Poco::DataFormatException("distribution missing from the version info file.");
    // size() is cast to int because the count can be negative: compared as unsigned, -1 would
    // become a huge limit. readable ends the loop when the file holds fewer blocks than announced.
    while (static_cast<int>(distributions_.size()) < distributionHeader.count && readable(in))
    {
        Entry entry;
        readEntry(in, entry);
        auto distr = std::make_shared<Distr>();
        readDistr(entry, *distr);
        distributions_.push_back(distr);
    }

    // The delta header is always required; a file that stops after its distributions lacks it.
    if (!readable(in) && distributionHeader.count > 0)
        throw Poco::DataFormatException("delta missing from the version-info file.");
    // getline leaves its string untouched when the stream is already at its end. Without the
    // clear, a file holding just "distribution {0}" would have that line parsed again and accepted
    // as a delta header with count 0; the empty text fails in parseHeader instead.
    line.clear();
    readLine(in, line);
    const Header deltaHeader = parseHeader(trimmed(line));
    if (deltaHeader.count > 0 && deltaHeader.name != "delta")
        throw Poco::DataFormatException("delta missing from the version-info file.");
    while (static_cast<int>(deltas_.size()) < deltaHeader.count && readable(in))
    {
        Entry entry;
        readEntry(in, entry);
        auto delta = std::make_shared<Delta>();
        readDelta(entry, *delta);
        deltas_.push_back(delta);
    }

    // With a count of -1 the loop above runs zero times and 0 < -1 is false, so the sign needs its
    // own test.
    if (static_cast<int>(distributions_.size()) < distributionHeader.count || distributionHeader.count < 0)
        throw Poco::DataFormatException("Missing distribution block");
    if (static_cast<int>(deltas_.size()) < deltaHeader.count)
        throw Poco::DataFormatException("Missing delta block.");

    if (!readable(in) || !readLine(in, line) || trimmed(line).empty())
        return;
    // A header with another name is ignored along with what follows it, though its braces and
    // number still have to parse. The number is not used: at most one patcher entry is read.
    if (parseHeader(trimmed(line)).name == "patcher")
    {
        Entry entry;
        readEntry(in, entry);
        readPatcherInfo(entry, patcher_);
    }
}

void VersionInfo::readEntry(std::istream& in, Entry& entry)
{
    std::string line;
    while (readLine(in, line))
    {
        line = trimmed(line);
        if (line.empty())
            return;
        // Only the first "=" splits the line, so "files=a=b" gives the key "files" and the value
        // "a=b".
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, equals));
        // emplace keeps an existing key and reports false, so callers must pass an empty map or
        // its old keys would count as duplicates.
        if (!entry.emplace(key, trimmed(line.substr(equals + 1))).second)
            throw Poco::DataFormatException("Duplicate keys are found: " + key);
    }
}

void VersionInfo::readDistr(const Entry& entry, Distr& distr)
{
    distr.version = version(entry);
    // Only the key's presence is checked here. The name is converted last, so an unknown type is
    // reported only when the other fields were accepted.
    const std::string typeName = required(entry, "type");
    distr.env = environment(entry);
    distr.files = filesRoot(entry);
    distr.controlHash = hash(required(entry, "control-hash"));
    distr.deletedControlHash = hash(required(entry, "deleted-control-hash"));
    distr.commandHash = hash(optional(entry, "command-hash"));
    distr.adapterHash = hash(optional(entry, "adapter-hash"));
    distr.compressedSize = number(required(entry, "compressed-size"));
    distr.size = number(required(entry, "size"));
    distr.compressedSizeTotal = number(optional(entry, "compressed-size-total"));
    distr.sizeTotal = number(optional(entry, "size-total"));
    distr.compressedStages = stageSizes(optional(entry, "compressed-stages"));
    distr.type = distrTypeFromName(typeName);
}

void VersionInfo::readDelta(const Entry& entry, Delta& delta)
{
    delta.version = version(entry);
    delta.files = filesRoot(entry);
    delta.compressedSize = number(required(entry, "compressed-size"));
    delta.controlHash = hash(required(entry, "control-hash"));
}

void VersionInfo::readPatcherInfo(const Entry& entry, PatcherInfo& patcher)
{
    patcher.version = optional(entry, "version");
    patcher.dateCreated = optional(entry, "date-created");
    patcher.dateModified = optional(entry, "date-modified");
    patcher.runningTimeSec = number(optional(entry, "running-time-sec"));
}

DistrPtr VersionInfo::currentDistr() const
{
    if (distributions_.empty())
        return nullptr;
    // The types full, partial, env give the entry at index 1. Only one step back is taken, so with
    // two env entries at the end the first of them is returned.
    if (distributions_.back()->type == DistrType::env && distributions_.size() >= 2)
        return distributions_[distributions_.size() - 2];
    return distributions_.back();
}

std::string VersionInfo::currentVersion() const
{
    const DistrPtr current = currentDistr();
    return current ? current->version : std::string();
}

bool VersionInfo::isEnvironment() const
{
    return !distributions_.empty() && distributions_.back()->type == DistrType::env;
}

DistrPtr VersionInfo::findDistr(const std::string& version) const
{
    for (const DistrPtr& distr : distributions_)
    {
        if (distr->version == version)
            return distr;
    }
    return nullptr;
}

DeltaPtr VersionInfo::findDelta(const std::string& version) const
{
    for (const DeltaPtr& delta : deltas_)
    {
        if (delta->version == version)
            return delta;
    }
    return nullptr;
}

// Changes the shared records in place, so everyone who holds one of these DistrPtr or DeltaPtr
// sees the joined value. A second call would join the results of the first.
void VersionInfo::resolveFiles(const std::string& base)
{
    for (const DeltaPtr& delta : deltas_)
        delta->files = Utilities::joinUrlOrPath(delta->files, base);
    for (const DistrPtr& distr : distributions_)
        distr->files = Utilities::joinUrlOrPath(distr->files, base);
}

// The new entry becomes the last one and so affects currentDistr and isEnvironment. It must not be
// null, since the queries dereference it unchecked.
void VersionInfo::addDistr(const DistrPtr& distr)
{
    distributions_.push_back(distr);
}

} // namespace Patcher
