/*
 * Builds the reader of a game configuration, from a local file or from a server with a cache file
 * behind it. GameInfoReaderFactory checks the environment name, fills in the placeholders of the
 * location and constructs a reader, whose constructor does the whole loading, so a failure arrives
 * as an exception and never as a half-filled reader. The remote one tries the cache file,
 * downloads beside it, parses the download and only then replaces the cache file; when the server
 * has nothing new it loads the cache file instead. The process-wide stamp cache links one refresh
 * to the next.
 */
#include "service/games/GameInfoReaders.h"

#include "common/Log.h"
#include "common/Singleton.h"
#include "common/Utilities.h"
#include "downloader/DlEventObserver.h"
#include "downloader/GDownloader.h"
#include "platform/FileFacts.h"
#include "platform/Paths.h"
#include "platform/SpecialFolders.h"
#include "service/games/SafeText.h"

#include <Poco/AccessExpireCache.h>
#include <Poco/File.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <boost/format.hpp>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace data {

namespace {

using EntryCache = Poco::AccessExpireCache<std::string, RemoteGameInfoReader::Entry>;

EntryCache& entryCache()
{
    // In milliseconds, so one hour; each get of a stamp starts the hour again.
    static EntryCache cache(3600000);
    return cache;
}

// An exception while the path is translated or looked up counts as a file that is not there.
bool fileExists(const std::string& path)
{
    try
    {
        return platform::fileExists(platform::hostPath(path));
    }
    catch (...)
    {
        return false;
    }
}

// The service's private folder for configuration copies.
std::string privateFolder()
{
    std::string appData;
    if (platform::getFolderPath(platform::CSIDL_LOCAL_APPDATA, appData) != platform::S_OK_RESULT)
        throw Poco::IOException("no private folder for the configuration cache");
    return appData + "\\zelvo\\config";
}

// Created (or narrowed) to the service's account alone: other users must not plant a document.
void makePrivateFolder()
{
    try
    {
        // mkdir creates one level at a time, so the parent comes first: privateFolder() cut at its
        // last backslash ends in \zelvo, then /config is added. For an existing folder mkdir
        // fails, and chmod still sets the mode to 0700.
        const std::string zelvoFolder = platform::hostPath(privateFolder().substr(0, privateFolder().rfind('\\')));
        for (const std::string& folder : {zelvoFolder, zelvoFolder + "/config"})
        {
            ::mkdir(folder.c_str(), 0700);
            ::chmod(folder.c_str(), 0700);
        }
    }
    catch (...)
    {
        // Reading goes on; a failed write of the cache file is reported later.
    }
}

// The files of the private folder, named by their Windows paths.
std::ifstream openPrivateFile(const std::string& path)
{
    // A missing file gives a stream in a failed state, not an exception; loadCacheFile tests for
    // that.
    return std::ifstream(platform::hostPath(path));
}

void removePrivateFile(const std::string& path)
{
    try
    {
        Poco::File(platform::hostPath(path)).remove();
    }
    catch (...)
    {
    }
}

// Sees a download pass the document's bound, from the length the server gives or from what came.
class BoundWatch : public DlEventObserver
{
public:
    void onCompleted(int, const DlRequest&) override {}
    void onProgress(int, const DlProgress& progress) override
    {
        const auto most = static_cast<std::int64_t>(XmlGameInfoReader::kMostBytes);
        // Exactly kMostBytes is still within the bound; one byte more, announced or received, sets
        // the flag, and nothing clears it again.
        if (progress.total > most || progress.done > most)
            _passed = true;
    }
    void onError(int, const DlError&, const DlRequest&) override {}

