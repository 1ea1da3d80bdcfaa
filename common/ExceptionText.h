// The exception being handled, as the text of a log line or a message. A Poco exception gives
// its displayText() (its what() is only the exception's name), any other standard exception
// its what(), and anything else (or no exception at all) a fixed text. Meant for a catch (...)
// block that only reports; a block that also acts by the exception's kind keeps its ladder.
#pragma once

#include <string>

namespace common {

// Callers whose lines tell the kinds apart ("std::exception: <what>") keep their form.
struct ExceptionTextForms
{
    std::string poco;     // put before a Poco exception's displayText()
    std::string standard; // put before another standard exception's what()
    std::string unknown;  // the whole text for anything else
};

std::string currentExceptionText(const std::string& unknownText = "unknown exception");
std::string currentExceptionText(const ExceptionTextForms& forms);

} // namespace common
