// The network diagnostics request of the pages: one thread per "getPingStat", its
// "connection" record, and the end of the threads.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Utilities.h"

#include <json/json.h>

namespace service {

namespace {

constexpr int kPingCount = 10;

} // namespace

void ServerLogic::handleGetPingStat(const Json::Value& data, const SessionPtr&)
{
    const std::string ip = data.get("ip", Json::Value("")).asString();
    std::vector<PingThread> finished;
    {
        std::lock_guard<std::mutex> lock(_pingMutex);
        for (auto it = _pingThreads.begin(); it != _pingThreads.end();)
        {
            if (it->finished->load())
            {
                finished.push_back(std::move(*it));
                it = _pingThreads.erase(it);
            }
            else
                ++it;
        }
        if (static_cast<int>(_pingThreads.size()) >= _maxPingRuns)
            LOG_WARNING(logger(), "getPingStat for \"" << ip << "\" dropped: " << _pingThreads.size()
                                                       << " diagnostics are under way already");
        else
        {
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([this, ip, done] {
                sendPingStat(ip);
                *done = true;
            });
            _pingThreads.push_back(PingThread{std::move(thread), done});
        }
    }
    for (PingThread& entry : finished)
        entry.thread.join();
}

void ServerLogic::sendPingStat(const std::string& ip)
{
    if (ip.empty())
        return;
    // Outside the dispatcher's guard: nothing may leave this thread.
    try
    {
        TNetStat stat(_pingOptions);
        stat.Run(ip, kPingCount);
        if (_stopPing)
            return;
        common::JsonText record;
        record.addString("zGUID", getZGuid())
            .addString("zInstallDate", getInstallDate())
            .addString("date", std::to_string(static_cast<long long>(Utilities::nowSeconds())))
            .addString("ping", stat.ping())
            .addString("tracert", stat.tracert());
        common::JsonText message;
        message.addString("type", "connection").addRaw("data", record.str());
        if (_stopPing)
            return;
        sendToWeb("sendStat", message.str());
    }
    catch (const std::exception& error)
    {
        LOG_ERROR(logger(), "sendPingStat: " << error.what());
    }
}

void ServerLogic::stopPingThreads()
{
    std::vector<PingThread> threads;
    {
        std::lock_guard<std::mutex> lock(_pingMutex);
        _stopPing = true;
        threads.swap(_pingThreads);
    }
    for (PingThread& entry : threads)
        if (entry.thread.joinable())
            entry.thread.join();
}

std::size_t ServerLogic::pingThreadCount()
{
    std::lock_guard<std::mutex> lock(_pingMutex);
    return _pingThreads.size();
}

} // namespace service
