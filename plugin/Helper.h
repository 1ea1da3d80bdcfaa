// The plug-in's free functions (logger "Helper"): its own file and version, the origin check
// of the page, the registry switch that turns the check off, and the start of the service.
// Stateless but for the cached version (main thread only); the others from any thread.
#pragma once

#include <string>

namespace common {
class OriginPolicy;
}

namespace Helper {

// The module's version "a.b.c.d", read once and kept; "" (not kept) when unreadable.
std::string GetPluginVersion();
// The same, read from the file every time.
std::string ReadPluginVersion();

// The module's real file and its folder (ending in '/'), as host paths: the loaded object
// named libnppluginzelvo.so, else the one holding this code; links resolved, so a module
// loaded through a link names the file it points at. Both "" when not found.
void GetPluginPaths(std::string& folder, std::string& path);
// The object of the process that holds this function's code.
void FindModuleByAddress(std::string& folder, std::string& path);

// The folder part of a path: up to and including its last '/' or '\\'; "" without either.
std::string FolderOf(const std::string& path);

// The origin "scheme://host[:port]" of a page location (a document origin or a full
// address); "" when the location has no host (about:blank, file:, a bare word) or is not a
// well-formed address. User information is dropped, so "https://a@b/" is an origin of b.
// Letter case is kept, as the origin policy judges it.
std::string PageOrigin(const std::string& location);

// The policy pages are judged by: the web bridge's domain settings from the service's
// properties file beside the module ("WsHTTPSServer.domains", default
// "zelvo.com;zelvo-test.com"; "WsHTTPSServer.developmentSuffixes", default none).
common::OriginPolicy ReadOriginPolicy(const std::string& moduleFolder);

// True when the page may use the plug-in: the check is switched off, or the location's
// origin passes the policy. An empty location is never allowed. Refusals are logged.
bool IsDomainAllowed(const std::string& location, const common::OriginPolicy& policy);
// HKLM\software\zelvo\Config "ignore_domain" holds a non-zero number: its data as Windows
// keeps it, of whatever type, read as one 32-bit number. Data of more than 4 bytes (a text of
// more than one character, a QWORD) or none reads as off; so does any failure.
bool IsDomainCheckDisabled();

} // namespace Helper
