/*
 * Answers management-interface style queries (operating system, processor, video adapter, base
 * board) from the text files Linux keeps under proc, sys, etc and run, and finds disk serials and
 * sizes. firstObject() picks the builder for a class name, and a file that cannot be read mostly
 * just leaves its property out. The disk queries go from the mount table through backingDevices()
 * to device folders under sys, and from there to a serial or a size. The methods share only the
 * root path set by the constructor, and every file is read again at each call, so a test can put a
 * whole tree in place of the real machine.
 */
#include "service/sysinfo/SystemProbe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace service {

namespace fs = std::filesystem;

WmiValue WmiValue::bstr(const std::string& text)
{
    WmiValue value;
    value.type = Type::BStr;
    value.text = text;
    return value;
}

namespace {

// All numeric kinds share one signed 64-bit field; the type tells a reader how to take it.
WmiValue numberValue(WmiValue::Type type, std::int64_t number)
{
    WmiValue value;
    value.type = type;
    value.number = number;
    return value;
}

} // namespace

WmiValue WmiValue::ui4(std::uint32_t number)
{
    return numberValue(Type::UI4, number);
}

WmiValue WmiValue::i4(std::int32_t number)
{
    return numberValue(Type::I4, number);
}

WmiValue WmiValue::i8(std::int64_t number)
{
    return numberValue(Type::I8, number);
}

WmiValue WmiValue::ui8(std::uint64_t number)
{
    // A number above the signed range keeps its bits but reads as negative: 18446744073709551615
    // is stored as -1, so a reader must cast back when the type is UI8.
    return numberValue(Type::UI8, static_cast<std::int64_t>(number));
}

