/*
 * Maps a textual registry key such as HKLM\Software\Foo onto a RegistryStore backed by a .db file,
 * with one file per hive. The key text is split once, at construction, into a hive and its
 * components; the hive picks the store, and later calls hand that store the components plus a
 * value name. Setters wrap their argument in a typed Value and share one write path that refuses
 * read-only keys. Typed getters share one read path that throws when the value is absent or has a
 * type they do not accept.
 */
#include "platform/Registry.h"

#include "platform/EnvironmentStrings.h"
#include "platform/Folders.h"
#include "platform/MachineRoot.h"
#include "platform/RegistryStore.h"
#include "platform/SessionUser.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

#include <unistd.h>

namespace platform {

namespace {

// The enumerator order matters: fullName() uses it as the index into hiveNames.
enum class Hive
{
    LocalMachine,
    CurrentUser
};

struct KeyName
{
    // The hive is held apart from parts, so parts is empty when the key names the hive itself.
    Hive hive;
    std::vector<std::string> parts;
};

// The hive name matches in any case, while the components keep theirs. For example,
// "hklm\Software\Foo\" splits into hklm, Software, Foo and an empty tail; the tail is dropped,
// leaving LocalMachine with {Software, Foo}.
KeyName parseKeyName(const std::string& key)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = key.find('\\', start);
        parts.push_back(key.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        // After a trailing backslash start equals key.size(), which substr accepts, giving an
        // empty last part.
        start = end + 1;
    }
    // The size check keeps at least one part for front() below, so an empty key fails as an
    // unknown hive. Only one empty tail is removed: a key ending in two backslashes still has an
    // empty component and is rejected in the loop.
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back(); // one trailing backslash, as reg.exe accepts
    const std::string hive = Poco::toUpper(parts.front());
    KeyName name{Hive::LocalMachine, {}};
    if (hive == "HKEY_LOCAL_MACHINE" || hive == "HKLM")
        name.hive = Hive::LocalMachine;
    else if (hive == "HKEY_CURRENT_USER" || hive == "HKCU")
        name.hive = Hive::CurrentUser;
    else
        throw Poco::InvalidArgumentException("unknown registry hive", key);
    for (std::size_t i = 1; i < parts.size(); ++i)
    {
        if (parts[i].empty())
            throw Poco::InvalidArgumentException("empty registry key name component", key);
        name.parts.push_back(parts[i]);
    }
    return name;
}

const char* const registryFolder = "var/lib/zelvo/registry";

std::unique_ptr<RegistryStore> localMachineStore()
{
    // The callback captures folder by value because this local is gone once the function returns.
    const std::string folder = underMachineRoot(registryFolder);
    return std::make_unique<RegistryStore>(
        folder + "/HKLM.db", 0600, [folder] { return makeMachineFolders(folder, 0755); }, folder + "/HKLM-copy.db");
}

// The effective user id decides the location: root's hive lies under the machine folder, any other
// user's under their home.
std::unique_ptr<RegistryStore> currentUserStore()
{
    const unsigned uid = ::geteuid();
    if (uid == 0)
    {
        const std::string folder = underMachineRoot(registryFolder);
        return std::make_unique<RegistryStore>(folder + "/users/0.db", 0600, [folder] {
            // The shared parent has to exist before users can be made below it, so its error code
            // is returned first. The parent gets 0755, but users gets 0700.
            if (const int err = makeMachineFolders(folder, 0755))
                return err;
            return makeFoldersBelow(folder, {"users"}, 0700, -1, -1, true);
        });
    }
    const std::string home = userHome(uid);
    const std::vector<std::string> parts{".local", "share", "zelvo", "registry"};
    std::string path = home;
    for (auto& part : parts)
        path += "/" + part;
    // With an empty home the path would begin at /.local, so the callback reports ENOENT instead
    // of creating folders there.
    return std::make_unique<RegistryStore>(path + "/HKCU.db", 0600, [home, parts] {
        return home.empty() ? ENOENT : makeFoldersBelow(home, parts, 0700, -1, -1, true);
    });
}

const char* const hiveNames[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};

} // namespace

