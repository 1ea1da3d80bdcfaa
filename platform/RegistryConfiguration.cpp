/*
 * Maps Poco's dotted property names onto registry keys and values. Reads, writes and listings each
 * open a RegistryKey for that one call, so this class keeps no values between calls. Reads and
 * listings open it read-only whatever the constructor was told; the constructor's flag matters to
 * setRaw alone, where the key itself refuses the write.
 */
#include "platform/RegistryConfiguration.h"

#include "platform/Registry.h"

#include <Poco/NumberFormatter.h>
#include <Poco/String.h>

namespace platform {

RegistryConfiguration::RegistryConfiguration(const std::string& rootPath, bool readOnly)
    : _rootPath(rootPath)
    , _readOnly(readOnly)
{
    // Paths below are joined with a backslash of their own; one left here would make an empty
    // component, which RegistryKey refuses.
    while (!_rootPath.empty() && _rootPath.back() == '\\')
        _rootPath.pop_back();
}

RegistryConfiguration::~RegistryConfiguration() = default;

std::string RegistryConfiguration::keyPathOf(const std::string& key, std::string& valueName) const
{
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos)
    {
        valueName = key;
        return _rootPath;
    }
    // "Config.Sub.value" gives value "value" of <root>\Config\Sub; a name ending in a dot gives
    // "", the key's default value.
    valueName = key.substr(dot + 1);
    return _rootPath + "\\" + Poco::translate(key.substr(0, dot), ".", "\\");
}

bool RegistryConfiguration::getRaw(const std::string& key, std::string& value) const
{
    std::string valueName;
    RegistryKey registryKey(keyPathOf(key, valueName), true);
    // type() answers REGT_NONE for a missing key too, so an absent property returns false instead
    // of meeting a getter's NotFoundException.
    switch (registryKey.type(valueName))
    {
    case RegistryKey::REGT_STRING:
        value = registryKey.getString(valueName);
        return true;
    case RegistryKey::REGT_STRING_EXPAND:
        value = registryKey.getStringExpand(valueName);
        return true;
    case RegistryKey::REGT_DWORD:
        value = Poco::NumberFormatter::format(static_cast<unsigned>(registryKey.getInt(valueName)));
        return true;
    case RegistryKey::REGT_QWORD:
        value = Poco::NumberFormatter::format(registryKey.getInt64(valueName));
        return true;
    case RegistryKey::REGT_BINARY:
    {
        const std::vector<char> bytes = registryKey.getBinary(valueName);
        value.assign(bytes.begin(), bytes.end());
        return true;
    }
    case RegistryKey::REGT_NONE:
        return false;
    }
    return false;
}

void RegistryConfiguration::setRaw(const std::string& key, const std::string& value)
{
    std::string valueName;
    RegistryKey registryKey(keyPathOf(key, valueName), _readOnly);
    // Replaces a value of any former type: a REG_DWORD written through here becomes text.
    registryKey.setString(valueName, value);
}

void RegistryConfiguration::enumerate(const std::string& key, Keys& range) const
{
    const std::string path = key.empty() ? _rootPath : _rootPath + "\\" + Poco::translate(key, ".", "\\");
    RegistryKey registryKey(path, true);
    std::vector<std::string> names;
    registryKey.subKeys(names);
    range.assign(names.begin(), names.end());
    registryKey.values(names);
    range.insert(range.end(), names.begin(), names.end());
}

} // namespace platform
