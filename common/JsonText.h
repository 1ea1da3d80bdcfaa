// common::JsonText: the writer of every JSON object text the service sends. It starts as
// "{}"; each adder removes the closing brace, appends ", " when a member is already present,
// the key in double quotes (written unchanged: keys are ours, never escaped), ": " and the
// value, and closes the brace again: {"name": "x", "data": {}}.
//
// Also the compact text of a parsed value (toJsonString) and the line-feed trimming the
// dispatcher uses for error replies.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace common {

class JsonText
{
public:
    JsonText();
    explicit JsonText(std::string text);

    // The first half of every adder: the closing brace removed, the separator and the quoted
    // key with ": " appended. On an empty text: std::out_of_range "invalid string position".
    JsonText& openKey(const std::string& key);
    // The text as a JSON string: \" \\ \b \f \n \r \t escaped, other bytes below 0x20 as
    // \u00XX (upper-case hexadecimal), every other byte (UTF-8 included) unchanged.
    JsonText& addString(const std::string& key, const std::string& text);
    JsonText& addInt(const std::string& key, int value);
    JsonText& addInt64(const std::string& key, std::int64_t value);
    JsonText& addBool(const std::string& key, bool value);
    // The text unchanged: it must already be JSON.
    JsonText& addRaw(const std::string& key, const std::string& json);
    // "[" + the text + "]".
    JsonText& addArray(const std::string& key, const std::string& json);
    // Appends raw text at the end (after openKey, to write a value and close by hand).
    JsonText& append(const std::string& text);

    const std::string& str() const { return _text; }
    operator const std::string&() const { return _text; }

private:
    JsonText& close();

    std::string _text;
};

// The text as a quoted JSON string, escaped as addString does.
std::string quoteJsonString(const std::string& text);

// The compact JSON text of a value (no blanks, object members in ascending key order), without
// a trailing line feed.
std::string toJsonString(const Json::Value& value);

// Removes line feeds from the end of the text while the last character is one.
void stripTrailingNewlines(std::string& text);

// Parses a text in the lenient mode of the dispatcher (comments /* */ and // accepted, any
// value at the root). False for a text that does not parse, nesting deeper than the reader's
// stack limit included.
bool parseJson(const std::string& text, Json::Value& value);

} // namespace common