namespace {

const char* const kOperatingSystem = "Win32_OperatingSystem";
const char* const kProcessor = "Win32_Processor";
const char* const kVideoController = "Win32_VideoController";
const char* const kBaseBoard = "Win32_BaseBoard";

// Blanks are compared one by one, so the result depends on no locale and bytes above 127 are left
// alone. A zero byte is not a blank, which diskSerial() has to allow for.
std::string trim(const std::string& text)
{
    const auto isBlank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Reads to the end of the stream instead of asking for a size, since files under proc report a
// size of 0. An empty file gives "", a file that cannot be opened gives no value.
std::optional<std::string> readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line of a file, trimmed; "" when it cannot be read.
std::string readLine(const std::string& path)
{
    const auto text = readText(path);
    if (!text)
        return "";
    // Without a line end find() gives npos, and substr() then takes the whole text.
    return trim(text->substr(0, text->find('\n')));
}

// The whole trimmed text must be the number: "1080" is accepted, "1080i" and "" are not. With base
// 16 a leading "0x" is allowed, as the vendor and device files have it.
std::optional<std::uint64_t> readNumber(const std::string& text, int base = 10)
{
    const std::string digits = trim(text);
    if (digits.empty())
        return std::nullopt;
    try
    {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(digits, &used, base);
        // stoull stops quietly at the first character it cannot use, so the count of used
        // characters is what rejects trailing text.
        if (used != digits.size())
            return std::nullopt;
        return value;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

// "key : value" lines of one block of proc/cpuinfo (the first processor).
std::map<std::string, std::string> firstCpuBlock(const std::string& text, int& processors)
{
    std::map<std::string, std::string> block;
    std::istringstream in(text);
    std::string line;
    processors = 0;
    while (std::getline(in, line))
    {
        const std::size_t colon = line.find(':');
        // The blank lines between the processors' blocks have no colon and fall out here.
        if (colon == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, colon));
        if (key == "processor")
            ++processors;
        // Counting goes on to the end of the file, but fields are taken only until the second
        // "processor" line. emplace keeps the first value when a key is repeated.
        if (processors <= 1)
            block.emplace(key, trim(line.substr(colon + 1)));
    }
    return block;
}

// "Name:   1234 kB" lines of proc/meminfo, the number as text.
std::map<std::string, std::string> memoryFigures(const std::string& text)
{
    std::map<std::string, std::string> figures;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Extraction skips the padding and stops at the next blank, so "   16318412 kB" gives
        // "16318412" without its unit.
        std::istringstream rest(line.substr(colon + 1));
        std::string number;
        rest >> number;
        figures[line.substr(0, colon)] = number;
    }
    return figures;
}

// The width is a minimum, filled with zeros: 0x407 at width 4 gives "0407". The buffer holds the
// eight digits an unsigned can need, and a width up to 15.
std::string lowerHex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

// An empty member means the id was not found in the list.
struct PciNames
{
    std::string vendor;
    std::string device;
};

// Vendor and device names from a pci.ids file ("vvvv  name", "\tdddd  name").
PciNames pciNames(const std::string& file, const std::string& vendor, const std::string& device)
{
    PciNames names;
    std::ifstream in(file);
    std::string line;
    bool inVendor = false;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        // A line without a leading tab opens a new vendor. Once the wanted vendor has been seen,
        // the next such line ends its devices, and reading on could only pick up another vendor's
        // device with the same id.
        if (line[0] != '\t')
        {
            if (inVendor)
                break;
            // Ids are compared as text, so callers must pass four lower-case hex digits. The
            // length test leaves room for the id, two blanks and at least one character of name.
            if (line.size() > 6 && line.compare(0, 4, vendor) == 0 && line[4] == ' ')
            {
                names.vendor = trim(line.substr(4));
                inVendor = true;
            }
            continue;
        }
        // A second tab marks a subsystem line below a device; without that test its id could be
        // taken for a device's.
        if (inVendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0 && line[5] == ' ')
            names.device = trim(line.substr(5));
    }
    return names;
}

// The management interface's date form for a day.
std::string wmiDate(std::time_t time)
{
    // The day is taken in UTC and the time of day is written as zeros: 1709251200 gives
    // "20240301000000.000000-000".
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d000000.000000-000", &parts);
    return text;
}

// The build date of proc/sys/kernel/version: Debian's "(2024-01-31)" or uname's trailing
// "Mon Jan 29 10:00:00 UTC 2024".
std::optional<std::string> kernelBuildDate(const std::string& version)
{
    const std::size_t open = version.rfind('(');
    // A date is ten characters long, so the closing bracket must stand eleven places after the
    // opening one; the size test comes first to keep that index inside the text.
    if (open != std::string::npos && version.size() >= open + 12 && version[open + 11] == ')')
    {
        std::tm parts{};
        const std::string day = version.substr(open + 1, 10);
        if (strptime(day.c_str(), "%Y-%m-%d", &parts))
            return wmiDate(timegm(&parts));
    }
    std::istringstream words(version);
    std::vector<std::string> all;
    for (std::string word; words >> word;)
        all.push_back(word);
    // The words are counted from the end, because the text before the date varies in length. The
    // last but one is the zone name, which is left out: "Mon Jan 29 10:00:00 UTC 2024" becomes
    // "Mon Jan 29 10:00:00 2024".
    if (all.size() >= 6)
    {
        const std::string tail = all[all.size() - 6] + " " + all[all.size() - 5] + " " + all[all.size() - 4] + " "
                                 + all[all.size() - 3] + " " + all[all.size() - 1];
        std::tm parts{};
        const char* end = strptime(tail.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
        // strptime returns where it stopped, so only a tail used up completely counts as a date.
        if (end && *end == '\0')
            return wmiDate(timegm(&parts));
    }
    return std::nullopt;
}

// Brings a module's file name and its name under sys/module to one form:
// "kernel/drivers/foo-bar.ko.xz" and "foo_bar" both give "foo_bar". The kernel shows underscores
// where the file may have dashes.
std::string moduleBaseName(const std::string& path)
{
    std::string name = fs::path(path).filename().string();
    name = name.substr(0, name.find(".ko"));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// A folder that is missing or cannot be read gives an empty list, so callers need no check of
// their own.
std::vector<std::string> sortedEntries(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Shorter names come first, which puts card2 before card10; plain text order would turn
        // them round.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// Accepts "card0" but not its connectors such as "card0-DP-1". The length test is needed because
// all_of is true for an empty range, which would let a bare "card" through.
bool isCardName(const std::string& name)
{
    return name.size() > 4 && name.compare(0, 4, "card") == 0 && std::all_of(name.begin() + 4, name.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c));
           });
}

// The order of the table below has meaning: a bare language takes its first entry, so "de" gives
// de_DE because that stands before de_CH and de_AT. New countries of a listed language belong
// after its main one.
struct LanguageId
{
    const char* locale;
    unsigned id;
};

// The Windows language ids of the common locales; a bare language takes its main country's.
const LanguageId kLanguages[] = {
    {"ar_SA", 0x0401}, {"bg_BG", 0x0402}, {"ca_ES", 0x0403}, {"zh_TW", 0x0404}, {"cs_CZ", 0x0405}, {"da_DK", 0x0406},
    {"de_DE", 0x0407}, {"el_GR", 0x0408}, {"en_US", 0x0409}, {"es_ES", 0x0c0a}, {"fi_FI", 0x040b}, {"fr_FR", 0x040c},
    {"he_IL", 0x040d}, {"hu_HU", 0x040e}, {"it_IT", 0x0410}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"nl_NL", 0x0413},
    {"nb_NO", 0x0414}, {"pl_PL", 0x0415}, {"pt_BR", 0x0416}, {"ro_RO", 0x0418}, {"ru_RU", 0x0419}, {"hr_HR", 0x041a},
    {"sk_SK", 0x041b}, {"sv_SE", 0x041d}, {"th_TH", 0x041e}, {"tr_TR", 0x041f}, {"id_ID", 0x0421}, {"uk_UA", 0x0422},
    {"be_BY", 0x0423}, {"sl_SI", 0x0424}, {"et_EE", 0x0425}, {"lv_LV", 0x0426}, {"lt_LT", 0x0427}, {"vi_VN", 0x042a},
    {"hi_IN", 0x0439}, {"kk_KZ", 0x043f}, {"zh_CN", 0x0804}, {"de_CH", 0x0807}, {"en_GB", 0x0809}, {"es_MX", 0x080a},
    {"fr_BE", 0x080c}, {"nl_BE", 0x0813}, {"pt_PT", 0x0816}, {"de_AT", 0x0c07}, {"en_AU", 0x0c09}, {"fr_CA", 0x0c0c},
    {"en_CA", 0x1009}, {"en_IN", 0x4009},
};

} // namespace

