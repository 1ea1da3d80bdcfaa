// vav::AsyncFileWriter: the writer of one download's target file. write() only queues the
// piece in the write-behind cache (on the caller's thread nothing touches the disk); the
// cache's thread calls writeChunk(), which puts the bytes into the file and then records
// their range in the metadata, so a range is recorded only once its bytes are in the file.
//
// Construction, in order: opens the file (exclusively), loads the metadata of this download
// (ranges of another download, or of another version of the resource, are dropped), saves it
// at once (so that a target cut short by a crash in the first seconds is never taken for
// complete), sets the file to its final length, and registers with the cache.
//
// A length of -1 means "not known in advance" (a body without Content-Length): the file is
// cut to 0 and grows as pieces arrive, and there is no resumption (no metadata).
//
// close() waits until every queued piece is written, closes the file and reports what went
// wrong: the first write failure, or missing ranges. A finished download leaves no metadata
// file. The destructor closes too, silently.
#pragma once

#include "downloader/File.h"
#include "downloader/FileActiveCache.h"
#include "downloader/Metadata.h"
#include "downloader/Writer.h"

#include <memory>
#include <string>

namespace vav {

class AsyncFileWriter : public Writer, public ActiveCacheObserver
{
public:
    AsyncFileWriter(const std::string& targetPath, std::int64_t length, FileActiveCache& cache,
                    std::shared_ptr<Metadata> metadata, const DownloadIdentity& identity = DownloadIdentity());
    ~AsyncFileWriter() override;

    AsyncFileWriter(const AsyncFileWriter&) = delete;
    AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

    // Queues the piece; throws the recorded failure once a piece of this writer failed.
    void write(const char* data, std::uint32_t size, std::int64_t offset) override;
    // The cache's thread: the bytes into the file, then the range into the metadata.
    void writeChunk(const std::shared_ptr<FileChunk>& chunk) override;

    // Waits for the queued pieces and closes the file. Throws Poco::Exception with the first
    // write failure (its text and code), or VAVException when ranges of the target are
    // missing. Once only.
    void close();

    // Null for a target of unknown length.
    const std::shared_ptr<Metadata>& metadata() const { return metadata_; }
    const std::string& targetPath() const { return file_.path(); }
    std::int64_t length() const { return length_; }

private:
    std::shared_ptr<Metadata> metadata_;
    File file_;
    FileActiveCache& cache_;
    const std::int64_t length_;
    bool registered_ = false;
};

} // namespace vav
