/*
 * Maps one JSON event onto the plain fields of UpdaterProgress and renders byte counts as text.
 * read() overwrites the single values but appends to stages, so an object used again needs
 * reset(true) first if the earlier stages are to go.
 */
#include "service/games/UpdaterProgress.h"

#include "common/Logging.h"
#include "common/NumberText.h"

#include <json/json.h>

namespace service {

void UpdaterProgress::reset(bool clearStages)
{
    speed = ci_proc_vol = ci_tot_vol = proc_vol = totl_vol = 0;
    eta = 0;
    stage = 1;
    percent = 0.0;
    item.clear();
    type.clear();
    if (clearStages)
        stages.clear();
}

void UpdaterProgress::read(const Json::Value& event)
{
    // Goes through text, so "12.5" in quotes gives 12.5; text that holds no number throws and ends
    // the read here.
    percent = common::toDouble(event.get("percent", "0.0").asString());
    speed = event.get("speed", 0).asInt();
    eta = event.get("eta", 0).asInt();
    type = event.get("type", "").asString();
    item = event.get("item", "").asString();
    proc_vol = event.get("proc_vol", 0).asInt64();
    totl_vol = event.get("totl_vol", 0).asInt64();
    stage = event.get("stage", 1).asUInt();
    ci_proc_vol = event.get("ci_proc_vol", 0).asInt64();
    ci_tot_vol = event.get("ci_tot_vol", 0).asInt64();
    // On a const Value a missing key yields a null value and inserts nothing, so the array check
    // below covers that case too.
    const Json::Value& list = event["stages"];
    if (!list.isArray())
        return;
    for (const Json::Value& element : list)
    {
        Stage entry;
        entry.stageSize = element.get("stageSize", 0).asInt64();
        entry.updateSize = element.get("updateSize", 0).asInt64();
        entry.updateDownloaded = element.get("updateDownloaded", 0).asInt64();
        stages.push_back(entry);
    }
}

std::string formatByteSize(std::int64_t bytes)
{
    const double value = static_cast<double>(bytes);
    // The units are tried from the largest down: 1610612736 / 2^30 is 1.5, hence "1.50 GB".
    // Negative counts reach no unit and come out in bytes.
    if (value / (1024.0 * 1024.0 * 1024.0) >= 1)
        return common::formatDouble(value / (1024.0 * 1024.0 * 1024.0), 2) + " GB";
    if (value / (1024.0 * 1024.0) >= 1)
        return common::formatDouble(value / (1024.0 * 1024.0), 2) + " MB";
    if (value / 1024.0 >= 1)
        return common::formatDouble(value / 1024.0, 2) + " KB";
    return std::to_string(bytes) + " B";
}

} // namespace service
