/*
 * Finds executables through the links under /proc and derives folder, Windows form and base name
 * from the link's target by cutting text.
 */
#include "platform/ModulePath.h"

#include "platform/FileFacts.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>

#include <cerrno>

namespace platform {

std::string getModuleHostPath()
{
    std::string path;
    if (readLinkTarget("/proc/self/exe", path))
        return path;
    setLastErrorFromErrno(errno);
    return "";
}

std::string getModuleHostFolder()
{
    const std::string path = getModuleHostPath();
    // An empty path has no slash and gives "."; "/app" has its slash at 0 and gives "/".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string getModuleFileName()
{
    const std::string host = getModuleHostPath();
    if (host.empty())
        return "";
    try
    {
        return windowsPath(host);
    }
    catch (const Poco::Exception&)
    {
        setLastError(ERROR_INVALID_NAME);
        return "";
    }
}

std::string programBaseName(const std::string& path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole text is kept.
    std::string name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

std::string getProgramBaseName(pid_t pid)
{
    std::string path;
    if (!readLinkTarget("/proc/" + std::to_string(pid) + "/exe", path))
        return "";
    // The mark goes first: "sleep (deleted)" has no dot, so it would otherwise stay in the name.
    return programBaseName(withoutDeletedMark(path));
}

} // namespace platform
