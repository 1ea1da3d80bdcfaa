// setting::RegistrySettings: the settings store over a registry key ("a.b.c" is value c of
// key <root>\a\b; every value written as REG_SZ, strings and numbers read back as text).
#pragma once

#include "service/settings/Settings.h"

namespace setting {

class RegistrySettings : public Settings
{
public:
    // root: a full key path starting with the hive ("HKEY_LOCAL_MACHINE\SOFTWARE\zelvo").
    explicit RegistrySettings(const std::string& root);
};

} // namespace setting
