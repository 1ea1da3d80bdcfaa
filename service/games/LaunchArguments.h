// Placeholders of launch parameters ("%LOGIN%", "%PASS1%", "%SESSION_ID%", ...) filled with
// values that come from outside (a page, a web service). The fill is one pass over the
// template: a value that holds a placeholder's text stays as it is. Into a command-line
// argument text every value goes escaped by the Windows C-runtime rules for the quote state at
// its place, so that a value can neither add, end nor split an argument: splitting the result
// gives the template's arguments with each placeholder's value inside, literally.
// Stateless; callable from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace service {

struct Placeholder
{
    std::string name; // with its '%' signs: "%LOGIN%"
    std::string value;
};
using Placeholders = std::vector<Placeholder>;

// A value that no command line can carry (it holds a NUL character).
class UnsafeArgumentValue : public std::invalid_argument
{
public:
    explicit UnsafeArgumentValue(const std::string& placeholder);
};

// Every placeholder of the list in text replaced by its value as it is, in one pass.
std::string substitutePlain(const std::string& text, const Placeholders& placeholders);

// The same for a command-line argument text that begins in the given quote state (the text
// before it on the command line left a quote open). The template's own quoting is kept; where
// it is written in a form with two readings (two double quotes inside a quoted part, a quote
// closed and opened again around an empty value) it is written in the plain equal form.
// Throws UnsafeArgumentValue when a value that is put in holds a NUL character.
std::string substituteArguments(const std::string& text, const Placeholders& placeholders, bool startsQuoted = false);

// The same for the text after the target on the launcher's command line. The launcher splits it,
// joins the pieces with single blanks and hands that on as the target's parameters, which the
// target's runtime splits again: each value is escaped for both splits, so that the target's
// arguments hold it literally where the template, read by both splits, has its place. The text
// that comes before it is taken to hold no quote of the second split; a text left with a quote
// open is taken to be followed by the quote that closes it.
std::string substituteLauncherArguments(const std::string& text, const Placeholders& placeholders,
                                        bool startsQuoted = false);

// Whether a command-line argument text leaves a quote open at its end (C-runtime rules).
bool endsQuoted(const std::string& text, bool startsQuoted = false);

// The forms in which a value can appear in a command line built by substituteArguments: the
// value itself and its escaped forms. For masking a secret in logs.
std::vector<std::string> escapedForms(const std::string& value);

// The same for a command line built by substituteLauncherArguments: the forms of the forms.
std::vector<std::string> escapedFormsTwice(const std::string& value);

} // namespace service
