// The service's error table (code -> text, fixed at start, read-only) and the JSON objects of
// an error ({"code", "desc", "extra"?, "serviceId"?}) and of a tray notice ({"title",
// "body"}). Pure functions; any thread. The codes themselves: service/games/ErrorCode.h.
#pragma once

#include "service/games/ErrorCode.h"

#include <string>

namespace service {

// The code's text; "" for a code without an entry (the lookup adds nothing).
const std::string& errorText(int code);

// The code's text, or "!!! UNKNOWN ERROR DESCRIPTION !!!" for a code without an entry.
std::string errorDescription(int code);

// The error object: "code", "desc", then "extra" when extra is not empty (as a JSON string, or
// inserted unchanged when extraIsJson), then "serviceId" when gameId is not -1.
std::string makeErrorJson(int code, const std::string& extra, bool extraIsJson, int gameId);

// {"title": title, "body": body}.
std::string makeNotificationJson(const std::string& title, const std::string& body);

} // namespace service
