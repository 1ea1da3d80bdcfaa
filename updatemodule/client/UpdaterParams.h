// updater_params: the values from which the update-module client creates its module updaters.
// Every text is an owned copy or absent (a null argument); an absent text reaches the module as
// a null pointer. Copyable; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class updater_params
{
public:
    // The list is copied up to its first 0 (at most 33 values); the module does not read it.
    // The temporary folder (destDir, "\tmpUpdate\") is made only when useTempFolder is set and
    // destDir is given.
    updater_params(const wchar_t* rootURL, const wchar_t* destDir, std::int32_t updateType, bool useTempFolder,
                   const std::uint16_t* list, const wchar_t* logFile, const wchar_t* driverURL,
                   const wchar_t* driverDir, const char* proxyHost, std::int32_t proxyPort, const char* extra1,
                   const char* extra2, const wchar_t* launcherURL);

    // The text's characters, or null when it is absent.
    static const wchar_t* text(const std::optional<std::wstring>& value);
    static const char* text(const std::optional<std::string>& value);
    // Null when there is no list.
    const std::uint16_t* list() const;

    std::optional<std::wstring> m_rootURL;
    std::optional<std::wstring> m_destDir;
    std::int32_t m_updateType = 0;
    std::vector<std::uint16_t> m_list;
    std::optional<std::wstring> m_logFile;
    std::optional<std::wstring> m_driverURL;
    std::optional<std::wstring> m_driverDir;
    std::optional<std::wstring> m_tmpDir;
    std::optional<std::string> m_proxyHost;
    std::int32_t m_proxyPort = 0;
    std::optional<std::string> m_extra1;
    std::optional<std::string> m_extra2;
    std::optional<std::wstring> m_launcherURL;
};
