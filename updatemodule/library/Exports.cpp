// The update module's C interface: every export catches everything and answers unknownError
// (a null pointer for pointer results) when an exception reaches it; a null updater gives
// nullHandle.
#include "updatemodule/library/LiveUpdaters.h"
#include "updatemodule/qivUpdater.h"

#include "updatemodule/ErrorCode.h"
#include "updatemodule/GameFolder.h"
#include "updatemodule/HttpConnection.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"
#include "updatemodule/SpeedGovernor.h"
#include "updatemodule/Updater.h"

#include "common/HeldFolder.h"
#include "platform/Paths.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

struct qiv_updater
{
    template<typename... Arguments>
    explicit qiv_updater(Arguments&&... arguments) : object(std::forward<Arguments>(arguments)...)
    {
    }

    updatemodule::updater object;
};

namespace {

constexpr unsigned kDefaultProxyPort = 3128;

// A call of download_url_to_file1 under way: its connection, once there is one.
struct DownloadCall
{
    updatemodule::HttpConnection* connection = nullptr;
};

// The updaters made and not yet destroyed, and the downloads of the C interface under way, so
// that the library's unload, and the host's exit, can end their runs and downloads before their
// code and objects go (a host may have given up waiting for a download, as the client does for
// the launcher's version list). Never destroyed: the unload comes after every static of the
// library.
class LiveUpdaters
{
public:
    static LiveUpdaters& instance()
    {
        static LiveUpdaters* live = new LiveUpdaters;
        return *live;
    }

    void add(qiv_updater* updater)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handleExit();
        updaters_.insert(updater);
    }

    void remove(qiv_updater* updater)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        updaters_.erase(updater);
        ended_.erase(updater);
    }

    // Each run is ended once: the exit's ending and the unload's may both come.
    void endRuns()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (qiv_updater* updater : updaters_)
            if (ended_.insert(updater).second)
                updater->object.endRun();
    }

    // False once the downloads were ended: the library is going.
    bool enter(DownloadCall& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (downloadsEnded_)
            return false;
        handleExit();
        downloads_.insert(&call);
        return true;
    }

    void leave(DownloadCall& call)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            downloads_.erase(&call);
        }
        left_.notify_all();
    }

    // The connection is ended at once when the downloads already were.
    void attach(DownloadCall& call, updatemodule::HttpConnection& connection)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call.connection = &connection;
        if (downloadsEnded_)
            connection.end();
    }

    void detach(DownloadCall& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call.connection = nullptr;
    }

    // Ends every download under way (its connection gives up a transfer, a connect or a name
    // lookup within a second) and waits until each call has returned; later calls fail at once.
    void endDownloads()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        downloadsEnded_ = true;
        for (DownloadCall* call : downloads_)
            if (call->connection)
                call->connection->end();
        left_.wait(lock, [this] { return downloads_.empty(); });
    }

private:
    // At exit() the handlers and the statics' destructors run in the reverse order of their
    // registration, the library's destructor functions only after them all: registered once
    // the library's statics are made, the ending comes before any of them goes (those made
    // later are never destroyed). At the unload it comes after the destructor function, and
    // finds the runs and downloads ended.
    void handleExit()
    {
        if (!exitHandled_)
            exitHandled_ = std::atexit(endAtExit) == 0;
    }

    static void endAtExit() { updatemodule::endUndestroyedRuns(); }

    std::mutex mutex_;
    std::condition_variable left_;
    std::set<qiv_updater*> updaters_;
    std::set<qiv_updater*> ended_;
    std::set<DownloadCall*> downloads_;
    bool downloadsEnded_ = false;
    bool exitHandled_ = false;
};

// A download call counted from its start to its return.
class DownloadCallScope
{
public:
    DownloadCallScope() : entered_(LiveUpdaters::instance().enter(call_)) {}
    ~DownloadCallScope()
    {
        if (entered_)
            LiveUpdaters::instance().leave(call_);
    }
    DownloadCallScope(const DownloadCallScope&) = delete;
    DownloadCallScope& operator=(const DownloadCallScope&) = delete;

    bool entered() const { return entered_; }
    DownloadCall& call() { return call_; }

private:
    DownloadCall call_;
    bool entered_;
};

// The connection known to the ending while it lives.
class AttachedConnection
{
public:
    AttachedConnection(DownloadCall& call, updatemodule::HttpConnection& connection) : call_(call)
    {
        LiveUpdaters::instance().attach(call_, connection);
    }
    ~AttachedConnection() { LiveUpdaters::instance().detach(call_); }
    AttachedConnection(const AttachedConnection&) = delete;
    AttachedConnection& operator=(const AttachedConnection&) = delete;

private:
    DownloadCall& call_;
};

template<typename Call>
int guarded(qiv_updater_handle updater, Call call)
{
    if (!updater)
        return updatemodule::error::nullHandle;
    try
    {
        return call(updater->object);
    }
    catch (...)
    {
        return updatemodule::error::unknownError;
    }
}

