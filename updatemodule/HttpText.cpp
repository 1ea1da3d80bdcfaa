/*
 * Turns URLs, paths and hashes into request text and reads response heads back into fields. Paths
 * and hash values go through the same percent encoding, whereas buildRequestText copies its fields
 * as they are, so encoding and header checks have to come before it. Parsing is lenient: text it
 * can't use leaves the defaults in place, such as an empty host or a status of -1. The one piece
 * of shared state is the random generator, which has its own lock.
 */
#include "updatemodule/HttpText.h"

#include "platform/AsciiText.h"
#include "updatemodule/ModuleText.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

namespace updatemodule {

namespace {

const char* const kDefaultUserAgent = "qivUpdater_4.2.4.8";
const char* const kEncoded = " #%&'*,:;<=>?^`{|}";

// "%" is itself in the list, so text that is already encoded gets encoded again: "%20" becomes
// "%2520". Callers must pass raw text.
bool needsEncoding(unsigned char c)
{
    return c < 0x21 || c >= 0x7F || std::strchr(kEncoded, c) != nullptr;
}

std::string percentEncode(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned: as a negative char, values from 0x80 up would give a negative
    // index into digits.
    for (unsigned char c : bytes)
    {
        if (needsEncoding(c))
        {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

UrlParts splitUrl(const std::wstring& url)
{
    UrlParts parts;
    if (url.size() < 8 || lowerCase(url.substr(0, 7)) != L"http://")
        return parts;
    const std::size_t slash = url.find(L'/', 7);
    const std::wstring hostPart = url.substr(7, slash == std::wstring::npos ? std::wstring::npos : slash - 7);
    if (slash != std::wstring::npos)
    {
        std::size_t start = slash + 1;
        while (start < url.size() && url[start] == L'/')
            ++start;
        parts.path = url.substr(start);
    }
    const std::size_t colon = hostPart.find(L':');
    parts.host = wideToUtf8(hostPart.substr(0, colon));
    if (colon != std::wstring::npos)
    {
        const auto port = parseDecimal(hostPart.substr(colon + 1));
        // Port numbers outside 1 to 65535 also fall back to 80.
        parts.port = port && *port > 0 && *port < 65536 ? static_cast<int>(*port) : 80;
    }
    return parts;
}

// A space (0x20) fails as well, while bytes from 0x80 up and an empty text pass.
bool isHeaderSafe(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7F)
            return false;
    return true;
}

std::string encodeRequestPath(const std::wstring& serverPath)
{
    std::string path = percentEncode(wideToUtf8(serverPath));
    // Slashes are fixed after the encoding, which leaves both "\" and "/" alone.
    for (char& c : path)
        if (c == '\\')
            c = '/';
    std::size_t found;
    // Each round removes one slash and searches again from the start, so longer runs shrink too:
    // "a///b", "a//b", "a/b".
    while ((found = path.find("//")) != std::string::npos)
        path.erase(found, 1);
    return path;
}

std::string randomToken()
{
    static std::mutex mutex;
    static std::mt19937 generator(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    // Held until the return, since the padding below draws from the shared generator too.
    std::lock_guard<std::mutex> lock(mutex);
    std::string token =
        hexText(generator())
        + hexText(static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())))
        + hexText(generator());
    // The hex parts vary in length, so short tokens are filled up with letters and long ones are
    // cut, giving exactly 32 characters.
    while (token.size() < 32)
        token += static_cast<char>('a' + generator() % 26);
    return token.substr(0, 32);
}

std::string requestQuery(const std::string& hashText)
{
    const std::string prefix = "?hash=";
    if (hashText.empty())
        return prefix + randomToken();
    // The prefix comes off before encoding, or its "?" and "=" would be escaped as well.
    // "?hash=ab" and "ab" therefore give the same query.
    const std::string value =
        hashText.compare(0, prefix.size(), prefix) == 0 ? hashText.substr(prefix.size()) : hashText;
    return prefix + percentEncode(value);
}

std::string buildRequestText(const RequestHead& head)
{
    const std::string port = head.port != 80 ? ":" + std::to_string(head.port) : std::string();
    std::string text = "GET ";
    // A proxy needs the absolute URL in the request line. The path must come without a leading
    // "/", as it is added here.
    if (head.proxy)
        text += "http://" + head.host + port;
    text += "/" + head.pathAndQuery + " HTTP/1.1\r\nHost: " + head.host + port;
    text += "\r\nUser-Agent: " + (head.userAgent.empty() ? std::string(kDefaultUserAgent) : head.userAgent) + "\r\n";
    // Copied verbatim, so each extra line must bring its own "\r\n".
    text += head.extraHeaders;
    text += "Accept: */*\r\nAccept-Charset: ISO-8859-1,utf-8\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
    if (head.proxy)
        text += "Proxy-";
    text += "Connection: keep-alive\r\n\r\n";
    return text;
}

ResponseHead parseResponseHead(const std::string& text)
{
    ResponseHead head;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // After the last line this lies beyond the end of the text, which stops the loop.
        start = end + 2;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
        {
            const std::string name = platform::asciiLower(trim(line.substr(0, colon)));
            const std::string value = trim(line.substr(colon + 1));
            // A repeated field overwrites the earlier value.
            head.fields[name] = value;
            if (name == "content-length")
            {
                const auto length = parseDecimal(value);
                if (length && *length >= 0)
                {
                    head.hasContentLength = true;
                    head.contentLength = static_cast<std::uint64_t>(*length);
                }
            }
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;)
            parts.push_back(word);
        if (parts.size() >= 2 && parts[0].size() >= 5 && platform::asciiLower(parts[0].substr(0, 4)) == "http")
        {
            const auto status = parseDecimal(parts[1]);
            if (status)
            {
                head.status = static_cast<int>(*status);
                // A later status line replaces an earlier one, so the old text must go first. The
                // words are joined again with single spaces.
                head.statusText.clear();
                for (std::size_t i = 2; i < parts.size(); ++i)
                    head.statusText += (i > 2 ? " " : "") + parts[i];
            }
        }
    }
    return head;
}

} // namespace updatemodule
