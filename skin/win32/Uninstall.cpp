// UninstallGame: the installer's road to remove a game. Windows code under Wine can neither
// wait for a Linux program nor read its exit code, so both uninstall roads run in
// zelvo-skin-uninstall beside zelvoupdater; this side starts it, hands it the call's values and
// a one-time token, and takes its reports over a loopback connection: "text" lines become
// the window's caption, an "error" line and the "result" line go onto the stack.
#include "RelayListener.h"

#include "PluginApi.h"
#include "Text.h"

#include "skin/CommandLineQuote.h"

#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace skin;

namespace {

constexpr wchar_t kHelperName[] = L"zelvo-skin-uninstall";
constexpr wchar_t kTokenVariable[] = L"ZELVO_SKIN_TOKEN";
constexpr std::chrono::seconds kStartTimeout{20};
constexpr DWORD kErrorDirectory = 267;

struct UninstallCall
{
    HWND window = nullptr;
    std::wstring url, gameFolder, driverFolder, updaterFolder;
    std::int32_t newUpdaterFlag = 0;

    bool updaterRoad() const { return newUpdaterFlag != 0; }
};

// What the call pushes: an error text (updater road only) under the result.
struct UninstallOutcome
{
    std::optional<std::wstring> error;
    int result = -1;
};

std::wstring readWindowText(HWND window)
{
    if (!window)
        return {};
    const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::vector<wchar_t> text(static_cast<std::size_t>(std::min<LRESULT>(std::max<LRESULT>(length, 0), 1024)) + 1);
    SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    return text.data();
}

std::wstring withSeparator(const std::wstring& folder)
{
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/')
        return folder;
    return folder + L"\\";
}

std::string randomToken()
{
    unsigned char bytes[16];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw std::runtime_error("no random bytes for the uninstall helper's token");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes)
    {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

std::wstring quoted(const std::wstring& argument)
{
    const std::u16string text =
        quoteArgument(std::u16string_view(reinterpret_cast<const char16_t*>(argument.data()), argument.size()));
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

std::wstring helperCommandLine(const std::wstring& helper, unsigned short port, const UninstallCall& call,
                               const std::wstring& caption)
{
    const std::uint32_t window = static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(call.window));
    std::wstring line = L"\"" + helper + L"\"";
    for (const std::wstring& argument :
         {std::to_wstring(port), std::to_wstring(window), call.url, call.gameFolder, call.driverFolder,
          call.updaterFolder, std::to_wstring(call.newUpdaterFlag), caption})
        line += L" " + quoted(argument);
    return line;
}

// Starts the helper with the token in its environment, which we keep only for that moment.
void startHelper(const std::wstring& helper, std::wstring commandLine, const std::string& token)
{
    SetEnvironmentVariableW(kTokenVariable, toWideText(token).c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    const std::wstring folder = helper.substr(0, helper.find_last_of(L"\\/"));
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                        nullptr, folder.c_str(), &startup, &process);
    const DWORD error = GetLastError();
    SetEnvironmentVariableW(kTokenVariable, nullptr);
    if (!started)
        throw std::runtime_error("Failed to launch: " + toUtf8(helper)
                                 + ", CreateProcess failed : " + std::to_string(error));
    // Under Wine a Linux program comes without a process record; a Windows one has handles.
    if (process.hThread)
        CloseHandle(process.hThread);
    if (process.hProcess)
        CloseHandle(process.hProcess);
}

void setWindowText(HWND window, const std::string& utf8)
{
    if (window)
        SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(toWideText(utf8).c_str()));
}

bool startsWith(const std::string& text, const char* prefix, std::string& rest)
{
    const std::string head = prefix;
    if (text.compare(0, head.size(), head) != 0)
        return false;
    rest = text.substr(head.size());
    return true;
}

// Reads the helper's reports to the end of the connection.
UninstallOutcome relayReports(RelayListener& listener, HWND window)
{
    UninstallOutcome outcome;
    bool haveResult = false;
    std::string line, rest;
    while (listener.readLine(line))
    {
        if (startsWith(line, "text ", rest))
        {
            setWindowText(window, rest);
        }
        else if (startsWith(line, "error ", rest))
        {
            outcome.error = toWideText(rest);
        }
        else if (startsWith(line, "result ", rest))
        {
            try
            {
                outcome.result = std::stoi(rest);
                haveResult = true;
            }
            catch (const std::exception&)
            {
                haveResult = false;
            }
        }
    }
    if (!haveResult)
        throw std::runtime_error("zelvo-skin-uninstall ended without a result");
    return outcome;
}

UninstallOutcome runHelper(const UninstallCall& call)
{
    if (call.updaterFolder.empty()) // no folder is looked for in its place
        throw std::runtime_error("Failed to launch: zelvoupdater.exe, CreateProcess failed : "
                                 + std::to_string(kErrorDirectory));
    const std::wstring caption = readWindowText(call.window);
    const std::wstring helper = withSeparator(call.updaterFolder) + kHelperName;
    RelayListener listener;
    const std::string token = randomToken();
    startHelper(helper, helperCommandLine(helper, listener.port(), call, caption), token);
    if (!listener.acceptPeer(token, RelayListener::Clock::now() + kStartTimeout))
        throw std::runtime_error("zelvo-skin-uninstall did not report within " + std::to_string(kStartTimeout.count())
                                 + " seconds");
    return relayReports(listener, call.window);
}

UninstallOutcome uninstall(const UninstallCall& call)
{
    UninstallOutcome outcome;
    try
    {
        outcome = runHelper(call);
    }
    catch (const std::exception& error)
    {
        outcome = {};
        outcome.error = L"std::exception: " + toWideText(error.what());
    }
    catch (...)
    {
        outcome = {};
        outcome.error = L"unknown exception in uninstallWithNewUpdater";
    }
    // The update-module road reports no texts, only its number.
    if (!call.updaterRoad())
        outcome.error.reset();
    return outcome;
}

} // namespace

SKIN_EXPORT UninstallGame(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    UninstallCall uninstallCall;
    if (!call.popHandle(uninstallCall.window) || !call.pop(uninstallCall.url) || !call.pop(uninstallCall.gameFolder)
        || !call.pop(uninstallCall.driverFolder) || !call.pop(uninstallCall.updaterFolder)
        || !call.popNumber(uninstallCall.newUpdaterFlag))
        return;
    const UninstallOutcome outcome = uninstall(uninstallCall);
    if (outcome.error)
        push(*outcome.error);
    pushNumber(outcome.result);
}