    bool passed() const { return _passed.load(); }

private:
    // Atomic, so that the stop function may read it on one thread while onProgress writes it on
    // another.
    std::atomic<bool> _passed{false};
};

// Ends at the bound as it ends at the stop; tooLarge tells which.
bool downloadPrivateFile(const std::string& location, const std::string& path, std::string& lastModified,
                         const StopCheck& stopped, bool& tooLarge)
{
    BoundWatch watch;
    try
    {
        // The bound works through the downloader's stop function: onProgress sets the flag and the
        // function then answers true. The test of stopped itself keeps an empty stop check from
        // being called.
        const bool modified = Singleton<GDownloader>::instance().downloadIfModified(
            location, path, lastModified, &watch, nullptr,
            [&watch, &stopped] { return watch.passed() || (stopped && stopped()); });
        tooLarge = watch.passed();
        return modified;
    }
    catch (...)
    {
        tooLarge = watch.passed();
        // Past the bound an exception is taken as the result of our own cut and dropped; any other
        // goes on to the caller as a failed download.
        if (!tooLarge)
            throw;
    }
    // Reported as a modified document, so that the constructor refuses it for its size and does
    // not take the branch of a failed download.
    return true;
}

// The size of a file of the private folder; 0 when it cannot be seen.
std::uint64_t privateFileSize(const std::string& path)
{
    struct stat facts
    {};
    try
    {
        if (::stat(platform::hostPath(path).c_str(), &facts) == 0)
            return static_cast<std::uint64_t>(facts.st_size);
    }
    catch (...)
    {
    }
    return 0;
}

std::string readPrivateFile(const std::string& path)
{
    std::string bytes;
    Utilities::readFile(path, bytes);
    return bytes;
}

void replacePrivateFile(const std::string& path, const std::string& bytes)
{
    Utilities::replaceFile(path, bytes);
}

} // namespace

// For the environment "live" the path ends in \zelvo\config\.zelvo-live. The environment must
// already be a plain name, which GameInfoReaderFactory checks before it builds a reader.
std::string RemoteGameInfoReader::cacheFilePath(const std::string& environment)
{
    return privateFolder() + "\\" + (boost::format(".zelvo-%1%") % environment).str();
}

void RemoteGameInfoReader::clearEntryCache()
{
    entryCache().clear();
}

RemoteGameInfoReader::RemoteGameInfoReader(const std::string& location, const std::string& environment,
                                           const StopCheck& stopped)
    : XmlGameInfoReader("data.GameInfoReader.Remote")
{
    // Throws for an address that Poco cannot parse, before any file is touched.
    Poco::URI uri(location);
    LOG_INFO(logger(), (boost::format("Downloading game descriptors: %1%") % location).str());
    const std::string cacheFile = cacheFilePath(environment);
    const std::string downloadFile = cacheFile + ".tmp";
    makePrivateFolder();
    // Addresses that differ only in letter case share one stamp.
    const std::string key = Poco::toLower(location);

    // Set before the first load, so that a stop also ends the reading of the cache file.
    setStopCheck(stopped);
    if (fileExists(cacheFile))
    {
        auto stream = openPrivateFile(cacheFile);
        // A trial load: a good cache file is only proved here, and loadCacheFile reads it again if
        // nothing newer comes.
        if (load(stream))
        {
            reset();
        }
        else
        {
            // Stamp and file go together: with the stamp kept, a server that reports no change
            // would leave no document to load.
            entryCache().remove(key);
            removePrivateFile(cacheFile);
        }
    }

    Poco::SharedPtr<Entry> entry = entryCache().get(key);
    const bool firstAttempt = entry.isNull();
    if (firstAttempt)
        entry = new Entry;
    // Worked on in a copy: the shared stamp moves only once the cache file is written.
    std::string lastModified = entry->lastModified;
    // Without the earlier raw download its stamp is dropped too, and the request goes out as on a
    // first attempt.
    if (!fileExists(downloadFile))
        lastModified.clear();

    bool downloaded = false;
    bool modified = false;
    bool tooLarge = false;
    try
    {
        modified = downloadPrivateFile(location, downloadFile, lastModified, stopped, tooLarge);
        downloaded = true;
    }
    catch (...)
    {
        // Not passed on yet, since a first attempt may still be served from the cache file.
        modified = false;
    }
    if (downloaded && modified && (tooLarge || privateFileSize(downloadFile) > kMostBytes))
    {
        // Refused as a document that does not parse, without reading a byte of it.
        LOG_ERROR(logger(), "The configuration document is larger than " << kMostBytes << " bytes: it is refused");
        removePrivateFile(downloadFile);
        tooLarge = true;
    }
    LOG_INFO(logger(), (boost::format("Downloading status > first attempt: %1%, connected: %2%, modified: %3%")
                        % (firstAttempt ? 1 : 0) % (downloaded ? 1 : 0) % (modified ? 1 : 0))
                           .str());

    bool loaded = false;
    std::string bytes;
    if (downloaded && modified && !tooLarge)
    {
        // Parsed from memory, so the bytes written to the cache file are the very ones that
        // parsed.
        bytes = readPrivateFile(downloadFile);
        std::istringstream stream(bytes);
        loaded = load(stream);
    }

    if (downloaded && modified && loaded)
    {
        replacePrivateFile(cacheFile, bytes);
        entry->lastModified = lastModified;
        // Makes the entry of a first attempt visible to later readers; until here only this
        // constructor knew it.
        entryCache().add(key, entry);
        return;
    }
    // After a failed download the cache file serves a first attempt only. Once a stamp is
    // remembered, the failure is thrown even though the cache file is there.
    if (!downloaded && (!firstAttempt || !fileExists(cacheFile)))
        throw Poco::Net::NetException("Failed to download configuration file!");
    if (!firstAttempt && downloaded && modified)
    {
        // The old document stays in the cache file on purpose: from now on only a newer one
        // is asked for, and until it comes the cache file serves.
        entry->lastModified = lastModified;
        throw Poco::Exception("Failed to parse configuration file!");
    }
    // Reached when the server reported no change, on a first attempt whose download failed, or on
    // a first attempt whose new document was refused.
    loadCacheFile(cacheFile);
}

