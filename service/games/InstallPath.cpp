/*
 * Brings a typed folder to one normal form and does small text work on braces and checker folders.
 * NormalizeInstallPath empties the output, lets the file-local normalize check and build it, then
 * logs input and result whether or not it succeeded. Nothing is kept between calls.
 */
#include "service/games/InstallPath.h"

#include "common/Log.h"
#include "common/TextConversion.h"

#include <Poco/Logger.h>

namespace Helper {

namespace {

constexpr std::size_t kMaxPath = 260;

bool isAsciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool normalize(const std::wstring& input, std::wstring& output)
{
    if (input.size() >= kMaxPath)
        return false;
    std::wstring text = input;
    const std::size_t first = text.find_first_not_of(L' ');
    text = first == std::wstring::npos ? std::wstring() : text.substr(first, text.find_last_not_of(L' ') - first + 1);
    for (wchar_t& c : text)
        if (c == L'/')
            c = L'\\';
    // Input of blanks alone is empty by now, so this return also keeps back() below from running
    // on an empty string.
    if (text.size() < 2)
        return false;
    const bool trailingSeparator = text.back() == L'\\';
    if (text.size() < 3 || !isAsciiLetter(text[0]) || text[1] != L':' || text[2] != L'\\')
        return false;
    output = text.substr(0, 3);
    std::size_t start = 3;
    // Each piece gets one separator after it and empty pieces are skipped, so "C:\a\\\b" grows as
    // "C:\", "C:\a\", "C:\a\b\". With a trailing separator the last round starts at text.size()
    // and finds an empty piece.
    while (start <= text.size())
    {
        std::size_t end = text.find(L'\\', start);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        if (piece.find_first_of(L"\\/:*\"<>") != std::wstring::npos || piece.back() == L'.')
            return false;
        output += piece;
        output += L'\\';
    }
    // Takes off the separator the loop put after the last piece when the input had none there.
    if (!trailingSeparator && output.size() > 3)
        output.pop_back();
    return true;
}

} // namespace

bool NormalizeInstallPath(const std::wstring& input, std::wstring& output)
{
    output.clear();
    const bool valid = normalize(input, output);
    Poco::Logger& root = Poco::Logger::root();
    const std::string line = "Path " + common::toUtf8(input) + " treated as " + common::toUtf8(output);
    if (valid)
        LOG_INFO(root, line);
    else
        LOG_ERROR(root, line);
    return valid;
}

std::string AddBraces(const std::string& text)
{
    return "{" + text + "}";
}

std::string StripBraces(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        return text.substr(1, text.size() - 2);
    return text;
}

std::string LauncherCheckerDirectory(const std::string& installPath, const std::string& checkerName)
{
    std::string folder = installPath;
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    // "bin\check.exe" adds "bin" without a final separator; "check.exe" adds nothing, so the
    // result then ends in the install path's separator.
    const std::size_t slash = checkerName.rfind('\\');
    if (slash != std::string::npos)
        folder += checkerName.substr(0, slash);
    return folder;
}

} // namespace Helper
