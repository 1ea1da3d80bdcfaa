// The network diagnostics request of the pages: one thread per "getPingStat", its
// "connection" record, and the end of the runs.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Utilities.h"
#include "common/network/Session.h"
#include "service/host/Controller.h"

#include <json/json.h>

#include <pthread.h>

#include <algorithm>

namespace service {

namespace {

constexpr int kPingCount = 10;

} // namespace

void ServerLogic::handleGetPingStat(const Json::Value& data, const SessionPtr& session)
{
    const std::string ip = data.get("ip", Json::Value("")).asString();
    std::lock_guard<std::mutex> lock(_pingMutex);
    if (static_cast<int>(_pingRuns.size()) >= _maxPingRuns)
    {
        LOG_WARNING(logger(), "getPingStat for \"" << ip << "\" dropped: " << _pingRuns.size()
                                                   << " diagnostics are under way already");
        return;
    }
    auto stop = std::make_shared<std::atomic<bool>>(_stopPing.load());
    try
    {
        // Detached, never joined: the run's end is told under the lock, and the logic's end
        // waits for it (awaitPingRuns).
        std::thread([this, ip, stop, asker = askerOf(session)] {
            ::pthread_setname_np(::pthread_self(), "zelvo-ping");
            sendPingStat(ip, stop, asker);
            std::lock_guard<std::mutex> ended(_pingMutex);
            _pingRuns.erase(std::find_if(_pingRuns.begin(), _pingRuns.end(),
                                         [&stop](const PingRun& run) { return run.stop == stop; }));
            _pingEnded.notify_all();
        }).detach();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "getPingStat for \"" << ip << "\" not carried out: " << e.what());
        return;
    }
    _pingRuns.push_back(PingRun{stop, session ? session->id() : -1});
}

void ServerLogic::sendPingStat(const std::string& ip, const std::shared_ptr<std::atomic<bool>>& stop,
                               const common::network::Asker& asker)
{
    if (ip.empty())
        return;
    // Outside the dispatcher's guard: nothing may leave this thread.
    try
    {
        TNetStat::Options options = _pingOptions;
        options.stop = stop.get();
        TNetStat stat(options);
        stat.Run(ip, kPingCount);
        if (*stop)
            return;
        common::JsonText record;
        record.addString("zGUID", getZGuid())
            .addString("zInstallDate", getInstallDate())
            .addString("date", std::to_string(static_cast<long long>(Utilities::nowSeconds())))
            .addString("ping", stat.ping())
            .addString("tracert", stat.tracert());
        common::JsonText message;
        message.addString("type", "connection").addRaw("data", record.str());
        // Sent from the link's thread, where the runs are stopped: a run stopped before is never
        // heard of.
        // The pages that hear its asker's act alone hear it.
        _controller->postToLogic([stop, asker, text = message.str()](ServerLogic& logic) {
            const ActScope act(nullptr, asker);
            if (!*stop)
                logic.sendToWeb("sendStat", text);
        });
    }
    catch (const std::exception& error)
    {
        LOG_ERROR(logger(), "sendPingStat: " << error.what());
    }
}

void ServerLogic::stopPingThreads()
{
    std::lock_guard<std::mutex> lock(_pingMutex);
    for (const PingRun& run : _pingRuns)
        *run.stop = true;
}

void ServerLogic::stopPingsForGood()
{
    {
        std::lock_guard<std::mutex> lock(_pingMutex);
        _stopPing = true;
    }
    stopPingThreads();
}

void ServerLogic::stopPingThreadsOf(int sessionId)
{
    std::lock_guard<std::mutex> lock(_pingMutex);
    for (const PingRun& run : _pingRuns)
        if (run.session == sessionId)
            *run.stop = true;
}

void ServerLogic::awaitPingRuns()
{
    stopPingsForGood();
    std::unique_lock<std::mutex> lock(_pingMutex);
    _pingEnded.wait(lock, [this] { return _pingRuns.empty(); });
}

std::size_t ServerLogic::pingThreadCount()
{
    std::lock_guard<std::mutex> lock(_pingMutex);
    return _pingRuns.size();
}

} // namespace service
