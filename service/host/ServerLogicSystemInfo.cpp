// The PC's identity for the pages and the weekly system-information report.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"

#include <Poco/Timestamp.h>

#include <json/json.h>

namespace service {

namespace {

constexpr Poco::Timestamp::TimeDiff kSystemInfoPeriod = 7LL * 24 * 3600 * 1000000;

} // namespace

void ServerLogic::handleGetAppIdentity(const Json::Value&, const SessionPtr& session)
{
    common::JsonText identity;
    identity.addString("appId", _applicationGuid)
        .addString("hwId", sha1Hex(hardwareInfo().hardwareId()))
        .addString("publicKey", _publicModulusBase64 + ";" + _publicExponentBase64);
    sendToWeb("appIdentity", identity.str(), session);
}

void ServerLogic::checkSystemInformation()
{
    // The first tick may come while the constructor still sets up the application GUID; the
    // next one collects.
    if (!_identityReady)
        return;
    const Poco::Timestamp last = _systemInfo->lastUpdateTime();
    if (Poco::Timestamp() - last <= kSystemInfoPeriod)
        return;
    try
    {
        const std::string hwid = sha1Hex(hardwareInfo().hardwareId());
        std::string event;
        if (_systemInfo->collect(event, hwid, _applicationGuid))
        {
            platform::CheckedMutex::ScopedLock lock(_logicMutex);
            _pendingSystemInfoEvent = event;
        }
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while processing system information: " << e.what());
    }
}

} // namespace service
