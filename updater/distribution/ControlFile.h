// Control files: the item lists of a distribution or delta, one line per item, and the
// container that holds one loaded list.
//
// A line is split at every "|" and each field trimmed (a CR before the LF goes with it):
//   status | path | sha1 | base sha1 | container | offset | size | result size | stage
// status 0: stored as they are; 1: one LZMA-alone stream (result size = unpacked size);
// 2: the item is to be deleted (status, path and a third field; the rest unread). The third
// field is the SHA-1 of the content to delete when it is 40 hex digits, else a placeholder
// (the entry's sha1 stays empty).
// Status 0 needs 7 fields, status 1 needs 8; field 8 of a status 0 line is a placeholder.
// An absent or empty stage is 1. Numbers take "," as thousands separator.
//
// Refused while parsing, with InvalidDistr (code 5): a status other than 0, 1 or 2
// ("Invalid status value: <text>"); a stage below 1 or above maxStage ("Invalid stage value:
// <text>"); a path or container that ItemNames.h calls unsafe; a sha1 that is not 40 hex
// digits, a base sha1 that is neither empty nor 40 hex digits. Too few fields raise
// Poco::RangeException, a malformed number Poco::SyntaxException.
//
// Item paths are interned in RootStorage (which must exist), so paths that differ only in
// letter case are one item. Not thread-safe: one owner per ControlFile.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Patcher {

enum class ControlFileKind
{
    files = 0,
    delta = 1,
    deleted = 2,
    commands = 3
};

// The file published on the source for a kind, before ".7z" is appended: "control.txt"
// (files, delta), "delete.txt" (deleted) or "cmds.bat" (commands).
std::string controlFileSourceName(ControlFileKind kind);
// The name kept in the metadata folder: ".qiv.files.<version>.control.txt",
// ".qiv.delta.<version>_<currentVersion>.control.txt", ".qiv.deleted.control.txt",
// ".qiv.cmd.<version>.control.txt". Versions are checked (checkVersion).
// Both throw InvalidDistr "Unknown control file type." for any other kind.
std::string controlFileLocalName(ControlFileKind kind, const std::string& version,
                                 const std::string& currentVersion = std::string());

struct ControlEntry
{
    // Stages of a multi-stage distribution run from 1 to this.
    static constexpr int maxStage = 1000;

    int status = 0;
    std::string sha1;
    std::string baseSha1;
    std::string container;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t resultSize = 0;
    int rootIndex = -1;
    int stage = 1;
    int pathIndex = -1;

    // The path in lower case (the key of every comparison and of the cache).
    std::string key() const;
    // The path as first interned in this process (for destination paths).
    std::string path() const;
    // The files root the entry came from (rootIndex must be set).
    std::string rootPath() const;

    // Fills the entry from one line; false for an empty line (nothing filled).
    static bool parse(const std::string& line, ControlEntry& entry);
    // Reads one line (up to LF) and parses it; false for an empty line or the end of the
    // stream.
    static bool read(std::istream& in, ControlEntry& entry);
};

using ControlEntryPtr = std::shared_ptr<ControlEntry>;

// Orders by key, then by sha1 (byte-wise).
struct ControlEntryLess
{
    bool operator()(const ControlEntry& left, const ControlEntry& right) const;
    bool operator()(const ControlEntryPtr& left, const ControlEntryPtr& right) const;
};

class ControlFile
{
public:
    using Entries = std::map<int, ControlEntryPtr>; // by path index

    // Replaces the content with the file's lines (a last line without LF included). Status 2
    // lines go to deleted, in file order; of the others the first line of a path wins and
    // later ones are dropped. Failures reach the caller as they are (see above; a missing
    // file: the file layer's exception); the content then holds the lines before the fault.
    void load(const std::string& path);

    // With replace, stores the entry under its path index; without, keeps an entry already
    // there and logs the warning "File '<path>' already exists in ControlFile object".
    void add(const ControlEntryPtr& entry, bool replace);

    // The slot of a path index (an empty pointer when absent, which then stays in entries).
    ControlEntryPtr& operator[](int pathIndex) { return entries_[pathIndex]; }

    const Entries& entries() const { return entries_; }
    const std::vector<ControlEntryPtr>& deleted() const { return deleted_; }
    // The loaded file's path up to and including its last separator.
    const std::string& folder() const { return folder_; }

private:
    Entries entries_;
    std::vector<ControlEntryPtr> deleted_;
    std::string folder_;
};

} // namespace Patcher
