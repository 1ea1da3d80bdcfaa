// JsonText: a JSON object written as text, member by member, in the exact form the service's
// events listener and the adapters read: members separated by ", ", keys from values by ": ",
// no other blanks and no line breaks. Starts as "{}". Strings are quoted and escaped by the
// JSON library (quotes, backslashes, control characters); raw values are taken unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace Patcher {

class JsonText
{
public:
    JsonText& addString(const std::string& key, const std::string& value);
    JsonText& addInt(const std::string& key, std::int64_t value);
    JsonText& addUnsigned(const std::string& key, std::uint64_t value);
    // value is already JSON (an array or an object).
    JsonText& addRaw(const std::string& key, const std::string& value);

    const std::string& text() const { return text_; }

    // The JSON library's quoted form of a string.
    static std::string quote(const std::string& value);

private:
    std::string text_ = "{}";
};

} // namespace Patcher
