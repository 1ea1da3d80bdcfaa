// Windows command lines: programs of the system are started with a command line text, kept as
// text for logs, and turned into an argument vector here, by the rules the Windows C runtime
// applies when a program starts. This is the one place that splits command lines; a shell is
// never involved.
//
// Rules (the C runtime's):
// - The program name (first argument) ends at the first blank or tab outside double quotes;
//   its quotes are removed and backslashes are taken literally.
// - Other arguments are separated by blanks and tabs outside double quotes; a quoted part is
//   one piece of an argument, so "" is an empty argument and a"b c"d is one argument.
// - 2n backslashes before a double quote give n backslashes and the quote opens or closes a
//   quoted part; 2n+1 backslashes before it give n backslashes and a literal quote. Other
//   backslashes are literal.
// - Inside a quoted part, two double quotes in a row give one literal quote.
// - A quote left open at the end ends the argument with what was read.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program name of a command line and the raw text that follows it.
struct CommandLineHead
{
    std::string program;            // without its quotes
    std::string rest;               // after the program and the one blank or tab that ends it, unchanged
    bool unterminatedQuote = false; // the program name opened a quote that never closed
};

CommandLineHead splitProgramName(const std::string& commandLine);

// The arguments of a text that holds no program name (what follows it on a command line).
std::vector<std::string> splitArguments(const std::string& text);

// The whole command line: the program name first, then the arguments. An empty command line
// (or one of blanks only) gives an empty vector.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

} // namespace platform
