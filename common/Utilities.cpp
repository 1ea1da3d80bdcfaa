#include "common/Utilities.h"

#include "common/FileError.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/FileReplace.h"
#include "platform/FileVersion.h"
#include "platform/LastError.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <chrono>

#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace Utilities {
namespace {

void rememberAsLastError(const Poco::Exception& exception)
{
    if (exception.code() != 0)
        platform::setLastErrorFromErrno(exception.code());
}

using NextPolicy = std::function<RetryPolicy(const Poco::Exception&, const RetryPolicy&)>;

void runAttempts(const RetryPolicy* policy, const Attempt& attempt, const NextPolicy& next)
{
    RetryPolicy current = policy != nullptr ? *policy : defaultRetryPolicy();
    for (;;)
    {
        try
        {
            attempt(current);
            return;
        }
        catch (const Poco::Exception& e)
        {
            rememberAsLastError(e);
            current = next(e, current);
        }
    }
}

void createFolderOnce(const std::string& path, const RetryPolicy& policy)
{
    Poco::File folder(platform::hostPath(path));
    if (folder.exists())
    {
        if (!folder.isDirectory())
            throw Poco::FileExistsException("'" + path + "' exists and is not a folder", EEXIST);
        return;
    }
    folder.createDirectories();
    // The file layer takes a name already taken (a dangling link, a file made meanwhile) for
    // success; only a folder is.
    if (!folder.exists() || !folder.isDirectory())
        throw Poco::FileExistsException("'" + path + "' exists and is not a folder", EEXIST);
    if (!policy.quiet && policy.logger != nullptr)
        LOG_TRACE(*policy.logger, "Folder '" << path << "' is create.");
}

// The policy for the next creation attempt, or the exception rethrown.
RetryPolicy nextCreateAttempt(const std::string& path, const Poco::Exception& exception, const RetryPolicy& policy)
{
    if (policy.ask != nullptr && (policy.attempts <= 0 || !isRetryableError(exception)))
    {
        if (policy.ask("Failed to create folder. " + exception.displayText(), policy.logger))
        {
            RetryPolicy again = policy;
            again.attempts = defaultRetryPolicy().attempts;
            return again;
        }
    }
    return retryOrRethrow("Failed to create folder '" + path + "'", exception, policy);
}

void deleteFileOnce(const std::string& path, const RetryPolicy& policy)
{
    const std::string host = platform::hostPath(path);
    struct stat info
    {};
    if (::lstat(host.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
            return;
        common::throwFileError(host, errno);
    }
    // A symbolic link is removed itself, never what it points to.
    const int result = S_ISDIR(info.st_mode) ? ::rmdir(host.c_str()) : ::unlink(host.c_str());
    if (result != 0)
        common::throwFileError(host, errno);
    if (!policy.quiet && policy.logger != nullptr)
        LOG_INFO(*policy.logger, "File '" << path << "' is deleted");
}

std::string failureDetails(const Poco::Exception& exception)
{
    const std::string text = common::getLastErrorText();
    return text.empty() ? exception.displayText() : text;
}

} // namespace

const RetryPolicy& defaultRetryPolicy()
{
    static const RetryPolicy policy{nullptr, &Poco::Logger::root(), true, 3, 500};
    return policy;
}

int getFileVersionW(const std::wstring& path, std::wstring& version)
{
    version.clear();
    std::uint16_t parts[4] = {0, 0, 0, 0};
    const std::uint32_t code = platform::getFileVersion(common::toUtf8(path), parts);
    if (code != 0)
    {
        platform::setLastError(code);
        return static_cast<int>(code);
    }
    version = std::to_wstring(parts[0]) + L"." + std::to_wstring(parts[1]) + L"." + std::to_wstring(parts[2]) + L"."
              + std::to_wstring(parts[3]);
    return 0;
}

int getFileVersion(const std::string& path, std::string& version)
{
    std::wstring wide;
    const int code = getFileVersionW(common::toWide(path), wide);
    version = common::toUtf8(wide);
    return code;
}

std::string getModulePath()
{
    return platform::getModuleFileName();
}

std::string getModuleDirectory()
{
    const std::string path = getModulePath();
    const std::string::size_type slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void readFile(const std::string& path, std::string& bytes)
{
    Poco::FileInputStream in(platform::hostPath(path), std::ios::in | std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Poco::ReadFileException(path);
    bytes.swap(content);
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // The stream keeps a failed write's reason to itself; errno still holds it afterwards.
    errno = 0;
    Poco::FileOutputStream out(platform::hostPath(path), std::ios::out | std::ios::trunc | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A short write (a full disk) must not pass for a written file.
    if (!out.good())
        throw Poco::WriteFileException(path, errno);
}

void replaceFile(const std::string& path, const std::string& bytes, unsigned mode)
{
    platform::ReplaceOptions options;
    options.mode = mode;
    if (const int err = platform::replaceFile(platform::hostPath(path), bytes, options))
        common::throwFileError(path, err);
}

void runWithRetries(const std::string& what, const RetryPolicy* policy, const Attempt& attempt)
{
    runAttempts(policy, attempt, [&what](const Poco::Exception& e, const RetryPolicy& current) {
        return retryOrRethrow(what, e, current);
    });
}

void createFolder(const std::string& path, const RetryPolicy* policy)
{
    runAttempts(
        policy, [&path](const RetryPolicy& current) { createFolderOnce(path, current); },
        [&path](const Poco::Exception& e, const RetryPolicy& current) { return nextCreateAttempt(path, e, current); });
}

bool tryCreateFolder(const std::string& path, const RetryPolicy* policy)
{
    const RetryPolicy& current = policy != nullptr ? *policy : defaultRetryPolicy();
    try
    {
        createFolder(path, policy);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger, "Failed to create folder '" << path << "', Details: " << failureDetails(e));
    }
    catch (...)
    {
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger,
                      "Failed to create folder '" << path << "', Details: " << common::getLastErrorText());
    }
    return false;
}

void deleteFile(const std::string& path, const RetryPolicy* policy)
{
    runWithRetries("Failed to delete file '" + path + "'", policy,
                   [&path](const RetryPolicy& current) { deleteFileOnce(path, current); });
}

bool tryDeleteFile(const std::string& path, const RetryPolicy* policy)
{
    const RetryPolicy& current = policy != nullptr ? *policy : defaultRetryPolicy();
    try
    {
        deleteFile(path, policy);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger, "Failed to delete file '" << path << "', Details: " << failureDetails(e));
    }
    catch (...)
    {
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger,
                      "Failed to delete file '" << path << "', Details: " << common::getLastErrorText());
    }
    return false;
}

