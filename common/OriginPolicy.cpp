/*
 * Splits an origin into scheme and host, refuses a malformed host or port, and then looks for the
 * first rule the host meets. The constructor puts suffixes and domains in one list, and
 * suffixCount_ marks where the suffixes end, so the position alone decides how a rule is compared.
 * A check changes nothing in the object.
 */
#include "common/OriginPolicy.h"

#include <algorithm>

namespace common {

namespace {

struct ParsedOrigin
{
    std::string scheme;
    std::string host;
    bool valid = false;
};

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A port from 1 to 65535 in decimal.
bool isPort(const std::string& text)
{
    // At most five digits, so std::stoi below gets 99999 at the most and cannot overflow.
    if (text.empty() || text.size() > 5
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// Labels separated by single dots, none of them empty (".zelvo.com", "a..zelvo.com", "zelvo.com.").
bool hasEmptyLabel(const std::string& host)
{
    // The host must not be empty, as front and back need a character; parseOrigin tests that
    // first.
    return host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos;
}

// scheme "://" host [":" port], nothing else: no user, path, query or fragment.
ParsedOrigin parseOrigin(const std::string& origin)
{
    ParsedOrigin parsed;
    const auto separator = origin.find("://");
    if (separator == std::string::npos)
        return parsed;
    parsed.scheme = origin.substr(0, separator);
    std::string rest = origin.substr(separator + 3);
    // Taken before the split at the first colon, which would cut this host inside its brackets.
    if (rest.compare(0, 5, "[::1]") == 0)
    {
        parsed.host = "[::1]";
        rest = rest.substr(5);
    }
    else
    {
        const auto colon = rest.find(':');
        parsed.host = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon);
        if (parsed.host.empty() || !std::all_of(parsed.host.begin(), parsed.host.end(), isHostChar)
            || hasEmptyLabel(parsed.host))
            return parsed;
    }
    // What follows the host is nothing or a port: "zelvo.com:" leaves ":", and isPort refuses the
    // empty text after it.
    if (!rest.empty() && !(rest[0] == ':' && isPort(rest.substr(1))))
        return parsed;
    parsed.valid = true;
    return parsed;
}

bool isLoopbackHost(const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

} // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> domains, std::vector<std::string> developmentSuffixes,
                           bool allowLoopback)
    : allowLoopback_(allowLoopback)
{
    for (auto& suffix : developmentSuffixes)
    {
        if (suffix.empty())
            continue;
        // The added dot makes "loc" match page.loc but not pageloc.
        rules_.push_back(suffix[0] == '.' ? suffix : "." + suffix);
    }
    suffixCount_ = rules_.size();
    for (auto& domain : domains)
    {
        if (!domain.empty())
            rules_.push_back(domain);
    }
}

int OriginPolicy::check(const std::string& origin) const
{
    const ParsedOrigin parsed = parseOrigin(origin);
    if (!parsed.valid)
        return -1;
    // Comes before the https test, so that http passes here. The index returned is one past the
    // last rule: with three rules, 3.
    if (allowLoopback_ && isLoopbackHost(parsed.host) && (parsed.scheme == "https" || parsed.scheme == "http"))
        return static_cast<int>(rules_.size());
    if (parsed.scheme != "https")
        return -1;
    for (std::size_t index = 0; index < rules_.size(); ++index)
    {
        const std::string& rule = rules_[index];
        const bool matches = index < suffixCount_ ? parsed.host.size() > rule.size() && endsWith(parsed.host, rule)
                                                  : parsed.host == rule || endsWith(parsed.host, "." + rule);
        if (matches)
            return static_cast<int>(index);
    }
    return -1;
}

} // namespace common
