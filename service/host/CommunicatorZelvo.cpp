#include "service/host/CommunicatorZelvo.h"

#include "common/Log.h"
#include "common/Logging.h"
#include "common/network/Session.h"
#include "service/settings/Settings.h"
#include "service/settings/SettingsFactory.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace service {

namespace {

constexpr int kFurtherPorts = 10;
constexpr int kHighestPort = 65535;

} // namespace

CommunicatorZelvo::CommunicatorZelvo(const setting::SettingsFactory& settingsFactory, int basePort)
    : ServerCommunicator(basePort)
    , _settings(settingsFactory.createSettings())
    , _basePort(basePort)
{
}

CommunicatorZelvo::~CommunicatorZelvo() = default;

void CommunicatorZelvo::start()
{
    int port = this->port();
    const int limit = std::min(port + kFurtherPorts, kHighestPort);
    while (!_done && !isStopping())
    {
        try
        {
            _settings->setInt("config.port", port);
            setPort(port);
            ServerCommunicator::start();
            _done = true;
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(logger(), e.displayText());
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(), "exception: " << e.what());
        }
        ++port;
        if (port > limit)
            _done = true;
        _settings->setInt("config.port", 0);
    }
}

bool CommunicatorZelvo::onAccept(const common::network::SessionPtr& session, const boost::system::error_code& error)
{
    const bool accepting = ServerCommunicator::onAccept(session, error);
    if (!accepting)
        _done = true;
    return accepting;
}

void CommunicatorZelvo::send(const std::string& text, const common::network::SessionPtr& session,
                             common::network::OutgointMsgDestination::Type type)
{
    using common::network::OutgointMsgDestination;
    if (session)
    {
        // Meant for that peer only: one that has not greeted gets nothing, and nobody else
        // gets it in its place.
        if (!session->isHandshakeComplete())
        {
            LOG_ERROR(logger(), session->describe() << ". msg NOT SENT, handshake not complete: " << text);
            return;
        }
        LOG_INFO(logger(), session->describe() << ". msg SENT: " << text);
        session->send(text);
        return;
    }
    const std::vector<common::network::SessionPtr> sessions = liveSessions();
    const char* label = type == OutgointMsgDestination::Tray     ? "to TRAY"
                        : type == OutgointMsgDestination::Plugin ? "to PLUGINS"
                                                                 : "to ALL";
    LOG_INFO(logger(), label << ". msg SENT: " << text);
    for (const auto& candidate : sessions)
    {
        if (candidate->isHandshakeComplete()
            && (type == OutgointMsgDestination::None || common::network::getSessionType(*candidate) == type))
            candidate->send(text);
    }
}

void CommunicatorZelvo::send(const std::string& text, const common::network::SessionPtr& session,
                             common::network::OutgointMsgDestination::Type type, const std::string& user)
{
    ServerCommunicator::send(text, session, type, user);
}

} // namespace service
