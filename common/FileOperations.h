// Folder deletion and file moving under the shared retry policy (see common/Utilities.h), the
// drive letter of a path, and a fault hook through which tests make these operations fail.
// Paths are Windows paths or host paths starting with '/'. Free functions; the fault hook is
// process-wide and guarded.
#pragma once

#include "common/Utilities.h"

#include <functional>
#include <string>

namespace Poco {
class Logger;
}

namespace Utilities {

// A copy of the default policy (3 attempts, 500 ms, quiet, no ask function) with the given
// logger, which may be null (nothing logged), in place of the root logger.
RetryPolicy defaultRetryPolicyWithLogger(Poco::Logger* logger);

// Removes the folder with everything in it when it exists (a symbolic link is removed itself,
// never followed) and logs "Folder '<path>' is deleted" at trace level unless the policy is
// quiet. A missing folder is success, silently. Failures: the ask function, when there is one
// and the error is not retryable or no attempts are left, is asked "Failed to delete folder.
// <text>"; its yes starts again with the default attempt count. Otherwise retryOrRethrow
// with "Failed to delete folder '<path>'" retries or throws the file layer's exception.
void deleteFolder(const std::string& path, const RetryPolicy* policy = nullptr);
// deleteFolder that logs "Failed to delete folder '<path>', Details: <system text>" at error
// level (when the policy has a logger) and returns false instead of throwing.
bool tryDeleteFolder(const std::string& path, const RetryPolicy* policy = nullptr);

// Replaces `to` by `from`: an existing file at `to` is removed first (tryDeleteFile, same
// policy: a failure there is only logged), then `from` is renamed. Failures go through
// retryOrRethrow with "Failed to move file from '<from>' into '<to>'".
void moveFile(const std::string& from, const std::string& to, const RetryPolicy* policy = nullptr);

// 0 for an empty path; the upper-case first letter of a path that starts with one; for a host
// path, the drive of its Windows form. Anything else (a network path "\\server\...") throws
// std::logic_error "Wrong usage of getDriveLetter".
char getDriveLetter(const std::string& path);

// For tests: called with the operation's name ("deleteFolder", "moveFile") and its path before
// every attempt of deleteFolder and moveFile; whatever it throws counts as that attempt's
// failure. An empty hook (the default) does nothing.
using FileFaultHook = std::function<void(const std::string& operation, const std::string& path)>;
void setFileFaultHook(FileFaultHook hook);

} // namespace Utilities
