// The message logic's side of the accounts: the manager's creation and the sign-in requests.
#include "service/host/ServerLogic.h"

#include "common/Log.h"
#include "service/games/UserSession.h"
#include "service/web/AuthorizationManager.h"

#include <Poco/Util/AbstractConfiguration.h>

namespace service {

namespace {

// What the accounts manager reaches of the message logic, which outlives it.
class AccountsHost : public AuthorizationManager::Host
{
public:
    // Binds to the logic without owning it, so making this adapter does not keep the logic alive.
    explicit AccountsHost(ServerLogic& logic) : _logic(logic) {}

    void sendToSession(const std::string& text, const ServerLogic::SessionPtr& session) override
    {
        _logic.send(text, session, ServerLogic::Destination::None);
    }

    const Poco::Util::AbstractConfiguration& configuration() const override { return _logic.configuration(); }

    std::wstring consoleUserName() const override { return _logic.ownSessionUserName(); }

private:
    ServerLogic& _logic;
};

} // namespace

void ServerLogic::registerAccountHandlers()
{
    // Both handlers are registered whether or not the accounts manager exists, so a request that
    // comes without one still finds its handler.
    registerHandler(
        "signIn", [this](const Json::Value& data, const SessionPtr& session) { handleSignIn(data, session); }, true,
        true);
    registerHandler(
        "signOut", [this](const Json::Value& data, const SessionPtr& session) { handleSignOut(data, session); }, true,
        true);
}

void ServerLogic::startAccounts()
{
    // An absent key counts as false, and _authorizationManager is then left null. The manager
    // takes ownership of the adapter, which refers back to this object.
    if (_configuration->getBool("notifications.enabled", false))
        _authorizationManager = std::make_shared<AuthorizationManager>(std::make_unique<AccountsHost>(*this));
}

void ServerLogic::handleSignIn(const Json::Value& data, const SessionPtr& session)
{
    // Null when notifications are off or startAccounts has not run yet; the request then ends here
    // and this handler sends the page no error.
    if (_authorizationManager)
        _authorizationManager->signIn(data, session);
}

void ServerLogic::handleSignOut(const Json::Value& data, const SessionPtr& session)
{
    // The same null rule as in handleSignIn.
    if (_authorizationManager)
        _authorizationManager->signOut(data, session);
}

} // namespace service
