/*
 * Reads the stored partner data and builds links from it; a failed read counts as no data, which
 * leaves links direct.
 */
#include "common/PartnerLinks.h"

#include "platform/Registry.h"

namespace common {

std::string readPartnersData()
{
    try
    {
        platform::RegistryKey key(kPartnersProductKey, true);
        if (key.exists() && key.exists("PartnersData"))
            return key.getString("PartnersData");
    }
    catch (...)
    {
    }
    return "";
}

std::string trackingUrl(const std::string& partnersData, const std::string& page)
{
    if (partnersData.empty())
        return page;
    std::string escaped;
    // Only "=" changes: "a=1&b=2" becomes "a%3D1&b%3D2".
    for (const char c : page)
        escaped += c == '=' ? std::string("%3D") : std::string(1, c);
    return std::string(kTrackingBase) + partnersData + "&redirectTo=" + escaped;
}

} // namespace common
