// Hiding secrets in texts that are logged or leave the process. A secret is the value of any
// key whose name holds "password" or "token" (any case): JSON members at any depth (also JSON
// held in strings), command-line options ("--password=x", "-token x", "/accessToken:x") and
// query parameters. The log channel passes every line through maskLogText; explicit calls
// remain only where a text leaves the process by another road (a page's error message).
#pragma once

#include <string>

namespace common {

// A text that parses as JSON is masked through the parser: every member whose unescaped name
// holds a secret word has its value replaced by one '*' per character, at any depth and in JSON
// held in strings, and the result is written compactly (comments dropped). JSON objects and
// arrays embedded in a longer text are treated the same way. Everything else is masked by
// patterns on the text: a secret key (also with \u escapes in its name, line ends or comments
// before its ':' or '=') has the value that follows hidden. Never throws.
std::string maskPasswords(const std::string& text);

// What a log line holds: maskPasswords, and the query of every URL or path replaced
// (maskQuery). A line without a secret word, an escape or a '?' is returned as it is. Never
// throws; when masking itself fails the line is replaced by a notice.
std::string maskLogText(const std::string& text);

// The fast check before maskLogText: false when the text holds no secret word, no "\u" escape
// and no '?', so that the line needs no masking. One scan, no allocation.
bool logTextNeedsMasking(const std::string& text) noexcept;

// A received request as it may be logged: the text itself when it parses as JSON (masked by
// the log channel), otherwise "<n> bytes: " and its first 64 characters after masking, so that
// a request we could not read never reaches the log whole.
std::string requestLogText(const std::string& text);

} // namespace common
