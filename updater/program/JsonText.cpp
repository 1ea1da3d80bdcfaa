/*
 * Keeps the text a complete object between calls: addRaw removes the closing brace, appends one
 * member and restores the brace, and the typed adders convert their value and go through it.
 */
#include "updater/program/JsonText.h"

#include <json/writer.h>

namespace Patcher {

JsonText& JsonText::addRaw(const std::string& key, const std::string& value)
{
    text_.pop_back();
    // A bare "{" has size 1, so the first member gets no separator.
    if (text_.size() > 1)
        text_ += ", ";
    text_ += quote(key);
    text_ += ": ";
    text_ += value;
    text_ += '}';
    return *this;
}

JsonText& JsonText::addString(const std::string& key, const std::string& value)
{
    return addRaw(key, quote(value));
}

JsonText& JsonText::addInt(const std::string& key, std::int64_t value)
{
    return addRaw(key, std::to_string(value));
}

JsonText& JsonText::addUnsigned(const std::string& key, std::uint64_t value)
{
    return addRaw(key, std::to_string(value));
}

std::string JsonText::quote(const std::string& value)
{
    return Json::valueToQuotedString(value.c_str());
}

} // namespace Patcher
