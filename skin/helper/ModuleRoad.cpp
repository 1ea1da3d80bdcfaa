/*
 * Runs an uninstall through the update module and reports its progress as text. The request is
 * turned into the module's parameters, the update is started, and its status is polled on the
 * calling thread until it stops running or a call fails. The caller is blocked meanwhile, and
 * observer calls arrive on that same thread.
 */
#include "skin/helper/ModuleRoad.h"

#include "updatemodule/client/ClientText.h"
#include "updatemodule/client/Updater.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace skin {

namespace {

constexpr std::chrono::milliseconds kPollStep{100};

int runModule(const UninstallRequest& request, UninstallObserver& observer, const std::string& moduleFile)
{
    const ModuleUninstallParams values = moduleUninstallParams(request);
    // Named locals, because params is built from their c_str() pointers, which must stay valid
    // while it is in use.
    const std::wstring rootUrl = updateclient::utf8ToWide(values.rootUrl);
    const std::wstring destination = updateclient::utf8ToWide(values.destination);
    const std::wstring driverFolder = updateclient::utf8ToWide(values.driverFolder);
    const updater_params params(rootUrl.c_str(), destination.c_str(), values.updateType, false, nullptr, nullptr,
                                nullptr, driverFolder.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
    updater client(params, moduleFile);
    // The installer goes on without the module: the result tells, and the log says why.
    if (client.bindResult() != 0)
        std::cerr << "zelvo-skin-uninstall: the update module " << moduleFile << " cannot be bound\n";
    else if (!client.hasUpdater())
        std::cerr << "zelvo-skin-uninstall: the update module " << moduleFile << " made no updater\n";
    // Reached after a failed bind too; a nonzero result skips the loop and is returned.
    int result = client.startUpdate();
    bool running = true;
    // Starts as the bare caption, so an empty first status causes no onText call.
    std::string shown = request.caption;
    while (result == 0 && running)
    {
        std::wstring status;
        result = client.queryStatus(&running, nullptr, &status, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
        if (result != 0)
            break;
        // Only a changed text is reported, not one per poll. When running turns false, the status
        // from that same query is still shown before the loop ends.
        const std::string text = request.caption + updateclient::wideToUtf8(status);
        if (text != shown)
        {
            shown = text;
            observer.onText(text);
        }
        std::this_thread::sleep_for(kPollStep);
    }
    // Called on both outcomes, after a failed start or query as well; its own outcome does not
    // alter the result.
    client.finishUpdate();
    return result;
}

} // namespace

int uninstallWithUpdateModule(const UninstallRequest& request, UninstallObserver& observer)
{
    return uninstallWithUpdateModule(request, observer, updater::defaultModuleFile());
}

int uninstallWithUpdateModule(const UninstallRequest& request, UninstallObserver& observer,
                              const std::string& moduleFile)
{
    // No exception leaves this function: one thrown by the conversions, the module client or the
    // observer becomes -1.
    try
    {
        return runModule(request, observer, moduleFile);
    }
    catch (...)
    {
        return -1;
    }
}

} // namespace skin