unsigned windowsLanguageId(const std::string& locale)
{
    // Cuts the character set and the modifier: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE".
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    for (const LanguageId& language : kLanguages)
    {
        if (name == language.locale)
            return language.id;
    }
    for (const LanguageId& language : kLanguages)
    {
        // Only a two-letter name falls back to its language. A full locale missing from the table,
        // or "C", ends at 0, which the caller takes as unknown.
        if (name.size() == 2 && std::string(language.locale).compare(0, 2, name) == 0)
            return language.id;
    }
    return 0;
}

// Reads one KEY=value the way a shell would, without expanding variables. A later assignment
// replaces an earlier one, and a key set to nothing gives "" rather than no value. A commented
// line does not match, since it must begin with the key.
std::optional<std::string> shellAssignment(const std::string& text, const std::string& key)
{
    std::optional<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        line = trim(line);
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        const std::string raw = line.substr(key.size() + 1);
        std::string value;
        // Holds the quote character now open, or 0 outside quotes. Only the same character closes
        // it, so an apostrophe inside double quotes stays in the value. A backslash takes the next
        // character as it is, except within single quotes: "C:\\Linux" in double quotes gives
        // C:\Linux.
        char quote = 0;
        for (std::size_t i = 0; i < raw.size(); ++i)
        {
            const char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\''))
                quote = c;
            else if (c == quote)
                quote = 0;
            else if (c == '\\' && quote != '\'' && i + 1 < raw.size())
                value += raw[++i];
            else
                value += c;
        }
        found = value;
    }
    return found;
}

// Leaves a root without trailing slashes, "/pc//" becoming "/pc", so that path() can join with a
// single one. The root folder itself stays "/", and an empty text also means "/".
SystemProbe::SystemProbe(std::string root) : _root(std::move(root))
{
    while (_root.size() > 1 && _root.back() == '/')
        _root.pop_back();
    if (_root.empty())
        _root = "/";
}

