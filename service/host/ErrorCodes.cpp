#include "service/host/ErrorCodes.h"

#include "service/games/JsonText.h"

#include <map>

namespace service {

namespace {

const std::map<int, std::string>& errorTable()
{
    static const std::map<int, std::string> table = {
        {701, "This game does not supported"},
        {703, "There is not enough space on drive"},
        {704, "Update error"},
        {705, "Run error"},
        {706, "Launch error"},
        {707, "Invalid JSON"},
        {708, "This game does not installed"},
        {709, "Invalid message"},
        {715, "Message is not supported"},
        {716, "Internal error while handling message"},
        {720, "zelvo app need update"},
        {721, "Empty directory specified"},
        {722, "Action can't be applied with current status"},
        {723, "Invalid path specified"},
        {724, "Dependency need to be installed"},
        {725, "Component installation failed"},
        {727, "Security check is failed"},
        {728, "Failed to connect to CDN"},
        {729, "Failed to download the configuration file"},
        {730, "Failed to parse the configuration file"},
        {731, "Hacking attempt"},
        {799, "Generic error"},
    };
    return table;
}

} // namespace

const std::string& errorText(int code)
{
    static const std::string none;
    const auto& table = errorTable();
    const auto found = table.find(code);
    return found == table.end() ? none : found->second;
}

std::string errorDescription(int code)
{
    const auto& table = errorTable();
    const auto found = table.find(code);
    return found == table.end() ? std::string("!!! UNKNOWN ERROR DESCRIPTION !!!") : found->second;
}

std::string makeErrorJson(int code, const std::string& extra, bool extraIsJson, int gameId)
{
    JsonText json;
    json.addInt("code", code);
    json.addString("desc", errorDescription(code));
    if (!extra.empty())
    {
        if (extraIsJson)
            json.addRaw("extra", extra);
        else
            json.addString("extra", extra);
    }
    if (gameId != -1)
        json.addInt("serviceId", gameId);
    return json.str();
}

std::string makeNotificationJson(const std::string& title, const std::string& body)
{
    return JsonText().addString("title", title).addString("body", body).str();
}

} // namespace service
