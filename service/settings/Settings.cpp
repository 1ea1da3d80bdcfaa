#include "service/settings/Settings.h"

#include "platform/RegistryStore.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <stdexcept>

namespace setting {

Poco::Util::AbstractConfiguration* requiredConfiguration(Poco::Util::AbstractConfiguration* configuration)
{
    if (configuration == nullptr)
        throw std::invalid_argument("Configuration is not specified!");
    return configuration;
}

Settings::Settings(Poco::Util::AbstractConfiguration* configuration, bool shared)
    : _configuration(requiredConfiguration(configuration), shared)
{
}

Settings::~Settings() = default;

std::shared_ptr<Settings> Settings::createView(const std::string& prefix) const
{
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> view = _configuration->createView(prefix);
    return std::make_shared<Settings>(view.get(), true);
}

bool Settings::getBool(const std::string& key, bool defaultValue) const
{
    return _configuration->getBool(key, defaultValue);
}

int Settings::getInt(const std::string& key, int defaultValue) const
{
    return _configuration->getInt(key, defaultValue);
}

unsigned Settings::getUInt(const std::string& key, unsigned defaultValue) const
{
    return _configuration->getUInt(key, defaultValue);
}

std::string Settings::getString(const std::string& key, const std::string& defaultValue) const
{
    return _configuration->getString(key, defaultValue);
}

std::int64_t Settings::getInt64(const std::string& key, std::int64_t defaultValue) const
{
    const std::string text = _configuration->getString(key, Poco::NumberFormatter::format(defaultValue));
    Poco::Int64 value = 0;
    if (Poco::NumberParser::tryParse64(text, value, ','))
        return value;
    return defaultValue;
}

bool Settings::has(const std::string& key) const
{
    return _configuration->hasProperty(key);
}

std::vector<std::string> Settings::keys(const std::string& key) const
{
    Poco::Util::AbstractConfiguration::Keys names;
    _configuration->keys(key, names);
    return names;
}

void Settings::setInt(const std::string& key, int value)
{
    // Committed by the store's writer: the configuration's lock, which its readers take, is not
    // held through the commit, which another account's disk load may make long.
    platform::DeferredRegistryWrites deferred;
    _configuration->setInt(key, value);
    deferred.await();
}

void Settings::setString(const std::string& key, const std::string& value)
{
    // Committed by the store's writer: the configuration's lock, which its readers take, is not
    // held through the commit, which another account's disk load may make long.
    platform::DeferredRegistryWrites deferred;
    _configuration->setString(key, value);
    deferred.await();
}

void Settings::setInt64(const std::string& key, std::int64_t value)
{
    // Committed by the store's writer: the configuration's lock, which its readers take, is not
    // held through the commit, which another account's disk load may make long.
    platform::DeferredRegistryWrites deferred;
    _configuration->setString(key, Poco::NumberFormatter::format(static_cast<Poco::Int64>(value)));
    deferred.await();
}

} // namespace setting
