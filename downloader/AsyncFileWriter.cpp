/*
 * Ties one target file to the write-behind cache and to the record of the ranges already written.
 * Pieces pass from write() into the cache and come back through writeChunk(). close() drains them,
 * detaches the writer and then decides which failure to report. A null metadata_ marks a target of
 * unknown length throughout.
 */
#include "downloader/AsyncFileWriter.h"

#include "downloader/VAVException.h"

#include <Poco/Exception.h>

namespace vav {

// file_ opens in the initializer list, so a target that can't be opened throws before any metadata
// is removed or saved.
AsyncFileWriter::AsyncFileWriter(const std::string& targetPath, std::int64_t length, FileActiveCache& cache,
                                 std::shared_ptr<Metadata> metadata, const DownloadIdentity& identity)
    : metadata_(std::move(metadata))
    , file_(targetPath)
    , cache_(cache)
    , length_(length)
{
    if (length < 0)
    {
        metadata_.reset();
        Metadata::remove(targetPath);
        file_.resize(0);
        file_.setGrowable(true);
    }
    else
    {
        if (!metadata_)
            metadata_ = std::make_shared<Metadata>(targetPath, length, true, identity);
        metadata_->save();
        file_.resize(length);
    }
    // Registration comes last: if an earlier step throws, no destructor runs to take the observer
    // out of the cache again.
    cache_.addObserver(this);
    registered_ = true;
}

AsyncFileWriter::~AsyncFileWriter()
{
    try
    {
        close();
    }
    catch (...)
    {
        // The owner asked for the outcome through close() when it cared.
    }
}

void AsyncFileWriter::write(const char* data, std::uint32_t size, std::int64_t offset)
{
    cache_.put(this, data, size, offset);
}

void AsyncFileWriter::writeChunk(const std::shared_ptr<FileChunk>& chunk)
{
    const auto size = static_cast<std::uint32_t>(chunk->data.size());
    file_.write(chunk->data.data(), size, chunk->offset);
    if (metadata_)
        metadata_->addRange(chunk->offset, size);
}

void AsyncFileWriter::close()
{
    // The flag is cleared before anything is thrown below, so the destructor does nothing after a
    // close() that failed.
    if (!registered_)
        return;
    std::string failure;
    int code = 0;
    try
    {
        // A failure is held back until the file is closed and the metadata saved, which keeps the
        // ranges written so far for a later resumption.
        cache_.drain(this);
    }
    catch (const Poco::Exception& e)
    {
        failure = e.message();
        code = e.code();
    }
    cache_.removeObserver(this);
    registered_ = false;
    file_.close();
    if (metadata_)
        metadata_->save();
    if (!failure.empty())
        throw Poco::Exception(failure, code);
    if (metadata_ && !metadata_->isComplete())
        throw VAVException("Download ended with missing bytes in " + file_.path());
}

} // namespace vav
