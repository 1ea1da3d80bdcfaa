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

Poco::AutoPtr<Poco::Util::AbstractConfiguration> Settings::reader() const
{
    // A configuration holds its own lock across each read it makes of the store, which may wait
    // for a writer's commit; a view of its own lets a reader (the link's thread among them) pass
    // another thread's slow walk of the keys. The store keeps concurrent reads apart itself.
    return _configuration->createView("");
}

std::shared_ptr<Settings> Settings::createView(const std::string& prefix) const
{
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> view = _configuration->createView(prefix);
    return std::make_shared<Settings>(view.get(), true);
}

bool Settings::getBool(const std::string& key, bool defaultValue) const
{
    return reader()->getBool(key, defaultValue);
}

int Settings::getInt(const std::string& key, int defaultValue) const
{
    return reader()->getInt(key, defaultValue);
}

unsigned Settings::getUInt(const std::string& key, unsigned defaultValue) const
{
    return reader()->getUInt(key, defaultValue);
}

std::string Settings::getString(const std::string& key, const std::string& defaultValue) const
{
    return reader()->getString(key, defaultValue);
}

std::int64_t Settings::getInt64(const std::string& key, std::int64_t defaultValue) const
{
    const std::string text = reader()->getString(key, Poco::NumberFormatter::format(defaultValue));
    Poco::Int64 value = 0;
    if (Poco::NumberParser::tryParse64(text, value, ','))
        return value;
    return defaultValue;
}

bool Settings::has(const std::string& key) const
{
    return reader()->hasProperty(key);
}

std::vector<std::string> Settings::keys(const std::string& key) const
{
    Poco::Util::AbstractConfiguration::Keys names;
    reader()->keys(key, names);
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

void Settings::setString(const std::string& key, const std::string& value, std::function<void(std::exception_ptr)> done)
{
    platform::DeferredRegistryWrites deferred;
    _configuration->setString(key, value);
    deferred.whenDone(std::move(done));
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
