/*
 * Turns the tray's arguments into a CommandLineOptions, and that into the JSON text that asks for
 * an install. parseCommandLine picks out the two directives and derives the key with installKeyOf,
 * without checking which characters it holds. makeInstallRequest makes that check through
 * isSafeInstallKey, so an unsuitable key gives an empty string instead of a message.
 */
#include "tray/CommandLineOptions.h"

#include "common/Log.h"
#include "common/TextConversion.h"
#include "platform/AsciiText.h"

#include <Poco/Logger.h>

#include <json/json.h>

#include <cctype>

namespace tray {

namespace {

bool isDirective(const std::string& argument, char letter)
{
    return argument.size() >= 2 && argument[0] == '-' && platform::asciiLower(argument[1]) == letter;
}

std::string folderOf(std::string path)
{
    std::string folder;
    for (const char c : path)
    {
        if (c == '"')
            continue;
        folder += c == '\\' ? '/' : c;
    }
    return folder;
}

std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

} // namespace

std::string installKeyOf(const std::string& installerName)
{
    // Only the file name names the game; a folder above it could hold "setup" too.
    const std::size_t slash = installerName.find_last_of("\\/");
    // Works in wide characters so that the one-character step back below can't split a multi-byte
    // UTF-8 sequence.
    const std::wstring name =
        common::toWide(slash == std::string::npos ? installerName : installerName.substr(slash + 1));
    const std::size_t position = name.find(L"setup");
    // Position 0 has to leave here: position - 1 would wrap round and substr would return the
    // whole name. For "g7-setup.exe" the position is 3, so the first two characters, "g7", are
    // kept.
    if (position == std::wstring::npos || position == 0)
        return std::string();
    const std::string key = common::toUtf8(name.substr(0, position - 1));
    return key == "zelvo" ? std::string() : key;
}

bool isSafeInstallKey(const std::string& key)
{
    if (key.empty() || key == "." || key == "..")
        return false;
    for (const char c : key)
    {
        // std::isalnum is undefined for negative values other than EOF, which a plain char above
        // 0x7F may be, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

CommandLineOptions parseCommandLine(const std::vector<std::string>& arguments)
{
    Poco::Logger& log = Poco::Logger::get("tray");
    LOG_INFO(log, "Parse command line");
    CommandLineOptions options;
    for (std::size_t index = 1; index < arguments.size(); ++index)
    {
        const std::string& argument = arguments[index];
        const bool install = isDirective(argument, 'i');
        if (!install && !isDirective(argument, 'd'))
            continue;
        LOG_INFO(log, (install ? "Find -i directive" : "Find -d directive"));
        if (index + 1 >= arguments.size())
            break;
        const std::string& value = arguments[++index];
        if (install)
        {
            options.installArgument = value;
            const std::string key = installKeyOf(value);
            if (!key.empty())
                options.installKey = key;
        }
        else
        {
            options.installPath = folderOf(value);
        }
    }
    return options;
}

std::string makeInstallRequest(const CommandLineOptions& options)
{
    if (!isSafeInstallKey(options.installKey))
        return std::string();
    Json::Value data(Json::objectValue);
    data["installKey"] = options.installKey;
    data["path"] = options.installPath;
    data["extendedStatus"] = "full";
    data["isFullUpdate"] = true;
    Json::Value message(Json::objectValue);
    message["name"] = "install";
    // The object goes in as text, so the outer call escapes its quotes and the receiver has to
    // parse twice.
    message["data"] = compactJson(data);
    return compactJson(message);
}

} // namespace tray
