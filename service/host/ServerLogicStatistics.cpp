// The statistics requests of the message logic: the hardware summary marker ("pcspec") and the tracking
// events the pages collect.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/Utilities.h"
#include "common/network/Session.h"
#include "common/network/SmartBuffer.h"
#include "service/host/WorkSequences.h"
#include "service/settings/Settings.h"

#include <Poco/Exception.h>

#include <json/json.h>

#include <cstdint>

namespace service {

namespace {

// What a "track" message leaves of one frame for its events.
std::size_t trackingDataBudget()
{
    common::JsonText envelope;
    envelope.addString("name", "track").openKey("data").append("}");
    return common::network::kMaxFramePayload - envelope.str().size();
}

} // namespace

void ServerLogic::handleGetPCSpecStat(const Json::Value&, const SessionPtr& session)
{
    // The marker is read and stored in the service's order, off the link's thread.
    offLinkThread(0, "getPCSpecStat", session, [this] { sendPCSpecStat(); });
}

void ServerLogic::sendPCSpecStat()
{
    // A 32-bit second: it only has to differ from the last one, so its wrap in 2038 does no harm.
    const std::int32_t now = static_cast<std::int32_t>(Utilities::nowSeconds());
    int last = 0;
    try
    {
        last = _settings->getInt("zelvoservice.pcslt", 0);
    }
    catch (const Poco::SyntaxException& e)
    {
        // Overwritten below; refusing every later request for it would lose the marker for good.
        LOG_WARNING(logger(), "zelvoservice.pcslt is no 32-bit number, taken as 0: " << e.displayText());
    }
    if (now == last)
        return;
    sendToWeb("sendStat", "{\"type\": \"pcspec\", \"data\": {}}");
    _settings->setInt("zelvoservice.pcslt", now);
}

void ServerLogic::addTrackingEvent(const std::string& event, const std::string& gameName, int gameId)
{
    // Kept in memory on the link's thread, written by the service's own work.
    if (_eventStore->add(event, gameName, gameId) && _workSequences)
        _workSequences->post(0, [this] { _eventStore->appendPending(); });
}

void ServerLogic::handleGetTrackingData(const Json::Value& data, const SessionPtr& session)
{
    // Read as the pages send it; the store hands over the oldest events whatever it says.
    const std::int64_t offset = data.isObject() ? data.get("offset", Json::Value(0)).asInt64() : 0;
    LOG_DEBUG(logger(), "getTrackingData offset: " << offset);
    // The store rewrites its file and flushes it to the disk: on the service's sequence, and
    // without the logic's lock, which the link's thread takes.
    offLinkThread(0, "getTrackingData", session, [this, session, asker = askerOf(session)] {
        // What is taken is gone from the store: none for a page whose user may no longer hear it.
        if (!askerMayAct(asker, "getTrackingData", 0))
            return;
        std::string pending;
        {
            platform::CheckedMutex::ScopedLock lock(_logicMutex);
            pending.swap(_pendingSystemInfoEvent);
        }
        sendToWeb("track", pending.empty() ? "[]" : pending, session);
        // Handed to the page only while its user may still hear them: taking them waited for the
        // disk. The store keeps those it could not hand over.
        _eventStore->takeEventsJson(trackingDataBudget(), [this, &session, &asker](const std::string& events) {
            if (!askerMayAct(asker, "getTrackingData", 0) || session->isClosing())
                return false;
            sendToWeb("track", events, session);
            return true;
        });
    });
}

void ServerLogic::setPendingSystemInfoEvent(const std::string& event)
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    _pendingSystemInfoEvent = event;
}

std::string ServerLogic::pendingSystemInfoEvent()
{
    platform::CheckedMutex::ScopedLock lock(_logicMutex);
    return _pendingSystemInfoEvent;
}

} // namespace service
