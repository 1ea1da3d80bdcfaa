/*
 * Keeps a set of pack paths in memory under one lock and carries it between runs in a text file.
 * The constructor takes over the list and removes it from disc. The destructor writes a new one
 * only if paths are left, so an empty set leaves no file behind.
 */
#include "updater/distribution/PendingPacks.h"

#include "common/Log.h"
#include "common/Utilities.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/TextLines.h"

#include <Poco/Exception.h>

namespace Patcher {

PendingPacks::PendingPacks(const std::string& listFile) : listFile_(listFile)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fileExists(listFile_))
        return;
    std::string text;
    try
    {
        Utilities::readFile(listFile_, text);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), e.displayText());
    }
    std::string piece;
    // Runs one step past the end so that a last path without a line end is stored too. In "a\r\nb"
    // the '\r' ends "a", the '\n' ends an empty piece that is dropped, and i == 4 ends "b".
    for (std::size_t i = 0; i <= text.size(); ++i)
    {
        if (i < text.size() && text[i] != '\r' && text[i] != '\n')
        {
            piece += text[i];
            continue;
        }
        const std::string path = trimmed(piece);
        piece.clear();
        if (!path.empty() && fileExists(path))
            paths_.insert(path);
    }
    Utilities::tryDeleteFile(listFile_);
}

PendingPacks::~PendingPacks()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (paths_.empty())
        return;
    std::string text;
    for (const std::string& path : paths_)
        text += path + "\r\n";
    try
    {
        Utilities::replaceFile(listFile_, text);
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so it has to be caught first to log its
        // displayText.
        LOG_ERROR(Poco::Logger::root(), e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(Poco::Logger::root(), "std::exception: " << e.what());
    }
}

bool PendingPacks::add(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (paths_.insert(path).second)
        return true;
    LOG_ERROR(Poco::Logger::root(), "Failed to insert package: " << path);
    return false;
}

bool PendingPacks::contains(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_.count(path) != 0;
}

bool PendingPacks::remove(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (paths_.erase(path) != 0)
        return true;
    LOG_ERROR(Poco::Logger::root(), "Failed to remove package: " << path);
    return false;
}

void PendingPacks::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.clear();
}

std::set<std::string> PendingPacks::paths() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while other threads change the
    // set.
    return paths_;
}

} // namespace Patcher
