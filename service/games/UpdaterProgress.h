// service::UpdaterProgress: one "progress" event of the updater as the service reads it, and
// service::formatByteSize, the byte counts of log lines. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace service {

struct UpdaterProgress
{
    struct Stage
    {
        std::int64_t stageSize = 0;
        std::int64_t updateSize = 0;
        std::int64_t updateDownloaded = 0;
    };

    // Every number 0 (stage 1), percent 0.0, the texts empty; the stages too when asked.
    void reset(bool clearStages);
    // Reads the members of the event; missing ones take their defaults. A member that cannot be
    // converted throws (std::invalid_argument, std::out_of_range or Json::LogicError): the event
    // is then to be dropped. A "stages" that is no array leaves the stages empty.
    void read(const Json::Value& event);

    std::int64_t speed = 0;
    std::int64_t ci_proc_vol = 0;
    std::int64_t ci_tot_vol = 0;
    std::int64_t proc_vol = 0;
    std::int64_t totl_vol = 0;
    std::int32_t eta = 0;
    std::uint32_t stage = 1;
    double percent = 0.0;
    std::string item;
    std::string type;
    std::vector<Stage> stages;
};

// Two decimals and " GB", " MB" or " KB" for the largest of 2^30, 2^20 and 1024 that the count
// reaches; the whole count and " B" below 1024.
std::string formatByteSize(std::int64_t bytes);

} // namespace service
