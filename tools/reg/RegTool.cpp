/*
 * Carries out one registry command given as words on a command line and reports the outcome in
 * text. run has parse turn the arguments into an Options, then passes that to query, add or
 * remove, which open a RegistryKey and write their results to out. A key or value that query or
 * remove can't find is reported on err with return code 1, while bad syntax and registry errors
 * travel as exceptions up to run.
 */
#include "tools/reg/RegTool.h"

#include "platform/Registry.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/UTF8String.h>

#include <cstdio>
#include <ostream>

namespace regtool {

namespace {

using platform::RegistryKey;

const char* const keyOrValueMissing = "ERROR: The system was unable to find the specified registry key or value.";
const char* const done = "The operation completed successfully.";

// Carries a complete error line from parse, number, binary or add up to run, which prints it and
// adds the usage hint.
class UsageError : public std::runtime_error
{
public:
    explicit UsageError(const std::string& text) : std::runtime_error(text) {}
};

struct Options
{
    std::string operation;
    std::string key;
    // Kept apart from name because an empty name is a real one: without this flag, "no value
    // given" and "the default value" would look the same.
    bool hasName = false;   // /v or /ve given
    std::string name;       // "" is the default value
    bool allValues = false; // /va
    bool recursive = false; // /s
    std::string type = "REG_SZ";
    std::string data;
};

// Compares the whole text after the prefix in any case, so "/VE" matches "ve" and not "v".
bool isSwitch(const std::string& argument, const char* name)
{
    return argument.size() >= 2 && (argument[0] == '/' || argument[0] == '-')
           && Poco::icompare(argument.substr(1), name) == 0;
}

Options parse(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2)
        throw UsageError("ERROR: Invalid syntax.");
    Options options;
    options.operation = Poco::toLower(arguments[0]);
    if (options.operation != "query" && options.operation != "add" && options.operation != "delete")
        throw UsageError("ERROR: Invalid syntax.");
    options.key = arguments[1];
    std::vector<std::string> positional;
    for (std::size_t i = 2; i < arguments.size(); ++i)
    {
        const std::string& argument = arguments[i];
        // Steps i onto the switch's operand, so the loop doesn't read it again as a switch. The
        // operand is taken as it stands, even when it begins with '/' or '-'; a switch at the very
        // end has none and is refused.
        auto next = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw UsageError("ERROR: Invalid syntax.");
            return arguments[++i];
        };
        if (isSwitch(argument, "v"))
        {
            options.hasName = true;
            options.name = next();
        }
        else if (isSwitch(argument, "ve"))
            options.hasName = true;
        else if (isSwitch(argument, "va") && options.operation == "delete")
            options.allValues = true;
        else if (isSwitch(argument, "s") && options.operation == "query")
            options.recursive = true;
        else if (isSwitch(argument, "t") && options.operation == "add")
            options.type = Poco::toUpper(next());
        else if (isSwitch(argument, "d") && options.operation == "add")
            options.data = next();
        else if (isSwitch(argument, "f") && options.operation != "query")
            continue;
        else if (!argument.empty() && argument[0] != '/' && argument[0] != '-' && options.operation == "add")
            positional.push_back(argument);
        else
            throw UsageError("ERROR: Invalid syntax.");
    }
    if (!positional.empty())
    {
        // The short form: add <key> <name> <type> <data>.
        if (positional.size() != 3 || options.hasName)
            throw UsageError("ERROR: Invalid syntax.");
        // Fills the fields that /v, /t and /d would, so add needs no second path for the short
        // form.
        options.hasName = true;
        options.name = positional[0];
        options.type = Poco::toUpper(positional[1]);
        options.data = positional[2];
    }
    if (options.allValues && options.hasName)
        throw UsageError("ERROR: Invalid syntax.");
    return options;
}

std::string hex(std::uint64_t number)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(number));
    return text;
}

