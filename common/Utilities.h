// Files, versions and the running program's path, and the retry policy for transient sharing
// errors (access denied, sharing or lock violation) of folder creation and file deletion; the
// wall clock in seconds and the replacement of every occurrence in a text.
// Paths are Windows paths (or host paths starting with '/'), UTF-8 unless a name ends in W.
// Free functions without shared state; the default policy is made once on first use.
#pragma once

#include "common/TextConversion.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Poco {
class Exception;
class Logger;
} // namespace Poco

namespace Utilities {

// Asked, when the policy itself gives up, whether to try again (folder creation only).
using AskFunction = bool (*)(const std::string& message, Poco::Logger* logger);

struct RetryPolicy
{
    AskFunction ask = nullptr;
    Poco::Logger* logger = nullptr; // null logs nothing
    bool quiet = false;             // true suppresses the success messages
    int attempts = 0;               // retries still allowed
    int delay = 0;                  // milliseconds slept before each retry
};

// No ask function, the root logger, quiet, 3 attempts, 500 ms.
const RetryPolicy& defaultRetryPolicy();

// 0 and "a.b.c.d", or a Windows error code and an empty text (2 for a missing file, 1813 for a
// file without version information). Never throws for a missing file.
int getFileVersion(const std::string& path, std::string& version);
int getFileVersionW(const std::wstring& path, std::wstring& version);

// The running executable's full Windows path; its folder with a trailing backslash.
std::string getModulePath();
std::string getModuleDirectory();

// The whole file's bytes, unchanged. Throws the file layer's exception when the file cannot
// be opened (Poco::FileNotFoundException, Poco::FileAccessDeniedException, ...) or read.
void readFile(const std::string& path, std::string& bytes);

// Creates or truncates the file and writes the bytes unchanged (empty: an empty file).
// Throws the file layer's exception when it cannot be opened or written completely (a short
// write: WriteFileException with the failed call's errno, ENOSPC for a full volume).
void writeFile(const std::string& path, const std::string& bytes);

// Replaces the file's content atomically (platform::replaceFile): a reader, or the file after
// a crash, has the old bytes or the new ones, never a part. The new file gets mode.
// Throws the file layer's exception as writeFile does; the old file is then untouched.
void replaceFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);

// Creates the folder and its missing parents; an existing folder is success. An existing
// file (anything but a folder) at the path is an error: Poco::FileExistsException. Retryable
// errors are retried by the policy (null: the default); others are logged and rethrown.
void createFolder(const std::string& path, const RetryPolicy* policy = nullptr);
// The same; any exception is logged at error priority and gives false.
bool tryCreateFolder(const std::string& path, const RetryPolicy* policy = nullptr);

// Removes the file, empty folder or symbolic link (never its target) at the path; nothing
// there is success. Retries and throws like createFolder.
void deleteFile(const std::string& path, const RetryPolicy* policy = nullptr);
bool tryDeleteFile(const std::string& path, const RetryPolicy* policy = nullptr);

// The shared retry step: when no attempts are left or the error is not retryable, logs
// "<what>, Details: <display text>" at error priority and rethrows exception (its own type);
// otherwise logs "<what>, Retring..." at warning priority, sleeps the delay and returns the
// policy with one attempt less.
RetryPolicy retryOrRethrow(const std::string& what, const Poco::Exception& exception, const RetryPolicy& policy);

// Runs attempt until it returns; each exception of the Poco family goes through
// retryOrRethrow(what, ...), and attempt is called again with the returned policy. Exceptions
// of other kinds pass through at once. deleteFile and createFolder run this way.
using Attempt = std::function<void(const RetryPolicy& policy)>;
void runWithRetries(const std::string& what, const RetryPolicy* policy, const Attempt& attempt);

// Access denied (5), sharing violation (32) or lock violation (33). The file layer puts errno
// into its exceptions' codes; it is translated to the Windows code first.
bool isRetryableError(const Poco::Exception& exception);

// The wall clock in whole seconds since 1970-01-01 UTC (time stamps that are stored or sent,
// and ages measured against them). Not for measuring intervals: the clock can be set back.
// Read precisely, as clock_gettime(CLOCK_REALTIME): a second counted here turns with the others'.
std::int64_t nowSeconds();

// The text with every occurrence of what replaced by with, left to right; a replacement is
// never searched again. An empty what leaves the text as it is.
std::string replaceAll(std::string text, const std::string& what, const std::string& with);

} // namespace Utilities
