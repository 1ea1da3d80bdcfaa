/*
 * Binds the update module and drives up to two of its handles, the game folder's and the
 * launcher's, as one run. The constructor takes the binding and then creates the handles; the
 * launcher's needs its folder URL first, which is worked out from a version list downloaded
 * through the module itself. Later calls take their export from the binding and answer 1002, or an
 * empty text, when it is null. The destructor gives the handles back while the binding is still
 * held, so the module's code is there for them.
 */
#include "updatemodule/client/Updater.h"

#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "updatemodule/client/ClientText.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// The buffer is one character longer than the count told to the module, so its last place is free
// for a terminator.
constexpr unsigned kNameCapacity = 1023;
// The longest a stop goes unnoticed between two looks; a finished fetch wakes the wait at once,
// whatever the step.
constexpr std::chrono::milliseconds kStopLookStep{100};
constexpr const char* kModuleName = "libqivUpdater.so";

// The comparison is made unsigned, before the cast: 9223372036854775808 would turn negative and
// becomes 9223372036854775807 instead, while 300 passes unchanged.
std::int64_t saturated(std::uint64_t value)
{
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > largest ? largest : value);
}

// Skips a null target, which is what lets callers of queryStatus leave values out.
template<typename Target, typename Source>
void give(Target* target, Source value)
{
    if (target)
        *target = static_cast<Target>(value);
}

std::string hostFile(const std::wstring& path)
{
    try
    {
        return platform::hostPath(updateclient::wideToUtf8(path));
    }
    catch (const std::exception&)
    {
        // A path that cannot be converted becomes an empty one, so callers must test for it before
        // use.
        return std::string();
    }
}

// The module's log of an earlier run, in the service's own log folder.
void removeOldLog(const std::wstring& logFile)
{
    const std::string log = hostFile(logFile);
    // The result of unlink is not looked at: a log that does not exist yet is no error.
    if (!log.empty())
        ::unlink(log.c_str());
}

