/*
 * Builds JSON object text by editing a string in place, and converts between strings and JsonCpp
 * values. An adder runs openKey(), appends its value and ends with close(), so the text has its
 * closing brace again between adder calls. Values are joined as text without being parsed, so the
 * result is only as valid as the keys and raw pieces passed in.
 */
#include "common/JsonText.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace common {

JsonText::JsonText() : _text("{}")
{
}

JsonText::JsonText(std::string text) : _text(std::move(text))
{
}

JsonText& JsonText::openKey(const std::string& key)
{
    // Checked first because pop_back() on an empty string is undefined behaviour.
    if (_text.empty())
        throw std::out_of_range("invalid string position");
    // Drops the last character whatever it is, so the text must end with its closing brace. From
    // "{}" a single "{" is left, size 1, and the key follows directly; from {"a": 1} more than one
    // character is left, so ", " goes in first.
    _text.pop_back();
    if (_text.size() > 1)
        _text += ", ";
    _text += "\"" + key + "\": ";
    return *this;
}

JsonText& JsonText::close()
{
    _text += "}";
    return *this;
}

JsonText& JsonText::addString(const std::string& key, const std::string& text)
{
    openKey(key);
    _text += quoteJsonString(text);
    return close();
}

JsonText& JsonText::addInt(const std::string& key, int value)
{
    openKey(key);
    _text += std::to_string(value);
    return close();
}

JsonText& JsonText::addInt64(const std::string& key, std::int64_t value)
{
    openKey(key);
    _text += std::to_string(value);
    return close();
}

JsonText& JsonText::addBool(const std::string& key, bool value)
{
    openKey(key);
    _text += value ? "true" : "false";
    return close();
}

JsonText& JsonText::addRaw(const std::string& key, const std::string& json)
{
    openKey(key);
    _text += json;
    return close();
}

JsonText& JsonText::addArray(const std::string& key, const std::string& json)
{
    openKey(key);
    _text += "[" + json + "]";
    return close();
}

JsonText& JsonText::append(const std::string& text)
{
    _text += text;
    return *this;
}

std::string quoteJsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
    {
        switch (c)
        {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\b':
            quoted += "\\b";
            break;
        case '\f':
            quoted += "\\f";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            // The cast matters where char is signed: the bytes of a UTF-8 sequence would be
            // negative there, count as below 0x20 and be escaped.
            if (static_cast<unsigned char>(c) < 0x20)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += escaped;
            }
            else
                quoted += c;
        }
    }
    return quoted + "\"";
}

std::string toJsonString(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    stripTrailingNewlines(text);
    return text;
}

void stripTrailingNewlines(std::string& text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
}

bool parseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // Comments are skipped while reading and not stored in the value.
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try
    {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    }
    catch (const Json::Exception&)
    {
        // Nesting deeper than the reader's stack limit is thrown, not reported.
        return false;
    }
}

} // namespace common
