#include "platform/ModulePath.h"

#include "platform/LastError.h"
#include "platform/Paths.h"

#include <Poco/Exception.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

std::string getModuleHostPath()
{
    std::vector<char> buffer(4096);
    while (true)
    {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
        {
            setLastErrorFromErrno(errno);
            return "";
        }
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

std::string getModuleHostFolder()
{
    const std::string path = getModuleHostPath();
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

} // namespace platform
