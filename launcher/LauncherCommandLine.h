// The launcher's command line: the target program's path and the text handed to it as its
// parameters, in one of two forms chosen by the target's file name. The ui program gets the text
// after its path as one argument, exactly as written (a JSON message full of double quotes).
// Every other target gets what follows its path split by the Windows C-runtime rules and joined
// again with single blanks, as parameters that the target's own runtime splits by those rules
// once more: the service quotes a game's parameters as one argument, and the game gets them as
// separate arguments, with an argument whose quotes survived the first split kept whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct LauncherCommand
{
    std::string target;                 // as written on the command line, without quotes
    std::string parameters;             // the text handed to the target
    std::vector<std::string> arguments; // the target's argument vector after its own name
};

// nullopt when the command line cannot be split: the ui program's quoted path is never closed.
// An empty command line gives an empty target.
std::optional<LauncherCommand> parseLauncherCommandLine(const std::string& raw);

// True for the ui program ("zelvo-ui.exe", or "zelvo-ui" as on Linux), in any case of letters.
bool usesQuotedForm(const std::string& target);

// Drops one leading double quote, then one trailing double quote.
std::string unquote(std::string text);

// A Windows path made absolute against the launcher's folder (with its trailing separator):
// '/' becomes '\', runs of '\' become one, "." components go, ".." removes the component before
// it and climbs from the launcher's folder when there is none, and a path that begins with '\'
// gets the launcher's drive in front. A relative path without ".." stays relative.
std::string normalizePath(std::string path, const std::string& launcherDirectory);

// The launcher's own folder in Windows form, with its trailing separator; "" when unknown.
std::string getLauncherDirectory();

} // namespace launcher
