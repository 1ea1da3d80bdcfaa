/*
 * Judges whether a page may use the plug-in, and finds the module's own file and version.
 * GetPluginPaths looks the module up among the loaded objects; its path leads ReadPluginVersion to
 * the version, and ReadOriginPolicy looks for its settings in a module folder of that form.
 * IsDomainAllowed cuts a location down to its origin with PageOrigin and puts it to such a policy,
 * unless the registry switch lets the page through. A failed lookup ends as empty text, and an
 * unreadable switch leaves the check on.
 */
#include "plugin/Helper.h"

#include "common/Log.h"
#include "common/OriginPolicy.h"
#include "common/TextConversion.h"
#include "platform/FileVersion.h"
#include "platform/Registry.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <vector>

namespace Helper {

namespace {

// Matched against the name the loader used, before links are resolved; a module loaded under
// another name is found by address instead.
const char kModuleFileName[] = "libnppluginzelvo.so";

Poco::Logger& helperLogger()
{
    return Poco::Logger::get("Helper");
}

std::string& storedVersion()
{
    static std::string version;
    return version;
}

std::string baseName(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string realFile(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

int findByName(dl_phdr_info* info, size_t, void* data)
{
    auto* found = static_cast<std::string*>(data);
    if (info->dlpi_name != nullptr && baseName(info->dlpi_name) == kModuleFileName)
    {
        *found = info->dlpi_name;
        // A non-zero answer stops the walk, so the first object with this name wins.
        return 1;
    }
    return 0;
}

std::vector<std::string> splitList(const std::string& value)
{
    std::vector<std::string> items;
    // Blank entries are dropped and the rest trimmed: " a.com ; ;b.com" gives "a.com" and "b.com".
    const Poco::StringTokenizer tokens(value, ";",
                                       Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& token : tokens)
        items.push_back(token);
    return items;
}

// The value's data as Windows keeps it: numbers little-endian, texts UTF-16 with their
// terminating null. Empty for a missing value.
std::vector<unsigned char> storedBytes(platform::RegistryKey& key, const std::string& name)
{
    std::vector<unsigned char> bytes;
    // Lowest byte first: 0x0102 with size 4 gives 02 01 00 00.
    auto appendLittleEndian = [&bytes](std::uint64_t number, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            bytes.push_back(static_cast<unsigned char>(number >> (8 * i)));
    };
    switch (key.type(name))
    {
    case platform::RegistryKey::REGT_DWORD:
        appendLittleEndian(static_cast<std::uint32_t>(key.getInt(name)), 4);
        break;
    case platform::RegistryKey::REGT_QWORD:
        appendLittleEndian(static_cast<std::uint64_t>(key.getInt64(name)), 8);
        break;
    case platform::RegistryKey::REGT_BINARY:
        for (char byte : key.getBinary(name))
            bytes.push_back(static_cast<unsigned char>(byte));
        break;
    case platform::RegistryKey::REGT_STRING:
    case platform::RegistryKey::REGT_STRING_EXPAND:
        // The null counts towards the length: "1" gives 31 00 00 00, which still fits a 32-bit
        // number, while "10" gives six bytes.
        for (char16_t unit : common::toUtf16(key.getString(name)) + u'\0')
            appendLittleEndian(unit, 2);
        break;
    case platform::RegistryKey::REGT_NONE:
        break;
    }
    return bytes;
}

} // namespace

std::string GetPluginVersion()
{
    std::string& stored = storedVersion();
    // An empty answer does not count as stored, so a failed read is tried again on the next call.
    if (stored.empty())
        stored = ReadPluginVersion();
    return stored;
}

std::string ReadPluginVersion()
{
    std::string folder;
    std::string path;
    GetPluginPaths(folder, path);
    if (path.empty())
        return std::string();
    std::uint16_t numbers[4] = {0, 0, 0, 0};
    if (platform::getFileVersion(path, numbers) != 0)
        return std::string();
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "."
           + std::to_string(numbers[3]);
}

std::string FolderOf(const std::string& path)
{
    const std::string::size_type separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

void GetPluginPaths(std::string& folder, std::string& path)
{
    std::string loaded;
    ::dl_iterate_phdr(findByName, &loaded);
    if (loaded.empty())
    {
        FindModuleByAddress(folder, path);
        return;
    }
    path = realFile(loaded);
    folder = FolderOf(path);
}

void FindModuleByAddress(std::string& folder, std::string& path)
{
    folder.clear();
    path.clear();
    Dl_info info{};
    // Asks for the object that holds this very function: the shared library when the code was
    // loaded as one, the program itself when it was linked in.
    if (::dladdr(reinterpret_cast<void*>(&FindModuleByAddress), &info) == 0 || info.dli_fname == nullptr
        || *info.dli_fname == '\0')
    {
        LOG_ERROR(helperLogger(), "dladdr found no module for its own code");
        return;
    }
    path = realFile(info.dli_fname);
    folder = FolderOf(path);
}

std::string PageOrigin(const std::string& location)
{
    // Read as written (no case folding, which would let "ZELVO.COM" pass as "zelvo.com"): the
    // authority ends at the first '/', '\\', '?' or '#', as browsers read it, and only its
    // part after the last '@' names the host.
    const std::string::size_type separator = location.find("://");
    if (separator == std::string::npos || separator == 0)
        return std::string();
    const std::string scheme = location.substr(0, separator);
    const std::string::size_type start = separator + 3;
    const std::string::size_type end = location.find_first_of("/\\?#", start);
    std::string authority = location.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (authority.empty())
        return std::string();
    return scheme + "://" + authority;
}

common::OriginPolicy ReadOriginPolicy(const std::string& moduleFolder)
{
    // These stand when the file or the setting is missing; a setting that is present replaces the
    // list and does not add to it.
    std::string domains = "zelvo.com;zelvo-test.com";
    std::string suffixes;
    const std::string file = moduleFolder + "zelvo-service.properties";
    try
    {
        // An empty folder would turn file into a name relative to the working directory, so it is
        // not looked up.
        if (!moduleFolder.empty() && Poco::File(file).exists())
        {
            Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> properties(
                new Poco::Util::PropertyFileConfiguration(file));
            domains = properties->getString("WsHTTPSServer.domains", domains);
            suffixes = properties->getString("WsHTTPSServer.developmentSuffixes", suffixes);
        }
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(helperLogger(), "the domain settings of " << file << " cannot be read: " << e.displayText());
    }
    return common::OriginPolicy(splitList(domains), splitList(suffixes), false);
}

bool IsDomainAllowed(const std::string& location, const common::OriginPolicy& policy)
{
    // Tested before the switch, so even a disabled check does not let in a page without a
    // location.
    if (location.empty())
    {
        LOG_ERROR(Poco::Logger::root(), "Connections are not allowed from a page without a location");
        return false;
    }
    if (IsDomainCheckDisabled())
        return true;
    const std::string origin = PageOrigin(location);
    // A location that yields no origin is refused without asking the policy; a negative answer
    // from check is a refusal.
    if (!origin.empty() && policy.check(origin) >= 0)
        return true;
    LOG_ERROR(Poco::Logger::root(), "Connections are not allowed from \"" << origin << "\" domain");
    return false;
}

bool IsDomainCheckDisabled()
{
    try
    {
        platform::RegistryKey key("HKEY_LOCAL_MACHINE\\software\\zelvo\\Config", true);
        const std::vector<unsigned char> bytes = storedBytes(key, "ignore_domain");
        // Read as a 32-bit number whatever its type: a value longer than that fails the read.
        if (bytes.empty() || bytes.size() > 4)
            return false;
        std::uint32_t number = 0;
        // Fewer than four bytes count as the low ones, with zeros above: a single 01 reads as 1,
        // and the text "0" (30 00 00 00) reads as 0x30, hence as on.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            number |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
        return number != 0;
    }
    catch (...)
    {
        // When the registry cannot be read, the domain check stays in force.
        return false;
    }
}

} // namespace Helper
