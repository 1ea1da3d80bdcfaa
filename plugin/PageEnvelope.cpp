/*
 * Turns a page's name and data into one line of JSON, using the parser only to accept or refuse
 * the data, never to rewrite it.
 */
#include "plugin/PageEnvelope.h"

#include <json/json.h>

#include <memory>

std::string blankLineBreaks(std::string text)
{
    for (char& c : text)
    {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

std::optional<std::string> makePageEnvelope(const std::string& name, const std::string& data, std::string& why)
{
    const std::string flat = blankLineBreaks(data);
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    // A bare string or number may stand at the top, not only an object or array.
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    // Blank data such as "  \r\n" is refused before the parser runs, so errors stays empty and why
    // gets the fixed text.
    if (flat.find_first_not_of(" \t") == std::string::npos
        || !reader->parse(flat.data(), flat.data() + flat.size(), &parsed, &errors))
    {
        why = errors.empty() ? "the data is empty" : errors;
        return std::nullopt;
    }
    return "{\"name\":" + Json::valueToQuotedString(name.c_str()) + ",\"data\":" + flat + "}";
}
