// Install-folder rules and small text helpers of the service: the normal form of a folder a
// user typed or a page sent, braces around identifiers, and the folder of a game's launcher
// checker. Stateless; any thread.
#pragma once

#include <string>

namespace Helper {

// True when input is a valid install folder, with its normal form in output: blanks trimmed,
// "/" turned into "\", a drive letter followed by ":\", runs of separators collapsed, the
// trailing separator kept only when the input had one. Invalid: longer than 259 characters,
// shorter than 2 after trimming, no "X:\" start, a piece holding \ / : * " < > or ending in
// ".". Every call logs "Path <in> treated as <out>" (error level when invalid; output then
// holds the part built so far and must not be used).
bool NormalizeInstallPath(const std::wstring& input, std::wstring& output);

// "{" + text + "}".
std::string AddBraces(const std::string& text);
// The text inside one enclosing pair of braces; otherwise the text unchanged.
std::string StripBraces(const std::string& text);

// installPath with one trailing "\" (none added to an empty path), then the folder part of
// checkerName (its text before the last "\") when it has one.
std::string LauncherCheckerDirectory(const std::string& installPath, const std::string& checkerName);

} // namespace Helper
