// zelvo-skin-uninstall: started by the installer plug-in's UninstallGame with the call's values
// (see UninstallRequest.h) and the call's token in ZELVO_SKIN_TOKEN; runs the chosen uninstall
// road and reports to the plug-in over its relay listener. Exit code 0 once the result was
// reported, 2 for a command line or environment that does not fit, 3 when the plug-in cannot
// be reached or does not acknowledge the token (nothing is uninstalled then: nobody would hear
// of it).
#include "skin/helper/ModuleRoad.h"
#include "skin/helper/NewUpdaterRoad.h"
#include "skin/helper/RelayClient.h"
#include "skin/helper/UninstallRequest.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kTokenVariable = "ZELVO_SKIN_TOKEN";

// The token is the plug-in's and ours alone: the programs we start never see it.
std::string takeToken()
{
    const char* value = std::getenv(kTokenVariable);
    std::string token = value ? value : "";
    ::unsetenv(kTokenVariable);
    return token;
}

int runRoad(const skin::UninstallRequest& request, skin::RelayClient& relay)
{
    if (skin::uninstallRoad(request.newUpdaterFlag) == skin::UninstallRoad::NewUpdater)
        return skin::uninstallWithNewUpdater(request.window, request.caption, request.url, request.gameFolder,
                                             request.updaterFolder, relay);
    return skin::uninstallWithUpdateModule(request, relay);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string token = takeToken();
    skin::UninstallRequest request;
    try
    {
        if (token.empty())
            throw std::invalid_argument(std::string(kTokenVariable) + " is not set");
        request = skin::parseUninstallRequest(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const std::exception& error)
    {
        std::cerr << "zelvo-skin-uninstall: " << error.what() << "\n"
                  << "usage: zelvo-skin-uninstall <port> <window> <URL> <game folder> <driver folder>"
                     " <updater folder> <flag> <caption>\n";
        return 2;
    }
    std::unique_ptr<skin::RelayClient> relay;
    try
    {
        relay = std::make_unique<skin::RelayClient>(request.port, token);
    }
    catch (const std::exception& error)
    {
        std::cerr << "zelvo-skin-uninstall: " << error.what() << "\n";
        return 3;
    }
    relay->sendResult(runRoad(request, *relay));
    return 0;
}