RetryPolicy retryOrRethrow(const std::string& what, const Poco::Exception& exception, const RetryPolicy& policy)
{
    if (policy.attempts <= 0 || !isRetryableError(exception))
    {
        if (policy.logger != nullptr)
            LOG_ERROR(*policy.logger, what << ", Details: " << exception.displayText());
        exception.rethrow();
    }
    if (policy.logger != nullptr)
        LOG_WARNING(*policy.logger, what << ", Retring...");
    RetryPolicy next = policy;
    --next.attempts;
    std::this_thread::sleep_for(std::chrono::milliseconds(policy.delay));
    return next;
}

bool isRetryableError(const Poco::Exception& exception)
{
    switch (platform::windowsErrorFromErrno(exception.code()))
    {
    case platform::ERROR_ACCESS_DENIED:
    case platform::ERROR_SHARING_VIOLATION:
    case platform::ERROR_LOCK_VIOLATION:
        return true;
    default:
        return false;
    }
}

std::int64_t nowSeconds()
{
    // Not std::time: glibc reads the kernel's coarse clock there, which can still show the last
    // second for a tick after the second has turned for every other reader of the wall clock.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return static_cast<std::int64_t>(now.time_since_epoch().count());
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return text;
    std::size_t position = 0;
    while ((position = text.find(what, position)) != std::string::npos)
    {
        text.replace(position, what.size(), with);
        position += with.size();
    }
    return text;
}

} // namespace Utilities
