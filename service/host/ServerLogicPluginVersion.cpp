// "pluginVersion": the first message of every plug-in link, telling the plug-in's version.
#include "service/host/ServerLogic.h"

#include "common/Log.h"
#include "service/games/ProgramPaths.h"
#include "service/games/Versions.h"

#include <json/json.h>

namespace service {

// Handles the version report a plug-in sends: the reported version is compared with the one
// Helper::GetProgramVersion(1) gives, and a negative result sends "reloadPlugin" to the web side.
void ServerLogic::registerPluginVersionHandler()
{
    registerHandler("pluginVersion", [this](const Json::Value& data, const SessionPtr& session) {
        handlePluginVersion(data, session);
    }, true, true);
}

void ServerLogic::handlePluginVersion(const Json::Value& data, const SessionPtr&)
{
    const std::string version = data.get("version", "0.0.0.0").asString();
    const std::string installed = Helper::GetProgramVersion(1);
    if (Helper::CompareVersions(version, installed) < 0)
        sendToWeb("reloadPlugin", "{}");
}

} // namespace service