// The relative path must come without a leading slash; callers holding an absolute path cut it off
// first.
std::string SystemProbe::path(const std::string& relative) const
{
    return _root == "/" ? "/" + relative : _root + "/" + relative;
}

// Opening the folder tests in one go that it exists, is a folder and may be listed.
bool SystemProbe::readable() const
{
    DIR* folder = ::opendir(_root.c_str());
    if (!folder)
        return false;
    ::closedir(folder);
    return true;
}

// Lets a caller tell an unknown class from a known one without an object, as firstObject() gives
// no value for both. A class added there must be added here too.
bool SystemProbe::knowsClass(const std::string& className) const
{
    return className == kOperatingSystem || className == kProcessor || className == kVideoController
           || className == kBaseBoard;
}

std::optional<WmiObject> SystemProbe::firstObject(const std::string& className) const
{
    if (className == kOperatingSystem)
        return operatingSystem();
    if (className == kProcessor)
        return processor();
    if (className == kVideoController)
        return videoController();
    if (className == kBaseBoard)
    {
        WmiObject board;
        // The board object is returned even when the serial cannot be read; it is then merely
        // empty.
        if (const auto serial = readText(path("sys/class/dmi/id/board_serial")))
            board["SerialNumber"] = WmiValue::bstr(trim(*serial));
        return board;
    }
    return std::nullopt;
}

WmiObject SystemProbe::operatingSystem() const
{
    WmiObject os;
    auto release = readText(path("etc/os-release"));
    // The second place is tried only when the first file cannot be opened, not when it lacks a
    // PRETTY_NAME.
    if (!release)
        release = readText(path("usr/lib/os-release"));
    if (release)
    {
        if (const auto name = shellAssignment(*release, "PRETTY_NAME"))
            os["Name"] = WmiValue::bstr(*name);
    }
    if (const auto version = readText(path("proc/sys/kernel/osrelease")))
        os["Version"] = WmiValue::bstr(trim(*version));

    std::optional<std::string> lang;
    for (const char* file : {"etc/default/locale", "etc/locale.conf"})
    {
        if (const auto text = readText(path(file)))
            lang = shellAssignment(*text, "LANG");
        // An assignment found in the first file ends the search even when its value is empty; the
        // second file counts only when the first has no LANG at all.
        if (lang)
            break;
    }
    if (const unsigned id = lang ? windowsLanguageId(*lang) : 0)
    {
        // The same id in two forms: de_DE gives the text "0407" as Locale and the number 1031 as
        // OSLanguage.
        os["Locale"] = WmiValue::bstr(lowerHex(id, 4));
        os["OSLanguage"] = WmiValue::ui4(id);
    }

    const std::string arch = readLine(path("proc/sys/kernel/arch"));
    if (!arch.empty())
    {
        // The 64-bit names are known by their digits (x86_64, aarch64, ppc64le); s390x is 64-bit
        // without showing it.
        const bool wide = arch.find("64") != std::string::npos || arch == "s390x";
        os["OSArchitecture"] = WmiValue::bstr(wide ? "64-bit" : "32-bit");
    }

    if (const auto text = readText(path("proc/meminfo")))
    {
        const auto figures = memoryFigures(*text);
        const auto total = figures.find("MemTotal");
        // Both sizes depend on a readable MemTotal. Missing swap counts as 0, so the virtual size
        // then equals the physical one.
        if (total != figures.end() && readNumber(total->second))
        {
            os["TotalVisibleMemorySize"] = WmiValue::bstr(total->second);
            const auto swap = figures.find("SwapTotal");
            const std::uint64_t swapKb = swap != figures.end() ? readNumber(swap->second).value_or(0) : 0;
            // Both figures stay in kB: 16318412 of memory and 1048576 of swap give "17366988".
            os["TotalVirtualMemorySize"] = WmiValue::bstr(std::to_string(*readNumber(total->second) + swapKb));
        }
    }
    return os;
}

