#include "updatemodule/Updater.h"

#include "updatemodule/ErrorText.h"
#include "updatemodule/ModuleSettings.h"
#include "updatemodule/ModuleText.h"

#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace updatemodule {

namespace {

constexpr double kProgressDone = 100;
constexpr double kProgressWhileRunning = 99.9;
constexpr double kProgressWarning = 100.1;

std::atomic<int>& updaterCounter()
{
    static std::atomic<int> counter{0};
    return counter;
}

std::wstring textOf(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

// The log's name, its folders made first.
std::wstring prepareLogFile(const std::wstring& logFile)
{
    if (logFile.empty())
        return logFile;
    try
    {
        const std::filesystem::path host = platform::hostPath(wideToUtf8(logFile));
        std::error_code ignored;
        std::filesystem::create_directories(host.parent_path(), ignored);
    }
    catch (...)
    {
        // The log then stays closed, as for any name that cannot be opened.
    }
    return logFile;
}

std::uint16_t proxyPortOf(int port)
{
    return static_cast<std::uint16_t>(port);
}

std::uint64_t amountOf(double amount)
{
    return amount <= 0 ? 0 : static_cast<std::uint64_t>(amount);
}

void subtractFloor(std::uint64_t& counter, std::uint64_t amount)
{
    counter = amount > counter ? 0 : counter - amount;
}

} // namespace

updater::updater(const wchar_t* rootURL, const wchar_t* destDir, int updateType, const wchar_t* logFile,
                 const char* proxyHost, int proxyPort)
    : id_(++updaterCounter())
    , hasRootURL_(rootURL != nullptr)
    , updateType_(updateType == fullUpdateReadOnlyCheck ? fullUpdate : updateType)
    , readOnlyCheck_(updateType == fullUpdateReadOnlyCheck)
    , retries_(RetryPolicy::fromEnvironment())
    , log_(id_, prepareLogFile(textOf(logFile)))
    , connection_(textOf(rootURL), proxyHost ? proxyHost : "", proxyPortOf(proxyPort))
    , destDir_(textOf(destDir))
{
    ModuleSettings::instance().attemptPause = retries_.pause(600);
    const std::string proxy = proxyHost ? proxyHost : "";
    if (proxy.empty())
        log_.line({"initialized updater 4.2.4.8, rootURL = ", textOf(rootURL), ", destDir = ", destDir_,
                   ", updateType = ", updateType, ", logFile = ", textOf(logFile)});
    else
        log_.line({"initialized updater 4.2.4.8, rootURL = ", textOf(rootURL), ", destDir = ", destDir_,
                   ", updateType = ", updateType, ", logFile = ", textOf(logFile), ", proxy = ", proxy, ":",
                   static_cast<std::uint32_t>(proxyPortOf(proxyPort))});
}

updater::~updater()
{
    // A run still going is ended first: its lookup or transfer may otherwise hold it for long.
    if (startThread_.joinable() && running_)
        finish(true);
    if (startThread_.joinable())
        startThread_.join();
    const std::wstring errors = errorMessageList();
    if (errors.empty())
        log_.line({"updater::~updater()"});
    else
        log_.line({"updater::~updater()", ", errors = ", errors});
}

int updater::start()
{
    if (startThread_.joinable())
        return 0;
    try
    {
        runActive_ = true;
        startThread_ = std::thread([this] { runStart(); });
        return 0;
    }
    catch (const std::system_error&)
    {
        runActive_ = false;
        return error::threadNotStarted;
    }
}

int updater::status(UpdaterStatus& status, bool currentFileWanted)
{
    status.running = running_;
    status.checkFinished = checkFinished_;
    if (updateType_ == uninstall)
    {
        std::lock_guard<std::mutex> lock(currentActionMutex_);
        status.currentFile = currentActionFile_;
        status.connectionFigures = !currentFileWanted;
    }
    else
        status.currentFile = connection_.currentFile();
    status.fileProgress = connection_.fileProgress();
    status.currentSpeed = connection_.speed();
    status.fileSize = connection_.contentLength();
    status.fileReceived = connection_.received();
    std::lock_guard<std::mutex> lock(stateMutex_);
    status.totalSize = m_totalFileSize;
    status.processedSize = processedSize();
    status.totalDownloadSize = m_totalZipped;
    status.downloadedSize = m_totalZippedDownloaded;
    status.totalProgress = totalProgressLocked(status.running);
    return m_error;
}

std::uint64_t updater::processedSize() const
{
    return (checkCounter_ + verifyCounter_ + 5 * applyCounter_) / 9;
}

float updater::totalProgressLocked(bool running)
{
    if (m_totalFileSize == 0)
        return 0;
    const std::uint64_t permille = (checkCounter_ + verifyCounter_ + 5 * applyCounter_) * 1000 / m_totalFileSize;
    double progress = static_cast<double>(permille) / 90;
    if (progress > kProgressWhileRunning)
    {
        if (progress > kProgressWarning && !progressWarned_)
        {
            progressWarned_ = true;
            log_.line({"error in updater::get_status(), totalProgress > 100.1"});
        }
        if (running)
            progress = kProgressWhileRunning;
        else if (progress >= kProgressDone)
            progress = kProgressDone;
    }
    return static_cast<float>(progress);
}

int updater::pause()
{
    log_.line({"updater::pause()"});
    ++pauses_;
    paused_ = true;
    connection_.stop();
    return error();
}

int updater::resume()
{
    log_.line({"updater::resume()"});
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        paused_ = false;
    }
    wake_.notify_all();
    return error();
}

