/*
 * Turns a folder request's JSON into plain values, finds the folder and icon the dialog starts
 * with, and builds the reply from the folder that was chosen. Messages carry Windows paths while
 * the dialog works on host folders, so startFolder converts one way and answerPath the other. No
 * state is kept between calls, and an unusable member, path or key gives a default instead of an
 * error.
 */
#include "ui/BrowseRequest.h"

#include "common/JsonText.h"
#include "platform/FileFacts.h"
#include "platform/Paths.h"

#include <json/value.h>

#include <algorithm>

namespace ui {
namespace {

std::string textMember(const Json::Value& data, const char* name)
{
    // Looking up a name in a const value adds nothing and gives null when it is missing, so the
    // type check covers both a missing and a mistyped member.
    const Json::Value& value = data[name];
    return value.isString() ? value.asString() : std::string();
}

int intMember(const Json::Value& data, const char* name)
{
    const Json::Value& value = data[name];
    // A number outside the range of int fails isInt and gives 0, so asInt is not asked for a value
    // it would refuse.
    return value.isInt() ? value.asInt() : 0;
}

std::string parentOf(const std::string& hostPath)
{
    // "/a/b" gives "/a" and "/a" gives "/"; a text without a slash has no parent and gives "".
    const std::size_t cut = hostPath.rfind('/');
    if (cut == std::string::npos)
        return std::string();
    return cut == 0 ? std::string("/") : hostPath.substr(0, cut);
}

} // namespace

BrowseRequest readBrowseRequest(const Json::Value& data)
{
    BrowseRequest request;
    request.path = textMember(data, "path");
    request.caption = textMember(data, "caption");
    request.sessionId = intMember(data, "sessionId");
    request.serviceId = intMember(data, "serviceId");
    request.installKey = textMember(data, "installKey");
    return request;
}

std::string startFolder(const std::string& path)
{
    if (path.empty())
        return std::string();
    std::string windows = path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    std::string host;
    try
    {
        host = platform::hostPath(windows);
    }
    catch (const std::exception&)
    {
        return std::string();
    }
    if (platform::isFolder(host))
        return host;
    const std::string parent = parentOf(host);
    return platform::isFolder(parent) ? parent : std::string();
}

bool isIconKey(const std::string& key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
               || c == '-';
    });
}

std::string iconFile(const std::string& installKey, const std::string& programFolder)
{
    const std::string icons = programFolder + "/icons/";
    // The key is checked before it becomes part of a path: '/' is not allowed, so "../g7" cannot
    // lead out of the icons folder.
    if (isIconKey(installKey) && platform::isFile(icons + installKey + ".ico"))
        return icons + installKey + ".ico";
    return icons + "zelvo.ico";
}

std::string answerPath(const std::string& hostFolder)
{
    std::string path = platform::windowsPath(hostFolder);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string replyText(const std::string& path, int sessionId, int serviceId)
{
    common::JsonText data;
    data.addString("path", path).addInt("sessionId", sessionId);
    if (serviceId != 0)
        data.addInt("serviceId", serviceId);
    common::JsonText message;
    message.addString("name", "setUIDirSelected").addRaw("data", data);
    return message.str();
}

} // namespace ui
