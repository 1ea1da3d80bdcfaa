// The links that carry an installation's partner data. The installer leaves the data under the
// maker's product key ("PartnersData"); while it is there, links to our pages go through the
// tracking service with it. Reading here never checks the data's age and never deletes it: the
// service does both (service::PartnersData).
#pragma once

#include <string>

namespace common {

constexpr const char* kPartnersProductKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo";
constexpr const char* kTrackingBase = "https://tracking.zelvo.example/trackings?";

// The partner data as stored ("" when there is none or the key cannot be read).
std::string readPartnersData();

// The page itself for empty partner data; else the tracking link with every "=" of the page
// written as "%3D".
std::string trackingUrl(const std::string& partnersData, const std::string& page);

} // namespace common
