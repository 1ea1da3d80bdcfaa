// vav::Metadata: which byte ranges of a target file are written, kept beside the target in
// "<target>.downloading#" so that an interrupted download resumes where it stopped.
//
// File format (text, every line ends with a line feed):
//   <N>                      number of ranges
//   <start> <length>         N lines
//   <empty line>
//   url <url>                what the ranges belong to
//   offset <first byte of the resource>
//   length <bytes of the resource the target holds>
//   validator <strong entity tag or Last-Modified text, may be empty>
// A reader that knows only the first part (count and pairs) still reads it.
//
// Guarantees:
// - load() accepts ranges only from a file that names exactly this download (same url,
//   offset, length and validator): stale or foreign ranges are dropped. Accepted ranges are
//   clipped to [0, size) and merged.
// - Ranges never overlap or touch: addRange merges its neighbours.
// - save() replaces the file atomically (a temporary file beside it, then a rename); when
//   the ranges cover the whole size and removeWhenComplete is set it removes the file instead.
//   Input and output errors are silent: they only cost a later resumption.
// - Saved by addRange at most once every 10 seconds, and by the destructor.
// Thread-safe (a recursive lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vav {

struct Range
{
    std::int64_t start = 0;
    std::int64_t length = 0;

    bool operator==(const Range& other) const { return start == other.start && length == other.length; }
};

struct DownloadIdentity
{
    std::string url;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::string validator;

    bool operator==(const DownloadIdentity& other) const
    {
        return url == other.url && offset == other.offset && length == other.length && validator == other.validator;
    }
};

class Metadata
{
public:
    static constexpr const char* kSuffix = ".downloading#";

    // Loads the metadata file of the target (its result is not needed: no file, a damaged one
    // or a foreign one simply means no ranges).
    Metadata(const std::string& path, std::int64_t size, bool removeWhenComplete, DownloadIdentity identity);
    ~Metadata();

    Metadata(const Metadata&) = delete;
    Metadata& operator=(const Metadata&) = delete;

    bool load();
    void addRange(std::int64_t start, std::int64_t length);
    void save();
    void clear();

    std::vector<Range> ranges() const;
    // The ranges cover [0, size) (or did, when a save removed the file for that reason).
    bool isComplete() const;
    std::int64_t size() const { return size_; }
    const std::string& metadataPath() const { return metadataPath_; }

    // Deletes the metadata file of a target, if any.
    static void remove(const std::string& targetPath);

private:
    void merge(Range range);
    std::string text() const;

    const std::string path_;
    const std::string metadataPath_;
    const std::int64_t size_;
    const bool removeWhenComplete_;
    const DownloadIdentity identity_;
    mutable std::recursive_mutex mutex_;
    std::vector<Range> ranges_;
    std::int64_t lastSave_ = 0;
    // Set when a save found the ranges complete and removed the file (and the ranges).
    bool completed_ = false;
};

} // namespace vav