WmiObject SystemProbe::processor() const
{
    WmiObject cpu;
    int processors = 0;
    const auto text = readText(path("proc/cpuinfo"));
    const auto block = text ? firstCpuBlock(*text, processors) : std::map<std::string, std::string>{};
    // A missing field reads as "", which readNumber() turns into no value, so the tests below need
    // no separate check for presence.
    const auto field = [&block](const char* key) -> std::string {
        const auto it = block.find(key);
        return it == block.end() ? "" : it->second;
    };
    if (!field("model name").empty())
        cpu["Name"] = WmiValue::bstr(field("model name"));
    // The first processor's own core count is preferred. The number of "processor" lines stands in
    // where that field is missing, and it counts hardware threads.
    if (const auto cores = readNumber(field("cpu cores")))
        cpu["NumberOfCores"] = WmiValue::ui4(static_cast<std::uint32_t>(*cores));
    else if (processors > 0)
        cpu["NumberOfCores"] = WmiValue::ui4(static_cast<std::uint32_t>(processors));

    // cpufreq gives the highest clock in kHz, so 3600000 becomes 3600. The fallback in cpuinfo is
    // a fraction in MHz, rounded by adding a half: 3599.998 also gives 3600.
    if (const auto khz = readNumber(readLine(path("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))))
        cpu["MaxClockSpeed"] = WmiValue::ui4(static_cast<std::uint32_t>(*khz / 1000));
    else if (!field("cpu MHz").empty())
    {
        try
        {
            cpu["MaxClockSpeed"] = WmiValue::ui4(static_cast<std::uint32_t>(std::stod(field("cpu MHz")) + 0.5));
        }
        catch (const std::exception&)
        {
        }
    }
    return cpu;
}

// Describes the first card, in number order, that has both a vendor and a device id; later cards
// are not looked at. There is no object when no card qualifies.
std::optional<WmiObject> SystemProbe::videoController() const
{
    const std::string drm = path("sys/class/drm");
    for (const std::string& name : sortedEntries(drm))
    {
        const std::string device = drm + "/" + name + "/device";
        const std::string vendorText = readLine(device + "/vendor");
        const std::string deviceText = readLine(device + "/device");
        // The folder also lists connectors and render nodes, which the name test drops. A card
        // without PCI ids is passed over as well.
        if (!isCardName(name) || vendorText.empty() || deviceText.empty())
            continue;
        WmiObject card;
        const auto vendorId = readNumber(vendorText, 16);
        const auto deviceId = readNumber(deviceText, 16);
        if (vendorId && deviceId)
        {
            // The ids are read as numbers and written again because sys has "0x10de" and the list
            // has "10de". Ids that are not listed leave out the names only; the rest of the card
            // is still filled in.
            const PciNames names =
                pciNames(path("usr/share/misc/pci.ids"), lowerHex(static_cast<unsigned>(*vendorId), 4),
                         lowerHex(static_cast<unsigned>(*deviceId), 4));
            if (!names.vendor.empty())
                card["AdapterCompatibility"] = WmiValue::bstr(names.vendor);
            if (!names.device.empty())
                card["Name"] = WmiValue::bstr(names.device);
        }
        // The property is 32 bits wide, so larger memories are capped instead of wrapping:
        // 6442450944 bytes (6 GiB) are reported as 4294967295.
        if (const auto vram = readNumber(readLine(device + "/mem_info_vram_total")))
            card["AdapterRAM"] = WmiValue::ui4(static_cast<std::uint32_t>(std::min<std::uint64_t>(*vram, 0xffffffffu)));

        // The driver: a loadable module gives its version (an in-tree one has the kernel's) and
        // its file's date; a built-in one the kernel's release and build date.
        const std::string release = readLine(path("proc/sys/kernel/osrelease"));
        std::error_code error;
        // Only the link's own text is read, and its last part is the module's name; the target
        // need not exist below the probe root.
        const fs::path moduleLink = fs::read_symlink(device + "/driver/module", error);
        const std::string module = error ? "" : moduleLink.filename().string();
        const bool driverBound = fs::exists(device + "/driver", error);
        std::optional<std::string> version;
        std::optional<std::string> date;
        // A module built into the kernel may have a folder under sys/module too, but initstate is
        // there only for a loaded one.
        if (!module.empty() && fs::exists(path("sys/module/" + module + "/initstate"), error))
        {
            const std::string own = readLine(path("sys/module/" + module + "/version"));
            version = own.empty() ? release : own;
            const auto dep = readText(path("lib/modules/" + release + "/modules.dep"));
            std::istringstream lines(dep ? *dep : "");
            for (std::string line; std::getline(lines, line);)
            {
                // A line of modules.dep is "file: dependencies", the file being relative to the
                // release's module folder.
                const std::string file = line.substr(0, line.find(':'));
                struct stat status
                {};
                // The names are compared first, so stat runs only on a match. If the file is not
                // there, the search goes on and the date may stay unset.
                if (moduleBaseName(file) == moduleBaseName(module)
                    && ::stat(path("lib/modules/" + release + "/" + file).c_str(), &status) == 0)
                {
                    date = wmiDate(status.st_mtime);
                    break;
                }
            }
        }
        else if (driverBound)
        {
            version = release;
            date = kernelBuildDate(readLine(path("proc/sys/kernel/version")));
        }
        if (version && !version->empty())
            card["DriverVersion"] = WmiValue::bstr(*version);
        if (date)
            card["DriverDate"] = WmiValue::bstr(*date);

        for (const std::string& output : sortedEntries(drm))
        {
            // The dash belongs to the prefix, otherwise card1 would also take the connectors of
            // card10. The status must be exactly "connected", since "disconnected" contains the
            // word.
            if (output.compare(0, name.size() + 1, name + "-") != 0
                || readLine(drm + "/" + output + "/status") != "connected")
                continue;
            const std::string mode = readLine(drm + "/" + output + "/modes");
            const std::size_t x = mode.find('x');
            // Both sides of the "x" must be plain numbers: "1920x1080" becomes "1920 x 1080 x
            // 4294967296 colors", while "1920x1080i" is passed over and the next connector tried.
            if (x != std::string::npos && readNumber(mode.substr(0, x)) && readNumber(mode.substr(x + 1)))
            {
                card["VideoModeDescription"] =
                    WmiValue::bstr(mode.substr(0, x) + " x " + mode.substr(x + 1) + " x 4294967296 colors");
                break;
            }
        }
        return card;
    }
    return std::nullopt;
}

// Follows the link for a number such as "8:1" to the device's real folder. The resolved path is
// the same however the device was reached, so it can serve as an identity; "" means there is no
// such device.
std::string SystemProbe::blockDevice(const std::string& majorMinor) const
{
    std::error_code error;
    const fs::path device = fs::canonical(path("sys/dev/block/" + majorMinor), error);
    return error ? "" : device.string();
}

// Walks down from a mounted device to the disk that carries it, then tries the places where a
// serial may be found. With an encrypted volume on sda2 the path is dm-0, its slave sda2, then
// sda. The depth limit ends the recursion should the links form a circle.
std::string SystemProbe::diskSerial(const std::string& device, int depth) const
{
    if (device.empty() || depth > 8)
        return "";
    // A mapped device (crypt, LVM) sits on its first slave.
    const auto slaves = sortedEntries(device + "/slaves");
    if (!slaves.empty())
    {
        std::error_code error;
        const fs::path slave = fs::canonical(device + "/slaves/" + slaves.front(), error);
        return error ? "" : diskSerial(slave.string(), depth + 1);
    }
    // A partition's disk is the folder above it.
    std::error_code error;
    if (fs::exists(device + "/partition", error))
        return diskSerial(fs::path(device).parent_path().string(), depth + 1);
    // A loop device is no disk: the disk is the one that holds its file.
    const std::string backingFile = readLine(device + "/loop/backing_file");
    // The backing file's path is absolute, so its slash is cut and it is looked up below the probe
    // root. The device number of the file system holding it leads to the next device; when that
    // number has no block device, the result is "".
    if (!backingFile.empty())
    {
        struct stat status
        {};
        if (backingFile[0] != '/' || ::stat(path(backingFile.substr(1)).c_str(), &status) != 0)
            return "";
        return diskSerial(
            blockDevice(std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev))), depth + 1);
    }

    // Where the serial stands depends on the kind of disk, so the first place that is not empty
    // wins.
    for (const char* file : {"/serial", "/device/serial"})
    {
        const std::string serial = readLine(device + file);
        if (!serial.empty())
            return serial;
    }
    // This page is binary, so it is read whole: its header may hold any byte, a line end included,
    // which readLine() would cut at.
    if (const auto page = readText(device + "/device/vpd_pg80"))
    {
        // Unit serial number page: a four-byte header, then the serial.
        if (page->size() > 4)
        {
            const std::string serial = trim(page->substr(4, std::string::npos));
            // The serial may be padded with zero bytes, which trim() leaves in place; the text
            // ends at the first one.
            if (!serial.empty())
                return serial.substr(0, serial.find('\0'));
        }
    }
    const std::string dev = readLine(device + "/dev");
    // udev names its records by device number, "b8:0" for block device 8:0. This is the last
    // resort, used when the device's own files gave nothing.
    if (const auto udev = readText(path("run/udev/data/b" + dev)))
    {
        std::istringstream lines(*udev);
        for (std::string line; std::getline(lines, line);)
        {
            if (line.compare(0, 18, "E:ID_SERIAL_SHORT=") == 0)
                return trim(line.substr(18));
        }
    }
    return "";
}

namespace {

// One line of the mount table, with the names already unescaped. File system and source stay empty
// when the line has no "-" separator.
struct Mount
{
    std::string majorMinor;
    std::string mountPoint;
    std::string fileSystem;
    std::string source;
};

// mountinfo writes blanks, tabs, line ends and backslashes in names as \ooo.
std::string unescapeMountText(const std::string& text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto octal = [&text](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
        // Three octal digits must follow the backslash: "\040" gives a blank, as octal 40 is 32.
        // Anything shorter is copied unchanged, and the length test keeps the look-ahead inside
        // the text.
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3))
        {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        }
        else
            plain += text[i];
    }
    return plain;
}

// Lines "id parent major:minor root mount-point options [optional fields] - type source ...".
std::vector<Mount> mounts(const std::string& mountinfo)
{
    std::vector<Mount> found;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string id, parent, root;
        Mount mount;
        if (!(fields >> id >> parent >> mount.majorMinor >> root >> mount.mountPoint))
            continue;
        mount.mountPoint = unescapeMountText(mount.mountPoint);
        // The number of optional fields varies, so type and source can only be found by looking
        // for the lone "-"; the options are skipped on the way.
        for (std::string field; fields >> field;)
        {
            if (field == "-")
            {
                fields >> mount.fileSystem >> mount.source;
                mount.source = unescapeMountText(mount.source);
                break;
            }
        }
        found.push_back(mount);
    }
    return found;
}

