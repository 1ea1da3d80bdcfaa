// The members of a page's request as the handlers read them: a missing member is its default;
// a value of another type makes the JSON library throw.
#pragma once

#include <json/json.h>

#include <string>

namespace service {

inline int intMember(const Json::Value& data, const char* name)
{
    return data.get(name, Json::Value(0)).asInt();
}

inline bool boolMember(const Json::Value& data, const char* name)
{
    return data.get(name, false).asBool();
}

inline std::string textMember(const Json::Value& data, const char* name)
{
    return data.get(name, "").asString();
}

} // namespace service