std::string dataText(RegistryKey& key, const std::string& name, RegistryKey::Type type)
{
    switch (type)
    {
    case RegistryKey::REGT_STRING:
    case RegistryKey::REGT_STRING_EXPAND:
        return key.getString(name); // reg.exe shows it unexpanded
    case RegistryKey::REGT_DWORD:
        // The cast to 32 bits comes before hex widens the number. A stored 4294967295 comes back
        // as the int -1, which would otherwise be sign-extended and shown with 16 digits instead
        // of 0xffffffff.
        return hex(static_cast<std::uint32_t>(key.getInt(name)));
    case RegistryKey::REGT_QWORD:
        return hex(static_cast<std::uint64_t>(key.getInt64(name)));
    case RegistryKey::REGT_BINARY:
    {
        std::string text;
        char pair[3];
        for (char byte : key.getBinary(name))
        {
            // char may be signed: without the cast, byte 0xAB would widen to FFFFFFAB and be cut
            // by the three-character buffer to "FF".
            std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(byte));
            text += pair;
        }
        return text;
    }
    case RegistryKey::REGT_NONE:
        break;
    }
    return "";
}

// The value's name as it was first written (names match in any case).
std::string storedName(RegistryKey& key, const std::string& name)
{
    // Looks through the names the key lists, so a query for "PORT" shows "port". With no match the
    // name is returned as typed.
    std::vector<std::string> names;
    key.values(names);
    for (const std::string& stored : names)
    {
        if (Poco::UTF8::icompare(stored, name) == 0)
            return stored;
    }
    return name;
}

void printValue(std::ostream& out, RegistryKey& key, const std::string& name)
{
    const RegistryKey::Type type = key.type(name);
    out << "    " << (name.empty() ? "(Default)" : name) << "    " << RegistryKey::typeName(type) << "    "
        << dataText(key, name, type) << "\n";
}

// One key's block: its name, its values, and (unless recursing) its subkeys' names.
int printKey(std::ostream& out, const std::string& keyName, bool recursive)
{
    RegistryKey key(keyName, true);
    std::vector<std::string> names;
    key.values(names);
    out << "\n" << keyName << "\n";
    for (const std::string& name : names)
        printValue(out, key, name);
    // Counts this key's values; below, a recursive search adds one for each subkey plus whatever
    // that subkey's own call returns. A key with one value and one subkey that also holds one
    // value gives 1 + 1 + 1 = 3.
    int matches = static_cast<int>(names.size());
    std::vector<std::string> subKeys;
    key.subKeys(subKeys);
    if (!recursive && !subKeys.empty())
        out << "\n";
    for (const std::string& subKey : subKeys)
    {
        const std::string child = keyName + "\\" + subKey;
        if (recursive)
            matches += 1 + printKey(out, child, true);
        else
            out << child << "\n";
    }
    return matches;
}

std::string trimmedKey(std::string key)
{
    // printKey joins child names with a backslash of its own, so one left at the end would be
    // doubled. The size test keeps a text made only of backslashes from becoming empty.
    while (key.size() > 1 && key.back() == '\\')
        key.pop_back();
    return key;
}

int query(const Options& options, std::ostream& out, std::ostream& err)
{
    const std::string keyName = trimmedKey(options.key);
    RegistryKey key(keyName, true);
    if (!key.exists())
    {
        err << keyOrValueMissing << "\n";
        return 1;
    }
    if (options.hasName)
    {
        if (!key.exists(options.name))
        {
            err << keyOrValueMissing << "\n";
            return 1;
        }
        out << "\n" << keyName << "\n";
        printValue(out, key, storedName(key, options.name));
        out << "\n";
        return 0;
    }
    const int matches = printKey(out, keyName, options.recursive);
    out << "\n";
    if (options.recursive)
        out << "End of search: " << matches << " match(es) found.\n";
    return 0;
}

