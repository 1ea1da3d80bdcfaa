#include "platform/FileFacts.h"

#include <sys/stat.h>

namespace platform {

bool fileExists(const char* hostPath)
{
    struct stat status
    {};
    return *hostPath != '\0' && ::stat(hostPath, &status) == 0;
}

bool fileExists(const std::string& hostPath)
{
    return fileExists(hostPath.c_str());
}

bool isFolder(const char* hostPath)
{
    struct stat status
    {};
    return *hostPath != '\0' && ::stat(hostPath, &status) == 0 && S_ISDIR(status.st_mode);
}

bool isFolder(const std::string& hostPath)
{
    return isFolder(hostPath.c_str());
}

bool isFile(const std::string& hostPath)
{
    struct stat status
    {};
    return !hostPath.empty() && ::stat(hostPath.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace platform