// A folder of this call alone (0700, random name), removed with what it holds.
class PrivateFolder
{
public:
    PrivateFolder()
    {
        // A relative or empty TMPDIR is passed over for /tmp, so the path is absolute.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/qivlist.XXXXXX";
        // mkdtemp writes the random name over the X's in the string's own buffer; on failure path_
        // stays empty, which is how callers learn of it.
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~PrivateFolder()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

updater::updater(const updater_params& params) : updater(params, defaultModuleFile())
{
}

updater::updater(const updater_params& params, const std::string& moduleFile, std::function<bool()> stopped)
    : params_(params)
    , stopped_(std::move(stopped))
{
    // bind never answers null, so exports() may be used from here on even without a library.
    // create() needs params_, stopped_ and binding_ all set.
    binding_ = updateclient::ModuleBinding::bind(moduleFile, bindResult_);
    create();
}

updater::~updater()
{
    if (!exports().destroy)
        return;
    // A handle is null when its updater was not asked for or the module gave none.
    if (m_handle)
        exports().destroy(m_handle);
    if (m_launcherHandle)
        exports().destroy(m_launcherHandle);
}

std::string updater::defaultModuleFile()
{
    const std::string program = platform::getModuleHostPath();
    const std::size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string() : program.substr(0, slash)) + "/" + kModuleName;
}

void updater::create()
{
    const auto create = exports().create;
    if (!create)
        return;
    const updater_params& p = params_;
    // This comes before the handles are made, because the module is given the same path for its
    // new log.
    if (p.m_logFile)
        removeOldLog(*p.m_logFile);
    // With a temporary folder the module is given that in place of the destination: D:\Games\G
    // becomes D:\Games\G\tmpUpdate\.
    if (p.m_rootURL && p.m_destDir)
        m_handle =
            create(p.m_rootURL->c_str(), updater_params::text(p.m_tmpDir ? p.m_tmpDir : p.m_destDir), p.m_updateType,
                   p.list(), updater_params::text(p.m_logFile), updater_params::text(p.m_proxyHost), p.m_proxyPort,
                   updater_params::text(p.m_extra1), updater_params::text(p.m_extra2));
    if (p.m_driverDir && p.m_launcherURL)
    {
        // An empty URL is still passed to create, so a failed resolution shows in the launcher
        // updater's own status instead of passing unseen.
        const std::wstring url = resolveLauncherUrlUnlessStopped(*p.m_launcherURL);
        m_launcherHandle = create(url.c_str(), p.m_driverDir->c_str(), 0, nullptr, updater_params::text(p.m_logFile),
                                  updater_params::text(p.m_proxyHost), p.m_proxyPort, updater_params::text(p.m_extra1),
                                  updater_params::text(p.m_extra2));
    }
}

int updater::startUpdate()
{
    const auto start = exports().start;
    if (!start)
        return kNotBound;
    // The launcher's start code is returned only when there is no game folder handle; otherwise
    // the game folder's replaces it.
    int launcherResult = kNotBound;
    if (m_launcherHandle)
        launcherResult = start(m_launcherHandle);
    if (m_handle)
        return start(m_handle);
    return launcherResult;
}

int updater::finishUpdate()
{
    const auto finish = exports().finish;
    if (!finish)
        return kNotBound;
    if (m_launcherHandle)
        finish(m_launcherHandle);
    // m_handle may be null here; the module then answers with its own code.
    return finish(m_handle);
}

int updater::pauseUpdate()
{
    return exports().pause ? exports().pause(m_handle) : kNotBound;
}

int updater::resumeUpdate()
{
    return exports().resume ? exports().resume(m_handle) : kNotBound;
}

int updater::queryStatus(bool* running, bool* checked, std::wstring* fileName, float* itemValue, float* speed,
                         std::int64_t* fileSize, std::int64_t* fileDone, float* progress, std::int64_t* total,
                         std::int64_t* processed, std::int64_t* toDownload, std::int64_t* downloaded)
{
    const auto getStatus = exports().getStatus;
    if (!getStatus)
        return kNotBound;
    // The module writes to locals, not to the caller's pointers, so null arguments need no care
    // until the values are handed out.
    unsigned char isRunning = 0;
    unsigned char isChecked = 0;
    wchar_t name[kNameCapacity + 1] = {};
    float item = 0;
    float currentSpeed = 0;
    float totalProgress = 0;
    std::uint64_t sizes[6] = {};
    const int result = getStatus(m_handle, &isRunning, &isChecked, name, kNameCapacity, &item, &currentSpeed, &sizes[0],
                                 &sizes[1], &totalProgress, &sizes[2], &sizes[3], &sizes[4], &sizes[5]);
    // Ends the name even if the module filled all 1023 characters.
    name[kNameCapacity] = L'\0';
    int launcherResult = 0;
    // The launcher is asked only once the game folder's updater is absent or has stopped; until
    // then its error stays out of the result.
    if ((!m_handle || !isRunning) && m_launcherHandle)
    {
        isRunning = 0;
        // Only the running flag is asked for, so name, speed and sizes remain those of the first
        // query.
        launcherResult = getStatus(m_launcherHandle, &isRunning, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    give(running, isRunning != 0);
    give(checked, isChecked != 0);
    if (fileName)
        *fileName = name;
    give(itemValue, item);
    give(speed, currentSpeed);
    give(fileSize, saturated(sizes[0]));
    give(fileDone, saturated(sizes[1]));
    give(progress, totalProgress);
    give(total, saturated(sizes[2]));
    give(processed, saturated(sizes[3]));
    give(toDownload, saturated(sizes[4]));
    give(downloaded, saturated(sizes[5]));
    if (!m_handle)
        return launcherResult;
    // Game code 3 with launcher code 2 gives 3; game code 0 with launcher code 2 gives 2.
    return result != 0 ? result : launcherResult;
}

std::string updater::errorCodes()
{
    std::string text;
    if (!exports().getErrorList)
        return text;
    for (qiv_updater_handle handle : {m_handle, m_launcherHandle})
    {
        char* list = exports().getErrorList(handle);
        if (!list)
            continue;
        // The text is copied before the list goes back to the module, which allocated it and must
        // free it itself.
        text += list;
        if (exports().deleteErrorList)
            exports().deleteErrorList(list);
    }
    return text;
}

std::wstring updater::errorMessages()
{
    std::wstring text;
    if (!exports().getErrorMsgList)
        return text;
    for (qiv_updater_handle handle : {m_handle, m_launcherHandle})
    {
        wchar_t* list = exports().getErrorMsgList(handle);
        if (!list)
            continue;
        text += list;
        if (exports().deleteErrorMsgList)
            exports().deleteErrorMsgList(list);
    }
    // Joined only after both lists are collected, so line breaks where they meet are handled too.
    return updateclient::joinMessageLines(text);
}

std::wstring updater::resolveLauncherUrlUnlessStopped(const std::wstring& launcherUrl)
{
    // Shared by the waiting caller and the fetching thread; the shared pointer keeps it alive for
    // whichever of them ends last.
    struct Resolution
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::wstring url;
    };
    const auto download = exports().downloadUrlToFile;
    // With no stop to watch, or nothing to download with, a thread would gain nothing.
    if (!stopped_ || !download)
        return resolveLauncherUrl(download, launcherUrl);
    auto resolution = std::make_shared<Resolution>();
    try
    {
        // The binding keeps the module loaded while the thread is in it; the module ends the
        // download at the host's exit and waits for it to return.
        std::thread([resolution, binding = binding_, download, launcherUrl] {
            // Fetched without the lock, which the waiter needs to wake and look at its stop.
            std::wstring url = resolveLauncherUrl(download, launcherUrl);
            {
                // URL and flag change under one lock, so a waiter that sees finished also sees the
                // whole URL.
                std::lock_guard<std::mutex> lock(resolution->mutex);
                resolution->url = std::move(url);
                resolution->finished = true;
            }
            resolution->done.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread could be started: the fetch runs here, and a stop is not noticed until it
        // returns.
        return resolveLauncherUrl(download, launcherUrl);
    }
    std::unique_lock<std::mutex> lock(resolution->mutex);
    // The stop is the caller's and wakes nothing here: it is looked at between steps.
    while (!resolution->done.wait_for(lock, kStopLookStep, [&] { return resolution->finished; }))
        if (stopped_())
        {
            updateclient::ModuleBinding::log("the launcher's version list was given up at the stop");
            // Only the wait ends here. The detached thread goes on with its own copies, and its
            // result is dropped.
            return std::wstring();
        }
    return resolution->url;
}

std::wstring updater::resolveLauncherUrl(decltype(&download_url_to_file) download, const std::wstring& launcherUrl)
{
    std::wstring url = launcherUrl;
    // "site/abc_live//" is trimmed to "site/abc_live", then split into base "site" and key
    // "abc_live"; a version 5.1 gives "site/5.1/".
    while (!url.empty() && (url.back() == L'/' || url.back() == L'\\'))
        url.pop_back();
    const std::size_t cut = url.find_last_of(L"/\\");
    if (cut == std::wstring::npos)
        return std::wstring();
    const std::wstring base = url.substr(0, cut);
    const std::string key = updateclient::wideToUtf8(url.substr(cut + 1));
    updateclient::VersionList list;
    if (!readVersionList(download, base + L"/version.txt?hash=" + updateclient::timestampText(std::time(nullptr)),
                         list))
        return std::wstring();
    const auto found = list.find(key);
    if (found == list.end() || found->second.empty())
        return std::wstring();
    // The version comes from downloaded text and becomes part of a URL: "../../elsewhere" would
    // lead out of the base folder.
    if (!updateclient::isPlainVersionName(found->second))
    {
        updateclient::ModuleBinding::log("the version list names no plain version for " + key + ": " + found->second);
        return std::wstring();
    }
    return base + L"/" + updateclient::utf8ToWide(found->second) + L"/";
}

bool updater::readVersionList(decltype(&download_url_to_file) download, const std::wstring& url,
                              updateclient::VersionList& list)
{
    // Cleared first, so a failure leaves no entries of an earlier list.
    list.clear();
    if (!download)
        return false;
    // Declared before the stream, hence destroyed after it: the file is closed by the time its
    // folder is removed.
    const PrivateFolder folder;
    if (folder.path().empty())
        return false;
    const std::string file = folder.path() + "/version.txt";
    if (download(url.c_str(), updateclient::utf8ToWide(file).c_str()) != 0)
        return false;
    std::ifstream in(file, std::ios::binary);
    return in && updateclient::parseVersionList(in, list);
}
