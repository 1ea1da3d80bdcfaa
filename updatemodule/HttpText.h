// The texts of the update module's HTTP client: URL split, request path encoding, the random
// cache-busting query, the request head and the response head parser. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace updatemodule {

struct UrlParts
{
    std::string host; // UTF-8; empty when the URL is not "http://..."
    int port = 80;
    std::wstring path; // after the host's "/", further leading "/" removed
};

// "http://" (any case) and at least 8 characters; a port that is not a number is 80.
UrlParts splitUrl(const std::wstring& url);

// True when no byte of text is below 0x21 nor 0x7F: such a text may go into a header.
bool isHeaderSafe(const std::string& text);

// The request path: UTF-8, percent-encoded (" #%&'*,:;<=>?^`{|}", bytes of 0x80 and above, and
// every byte below 0x21 and 0x7F), "\" turned into "/", "//" reduced to "/".
std::string encodeRequestPath(const std::wstring& serverPath);

// The query for a hash text ("?hash=<value>", the value percent-encoded as a path), or, for an
// empty one, "?hash=" and a random token of 32 characters.
std::string requestQuery(const std::string& hashText);
std::string randomToken();

struct RequestHead
{
    std::string host;
    int port = 80;
    bool proxy = false;
    std::string userAgent; // empty: "qivUpdater_4.2.4.8"
    std::string pathAndQuery;
    std::string extraHeaders; // complete lines
};

std::string buildRequestText(const RequestHead& head);

struct ResponseHead
{
    int status = -1;
    std::string statusText;
    bool hasContentLength = false;
    std::uint64_t contentLength = 0;
    std::map<std::string, std::string> fields; // lower-case names
};

// Parses the text before the empty line.
ResponseHead parseResponseHead(const std::string& text);

} // namespace updatemodule
