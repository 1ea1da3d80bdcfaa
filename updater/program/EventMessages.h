// The updater's events, as text: what the updater sends to the service's events listener
// (registration, "progress", "error", "exit") and the "setup" message of the adapter of a
// multi-staged distribution. Each is one JSON object written by JsonText, keys in a fixed order.
#pragma once

#include "updater/app/TotalProgressEvent.h"

#include <string>
#include <typeinfo>

namespace Patcher {

// {"registration_id": <id>}, with "registration_token": "<token>" behind it when the service
// gave the run a token (not empty).
std::string registrationMessage(int registrationId, const std::string& token);
// "progress" with the event's figures; percent with exactly two decimals.
std::string progressMessage(const TotalProgressEvent& event);
// "error" with the exception's run-time class name, display text and code.
std::string errorMessage(const std::string& type, const std::string& description, int code);
// "error" without a type (failures that are not of the framework's exception family).
std::string errorMessage(const std::string& description, int code);
std::string exitMessage(int code);
std::string setupMessage(const std::string& directory, const std::string& exe, const std::string& logFileName);

// The "type" of an error event for an exception object: "class " and its demangled class name.
std::string errorTypeName(const std::type_info& type);

} // namespace Patcher
