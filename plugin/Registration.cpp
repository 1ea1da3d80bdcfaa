/*
 * Makes the module known to the browser in two places, a registry key with its path and a link in
 * the plug-in folder, and takes them away again. Registering and unregistering both return 0 on
 * success and turn a standard exception into a log entry and kFailed. The link's path is built the
 * same way in both, so removal looks where registration wrote.
 */
#include "plugin/Registration.h"

#include "common/Log.h"
#include "platform/FileReplace.h"
#include "platform/MachineRoot.h"
#include "platform/Registry.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Registration {

namespace {

constexpr long kFailed = static_cast<long>(0x80004005L);
const char kPluginKey[] = "HKEY_LOCAL_MACHINE\\Software\\MozillaPlugins\\@zelvo.com/plugin";
const char kLinkName[] = "libnppluginzelvo.so";

Poco::Logger& registrationLogger()
{
    return Poco::Logger::get("Helper");
}

// readlink() adds no ending zero, so the length bounds the text. A missing file or one that is no
// link gives an empty string.
std::string linkTarget(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

} // namespace

std::string browserPluginFolder()
{
    return platform::underMachineRoot("usr/lib/mozilla/plugins");
}

long registerModule(const std::string& modulePath)
{
    try
    {
        // A relative path would mean something else to a reader in another folder, so it is
        // refused before anything is changed.
        if (modulePath.empty() || modulePath[0] != '/')
            throw std::runtime_error("the module's own file is not known");
        platform::RegistryKey key(kPluginKey);
        // Drops the values of an earlier registration before the new path is written.
        key.deleteKey();
        key.setString("Path", modulePath);
        Poco::File(browserPluginFolder()).createDirectories();
        const std::string link = browserPluginFolder() + "/" + kLinkName;
        if (const int error = platform::replaceLink(link, modulePath))
            throw std::runtime_error("cannot link " + link + ": " + std::strerror(error));
        return 0;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(registrationLogger(), "DllRegisterServer failed: " << e.what());
        return kFailed;
    }
}

long unregisterModule(const std::string& modulePath)
{
    try
    {
        platform::RegistryKey(kPluginKey).deleteKey();
        const std::string link = browserPluginFolder() + "/" + kLinkName;
        // A link that by now leads to another copy of the module stays.
        if (linkTarget(link) == modulePath)
            ::unlink(link.c_str());
        return 0;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(registrationLogger(), "DllUnregisterServer failed: " << e.what());
        return kFailed;
    }
}

} // namespace Registration
