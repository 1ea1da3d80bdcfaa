/*
 * Keeps the numbers of a series of install attempts and turns them into JSON records.
 * startInstallStats either takes up the series found in the settings or begins a new one, and
 * writes the result back at once; saveInstallStats stores later progress under the same keys. The
 * two build functions only read the Game and share the head that names the series, so a record
 * reflects whatever the Game holds at that moment.
 */
#include "service/games/InstallStats.h"

#include "common/JsonText.h"
#include "common/Logging.h"
#include "common/Utilities.h"
#include "service/games/Game.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include <ctime>

namespace service {

namespace {

// The identifier is stored with braces, which Poco's UUID parser does not accept.
std::string stripBraces(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        return text.substr(1, text.size() - 2);
    return text;
}

// The series identifier as a UUID; the null UUID when it does not parse.
Poco::UUID seriesUuid(const std::string& text)
{
    Poco::UUID uuid;
    if (!uuid.tryParse(stripBraces(text)))
        return Poco::UUID::null();
    return uuid;
}

// Sets the fields of the series only; the ones of the single attempt and the percentage stay as
// resetStats left them.
void startNewSeries(Game& game, std::int64_t now)
{
    game.statGuid = "{" + Poco::UUIDGenerator::defaultGenerator().createOne().toString() + "}";
    game.statInstallStart = now;
    game.statAttempts = 1;
    game.statTotalDownloaded = 0;
    game.statDownloadTime = 0;
    game.statTotalSize = 0;
}

// False when the stored series cannot be continued.
bool continueSeries(Game& game, setting::Settings& settings, std::int64_t now)
{
    const Poco::UUID uuid = seriesUuid(settings.getString("stat_guid", ""));
    if (uuid.isNull())
        return false;
    // All values are read into locals before the Game is touched, so one that does not parse
    // leaves no half-continued series behind. Only a syntax error is turned into false; other
    // exceptions reach the caller.
    try
    {
        // Read as 64 bits: it is written so, and an int would fail from 2038 on.
        const std::int64_t start = settings.getInt64("stat_install_start", 0);
        const int attempts = settings.getInt("stat_attempts", 0);
        const std::int64_t downloaded = settings.getInt64("stat_downloaded_size", 0);
        const unsigned time = settings.getUInt("stat_downloaded_time", 0);
        const std::int64_t size = settings.getInt64("stat_size", 0);
        game.statGuid = "{" + uuid.toString() + "}";
        // A missing or zero start counts from now. A missing attempt count reads as 0, which makes
        // this attempt number 1.
        game.statInstallStart = start != 0 ? start : now;
        game.statAttempts = attempts + 1;
        game.statTotalDownloaded = downloaded;
        game.statDownloadTime = time;
        game.statTotalSize = size;
        return true;
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
}

common::JsonText seriesHead(const Game& game, const std::string& zGuid, const std::string& installDate)
{
    common::JsonText data;
    data.addString("guid", game.statGuid)
        .addString("zGUID", zGuid)
        .addString("zInstallDate", installDate)
        .addInt("serviceId", game.info.id);
    return data;
}

// The data goes in raw because it is JSON already; added as a string it would be quoted and
// escaped.
std::string record(const char* type, const common::JsonText& data)
{
    return common::JsonText().addString("type", type).addRaw("data", data.str()).str();
}

} // namespace

void startInstallStats(Game& game, setting::Settings& gameSettings, std::int64_t now)
{
    if (game.info.version.empty())
        return;
    game.resetStats();
    const bool sameVersion = gameSettings.getString("stat_version", "") == game.info.version;
    // With another version the stored series is not even read. Saving right after this puts the
    // raised attempt count in the settings before any progress is made, so an install cut short
    // still counts as an attempt.
    if (!sameVersion || !continueSeries(game, gameSettings, now))
        startNewSeries(game, now);
    saveInstallStats(game, gameSettings);
}

void saveInstallStats(const Game& game, setting::Settings& gameSettings)
{
    gameSettings.setString("stat_guid", game.statGuid);
    gameSettings.setInt64("stat_install_start", game.statInstallStart);
    gameSettings.setInt("stat_attempts", game.statAttempts);
    gameSettings.setString("stat_downloaded_size", std::to_string(game.statTotalDownloaded));
    // As unsigned text: an int would turn a time above 2^31 into a value the reader refuses.
    gameSettings.setString("stat_downloaded_time", std::to_string(game.statDownloadTime));
    gameSettings.setString("stat_size", std::to_string(game.statTotalSize));
    gameSettings.setString("stat_version", game.info.version);
}

// The fields are listed by hand, so a new statistics field has to be added here to survive the
// copy. The version is not copied: saving the target stores the target's own version.
void copySeries(const Game& from, Game& to)
{
    to.statGuid = from.statGuid;
    to.statInstallStart = from.statInstallStart;
    to.statDownloadTime = from.statDownloadTime;
    to.statTotalSize = from.statTotalSize;
    to.statTotalDownloaded = from.statTotalDownloaded;
    to.statAttemptSize = from.statAttemptSize;
    to.statAttemptDownloaded = from.statAttemptDownloaded;
    to.statPercent = from.statPercent;
    to.statAttempts = from.statAttempts;
}

std::string buildFactStat(const Game& game, const std::string& zGuid, const std::string& installDate, std::int64_t now)
{
    // The null UUID stands for an empty, a malformed and an all-zero identifier alike, so one test
    // covers the three.
    if (game.info.version.empty() || seriesUuid(game.statGuid).isNull())
        return std::string();
    // No download time gives rate 0 instead of a division by zero. Otherwise 4096 downloaded in a
    // time of 2 gives 4096 / 2 / 1024 = 2.
    const double rate = game.statDownloadTime == 0
                            ? 0.0
                            : static_cast<double>(game.statTotalDownloaded) / game.statDownloadTime / 1024.0;
    common::JsonText data = seriesHead(game, zGuid, installDate);
    // "installTimeCal" is the time elapsed since the series began, 1300 - 1000 = 300, while
    // "installTimeSec" is the download time counted in the Game. Some numbers are written as text
    // and others as bare numbers, so changing an add call changes the type the reader sees.
    data.addString("patchId", game.info.version)
        .addString("installStart", std::to_string(game.statInstallStart))
        .addString("installFinish", std::to_string(now))
        .addString("installTimeCal", std::to_string(static_cast<std::uint32_t>(now - game.statInstallStart)))
        .addString("installTimeSec", std::to_string(game.statDownloadTime))
        .addString("averageDownloadRate", common::formatDouble(rate, 4))
        .addInt64("totalSize", game.statTotalSize)
        .addInt64("totalDownloadedSize", game.statTotalDownloaded)
        .addInt("attemptsToInstall", game.statAttempts)
        .addInt64("attemptSize", game.statAttemptSize)
        .addInt64("attemptDownloadedSize", game.statAttemptDownloaded)
        .addString("percent", common::formatDouble(game.statPercent, 2));
    return record("fact", data);
}

std::string buildProblemStat(const Game& game, const std::string& zGuid, const std::string& installDate,
                             const std::string& first, const std::string& second, std::int64_t now)
{
    // Unlike a fact, a problem is reported even when the series identifier is not a UUID.
    if (game.info.version.empty())
        return std::string();
    common::JsonText data = seriesHead(game, zGuid, installDate);
    data.addString("date", std::to_string(now)).addString("error", first).addString("errorCode", second);
    return record("problem", data);
}

} // namespace service
