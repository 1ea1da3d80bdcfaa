// The registry stand-in, shaped like Poco::Util::WinRegistryKey. Each hive is one SQLite
// database: HKEY_LOCAL_MACHINE in <root>/var/lib/zelvo/registry/HKLM.db (0600: its owner's,
// root in production, so that no other account can hold a lock on it), of which every write
// leaves a whole copy readable by all in HKLM-copy.db beside it, which every other account
// reads; HKEY_CURRENT_USER, private to its user
// (0600 in a 0700 folder): root's in <root>/var/lib/zelvo/registry/users/0.db, another user's
// in ~/.local/share/zelvo/registry/HKCU.db (their profile, as Windows keeps NTUSER.DAT).
// Key and value names are case-insensitive (Unicode case folding) and keep the case first
// written; values are typed. Every write is one transaction in the rollback journal (not
// WAL, which would need readers to write), so it is atomic and visible at once to every
// process (the copy once the write is done); writers from several threads and processes wait
// for each other (busy time-out) instead of failing. Readers never create anything. A RegistryKey object may be used from
// several threads. The thread that serves pages reads the hives from memory (see
// keepRegistryForPageThread and platform/RegistryStore.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class RegistryKey
{
public:
    enum Type
    {
        REGT_NONE = 0,
        REGT_STRING = 1,
        REGT_STRING_EXPAND = 2,
        REGT_BINARY = 3,
        REGT_DWORD = 4,
        REGT_QWORD = 11
    };

    // key: "HKEY_LOCAL_MACHINE\SOFTWARE\zelvo\Config", also "HKLM\...", "HKEY_CURRENT_USER\..."
    // and "HKCU\..."; '/' is not a separator (it is a legal name character, as on Windows).
    // An unknown hive or an empty key name component throws Poco::InvalidArgumentException.
    // Nothing is opened or created until the first use.
    explicit RegistryKey(const std::string& key, bool readOnly = false);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Writers create the key (and its parents) when missing and replace the value whatever
    // its former type. A read-only key throws Poco::InvalidAccessException.
    // Getters throw Poco::NotFoundException for a missing key or value, and also (as the
    // framework's registry key does) when the value has another type than the getter reads;
    // except that getString also reads REG_EXPAND_SZ unexpanded, getStringExpand also reads
    // REG_SZ, and getInt64 also reads REG_DWORD. Storage failures throw Poco::IOException.
    void setString(const std::string& name, const std::string& value);
    std::string getString(const std::string& name);
    void setStringExpand(const std::string& name, const std::string& value);
    // The value with %NAME% environment references expanded (names in any case; Windows'
    // well-known ones such as %SystemRoot%, %ProgramFiles% or %LOCALAPPDATA% are our folders
    // when the environment lacks them; unknown ones are left as written).
    std::string getStringExpand(const std::string& name);
    void setInt(const std::string& name, int value);
    int getInt(const std::string& name);
    void setInt64(const std::string& name, std::int64_t value);
    std::int64_t getInt64(const std::string& name);
    void setBinary(const std::string& name, const std::vector<char>& value);
    std::vector<char> getBinary(const std::string& name);

    // Creates the key and its missing parents (RegCreateKeyEx); nothing when it exists.
    void create();

    // REGT_NONE for a missing key or value. "" names the key's default value.
    Type type(const std::string& name);
    bool exists();
    bool exists(const std::string& name);

    // Deleting a missing value or key is not an error. deleteKey removes the key, its
    // subkeys and their values.
    void deleteValue(const std::string& name);
    void deleteKey();

    // Names of the direct subkeys / values, as first written, sorted case-insensitively.
    // A missing key has none.
    void subKeys(std::vector<std::string>& keys);
    void values(std::vector<std::string>& names);

    bool isReadOnly() const;

    // "HKEY_LOCAL_MACHINE\SOFTWARE\zelvo\Config": the full name with the hive spelled out.
    std::string name() const;

    // Type names as reg.exe writes them ("REG_SZ", "REG_DWORD", ...) and back;
    // typeFromName throws Poco::InvalidArgumentException for an unknown name.
    static std::string typeName(Type type);
    static Type typeFromName(const std::string& name);

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

// Before the thread that serves pages serves (off it, waiting as a read does): both hives of this
// process's user read and kept for that thread, which from then on reads them in memory as every
// commit of the process leaves them (platform::registryCurrentForPageThread tells it when another
// process changed them). A hive that cannot be read throws; that thread then reads it at its first
// read (a wait, which test builds forbid there).
void keepRegistryForPageThread();

} // namespace platform