std::string lastSegment(const std::string& path)
{
    // Without a slash rfind() gives npos, and adding 1 wraps it to 0, so the whole text is
    // returned.
    return path.substr(path.rfind('/') + 1);
}

bool isLoopDevice(const std::string& device)
{
    std::error_code error;
    // Either sign is enough, the kernel's name or the loop folder within the device.
    return lastSegment(device).compare(0, 4, "loop") == 0 || fs::exists(device + "/loop", error);
}

} // namespace

// Gives the device folders that hold a mount's data: one for an ordinary file system, several for
// one spread over many devices. Mounts without storage of their own, such as proc or tmpfs, give
// an empty list.
std::vector<std::string> SystemProbe::backingDevices(const std::string& majorMinor, const std::string& fileSystem,
                                                     const std::string& source) const
{
    // Devices 0:NN have no block device of their own: btrfs and ZFS spread over theirs.
    if (majorMinor.compare(0, 2, "0:") != 0)
    {
        const std::string device = blockDevice(majorMinor);
        return device.empty() ? std::vector<std::string>() : std::vector<std::string>{device};
    }
    if (fileSystem == "btrfs")
        return btrfsDevices(source);
    if (fileSystem == "zfs")
        return zfsDevices(source.substr(0, source.find('/')));
    return {};
}