class RegistryKey::Impl
{
public:
    // A malformed key throws from parseKeyName before a store is made.
    Impl(const std::string& key, bool openReadOnly) : name(parseKeyName(key)), readOnly(openReadOnly)
    {
        store = name.hive == Hive::LocalMachine ? localMachineStore() : currentUserStore();
    }

    // Gives the normalised spelling: a key opened as "hkcu\Foo\" reports HKEY_CURRENT_USER\Foo.
    std::string fullName() const
    {
        std::string text = hiveNames[static_cast<int>(name.hive)];
        for (auto& part : name.parts)
            text += "\\" + part;
        return text;
    }

    // Setters reach this through write(); create(), deleteValue() and deleteKey() call the store
    // directly, so they must call it themselves first.
    void checkWritable() const
    {
        if (readOnly)
            throw Poco::InvalidAccessException("registry key opened read-only", fullName());
    }

    void write(const std::string& valueName, const RegistryStore::Value& value)
    {
        checkWritable();
        store->writeValue(name.parts, valueName, value);
    }

    // The value, which must be of one of the types given; else Poco::NotFoundException.
    RegistryStore::Value read(const std::string& valueName, std::initializer_list<int> types)
    {
        RegistryStore::Value value;
        if (!store->readValue(name.parts, valueName, value))
            throw Poco::NotFoundException(fullName(), valueName);
        for (int type : types)
        {
            if (value.type == type)
                return value;
        }
        throw Poco::NotFoundException(fullName() + " (value of another type)", valueName);
    }

    KeyName name;
    bool readOnly;
    std::unique_ptr<RegistryStore> store;
};

