// The message a page's "send" puts on the link: {"name":<name>,"data":<data>} without blanks.
// The name is written as a JSON string; the data, with every line feed and carriage return
// turned into a blank, must be exactly one JSON value (an object, or a string that holds
// JSON), since the service parses what it gets. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

// The envelope, or nullopt with why set when the data is not one JSON value.
std::optional<std::string> makePageEnvelope(const std::string& name, const std::string& data, std::string& why);

// The text with every line feed (10) and carriage return (13) replaced by a blank.
std::string blankLineBreaks(std::string text);
