/*
 * Runs a folder deletion or a file move as single attempts that throw Poco exceptions, and puts a
 * retry policy around them. deleteFolder has its own loop, because it may ask whether to go on;
 * moveFile leaves the loop to runWithRetries. Each attempt passes through the fault hook before
 * its main step, so an injected error takes the same way as a real one. Paths are turned into host
 * paths only for the system calls, while deleteFolder's messages keep the caller's form.
 */
#include "common/FileOperations.h"

#include "common/FileError.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "platform/FileReplace.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace Utilities {
namespace {

// Guards faultHook, which any thread's attempt may read while another replaces it.
std::mutex hookMutex;
FileFaultHook faultHook;

void runFaultHook(const std::string& operation, const std::string& path)
{
    // Copied under the lock and called outside it, so a hook may throw, take long or set another
    // hook without holding up or deadlocking on hookMutex.
    FileFaultHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = faultHook;
    }
    if (hook)
        hook(operation, path);
}

void rememberAsLastError(const Poco::Exception& exception)
{
    // Code 0 means the exception carries no errno, and the last error then stays as it was.
    if (exception.code() != 0)
        platform::setLastErrorFromErrno(exception.code());
}

std::string failureDetails(const Poco::Exception& exception)
{
    const std::string text = common::getLastErrorText();
    return text.empty() ? exception.displayText() : text;
}

// True when something was removed.
bool removeTree(const std::string& host)
{
    struct stat info
    {};
    // lstat looks at a link itself, so a link whose target is gone still counts as present and is
    // removed.
    if (::lstat(host.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
            return false;
        common::throwFileError(host, errno);
    }
    std::error_code error;
    // On an error part of the tree may already be gone; a later attempt goes on with what is left.
    std::filesystem::remove_all(host, error);
    if (error)
        common::throwFileError(host, error.value());
    return true;
}

void deleteFolderOnce(const std::string& path, const RetryPolicy& policy)
{
    runFaultHook("deleteFolder", path);
    // The removal is the first operand, so it happens whatever the policy says about logging.
    if (removeTree(platform::hostPath(path)) && !policy.quiet && policy.logger != nullptr)
        LOG_TRACE(*policy.logger, "Folder '" << path << "' is deleted");
}

RetryPolicy nextDeleteFolderAttempt(const std::string& path, const Poco::Exception& exception,
                                    const RetryPolicy& policy)
{
    // The question comes only where an ordinary retry is not open: no attempts left, or an error
    // that is not retryable. After a no, control falls to retryOrRethrow.
    if (policy.ask != nullptr && (policy.attempts <= 0 || !isRetryableError(exception)))
    {
        if (policy.ask("Failed to delete folder. " + exception.displayText(), policy.logger))
        {
            RetryPolicy again = policy;
            // Only the count is renewed; logger, delay and ask function stay, so the question can
            // come up again once these attempts are used up too.
            again.attempts = defaultRetryPolicy().attempts;
            return again;
        }
    }
    return retryOrRethrow("Failed to delete folder '" + path + "'", exception, policy);
}

void moveFileOnce(const std::string& from, const std::string& to, const RetryPolicy& policy)
{
    // Part of the attempt, so a retry clears the destination again if a file has appeared there
    // meanwhile.
    tryDeleteFile(to, &policy);
    runFaultHook("moveFile", from);
    const std::string hostFrom = platform::hostPath(from);
    const std::string hostTo = platform::hostPath(to);
    // A result of 0 is success; anything else is an errno value, thrown with the host form of the
    // source path.
    if (const int err = platform::moveFile(hostFrom, hostTo))
        common::throwFileError(hostFrom, err);
}

} // namespace

RetryPolicy defaultRetryPolicyWithLogger(Poco::Logger* logger)
{
    RetryPolicy policy = defaultRetryPolicy();
    policy.logger = logger;
    return policy;
}

void deleteFolder(const std::string& path, const RetryPolicy* policy)
{
    // A copy, because each failure replaces it with the policy for the next attempt and the
    // caller's must not change.
    RetryPolicy current = policy != nullptr ? *policy : defaultRetryPolicy();
    for (;;)
    {
        try
        {
            deleteFolderOnce(path, current);
            return;
        }
        catch (const Poco::Exception& e)
        {
            rememberAsLastError(e);
            // Either gives the policy for another round or throws; an exception from inside this
            // handler leaves the function and so ends the loop. Exceptions of other kinds are not
            // caught here and end it at the first failure.
            current = nextDeleteFolderAttempt(path, e, current);
        }
    }
}

bool tryDeleteFolder(const std::string& path, const RetryPolicy* policy)
{
    const RetryPolicy& current = policy != nullptr ? *policy : defaultRetryPolicy();
    try
    {
        deleteFolder(path, policy);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        // Done right before the report, because failureDetails prefers the text of the last error
        // to the exception's own.
        rememberAsLastError(e);
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger, "Failed to delete folder '" << path << "', Details: " << failureDetails(e));
    }
    catch (const std::exception& e)
    {
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger, "Failed to delete folder '" << path << "', Details: " << e.what());
    }
    catch (...)
    {
        if (current.logger != nullptr)
            LOG_ERROR(*current.logger,
                      "Failed to delete folder '" << path << "', Details: " << common::getLastErrorText());
    }
    return false;
}

void moveFile(const std::string& from, const std::string& to, const RetryPolicy* policy)
{
    // The lambda is given the policy of the running attempt, which moveFileOnce passes on to
    // tryDeleteFile.
    runWithRetries("Failed to move file from '" + from + "' into '" + to + "'", policy,
                   [&from, &to](const RetryPolicy& current) { moveFileOnce(from, to, current); });
}

char getDriveLetter(const std::string& path)
{
    if (path.empty())
        return 0;
    if (path[0] == '/')
    {
        const std::string windows = platform::windowsPath(path);
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        return windows.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(windows[0])));
    }
    const unsigned char first = static_cast<unsigned char>(path[0]);
    // Only the first character counts: "c:\games" gives 'C', while a leading backslash or digit
    // throws.
    if (!std::isalpha(first))
        throw std::logic_error("Wrong usage of getDriveLetter");
    return static_cast<char>(std::toupper(first));
}

void setFileFaultHook(FileFaultHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    // An attempt that has already copied the old hook still calls it after this returns.
    faultHook = std::move(hook);
}

} // namespace Utilities