void RemoteGameInfoReader::loadCacheFile(const std::string& path)
{
    auto stream = openPrivateFile(path);
    // A file that cannot be opened and one that does not parse give the same exception.
    if (!stream || !load(stream))
        throw Poco::Exception("Failed to parse configuration file!");
}

LocalGameInfoReader::LocalGameInfoReader(const std::string& path, const StopCheck& stopped)
    : XmlGameInfoReader("data.GameInfoReader.Local")
{
    setStopCheck(stopped);
    std::ifstream stream;
    try
    {
        stream.open(platform::hostPath(path));
    }
    catch (...)
    {
    }
    if (!stream)
        throw std::runtime_error("Failed to open file: " + path);
    parse(stream);
}

// The true makes the AutoPtr take a reference of its own, so the caller keeps the one it holds.
GameInfoReaderFactory::GameInfoReaderFactory(Poco::Util::AbstractConfiguration* configuration, StopCheck stopped)
    : _configuration(configuration, true)
    , _stopped(std::move(stopped))
{
}

// Only a reading cut by the stop check is translated; other exceptions pass through unchanged.
std::shared_ptr<GameInfoReader> GameInfoReaderFactory::create(const std::string& environment) const
{
    try
    {
        return createReader(environment);
    }
    catch (const ReadCut& cut)
    {
        throw Poco::Net::NetException(cut.displayText());
    }
}

std::shared_ptr<GameInfoReader> GameInfoReaderFactory::createReader(const std::string& environment) const
{
    if (!_configuration)
        throw Poco::NullPointerException();
    if (!isSafeName(environment))
        throw std::invalid_argument("environment name \"" + environment + "\" is not a plain name");
    // A missing setting reads as "undefined" and ends in the logic_error below, which quotes it.
    const std::string type = _configuration->getString("game-info-reader.type", "undefined");
    if (type == "remote")
    {
        std::string location = _configuration->getString("game-info-reader.remote.location");
        // The environment goes in before the CDN path, so an {envname} inside the CDN path setting
        // stays as it is.
        location = Utilities::replaceAll(location, "{envname}", environment);
        std::string cdnPath =
            _configuration->getString("game-info-reader.remote.cdnpath.live", "http://cdn.zelvo.example/zelvo/");
        // Chosen by prefix: "qa" and "qa-2" take the qa path, "live" the live one. The qa path has
        // no default, so getString throws when the setting is missing.
        if (environment.compare(0, 2, "qa") == 0)
            cdnPath = _configuration->getString("game-info-reader.remote.cdnpath.qa");
        location = Utilities::replaceAll(location, "{cdnpath}", cdnPath);
        return std::make_shared<RemoteGameInfoReader>(location, environment, _stopped);
    }
    if (type == "local")
    {
        const std::string path = Utilities::replaceAll(_configuration->getString("game-info-reader.local.location"),
                                                       "{envname}", environment);
        return std::make_shared<LocalGameInfoReader>(path, _stopped);
    }
    throw std::logic_error("Unrecognized value of \"game-info-reader.type\" configuration parameter: " + type);
}

} // namespace data