// The fraction dropped; beyond the range of int (or not a number) the nearest meaning holds.
int clampedSpeed(float kilobytesPerSecond)
{
    if (std::isnan(kilobytesPerSecond) || kilobytesPerSecond <= static_cast<float>(INT_MIN))
        return -1;
    if (kilobytesPerSecond >= static_cast<float>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(kilobytesPerSecond);
}

template<typename Character>
Character* copyOut(const std::basic_string<Character>& text)
{
    auto* copy = static_cast<Character*>(std::malloc((text.size() + 1) * sizeof(Character)));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(Character));
    return copy;
}

// The user a host names with updater_create's first narrow text: a uid in decimal, nothing else.
std::optional<unsigned> hostNamedUser(const char* text)
{
    if (!text || *text == '\0' || std::strlen(text) > 10)
        return std::nullopt;
    for (const char* at = text; *at; ++at)
        if (*at < '0' || *at > '9')
            return std::nullopt;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value > 0xFFFFFFFEull)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

// The folder a file is downloaded into: one that is there must be one that no one but root and
// the process's own user can change (a caller's private folder may be root's alone); a missing
// one is made as a game folder is, for the process's own user: the C interface's downloads name
// no other.
Utilities::HeldFolder holdTargetFolder(const std::wstring& folder)
{
    const std::string text = updatemodule::wideToUtf8(folder);
    std::string windows;
    try
    {
        windows = platform::isWindowsPath(text) ? text : platform::windowsPath(text);
    }
    catch (...)
    {
        return Utilities::refusedFolder(text, EINVAL, "it has no Windows form");
    }
    Utilities::HeldFolder held =
        Utilities::holdFolder(windows, Utilities::MissingFolders::Judge, Poco::Logger::get("updatemodule"),
                              Utilities::FolderUse::Run, Utilities::FolderUser{});
    if (!held || held.exists())
        return held;
    return updatemodule::holdGameFolder(folder, Utilities::FolderUser{});
}

int downloadToFile(DownloadCall& call, std::wstring address, const std::wstring& target, const std::string& proxyHost,
                   unsigned proxyPort)
{
    std::string hash;
    const std::size_t query = address.find(L"?hash=");
    if (query != std::wstring::npos)
    {
        hash = updatemodule::wideToUtf8(address.substr(query));
        address.erase(query);
    }
    const std::size_t cut = target.find_last_of(L"\\/");
    const std::wstring name = cut == std::wstring::npos ? target : target.substr(cut + 1);
    const updatemodule::GameFolder folder(
        holdTargetFolder(cut == std::wstring::npos ? std::wstring() : target.substr(0, cut == 0 ? 1 : cut)));
    const std::uint16_t port = static_cast<std::uint16_t>(proxyPort > 65535 ? kDefaultProxyPort : proxyPort);
    updatemodule::HttpConnection connection(address, proxyHost, port);
    const AttachedConnection attached(call, connection);
    std::uint64_t bytes = 0;
    std::string texts;
    return updatemodule::download_with_resume(hash, bytes, connection, connection.rootPath(), folder, name, 0, nullptr,
                                              texts, true, false);
}

} // namespace

