/*
 * Turns numeric error codes into text and builds the JSON for errors and notices. Both lookups
 * read one constant table and differ only in what a missing code yields; the error object takes
 * its "desc" from the lookup that has a visible fallback.
 */
#include "service/host/ErrorCodes.h"

#include "common/JsonText.h"

#include <map>

namespace service {

namespace {

const std::map<int, std::string>& errorTable()
{
    // Built once, on the first call, and never changed afterwards, so concurrent reads need no
    // lock and references to its strings stay valid until the process ends.
    static const std::map<int, std::string> table = {
        {error::UnknownGame, "This game does not supported"},
        {error::NotEnoughSpace, "There is not enough space on drive"},
        {error::UpdateFailed, "Update error"},
        {error::RunFailed, "Run error"},
        {error::LaunchFailed, "Launch error"},
        {error::InvalidJson, "Invalid JSON"},
        {error::GameNotInstalled, "This game does not installed"},
        {error::InvalidMessage, "Invalid message"},
        {error::MessageNotSupported, "Message is not supported"},
        {error::HandlerFailed, "Internal error while handling message"},
        {error::ServiceNeedsUpdate, "zelvo app need update"},
        {error::EmptyDirectory, "Empty directory specified"},
        {error::StatusForbids, "Action can't be applied with current status"},
        {error::InvalidPath, "Invalid path specified"},
        {error::DependencyNeeded, "Dependency need to be installed"},
        {error::ComponentInstallFailed, "Component installation failed"},
        {error::SecurityCheckFailed, "Security check is failed"},
        {error::CdnUnreachable, "Failed to connect to CDN"},
        {error::ConfigurationDownloadFailed, "Failed to download the configuration file"},
        {error::ConfigurationParseFailed, "Failed to parse the configuration file"},
        {error::HackingAttempt, "Hacking attempt"},
        {error::GenericError, "Generic error"},
    };
    return table;
}

} // namespace

const std::string& errorText(int code)
{
    // Static because the function returns a reference: a local string would be gone when the
    // caller reads it.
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
    common::JsonText json;
    json.addInt("code", code);
    json.addString("desc", errorDescription(code));
    if (!extra.empty())
    {
        // Raw text goes in without quoting, so the caller must pass a complete JSON value such as
        // {"bytes": 5}; anything else spoils the whole object.
        if (extraIsJson)
            json.addRaw("extra", extra);
        else
            json.addString("extra", extra);
    }
    // Only -1 means no game. An id of 0 is written as "serviceId": 0.
    if (gameId != -1)
        json.addInt("serviceId", gameId);
    return json.str();
}

std::string makeNotificationJson(const std::string& title, const std::string& body)
{
    return common::JsonText().addString("title", title).addString("body", body).str();
}

} // namespace service
