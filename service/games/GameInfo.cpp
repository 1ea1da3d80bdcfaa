/*
 * Clears, fills and compares one game descriptor, and turns its display name into a file name. The
 * constructor runs reset(), which leaves the display names, stage sizes and launcher filter alone,
 * so on a reused object parseStageSizes adds to the sizes already there. splitDisplayName must run
 * before fileNameOfDisplayName, which reads only the first of the names it sets.
 */
#include "service/games/GameInfo.h"

#include "common/Log.h"
#include "service/games/SafeText.h"

#include <Poco/Logger.h>

#include <tuple>

namespace data {

// The boost::regex is compared through str(), its pattern text, so two patterns that match the
// same systems but are spelled differently count as different.
bool CheckInfo::operator==(const CheckInfo& other) const
{
    return std::tie(name, path, key, value, exe, args, compare_type, source)
               == std::tie(other.name, other.path, other.key, other.value, other.exe, other.args, other.compare_type,
                           other.source)
           && enableForOS.str() == other.enableForOS.str();
}

GameInfo::GameInfo()
{
    reset();
}

void GameInfo::reset()
{
    id = 0;
    name.clear();
    key.clear();
    type.clear();
    install_key.clear();
    url.clear();
    version.clear();
    bg_url.clear();
    bg_version.clear();
    ln_chk_name.clear();
    ln_name.clear();
    ln_params.clear();
    key_type.clear();
    ex_name.clear();
    opt_name.clear();
    game_url.clear();
    uninstallExe.clear();
    uninstallArgs.clear();
    size = 0;
    bg_size = 0;
    bg_release_dt = 0;
    ln_type = 0;
    new_updater = false;
    has_light_client = false;
    install_vs2008 = false;
    check_torrent = false;
    checks.clear();
}

void GameInfo::splitDisplayName(const std::string& text)
{
    const std::size_t first = text.find(';');
    if (first == std::string::npos)
    {
        displayNameFirst = displayNameLast = displayNameMiddle = text;
        return;
    }
    displayNameFirst = text.substr(0, first);
    const std::size_t second = text.find(';', first + 1);
    if (second == std::string::npos)
    {
        displayNameLast = text;
        return;
    }
    // For "a;b;c;d", first is 1 and second is 3: the middle is the one character at 2, "b", and
    // the last is "c;d".
    displayNameMiddle = text.substr(first + 1, second - first - 1);
    displayNameLast = text.substr(second + 1);
}

void GameInfo::parseStageSizes(const std::string& text)
{
    std::string rest = text;
    while (!rest.empty())
    {
        std::size_t used = 0;
        // stoll skips leading blanks and counts them in used: "100, 200" gives 100 with used 3,
        // loses four characters, then gives 200 from " 200". In "100,,200" the 100 is already
        // stored when the throw comes.
        stage_sizes.push_back(std::stoll(rest, &used));
        rest.erase(0, std::min(rest.size(), used + 1));
    }
}

std::string GameInfo::fileNameOfDisplayName() const
{
    if (isSafeName(displayNameFirst))
        return displayNameFirst;
    LOG_ERROR(Poco::Logger::root(),
              "game " << id << ": display name \"" << displayNameFirst << "\" is not usable as a file name; refused");
    return std::string();
}

bool GameInfo::operator==(const GameInfo& other) const
{
    // The checks are compared position by position, so the same checks in another order make the
    // descriptors unequal.
    return checks == other.checks
           && std::tie(id, name, key, type, install_key, url, version, size, new_updater, bg_url, bg_version, bg_size,
                       bg_release_dt, ln_type, ln_chk_name, ln_name, ln_params, ex_name, opt_name, install_vs2008,
                       check_torrent, game_url)
                  == std::tie(other.id, other.name, other.key, other.type, other.install_key, other.url, other.version,
                              other.size, other.new_updater, other.bg_url, other.bg_version, other.bg_size,
                              other.bg_release_dt, other.ln_type, other.ln_chk_name, other.ln_name, other.ln_params,
                              other.ex_name, other.opt_name, other.install_vs2008, other.check_torrent, other.game_url);
}

} // namespace data
