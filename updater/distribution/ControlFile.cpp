/*
 * Turns the lines of a control file into entries and sorts them by purpose. ControlFile::load
 * reads line by line through ControlEntry::read and parse, puts deletions in one list and the
 * other items in a map keyed by path index. The path texts live in the shared RootStorage; an
 * entry holds only indexes and looks its path up there when asked. A malformed line throws, and
 * the exception leaves load.
 */
#include "updater/distribution/ControlFile.h"

#include "common/FileError.h"
#include "common/Log.h"
#include "common/UpdaterError.h"
#include "platform/Paths.h"
#include "updater/distribution/ItemNames.h"
#include "updater/distribution/RootStorage.h"
#include "updater/distribution/TextLines.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <cerrno>
#include <fstream>

namespace Patcher {
namespace {

// Counts from 1, as field(fields, 3) gives fields[2]; number must not be 0. A line that is too
// short throws RangeException.
const std::string& field(const std::vector<std::string>& fields, std::size_t number)
{
    if (number > fields.size())
        throw Poco::RangeException("Invalid index");
    return fields[number - 1];
}

// Text that is no number throws the parser's own exception; a number outside 0 to 2 throws
// InvalidDistr.
int parseStatus(const std::string& text)
{
    const int value = Poco::NumberParser::parse(text, ',');
    if (value < 0 || value > 2)
        throw InvalidDistr("Invalid status value: " + text);
    return value;
}

int parseStage(const std::string& text)
{
    const int value = Poco::NumberParser::parse(text, ',');
    if (value < 1 || value > ControlEntry::maxStage)
        throw InvalidDistr("Invalid stage value: " + text);
    return value;
}

// Empty is allowed and means that no base is given.
std::string parseBaseSha1(const std::string& text)
{
    if (!text.empty())
        checkSha1Text(text);
    return text;
}

} // namespace

std::string controlFileSourceName(ControlFileKind kind)
{
    switch (kind)
    {
    case ControlFileKind::files:
    case ControlFileKind::delta:
        return "control.txt";
    case ControlFileKind::deleted:
        return "delete.txt";
    case ControlFileKind::commands:
        return "cmds.bat";
    }
    throw InvalidDistr("Unknown control file type.");
}

// Versions are checked before they become part of a file name. For versions A and B the delta name
// is ".qiv.delta.A_B.control.txt".
std::string controlFileLocalName(ControlFileKind kind, const std::string& version, const std::string& currentVersion)
{
    switch (kind)
    {
    case ControlFileKind::files:
        checkVersion(version);
        return ".qiv.files." + version + ".control.txt";
    case ControlFileKind::delta:
        checkVersion(version);
        checkVersion(currentVersion);
        return ".qiv.delta." + version + "_" + currentVersion + ".control.txt";
    case ControlFileKind::deleted:
        return ".qiv.deleted.control.txt";
    case ControlFileKind::commands:
        checkVersion(version);
        return ".qiv.cmd." + version + ".control.txt";
    }
    throw InvalidDistr("Unknown control file type.");
}

// The result is used without a null check, so pathIndex must come from RootStorage's map(), as
// parse sets it.
std::string ControlEntry::key() const
{
    return RootStorage::instance().entry(pathIndex)->key;
}

std::string ControlEntry::path() const
{
    return RootStorage::instance().entry(pathIndex)->text;
}

std::string ControlEntry::rootPath() const
{
    return RootStorage::instance().root(rootIndex);
}

// Returns false for a blank line and throws for a bad one. The path is mapped last, so a rejected
// line adds nothing to RootStorage.
bool ControlEntry::parse(const std::string& line, ControlEntry& entry)
{
    if (trimmed(line).empty())
        return false;
    const std::vector<std::string> fields = splitTrimmed(line, '|');
    const int itemStatus = parseStatus(field(fields, 1));
    const std::string& itemPath = field(fields, 2);
    checkItemName(itemPath, "path");
    if (itemStatus == 2)
    {
        // The third field must be present, but if it is not a hash, sha1 is left as it was.
        if (isSha1Text(field(fields, 3)))
            entry.sha1 = fields[2];
    }
    else
    {
        const std::size_t needed = itemStatus == 1 ? 8 : 7;
        // Called only for its length check, which keeps the direct indexing below within range.
        field(fields, needed);
        checkSha1Text(fields[2]);
        entry.baseSha1 = parseBaseSha1(fields[3]);
        checkItemName(fields[4], "container");
        entry.sha1 = fields[2];
        entry.container = fields[4];
        entry.offset = Poco::NumberParser::parse64(fields[5], ',');
        entry.size = Poco::NumberParser::parse64(fields[6], ',');
        // Only status 1 states a separate result size in its eighth field; for status 0 it equals
        // the size.
        entry.resultSize = itemStatus == 1 ? Poco::NumberParser::parse64(fields[7], ',') : entry.size;
        // The ninth field is optional; without it the entry keeps its default stage.
        if (fields.size() > 8 && !fields[8].empty())
            entry.stage = parseStage(fields[8]);
    }
    entry.status = itemStatus;
    entry.pathIndex = RootStorage::instance().map(itemPath);
    return true;
}

// False means either the end of input or a blank line; the caller has to look at the stream to
// tell them apart.
bool ControlEntry::read(std::istream& in, ControlEntry& entry)
{
    std::string line;
    if (!readLine(in, line))
        return false;
    return parse(line, entry);
}

bool ControlEntryLess::operator()(const ControlEntry& left, const ControlEntry& right) const
{
    const std::string leftKey = left.key();
    const std::string rightKey = right.key();
    if (leftKey != rightKey)
        return leftKey < rightKey;
    // Entries of one path with different hashes stay distinct in an ordered container.
    return left.sha1 < right.sha1;
}

bool ControlEntryLess::operator()(const ControlEntryPtr& left, const ControlEntryPtr& right) const
{
    return (*this)(*left, *right);
}

void ControlFile::load(const std::string& path)
{
    std::ifstream in(platform::hostPath(path), std::ios::in | std::ios::binary);
    if (!in)
        common::throwFileError(path, errno);
    // Cleared only once the file is open, so a failed open keeps the previous content.
    entries_.clear();
    deleted_.clear();
    const std::string::size_type last = path.find_last_of("\\/");
    // Keeps the trailing separator: "a\b\control.txt" gives "a\b\". A bare name gives an empty
    // folder.
    folder_ = last == std::string::npos ? std::string() : path.substr(0, last + 1);
    // Tests the stream, not the result of read, since a blank line must not end the loop.
    while (in)
    {
        auto entry = std::make_shared<ControlEntry>();
        if (!ControlEntry::read(in, *entry))
            continue;
        // Among lines with the same path index the first one stays, because emplace does not
        // overwrite.
        if (entry->status == 2)
            deleted_.push_back(entry);
        else
            entries_.emplace(entry->pathIndex, entry);
    }
}

// With replace the new entry wins; otherwise the existing one stays and a warning is logged.
void ControlFile::add(const ControlEntryPtr& entry, bool replace)
{
    if (replace)
    {
        entries_[entry->pathIndex] = entry;
        return;
    }
    if (!entries_.emplace(entry->pathIndex, entry).second)
        LOG_WARNING(Poco::Logger::root(), "File '" << entry->path() << "' already exists in ControlFile object");
}

} // namespace Patcher