int updater::finish(bool fromOutside)
{
    log_.line({"updater::finish()"});
    log_.line({"updater::resume()"});
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        paused_ = false;
        // A run cut before its end must not read as a success.
        if (fromOutside && runActive_ && running_)
            setErrorIfNone(error::userAbort);
        running_ = false;
    }
    wake_.notify_all();
    connection_.end();
    checkQueue_.push(nullptr);
    actionQueue_.push(nullptr);
    downloadQueue_.push(nullptr);
    const int code = error();
    log_.line({"end finish(), m_error = ", code});
    return code;
}

void updater::endRun()
{
    finish(true);
    if (startThread_.joinable())
        startThread_.join();
}

int updater::error() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return m_error;
}

void updater::setErrorIfNone(int code)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (m_error == 0)
        m_error = code;
}

void updater::record(int code, const std::wstring& file, bool fail)
{
    const unsigned systemError = static_cast<unsigned>(errno);
    std::lock_guard<std::mutex> lock(stateMutex_);
    errors_.push_back(ErrorRecord{code, systemError, file});
    if (fail && m_error == 0 && code != 0)
        m_error = code;
}

void updater::failRun(int code, const std::wstring& file)
{
    record(code, file, true);
    finish(false);
}

std::string updater::errorList() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::string text;
    for (const ErrorRecord& record : errors_)
        text += std::to_string(record.code) + "/" + std::to_string(record.systemError) + "; ";
    return text;
}

std::wstring updater::errorMessageList() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::wstring text;
    for (const ErrorRecord& record : errors_)
    {
        if (!record.file.empty())
            text += L"Текущий файл: " + record.file;
        text += L" | Внутренняя ошибка: " + error_text(record.code);
        text += L" | Системная ошибка: " + system_error_text(record.systemError);
        text += L"\n ";
    }
    return text;
}

void updater::resetCounters()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    m_totalFileSize = 0;
    checkCounter_ = verifyCounter_ = applyCounter_ = 0;
    m_totalZipped = m_totalZippedDownloaded = 0;
}

void updater::addCheck(double amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    checkCounter_ += amountOf(amount);
}

void updater::addVerify(double amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    verifyCounter_ += amountOf(amount);
}

void updater::addApply(double amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    applyCounter_ += amountOf(amount);
}

void updater::takeCheck(double amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    subtractFloor(checkCounter_, amountOf(amount));
}

void updater::takeVerify(double amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    subtractFloor(verifyCounter_, amountOf(amount));
}

void updater::takeApply(double amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    const std::uint64_t raw = amountOf(amount);
    subtractFloor(applyCounter_, raw);
    if (raw <= m_totalZippedDownloaded)
        m_totalZippedDownloaded -= raw;
}

void updater::addZipped(std::int64_t amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (amount >= 0)
        m_totalZipped += static_cast<std::uint64_t>(amount);
    else
        subtractFloor(m_totalZipped, static_cast<std::uint64_t>(-amount));
}

void updater::addZippedDownloaded(std::uint64_t amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    m_totalZippedDownloaded += amount;
}

void updater::takeZippedDownloaded(std::uint64_t amount)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    subtractFloor(m_totalZippedDownloaded, amount);
}

void updater::waitWhilePaused()
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    wake_.wait(lock, [this] { return !paused_ || !running_; });
}

void updater::pauseFor(std::uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(retries_.pause(milliseconds)), [this] { return !running_.load(); });
}

std::wstring updater::serverNameOf(const FileDescriptor& descriptor, const std::wstring& suffix) const
{
    return lowerCase(connection_.rootPath() + L"/" + descriptor.path + suffix);
}

std::uint64_t updater::downloadSizeOf(const FileDescriptor& descriptor) const
{
    if (descriptor.useZqiv || !descriptor.selectedPatch)
        return descriptor.zipSize;
    return descriptor.selectedPatch->size;
}

} // namespace updatemodule
