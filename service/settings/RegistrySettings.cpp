/*
 * Backs the settings store with a newly made registry configuration, whose only reference the base
 * class takes over (shared is false).
 */
#include "service/settings/RegistrySettings.h"

#include "platform/RegistryConfiguration.h"

namespace setting {

RegistrySettings::RegistrySettings(const std::string& root) : Settings(new platform::RegistryConfiguration(root), false)
{
}

} // namespace setting