// /sys/fs/btrfs/<uuid>/devices/ lists the devices of each file system; the mount names one.
std::vector<std::string> SystemProbe::btrfsDevices(const std::string& source) const
{
    // The last part of the source serves as the name when the link cannot be resolved below the
    // probe root.
    std::string name = lastSegment(source);
    std::error_code error;
    if (source.compare(0, 5, "/dev/") == 0)
    {
        // /dev/mapper/<name> and /dev/disk/by-*/ are links to the kernel's name.
        const fs::path resolved = fs::canonical(path(source.substr(1)), error);
        if (!error)
            name = resolved.filename().string();
    }
    if (name.empty())
        return {};
    const std::string filesystems = path("sys/fs/btrfs");
    for (const std::string& uuid : sortedEntries(filesystems))
    {
        const std::string devices = filesystems + "/" + uuid + "/devices";
        const std::vector<std::string> names = sortedEntries(devices);
        // The mount names a single member, so the file system wanted is the one whose device list
        // contains that name; all its members are then returned.
        if (std::find(names.begin(), names.end(), name) == names.end())
            continue;
        std::vector<std::string> found;
        for (const std::string& member : names)
        {
            const fs::path device = fs::canonical(devices + "/" + member, error);
            if (!error)
                found.push_back(device.string());
        }
        return found;
    }
    return {};
}

