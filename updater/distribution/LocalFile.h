// LocalFile: a file of the local disc that the update works with (a download, an unpacked
// or rebuilt item, a kept metadata file). A temporary one is removed when the object goes,
// unless it has been moved away by placeAt.
// Paths are absolute Windows paths ("C:\...", "\\server\...") or host paths ("/...").
// Not thread-safe: one owner (held by shared pointer).
#pragma once

#include <memory>
#include <string>

namespace Patcher {

class LocalFile
{
public:
    // A relative path throws InternalError (code 3) "LocalFile works only with absolute paths.".
    LocalFile(const std::string& path, bool temporary);
    // Removes a temporary file that is still there; never throws.
    ~LocalFile();

    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    const std::string& path() const { return path_; }
    bool temporary() const { return temporary_; }
    bool exists() const;
    void setTemporary() { temporary_ = true; }

    // Creates the destination's folder, then moves a temporary file there (replacing what
    // is there) or copies a file that is not temporary over it (the destination is deleted
    // first, so a link there is replaced, never written through). The caller builds the
    // destination inside the game folder (joinInsideFolder). Failures raise the file layer's
    // exceptions.
    void placeAt(const std::string& destination);

private:
    std::string path_;
    bool temporary_;
};

using LocalFilePtr = std::shared_ptr<LocalFile>;

} // namespace Patcher
