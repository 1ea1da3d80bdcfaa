/*
 * Turns the helper's command line into a checked request and derives from it what either road
 * needs. Parsing comes first and throws on a wrong count or number; the functions after it work on
 * the values without checking them again. The texts are taken over as they are, empty ones
 * included.
 */
#include "skin/helper/UninstallRequest.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace skin {

namespace {

constexpr std::size_t kArgumentCount = 8;

// The whole text must be one number within the limits. For "40x" stoll stops after two of three
// characters, and for "0x1" after the "0", so both are refused.
long long decimal(const std::string& text, long long low, long long high, const char* what)
{
    std::size_t used = 0;
    long long value = 0;
    try
    {
        value = std::stoll(text, &used, 10);
    }
    catch (const std::exception&)
    {
        // Covers texts without digits and numbers too big for long long. An empty text would match
        // a used count of 0, hence the separate test for it below.
        used = 0;
    }
    if (text.empty() || used != text.size() || value < low || value > high)
        throw std::invalid_argument(std::string("not a valid ") + what + ": \"" + text + "\"");
    return value;
}

} // namespace

UninstallRequest parseUninstallRequest(const std::vector<std::string>& arguments)
{
    if (arguments.size() != kArgumentCount)
        throw std::invalid_argument("expected " + std::to_string(kArgumentCount) + " arguments, got "
                                    + std::to_string(arguments.size()));
    UninstallRequest request;
    // The range is checked before the cast; 65536 would otherwise turn into port 0.
    request.port = static_cast<std::uint16_t>(decimal(arguments[0], 1, 65535, "port"));
    request.window =
        static_cast<std::uint32_t>(decimal(arguments[1], 0, std::numeric_limits<std::uint32_t>::max(), "window"));
    request.url = arguments[2];
    request.gameFolder = arguments[3];
    request.driverFolder = arguments[4];
    request.updaterFolder = arguments[5];
    request.newUpdaterFlag = static_cast<std::int32_t>(decimal(arguments[6], std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max(), "flag"));
    request.caption = arguments[7];
    return request;
}

UninstallRoad uninstallRoad(std::int32_t newUpdaterFlag)
{
    return newUpdaterFlag != 0 ? UninstallRoad::NewUpdater : UninstallRoad::UpdateModule;
}

std::string windowHandleDigits(std::uint32_t window)
{
    if (window == 0)
        return {};
    char digits[16];
    // Window 172228 gives "0002A0C4". Eight digits hold the largest 32-bit value, so the result
    // has a fixed length.
    std::snprintf(digits, sizeof digits, "%0*X", 8, static_cast<unsigned>(window));
    return digits;
}

std::string updaterProgramPath(const std::string& updaterFolder)
{
    std::string path = updaterFolder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path + "zelvoupdater.exe";
}

std::vector<std::string> updaterArguments(std::uint32_t window, const std::string& url, const std::string& gameFolder)
{
    std::vector<std::string> arguments{"--progress=dummy", "--dest=" + gameFolder, "--url=" + url,
                                       "--log-file=zelvoupdater_uninstall", "--uninstall"};
    const std::string digits = windowHandleDigits(window);
    // The update period goes with the handle: without a window, neither option is passed.
    if (!digits.empty())
    {
        arguments.push_back("--handle=" + digits);
        arguments.push_back("--progress-update-freq=10");
    }
    return arguments;
}

ModuleUninstallParams moduleUninstallParams(const UninstallRequest& request)
{
    ModuleUninstallParams params;
    // The update type is not set here and keeps its default of 2, the uninstall run.
    params.rootUrl = request.url.empty() ? "UNDEFINED" : request.url;
    params.destination = request.gameFolder;
    params.driverFolder = request.driverFolder;
    return params;
}

} // namespace skin
