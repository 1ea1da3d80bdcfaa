/*
 * Reads the tray's settings from a properties file in the given folder, starting from the struct's
 * defaults and replacing only what the file supplies.
 */
#include "tray/TraySettings.h"

#include "common/Log.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Util/PropertyFileConfiguration.h>

namespace tray {

TraySettings TraySettings::load(const std::string& hostFolder)
{
    TraySettings settings;
    const std::string path = hostFolder + "/zelvo-tray.properties";
    try
    {
        if (!Poco::File(path).exists())
            return settings;
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> file(new Poco::Util::PropertyFileConfiguration(path));
        // The current value is passed as the fallback, so a missing key leaves the default in
        // place.
        settings.opener = file->getString("tray.opener", settings.opener);
        settings.homePage = file->getString("tray.homePage", settings.homePage);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(Poco::Logger::get("tray"), "cannot read " << path << ": " << e.displayText());
    }
    return settings;
}

} // namespace tray
