/*
 * Opens the registry-backed settings store that the application configuration describes. The
 * configuration is read at each call and not at construction, so a wrong type or a missing root
 * shows only when a store or the root path is asked for.
 */
#include "service/settings/SettingsFactory.h"

#include "service/settings/RegistrySettings.h"
#include "service/settings/Settings.h"

#include <Poco/String.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <stdexcept>

namespace setting {

SettingsFactory::SettingsFactory(Poco::Util::AbstractConfiguration* configuration)
    : _configuration(requiredConfiguration(configuration), true)
{
}

// Defined here, where AbstractConfiguration is a complete type, because releasing the AutoPtr
// member needs it.
SettingsFactory::~SettingsFactory() = default;

std::string SettingsFactory::registryRoot() const
{
    // The type is checked before the root is read, so a wrong type is the error reported when both
    // are bad.
    const std::string type = _configuration->getString("settings.type", "undefined");
    if (Poco::icompare(type, "registry") != 0)
        throw std::logic_error("Unrecognized value for \"settings.type\" configuration parameter: " + type);
    return _configuration->getString("settings.registry.root");
}

std::shared_ptr<Settings> SettingsFactory::createSettings() const
{
    return std::make_shared<RegistrySettings>(registryRoot());
}

} // namespace setting