// A pool's vdevs carry its name in their label, which udev keeps as ID_FS_LABEL.
std::vector<std::string> SystemProbe::zfsDevices(const std::string& pool) const
{
    std::vector<std::string> found;
    if (pool.empty())
        return found;
    const std::string udev = path("run/udev/data");
    for (const std::string& entry : sortedEntries(udev))
    {
        // Block device records begin with "b"; what follows is the device number that
        // blockDevice() expects.
        if (entry.size() < 2 || entry[0] != 'b')
            continue;
        bool member = false;
        bool named = false;
        std::istringstream lines(readText(udev + "/" + entry).value_or(""));
        for (std::string line; std::getline(lines, line);)
        {
            // Both lines must occur in the same record, in either order. The label alone is not
            // enough, since another kind of file system may bear the same one.
            member = member || line == "E:ID_FS_TYPE=zfs_member";
            named = named || line == "E:ID_FS_LABEL=" + pool;
        }
        const std::string device = member && named ? blockDevice(entry.substr(1)) : std::string();
        if (!device.empty())
            found.push_back(device);
    }
    return found;
}

// Gives the serial of the disk below "/". Where the root file system spans several devices, the
// first with a serial counts; "" means that none was found.
std::string SystemProbe::systemDiskSerial() const
{
    const auto text = readText(path("proc/self/mountinfo"));
    std::optional<Mount> root;
    for (const Mount& mount : mounts(text ? *text : ""))
    {
        if (mount.mountPoint == "/")
            root = mount; // the last mount on "/" is the one in effect
    }
    if (!root)
        return "";
    for (const std::string& device : backingDevices(root->majorMinor, root->fileSystem, root->source))
    {
        // Trimmed once more because a serial cut at a zero byte may still end in blanks.
        const std::string serial = trim(diskSerial(device, 0));
        if (!serial.empty())
            return serial;
    }
    return "";
}

std::string SystemProbe::boardSerial() const
{
    return trim(readText(path("sys/class/dmi/id/board_serial")).value_or(""));
}

// Adds up the devices that hold mounted file systems, so a drive with nothing mounted does not
// count. The sizes are those of the devices themselves, not the free or used space.
std::uint64_t SystemProbe::fixedDriveBytes() const
{
    const auto text = readText(path("proc/self/mountinfo"));
    std::set<std::string> counted;
    std::uint64_t total = 0;
    for (const Mount& mount : mounts(text ? *text : ""))
    {
        for (const std::string& device : backingDevices(mount.majorMinor, mount.fileSystem, mount.source))
        {
            // The set makes a device count once however many mounts lead to it, as with bind
            // mounts or btrfs subvolumes. Loop devices are left out because their bytes already
            // lie in a file on another device.
            if (isLoopDevice(device) || !counted.insert(device).second)
                continue;
            std::error_code error;
            // The removable flag stands in the disk's folder, not in the partition's, while the
            // size added below is the partition's own.
            const std::string disk =
                fs::exists(device + "/partition", error) ? fs::path(device).parent_path().string() : device;
            if (readLine(disk + "/removable") == "1")
                continue;
            // sys gives sizes in units of 512 bytes whatever the disk's real sector size: 902048
            // units make 461848576 bytes. An unreadable size adds 0.
            total += readNumber(readLine(device + "/size")).value_or(0) * 512;
        }
    }
    return total;
}

} // namespace service
