// What the installer plug-in hands zelvo-skin-uninstall for one game uninstall, and the rules
// that turn it into an updater run or an update-module run. Texts are UTF-8; folders and the
// URL are Windows texts as the installer script wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skin {

enum class UninstallRoad
{
    NewUpdater,   // zelvoupdater with its uninstall option
    UpdateModule, // an uninstall run of the update module
};

struct UninstallRequest
{
    std::uint16_t port = 0;   // the plug-in's relay listener on 127.0.0.1
    std::uint32_t window = 0; // the window whose caption shows the progress; 0 for none
    std::string url;
    std::string gameFolder;
    std::string driverFolder; // taken, and without effect on either road
    std::string updaterFolder;
    std::int32_t newUpdaterFlag = 0;
    std::string caption; // the window's text when the call began
};

// The command line of zelvo-skin-uninstall, program name excluded:
// <port> <window> <URL> <game folder> <driver folder> <updater folder> <flag> <caption>,
// the numbers in decimal. Throws std::invalid_argument when it does not fit.
UninstallRequest parseUninstallRequest(const std::vector<std::string>& arguments);

// 0 chooses the update module, any other number the updater program.
UninstallRoad uninstallRoad(std::int32_t newUpdaterFlag);

// The window as 8 upper-case hexadecimal digits, zero-padded; "" for 0.
std::string windowHandleDigits(std::uint32_t window);

// <updater folder>\zelvoupdater.exe; a folder that already ends in "\" or "/" gets no second
// separator, and an empty folder gives the bare name.
std::string updaterProgramPath(const std::string& updaterFolder);

// The updater's arguments for an uninstall, one element each.
std::vector<std::string> updaterArguments(std::uint32_t window, const std::string& url, const std::string& gameFolder);

// The update module's parameters of an uninstall run.
struct ModuleUninstallParams
{
    std::string rootUrl;     // the URL, "UNDEFINED" when it is empty
    std::string destination; // the game folder
    std::int32_t updateType = 2;
    std::string driverFolder; // creates nothing: no launcher URL is given
};

ModuleUninstallParams moduleUninstallParams(const UninstallRequest& request);

} // namespace skin
