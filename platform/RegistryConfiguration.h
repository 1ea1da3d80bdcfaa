// A Poco::Util::AbstractConfiguration over a registry key, like
// Poco::Util::WinRegistryConfiguration: property "a.b.c" is value c of key <root>\a\b, and
// "c" is value c of the root key. Strings read as written, REG_EXPAND_SZ expanded, numbers
// (REG_DWORD, REG_QWORD) as decimal text, binary values as their raw bytes. setRaw writes a
// REG_SZ. Keys enumerate as their subkeys followed by their values.
#pragma once

#include <Poco/Util/AbstractConfiguration.h>

#include <memory>
#include <string>

namespace platform {

class RegistryKey;

class RegistryConfiguration : public Poco::Util::AbstractConfiguration
{
public:
    // rootPath: a key name as RegistryKey takes it ("HKEY_LOCAL_MACHINE\SOFTWARE\zelvo").
    explicit RegistryConfiguration(const std::string& rootPath, bool readOnly = false);

    const std::string& rootPath() const { return _rootPath; }

protected:
    ~RegistryConfiguration() override;

    bool getRaw(const std::string& key, std::string& value) const override;
    void setRaw(const std::string& key, const std::string& value) override;
    void enumerate(const std::string& key, Keys& range) const override;

private:
    // The registry key path of "a.b" ("<root>\a") and the value name ("b").
    std::string keyPathOf(const std::string& key, std::string& valueName) const;

    std::string _rootPath;
    bool _readOnly;
};

} // namespace platform
