// data::GameInfo: one game descriptor of the game configuration, with its dependency checks
// (data::CheckInfo) and its pre-launch request (data::LauncherFilter). Plain values: copied
// deep, compared field by field (the display names, has_light_client, key_type, stage sizes,
// uninstall texts and the launcher filter take no part in the comparison, so a descriptor that
// differs only in them counts as unchanged on a configuration refresh).
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace data {

struct CheckInfo
{
    std::string name;
    std::string path;
    std::string key;
    std::string value;
    std::string exe;
    std::string args;
    std::string compare_type = "regex";
    std::string source = "registry";
    std::string install = "manual";
    boost::regex enableForOS;  // empty: every system
    boost::regex valuePattern; // value, compiled

    // Text fields and the enableForOS pattern text; install and valuePattern take no part.
    bool operator==(const CheckInfo& other) const;
    bool operator!=(const CheckInfo& other) const { return !(*this == other); }
};

struct LauncherFilter
{
    struct Param
    {
        std::string name;
        std::string value;
    };
    std::string url;
    std::string method;
    std::vector<Param> params;
    std::string type;
    std::string text;
    int matchIndex = -1;
};

struct GameInfo
{
    GameInfo();

    // Every compared field back to its empty value; display names, stage sizes and the
    // launcher filter keep theirs.
    void reset();

    // No ";": all three names are the whole text. Otherwise first = before the first ";";
    // with a second ";", middle = between them and last = after the second (later ";"
    // included); with only one, last = the whole text and middle keeps its value.
    void splitDisplayName(const std::string& text);

    // Reads decimal numbers like std::stoll from the start of the text, each followed by one
    // separator character of any kind; appends them. Throws std::invalid_argument for a
    // number without digits ("100,,200") and std::out_of_range for one too large.
    void parseStageSizes(const std::string& text);

    bool operator==(const GameInfo& other) const;
    bool operator!=(const GameInfo& other) const { return !(*this == other); }

    // The first display name where it becomes a file name (a shortcut, an icon): the name
    // when it is a plain name ([A-Za-z0-9_.-], no ".."), otherwise "" after an error line.
    std::string fileNameOfDisplayName() const;

    std::int32_t id = 0;
    std::string name;
    std::string displayNameFirst;
    std::string displayNameLast;
    std::string displayNameMiddle;
    std::string key;
    std::string type;
    std::string install_key;
    std::string url;
    std::string version;
    std::int64_t size = 0;
    bool new_updater = false;
    bool has_light_client = false;
    std::string bg_url;
    std::string bg_version;
    std::int64_t bg_size = 0;
    std::int32_t bg_release_dt = 0;
    std::int32_t ln_type = 0;
    std::string ln_chk_name;
    std::string ln_name;
    std::string ln_params;
    std::string key_type;
    std::string ex_name;
    std::string opt_name;
    bool install_vs2008 = false;
    bool check_torrent = false;
    std::string game_url;
    std::vector<CheckInfo> checks;
    std::vector<std::int64_t> stage_sizes;
    std::string uninstallExe;
    std::string uninstallArgs;
    LauncherFilter launcherFilter;
};

} // namespace data
