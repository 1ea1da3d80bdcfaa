// The statistics requests of the message logic: the hardware summary marker ("pcspec") and the tracking
// events the pages collect.
#include "service/host/ServerLogic.h"

#include "common/Log.h"
#include "common/network/SmartBuffer.h"
#include "service/games/JsonText.h"
#include "service/settings/Settings.h"

#include <json/json.h>

#include <ctime>

namespace service {

namespace {

// What a "track" message leaves of one frame for its events.
std::size_t trackingDataBudget()
{
    JsonText envelope;
    envelope.addString("name", "track").openKey("data").append("}");
    return kMaxFramePayload - envelope.str().size();
}

} // namespace

void ServerLogic::handleGetPCSpecStat(const Json::Value&, const SessionPtr&)
{
    sendPCSpecStat();
}

void ServerLogic::sendPCSpecStat()
{
    const std::int64_t last = _settings->getInt64("zelvoservice.pcslt", 0);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (now == last)
        return;
    sendToWeb("sendStat", "{\"type\": \"pcspec\", \"data\": {}}");
    _settings->setInt64("zelvoservice.pcslt", now);
}

void ServerLogic::handleGetTrackingData(const Json::Value& data, const SessionPtr& session)
{
    Poco::Mutex::ScopedLock lock(_logicMutex);
    sendToWeb("track", _pendingSystemInfoEvent.empty() ? "[]" : _pendingSystemInfoEvent, session);
    _pendingSystemInfoEvent.clear();
    // Read as the pages send it; the store hands over the oldest events whatever it says.
    const std::int64_t offset = data.isObject() ? data.get("offset", Json::Value(0)).asInt64() : 0;
    LOG_DEBUG(logger(), "getTrackingData offset: " << offset);
    std::string events;
    _eventStore->takeEventsJson(events, trackingDataBudget());
    sendToWeb("track", events, session);
}

void ServerLogic::setPendingSystemInfoEvent(const std::string& event)
{
    Poco::Mutex::ScopedLock lock(_logicMutex);
    _pendingSystemInfoEvent = event;
}

std::string ServerLogic::pendingSystemInfoEvent()
{
    Poco::Mutex::ScopedLock lock(_logicMutex);
    return _pendingSystemInfoEvent;
}

} // namespace service
