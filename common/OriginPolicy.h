// Which pages may reach the service (through the web bridge, judged by their Origin header, or
// through the browser plug-in, judged by their location's origin): the origin is parsed as scheme://host[:port] and the
// host must equal an allowed name or end with "." and it ("shop.zelvo.com" for "zelvo.com";
// never "evilzelvo.com"). Development suffixes (".dev") match a host ending in them. The
// scheme must be https; in a development configuration loopback pages (127.0.0.1, localhost,
// [::1]) are allowed over http or https. Any port is allowed, since a page's identity is its
// host under https. Letter case counts: browsers send origins in lower case.
// Immutable after construction, so any thread may use it.
#pragma once

#include <string>
#include <vector>

namespace common {

class OriginPolicy
{
public:
    OriginPolicy(std::vector<std::string> domains, std::vector<std::string> developmentSuffixes, bool allowLoopback);

    // The index of the rule that lets the origin in (development suffixes first, then the
    // domains, then loopback), or -1.
    int check(const std::string& origin) const;

private:
    std::vector<std::string> rules_; // suffixes as ".dev", domains as "zelvo.com"
    std::size_t suffixCount_ = 0;
    bool allowLoopback_ = false;
};

} // namespace common