RegistryKey::RegistryKey(const std::string& key, bool readOnly) : _impl(std::make_unique<Impl>(key, readOnly))
{
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it.
RegistryKey::~RegistryKey() = default;

void RegistryKey::setString(const std::string& name, const std::string& value)
{
    RegistryStore::Value stored;
    stored.type = REGT_STRING;
    stored.bytes = value;
    _impl->write(name, stored);
}

// An expandable string is accepted too, but its variables come back unexpanded.
std::string RegistryKey::getString(const std::string& name)
{
    return _impl->read(name, {REGT_STRING, REGT_STRING_EXPAND}).bytes;
}

void RegistryKey::setStringExpand(const std::string& name, const std::string& value)
{
    RegistryStore::Value stored;
    stored.type = REGT_STRING_EXPAND;
    stored.bytes = value;
    _impl->write(name, stored);
}

// Expansion happens at read time and also applies to values stored as plain strings.
std::string RegistryKey::getStringExpand(const std::string& name)
{
    return expandEnvironmentStrings(_impl->read(name, {REGT_STRING, REGT_STRING_EXPAND}).bytes);
}

void RegistryKey::setInt(const std::string& name, int value)
{
    RegistryStore::Value stored;
    stored.type = REGT_DWORD;
    stored.number = static_cast<std::uint32_t>(value); // a DWORD is unsigned 32-bit
    _impl->write(name, stored);
}

// Reverses the cast in setInt: -1 is stored as 4294967295 and comes back as -1.
int RegistryKey::getInt(const std::string& name)
{
    return static_cast<int>(static_cast<std::uint32_t>(_impl->read(name, {REGT_DWORD}).number));
}

void RegistryKey::setInt64(const std::string& name, std::int64_t value)
{
    RegistryStore::Value stored;
    stored.type = REGT_QWORD;
    stored.number = value;
    _impl->write(name, stored);
}

// A DWORD is widened without sign, so -1 written by setInt reads here as 4294967295.
std::int64_t RegistryKey::getInt64(const std::string& name)
{
    const RegistryStore::Value value = _impl->read(name, {REGT_QWORD, REGT_DWORD});
    return value.type == REGT_DWORD ? static_cast<std::int64_t>(static_cast<std::uint32_t>(value.number))
                                    : value.number;
}

void RegistryKey::setBinary(const std::string& name, const std::vector<char>& value)
{
    RegistryStore::Value stored;
    stored.type = REGT_BINARY;
    stored.bytes.assign(value.begin(), value.end());
    _impl->write(name, stored);
}

std::vector<char> RegistryKey::getBinary(const std::string& name)
{
    const std::string bytes = _impl->read(name, {REGT_BINARY}).bytes;
    return std::vector<char>(bytes.begin(), bytes.end());
}

void RegistryKey::create()
{
    _impl->checkWritable();
    _impl->store->createKey(_impl->name.parts);
}

// An absent value gives REGT_NONE rather than an exception; exists(name) tells it from a stored
// value of that type.
RegistryKey::Type RegistryKey::type(const std::string& name)
{
    RegistryStore::Value value;
    if (!_impl->store->readValue(_impl->name.parts, name, value))
        return REGT_NONE;
    return static_cast<Type>(value.type);
}

bool RegistryKey::exists()
{
    return _impl->store->keyExists(_impl->name.parts);
}

bool RegistryKey::exists(const std::string& name)
{
    RegistryStore::Value value;
    return _impl->store->readValue(_impl->name.parts, name, value);
}

void RegistryKey::deleteValue(const std::string& name)
{
    _impl->checkWritable();
    _impl->store->deleteValue(_impl->name.parts, name);
}

void RegistryKey::deleteKey()
{
    _impl->checkWritable();
    _impl->store->deleteKey(_impl->name.parts);
}

void RegistryKey::subKeys(std::vector<std::string>& keys)
{
    // The assignment replaces whatever the caller's vector held.
    keys = _impl->store->subKeys(_impl->name.parts);
}

void RegistryKey::values(std::vector<std::string>& names)
{
    names = _impl->store->valueNames(_impl->name.parts);
}

bool RegistryKey::isReadOnly() const
{
    return _impl->readOnly;
}

std::string RegistryKey::name() const
{
    return _impl->fullName();
}

std::string RegistryKey::typeName(Type type)
{
    switch (type)
    {
    case REGT_NONE:
        return "REG_NONE";
    case REGT_STRING:
        return "REG_SZ";
    case REGT_STRING_EXPAND:
        return "REG_EXPAND_SZ";
    case REGT_BINARY:
        return "REG_BINARY";
    case REGT_DWORD:
        return "REG_DWORD";
    case REGT_QWORD:
        return "REG_QWORD";
    }
    // Reached when type holds a number outside the enumerators, which the unchecked cast in type()
    // can produce.
    return "REG_NONE";
}

// Searches through typeName() so the spellings live in one place, ignoring case: "reg_dword" gives
// REGT_DWORD. A new type must be added to this list as well as to that switch.
RegistryKey::Type RegistryKey::typeFromName(const std::string& name)
{
    const std::string upper = Poco::toUpper(name);
    for (Type type : {REGT_NONE, REGT_STRING, REGT_STRING_EXPAND, REGT_BINARY, REGT_DWORD, REGT_QWORD})
    {
        if (typeName(type) == upper)
            return type;
    }
    throw Poco::InvalidArgumentException("unknown registry value type", name);
}

void keepRegistryForPageThread()
{
    // Each hive on its own: one that cannot be read now is read later on the thread that reads
    // them again, and the other is kept all the same.
    std::exception_ptr first;
    for (std::unique_ptr<RegistryStore> (*store)() : {&localMachineStore, &currentUserStore})
    {
        try
        {
            // The store is a temporary, destroyed at the end of this statement.
            store()->keepForPageThread();
        }
        catch (...)
        {
            if (!first)
                first = std::current_exception();
        }
    }
    // Rethrown only after both hives were tried; if both fail, the local machine's error is
    // reported and the other dropped.
    if (first)
        std::rethrow_exception(first);
}

} // namespace platform
