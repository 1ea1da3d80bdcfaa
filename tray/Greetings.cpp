/*
 * Reads one configured string and turns any exception on the way into an empty string, so callers
 * have just that case to handle.
 */
#include "tray/Greetings.h"

#include "platform/RegistryConfiguration.h"

#include <Poco/AutoPtr.h>

namespace tray {

std::string readGreetings()
{
    try
    {
        Poco::AutoPtr<platform::RegistryConfiguration> key(
            new platform::RegistryConfiguration("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo", true));
        return key->getString("Greetings", "");
    }
    catch (...)
    {
        return std::string();
    }
}

} // namespace tray
