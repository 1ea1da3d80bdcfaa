/*
 * Turns the service configuration into a BridgeSettings value in one pass. Each key has a
 * fallback, so an empty configuration still gives a complete result, and numbers too small to work
 * with are raised to 1. Lists go through splitList; ports are then checked one by one, and bad
 * items are kept apart instead of failing the read.
 */
#include "certificates/BridgeSettings.h"

#include "common/NumberText.h"
#include "platform/SpecialFolders.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace certificates {

namespace {

// A failed folder lookup falls back to the usual Windows path, so the default paths in read never
// start with an empty folder.
std::string programDataFolder()
{
    std::string folder;
    if (platform::getFolderPath(platform::CSIDL_COMMON_APPDATA, folder) != platform::S_OK_RESULT)
        folder = "C:\\ProgramData";
    return folder;
}

// At most five digits and no sign, so the conversion in parsePorts sees nothing above 99999. The
// unsigned char matters because std::isdigit is undefined for negative values.
bool isWholeNumber(const std::string& item)
{
    return !item.empty() && item.size() <= 5
           && std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

std::vector<std::string> splitList(const std::string& value)
{
    std::vector<std::string> items;
    Poco::StringTokenizer tokens(value, ";", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& token : tokens)
        items.push_back(token);
    return items;
}

PortList parsePorts(const std::string& value)
{
    PortList list;
    for (const auto& item : splitList(value))
    {
        int port = 0;
        try
        {
            // Text that is no number becomes 0, which the range check below refuses along with
            // real zeros.
            port = isWholeNumber(item) ? common::toInt(item) : 0;
        }
        catch (const std::out_of_range&)
        {
            // Beyond int: refused like any other port outside 1..65535.
        }
        if (port >= 1 && port <= 65535)
            list.ports.push_back(port);
        else
            list.refused.push_back(item);
    }
    return list;
}

BridgeSettings BridgeSettings::read(const Poco::Util::AbstractConfiguration& configuration)
{
    BridgeSettings settings;
    settings.ports = parsePorts(configuration.getString("WsHTTPSServer.ports", ""));
    // A value of 0 or less becomes 1, here and for the other limits and times below.
    settings.threads = std::max(1, configuration.getInt("WsHTTPSServer.threads", 16));
    settings.domains = splitList(configuration.getString("WsHTTPSServer.domains", "zelvo.com;zelvo-test.com"));
    settings.developmentSuffixes = splitList(configuration.getString("WsHTTPSServer.developmentSuffixes", ""));
    settings.allowLoopbackOrigins = configuration.getBool("WsHTTPSServer.allowLoopbackOrigins", false);
    // Used only to build the two default paths; a configured path is taken as it is.
    const std::string programData = programDataFolder();
    settings.certificateFolder =
        configuration.getString("WsHTTPSServer.certificateFolder", programData + "\\zelvo\\WebBridge");
    settings.caCertificate =
        configuration.getString("WsHTTPSServer.caCertificate", programData + "\\zelvo\\zelvo-ca.pem");
    settings.pendingLimit = std::max(1, configuration.getInt("WsHTTPSServer.pendingLimit", 256));
    settings.timeoutSeconds = std::max(1, configuration.getInt("WsHTTPSServer.timeout", 3600));
    settings.handshakeTimeoutSeconds = std::max(1, configuration.getInt("WsHTTPSServer.handshakeTimeout", 10));
    settings.handshakesPerPeer = std::max(1, configuration.getInt("WsHTTPSServer.handshakesPerPeer", 8));
    settings.bindRetrySeconds = std::max(1, configuration.getInt("WsHTTPSServer.bindRetrySeconds", 5));
    return settings;
}

} // namespace certificates