// Reads decimal digits, or hexadecimal after "0x", and throws UsageError for anything else,
// including empty text, a sign, a bare "0x" or a value above maximum. For REG_DWORD 4294967295
// passes and 4294967296 is refused.
std::uint64_t number(const std::string& text, std::uint64_t maximum)
{
    std::uint64_t value = 0;
    bool parsed = false;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        parsed = Poco::NumberParser::tryParseHex64(text.substr(2), value);
    else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        parsed = Poco::NumberParser::tryParseUnsigned64(text, value);
    if (!parsed || value > maximum)
        throw UsageError("ERROR: Invalid syntax. Specify valid numeric value for '/d'.");
    return value;
}

std::vector<char> binary(const std::string& text)
{
    if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("ERROR: Invalid syntax. Specify valid hexadecimal digits for '/d'.");
    std::vector<char> bytes;
    // Two checked digits are at most 0xFF, so std::stoi can't throw here. "00ff10Ab" gives the
    // four bytes 00 FF 10 AB, and empty text gives no bytes.
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

int add(const Options& options, std::ostream& out)
{
    RegistryKey key(trimmedKey(options.key));
    if (!options.hasName)
    {
        key.create();
        out << done << "\n";
        return 0;
    }
    // An unknown type name throws here, and bad data throws while the setter's argument is worked
    // out, so in both cases no value is written.
    const RegistryKey::Type type = RegistryKey::typeFromName(options.type);
    switch (type)
    {
    case RegistryKey::REGT_STRING:
        key.setString(options.name, options.data);
        break;
    case RegistryKey::REGT_STRING_EXPAND:
        key.setStringExpand(options.name, options.data);
        break;
    case RegistryKey::REGT_DWORD:
        key.setInt(options.name, static_cast<int>(static_cast<std::uint32_t>(number(options.data, 0xFFFFFFFFu))));
        break;
    case RegistryKey::REGT_QWORD:
        key.setInt64(options.name, static_cast<std::int64_t>(number(options.data, UINT64_MAX)));
        break;
    case RegistryKey::REGT_BINARY:
        key.setBinary(options.name, binary(options.data));
        break;
    case RegistryKey::REGT_NONE:
        throw UsageError("ERROR: Invalid syntax.");
    }
    out << done << "\n";
    return 0;
}

int remove(const Options& options, std::ostream& out, std::ostream& err)
{
    RegistryKey key(trimmedKey(options.key));
    if (!key.exists() || (options.hasName && !key.exists(options.name)))
    {
        err << keyOrValueMissing << "\n";
        return 1;
    }
    if (options.hasName)
        key.deleteValue(options.name);
    else if (options.allValues)
    {
        // The names are collected first, so the loop doesn't walk a list that its own deletions
        // change. The key and its subkeys stay.
        std::vector<std::string> names;
        key.values(names);
        for (const std::string& name : names)
            key.deleteValue(name);
    }
    else
        key.deleteKey();
    out << done << "\n";
    return 0;
}

} // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    // Both specific Poco exceptions derive from Poco::Exception, so their handlers must stand
    // before the general one or they would never run. Every handler falls through to the return of
    // 1; an exception of another kind passes on to the caller.
    try
    {
        const Options options = parse(arguments);
        if (options.operation == "query")
            return query(options, out, err);
        if (options.operation == "add")
            return add(options, out);
        return remove(options, out, err);
    }
    catch (const UsageError& error)
    {
        err << error.what() << "\nType \"zelvo-reg /?\" for usage.\n";
    }
    catch (const Poco::InvalidAccessException&)
    {
        err << "ERROR: Access is denied.\n";
    }
    catch (const Poco::InvalidArgumentException& error)
    {
        err << "ERROR: Invalid key name or type: " << error.message() << "\n";
    }
    catch (const Poco::Exception& error)
    {
        err << "ERROR: " << error.displayText() << "\n";
    }
    return 1;
}

} // namespace regtool
