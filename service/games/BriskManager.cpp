/*
 * Fetches the list of required versions, picks one game's entry and hands the matching
 * distribution address to the updater program. Both update() overloads end in retrieve(), which
 * does the steps in order and leaves early with the outcome so far. Exceptions from it are logged
 * in update(), so callers see a code only. The user to start for has to be named before update(),
 * because retrieve() passes it to the runner just ahead of the run.
 */
#include "service/games/BriskManager.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Singleton.h"
#include "common/Utilities.h"
#include "downloader/GDownloader.h"
#include "platform/Paths.h"
#include "service/games/ActingUser.h"
#include "service/games/SafeText.h"
#include "service/games/UpdaterRunner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>

#include <cstdlib>
#include <fstream>

namespace {

constexpr char kDefaultBaseUrl[] = "http://brisk.zelvo.net/brisk/briskupdater/";
constexpr char kBaseUrlVariable[] = "ZELVO_BRISK_URL";

Poco::Logger& rootLogger()
{
    return Poco::Logger::root();
}

// The downloaded list is removed however the retrieval ends.
class TemporaryFile
{
public:
    explicit TemporaryFile(std::string path) : _path(std::move(path)) {}
    // The destructor may run while a failed download's exception is unwinding, so nothing may
    // escape it. A download that failed early may have left no file, hence the check before
    // removal.
    ~TemporaryFile()
    {
        try
        {
            Poco::File file(platform::hostPath(_path));
            if (file.exists())
                file.remove();
        }
        catch (...)
        {
            LOG_WARNING(rootLogger(), "Failed to remove " << _path);
        }
    }
    // A copy would remove the file while the other object still names it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Root's private temporary folder, made when it is missing.
bool makeTempFolder(const std::string& folder)
{
    return Utilities::tryCreateFolder(folder);
}

// A stop cuts the request at once, whatever the server holds.
void downloadVersionList(const std::string& url, const std::string& path,
                         const service::UpdaterRunner::StopCheck& stopped)
{
    Singleton<GDownloader>::instance().download(url, path, nullptr, nullptr, stopped);
}

std::string uniqueListName()
{
    return "brisk-version-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString() + ".txt";
}

} // namespace

BriskManager::BriskManager(const std::string& keyType, const std::string& componentDirectory, const std::string& key,
                           const std::string& updater)
    : gameKey(keyType)
    , directory(componentDirectory)
    , name(key)
    , updaterProgram(updater)
{
}

std::string BriskManager::baseUrl()
{
    const char* configured = std::getenv(kBaseUrlVariable);
    // A variable set to nothing counts as unset, so url is never empty when back() reads it below.
    std::string url = configured != nullptr && *configured != '\0' ? configured : kDefaultBaseUrl;
    if (url.back() != '/')
        url += '/';
    return url;
}

std::int32_t BriskManager::update(const std::atomic<bool>* stop)
{
    // The lambda keeps the pointer, so the flag has to outlive the call. Without a flag the check
    // is empty, which retrieve() tests before calling it.
    return update(stop == nullptr ? service::UpdaterRunner::StopCheck()
                                  : service::UpdaterRunner::StopCheck([stop] { return stop->load(); }));
}

std::int32_t BriskManager::update(const service::UpdaterRunner::StopCheck& stopped)
{
    try
    {
        return retrieve(stopped);
    }
    catch (...)
    {
        LOG_ERROR(rootLogger(), common::currentExceptionText("Unknown exception while updating BriskManager"));
    }
    return _result;
}

std::int32_t BriskManager::retrieve(const service::UpdaterRunner::StopCheck& stopped)
{
    const std::string temp = common::getTempDir();
    if (temp.empty() || !makeTempFolder(temp))
    {
        LOG_ERROR(rootLogger(), "Failed to create directories");
        return _result;
    }

    // A retrieval stopped before it began fetches nothing.
    if (stopped && stopped())
        return _result = service::UpdaterRunner::kStopped;
    VersionMap versions;
    {
        // The name is appended without a separator, so temp has to end in one. The inner block
        // removes the list before the updater starts.
        const TemporaryFile list(temp + uniqueListName());
        try
        {
            downloadVersionList(baseUrl() + "version.txt", list.path(), stopped);
        }
        catch (...)
        {
            // A cut download also ends in an exception; asking again tells a stop (83) from a real
            // failure, which update() logs.
            if (stopped && stopped())
                return _result = service::UpdaterRunner::kStopped;
            throw;
        }
        readVersions(list.path(), versions);
    }

    const auto entry = versions.find(gameKey);
    if (entry == versions.end())
    {
        LOG_ERROR(rootLogger(), "Failed to find required brisk version: " << gameKey);
        return _result;
    }
    // The version becomes part of the updater's command line and URL: only a plain name.
    if (!data::isSafeName(entry->second))
    {
        LOG_ERROR(rootLogger(), "Refused brisk version '" << entry->second << "' for " << gameKey);
        return _result;
    }

    // With version 5.1 and name abc, the runner gets the base URL plus "5.1/" and the run name
    // "abc-brisk".
    service::UpdaterRunner runner(baseUrl() + entry->second + "/", directory, name + "-brisk", updaterProgram);
    if (_forUser)
        runner.startOnlyAs(*_forUser);
    _result = runner.update(stopped);
    _startRefusal = runner.startRefusal();
    return _result;
}

void BriskManager::startOnlyAs(std::optional<unsigned> user)
{
    // The uid is bound to its standing at this call, not at the later start of the updater.
    _forUser = service::userNow(user);
}

void BriskManager::readVersions(const std::string& path, VersionMap& map)
{
    std::ifstream stream(platform::hostPath(path));
    if (!stream.is_open())
        throw Poco::OpenFileException(path);
    while (stream.good())
    {
        std::string key;
        std::string version;
        stream >> key >> version;
        // After a final line break the stream is still good, so one more pass reads two empty
        // tokens and ends here, as does a key without a version.
        if (key.empty() || version.empty())
            continue;
        // emplace leaves an existing entry alone, which is what keeps the first version of a key.
        if (!map.emplace(key, version).second && rootLogger().warning())
            LOG_WARNING(rootLogger(), "Duplicate entries are detected in version.txt file: " << key);
    }
}
