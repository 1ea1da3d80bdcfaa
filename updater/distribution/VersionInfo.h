// VersionInfo: one read version-info.txt, the file at the root of every distribution's source
// that names its versions, where their files are, the hashes of their control files and
// their sizes, the deltas from older versions and the block about the tool that made it.
//
// The file: lines up to LF, each trimmed of ASCII white space. A header "distribution {N}"
// and N entries; a header "<name> {M}" (the name must be "delta" when M > 0) and M entries;
// optionally a header "patcher {...}" and one entry. Counts take "," as thousands separator.
// An entry is a run of non-empty "key=value" lines ended by an empty line or the end of the
// file; lines without "=" are ignored, a key given twice fails.
//
// Failures of load: a file that cannot be opened raises the file layer's exception as it is;
// a name that breaks the rules of ItemNames.h (a version or environment with a separator, a
// hash that is not 40 hex digits, control characters in a files value) raises InvalidDistr;
// any other format fault raises InternalError (code 3); both read "Problem while loading
// file: <path>, Extended info: <what was wrong>". A malformed "compressed-stages" number
// raises std::invalid_argument "invalid stoll argument" or std::out_of_range "stoll argument
// out of range". After a failure the record holds what was read before it: discard it.
// Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Patcher {

enum class DistrType
{
    full = 0,
    partial = 1,
    env = 2
};

// "full", "partial" or "env" exactly; anything else throws Poco::DataFormatException
// "Unknown distribution type name: <name>".
DistrType distrTypeFromName(const std::string& name);

struct Distr
{
    std::string version;
    DistrType type = DistrType::full;
    std::string env;
    std::string files; // URL or folder of the distribution's files
    std::string controlHash;
    std::string deletedControlHash;
    std::string commandHash; // empty: no commands file
    std::string adapterHash; // not empty: a multi-stage distribution
    std::int64_t compressedSize = 0;
    std::int64_t size = 0;
    std::int64_t compressedSizeTotal = 0;
    std::int64_t sizeTotal = 0;
    std::vector<std::int64_t> compressedStages;
};

struct Delta
{
    std::string version;
    std::string files;
    std::string controlHash;
    std::int64_t compressedSize = 0;
};

struct PatcherInfo
{
    std::string version;
    std::string dateCreated;
    std::string dateModified;
    std::int64_t runningTimeSec = 0;
};

using DistrPtr = std::shared_ptr<Distr>;
using DeltaPtr = std::shared_ptr<Delta>;

class VersionInfo
{
public:
    using Entry = std::map<std::string, std::string>;

    // Reads the file (a Windows or host path); see the failures above.
    void load(const std::string& path);

    // The last distribution, or the one before it when the last is an env entry and there
    // are two or more; null when there is none.
    DistrPtr currentDistr() const;
    // The current distribution's version; empty without one.
    std::string currentVersion() const;
    // True when the last distribution has type env.
    bool isEnvironment() const;
    // The first entry with exactly that version, or null.
    DistrPtr findDistr(const std::string& version) const;
    DeltaPtr findDelta(const std::string& version) const;
    // Every files value (deltas first, then distributions) joined onto the base with
    // Utilities::joinUrlOrPath: URLs and absolute paths stay as they are.
    void resolveFiles(const std::string& base);
    void addDistr(const DistrPtr& distr);

    const std::vector<DistrPtr>& distributions() const { return distributions_; }
    const std::vector<DeltaPtr>& deltas() const { return deltas_; }
    // The folder of the loaded file, with its trailing separator.
    const std::string& folder() const { return folder_; }
    const PatcherInfo& patcher() const { return patcher_; }

    // One entry from the stream: its lines up to an empty line or the end of the stream.
    static void readEntry(std::istream& in, Entry& entry);
    static void readDistr(const Entry& entry, Distr& distr);
    static void readDelta(const Entry& entry, Delta& delta);
    static void readPatcherInfo(const Entry& entry, PatcherInfo& patcher);

private:
    void parse(std::istream& in);

    std::vector<DistrPtr> distributions_;
    std::vector<DeltaPtr> deltas_;
    std::string folder_;
    PatcherInfo patcher_;
};

} // namespace Patcher
