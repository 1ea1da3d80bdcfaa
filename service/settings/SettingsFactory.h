// setting::SettingsFactory: makes the service's settings store from its application
// configuration: "settings.type" must be "registry" (any case) and "settings.registry.root"
// names the registry key the store lives under (the product's key, so that "config.port" is
// the value "port" of its Config key, which clients read).
// Threads: createSettings may be called from any thread.
#pragma once

#include <Poco/AutoPtr.h>

#include <memory>

namespace Poco::Util {
class AbstractConfiguration;
}

namespace setting {

class Settings;

class SettingsFactory
{
public:
    // A null configuration throws std::invalid_argument "Configuration is not specified!".
    // Takes its own reference.
    explicit SettingsFactory(Poco::Util::AbstractConfiguration* configuration);
    ~SettingsFactory();

    SettingsFactory(const SettingsFactory&) = delete;
    SettingsFactory& operator=(const SettingsFactory&) = delete;

    // A new store. Throws std::logic_error "Unrecognized value for "settings.type"
    // configuration parameter: <value>" for another type (also when it is missing: the value
    // is then "undefined"), and Poco::NotFoundException when the root is missing.
    std::shared_ptr<Settings> createSettings() const;

    // The registry key path the stores are made over (same errors as createSettings).
    std::string registryRoot() const;

private:
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _configuration;
};

} // namespace setting
