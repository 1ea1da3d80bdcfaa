// data::GameInfoReader: what the message logic reads of one game configuration document: its
// header (data::ConfigHeader) and its game descriptors, walked with next() and current().
#pragma once

#include "service/games/GameInfo.h"

#include <string>

namespace data {

struct ConfigHeader
{
    std::string serviceVersionMin;
    std::string serviceVersionMax;
    std::string serviceVersionAvail;
    std::string installerUrl;
    std::string iconsUrl;

    bool operator==(const ConfigHeader& other) const
    {
        return serviceVersionMin == other.serviceVersionMin && serviceVersionMax == other.serviceVersionMax
               && serviceVersionAvail == other.serviceVersionAvail && installerUrl == other.installerUrl
               && iconsUrl == other.iconsUrl;
    }
};

class GameInfoReader
{
public:
    virtual ~GameInfoReader() = default;
    virtual ConfigHeader& header() = 0;
    // The first call moves to the first game; false once past the last.
    virtual bool next() = 0;
    // The game under the cursor; std::out_of_range before the first next() or past the end.
    virtual GameInfo& current() = 0;
};

} // namespace data
