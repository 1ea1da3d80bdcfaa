/*
 * Copies the caller's raw pointers into owned values, so they need not outlive the constructor,
 * and hands them out again as pointers, null for what was absent. Those pointers are borrowed:
 * they hold only while the object lives unchanged.
 */
#include "updatemodule/client/UpdaterParams.h"

namespace {

constexpr std::size_t kMostListValues = 33;

template<typename Char>
std::optional<std::basic_string<Char>> copyOf(const Char* text)
{
    // Absent and empty stay distinct: null gives no value, "" gives an empty text.
    if (!text)
        return std::nullopt;
    return std::basic_string<Char>(text);
}

} // namespace

updater_params::updater_params(const wchar_t* rootURL, const wchar_t* destDir, std::int32_t updateType,
                               bool useTempFolder, const std::uint16_t* list, const wchar_t* logFile,
                               const wchar_t* driverURL, const wchar_t* driverDir, const char* proxyHost,
                               std::int32_t proxyPort, const char* extra1, const char* extra2,
                               const wchar_t* launcherURL)
    : m_rootURL(copyOf(rootURL))
    , m_destDir(copyOf(destDir))
    , m_updateType(updateType)
    , m_logFile(copyOf(logFile))
    , m_driverURL(copyOf(driverURL))
    , m_driverDir(copyOf(driverDir))
    , m_proxyHost(copyOf(proxyHost))
    , m_proxyPort(proxyPort)
    , m_extra1(copyOf(extra1))
    , m_extra2(copyOf(extra2))
    , m_launcherURL(copyOf(launcherURL))
{
    // {5, 7, 0, 9} is kept as 5, 7, 0.
    for (std::size_t i = 0; list && i < kMostListValues && list[i] != 0; ++i)
        m_list.push_back(list[i]);
    // The ending 0 is added even when the copy stopped at 33 values, and an empty list is stored
    // as a single 0, so list() answers null only for a null argument.
    if (list)
        m_list.push_back(0);
    if (useTempFolder && m_destDir)
        m_tmpDir = *m_destDir + L"\\tmpUpdate\\";
}

const wchar_t* updater_params::text(const std::optional<std::wstring>& value)
{
    return value ? value->c_str() : nullptr;
}

const char* updater_params::text(const std::optional<std::string>& value)
{
    return value ? value->c_str() : nullptr;
}

const std::uint16_t* updater_params::list() const
{
    return m_list.empty() ? nullptr : m_list.data();
}