extern "C" {

qiv_updater_handle updater_create(const wchar_t* rootURL, const wchar_t* destDir, int updateType,
                                  const uint16_t* /*list*/, const wchar_t* logFile, const char* proxyHost,
                                  int proxyPort, const char* extra1, const char* /*extra2*/)
{
    try
    {
        auto made = std::make_unique<qiv_updater>(rootURL, destDir, updateType, logFile, proxyHost, proxyPort);
        if (const std::optional<unsigned> user = hostNamedUser(extra1))
            made->object.setFolderUser(*user);
        LiveUpdaters::instance().add(made.get());
        return made.release();
    }
    catch (...)
    {
        return nullptr;
    }
}

int updater_start(qiv_updater_handle updater)
{
    return guarded(updater, [](updatemodule::updater& object) { return object.start(); });
}

int updater_get_status(qiv_updater_handle updater, unsigned char* running, unsigned char* checkFinished,
                       wchar_t* currentFile, unsigned currentFileCapacity, float* fileProgress, float* currentSpeed,
                       uint64_t* fileSize, uint64_t* fileReceived, float* totalProgress, uint64_t* totalSize,
                       uint64_t* processedSize, uint64_t* totalDownloadSize, uint64_t* downloadedSize)
{
    return guarded(updater, [&](updatemodule::updater& object) {
        const bool fileWanted = currentFile && currentFileCapacity > 0;
        updatemodule::UpdaterStatus status;
        const int code = object.status(status, fileWanted);
        if (running)
            *running = status.running ? 1 : 0;
        if (checkFinished)
            *checkFinished = status.checkFinished ? 1 : 0;
        if (fileWanted)
        {
            const std::size_t count = std::min<std::size_t>(status.currentFile.size(), currentFileCapacity);
            std::wmemcpy(currentFile, status.currentFile.data(), count);
            currentFile[count] = L'\0';
        }
        if (status.connectionFigures)
        {
            if (fileProgress)
                *fileProgress = status.fileProgress;
            if (currentSpeed)
                *currentSpeed = status.currentSpeed;
            if (fileSize)
                *fileSize = status.fileSize;
            if (fileReceived)
                *fileReceived = status.fileReceived;
        }
        if (totalProgress)
            *totalProgress = status.totalProgress;
        if (totalSize)
            *totalSize = status.totalSize;
        if (processedSize)
            *processedSize = status.processedSize;
        if (totalDownloadSize)
            *totalDownloadSize = status.totalDownloadSize;
        if (downloadedSize)
            *downloadedSize = status.downloadedSize;
        return code;
    });
}

int updater_pause(qiv_updater_handle updater)
{
    return guarded(updater, [](updatemodule::updater& object) { return object.pause(); });
}

int updater_resume(qiv_updater_handle updater)
{
    return guarded(updater, [](updatemodule::updater& object) { return object.resume(); });
}

int updater_finish(qiv_updater_handle updater)
{
    return guarded(updater, [](updatemodule::updater& object) { return object.finish(true); });
}

int updater_abort(qiv_updater_handle updater)
{
    return updater_finish(updater);
}

void updater_destroy(qiv_updater_handle updater)
{
    try
    {
        LiveUpdaters::instance().remove(updater);
        std::unique_ptr<qiv_updater> owned(updater);
    }
    catch (...)
    {
        // Nothing is returned; the object is gone either way.
    }
}

int updater_set_on_finish_callback(qiv_updater_handle, qiv_finish_callback, void*)
{
    return updatemodule::error::notImplemented;
}

void updater_set_http_client_name(const char* name)
{
    if (name)
        updatemodule::ModuleSettings::instance().setUserAgent(name);
}

uint32_t updater_set_connect_timeout(uint32_t milliseconds)
{
    updatemodule::ModuleSettings::instance().connectTimeout = milliseconds;
    return milliseconds;
}

uint32_t updater_set_recv_timeout(uint32_t milliseconds)
{
    updatemodule::ModuleSettings::instance().receiveTimeout = milliseconds;
    return milliseconds;
}

float updater_get_max_speed(qiv_updater_handle updater)
{
    if (!updater)
        return -1;
    return updater->object.maxSpeed();
}

void updater_set_max_speed(qiv_updater_handle updater, float kilobytesPerSecond)
{
    if (updater)
        updater->object.setMaxSpeed(kilobytesPerSecond);
}

float updater_get_current_speed(void)
{
    return updatemodule::ModuleSettings::instance().currentTotalSpeed();
}

float updater_get_total_max_speed(void)
{
    return static_cast<float>(updatemodule::ModuleSettings::instance().totalMaxSpeed());
}

void updater_set_total_max_speed(float kilobytesPerSecond)
{
    updatemodule::ModuleSettings::instance().setTotalMaxSpeed(clampedSpeed(kilobytesPerSecond));
}

int updater_get_max_speed_limit(void)
{
    return updatemodule::speedLimitMode().load();
}

int updater_set_max_speed_limit(int mode)
{
    updatemodule::speedLimitMode() = updatemodule::speedLimitModeFor(mode);
    return mode;
}

int download_url_to_file1(const wchar_t* url, const wchar_t* file, const char* proxyHost, unsigned proxyPort,
                          const char* /*extra1*/, const char* /*extra2*/)
{
    try
    {
        DownloadCallScope scope;
        if (!scope.entered())
            return updatemodule::error::userAbort;
        return downloadToFile(scope.call(), url ? url : L"", file ? file : L"", proxyHost ? proxyHost : "", proxyPort);
    }
    catch (...)
    {
        return updatemodule::error::unknownError;
    }
}

int download_url_to_file(const wchar_t* url, const wchar_t* file)
{
    return download_url_to_file1(url, file, nullptr, 0, nullptr, nullptr);
}

char* get_error_list(qiv_updater_handle updater)
{
    if (!updater)
        return nullptr;
    try
    {
        return copyOut(updater->object.errorList());
    }
    catch (...)
    {
        return nullptr;
    }
}

wchar_t* get_error_msg_list(qiv_updater_handle updater)
{
    if (!updater)
        return nullptr;
    try
    {
        return copyOut(updater->object.errorMessageList());
    }
    catch (...)
    {
        return nullptr;
    }
}

void delete_error_list(void* text)
{
    std::free(text);
}

void delete_error_msg_list(void* text)
{
    std::free(text);
}

} // extern "C"

void updatemodule::endUndestroyedRuns() noexcept
{
    try
    {
        LiveUpdaters::instance().endRuns();
    }
    catch (...)
    {
        // A run whose thread cannot be joined is left as it is.
    }
    try
    {
        LiveUpdaters::instance().endDownloads();
    }
    catch (...)
    {
        // Without a lock the downloads are left as they are.
    }
}
