// The games' restart of the message logic (an environment change) and the requests that wait
// for it.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/network/EventsServer.h"
#include "common/network/LinkUsers.h"
#include "common/network/ServerCommunicator.h"
#include "common/network/Session.h"
#include "platform/PageThread.h"
#include "platform/RegistryStore.h"
#include "service/games/ErrorCode.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/host/Controller.h"
#include "service/host/ErrorCodes.h"
#include "service/host/WaitingRequests.h"

#include <json/json.h>

#include <chrono>
#include <optional>

namespace service {

namespace {

// The pause before a restart that could not make the new games tries again.
constexpr std::chrono::seconds kRestartRetryPause{1};

// The game a request names, or -1.
int namedGame(const Json::Value& message)
{
    const Json::Value& data = message["data"];
    if (!data.isObject() || !data.isMember("serviceId") || !data["serviceId"].isConvertibleTo(Json::intValue))
        return -1;
    return data["serviceId"].isString() ? -1 : data["serviceId"].asInt();
}

} // namespace

void ServerLogic::restartConfigurationWatch()
{
    {
        std::lock_guard<std::mutex> lock(_restartMutex);
        if (_restartsEnding)
            return;
        _restartWanted = true;
        _restartUnderWay = true;
        // Counted from the request: a page's request that waits for the restart waits no longer.
        _restartDeadline = std::chrono::steady_clock::now() + GameManager::kStopBound;
        if (_restartThread.joinable())
        {
            _restartWake.notify_all();
            return;
        }
        try
        {
            _restartThread = std::thread(&ServerLogic::runRestarts, this);
            return;
        }
        catch (const std::exception& e)
        {
            LOG_ERROR(logger(),
                      "The games' restart thread did not start (" << e.what() << "); the games restart on this thread");
        }
    }
    restartHere();
}

bool ServerLogic::restartUnderWay()
{
    std::lock_guard<std::mutex> lock(_restartMutex);
    return _restartUnderWay;
}

void ServerLogic::runRestarts()
{
    platform::nameThread("zelvo-restart");
    std::unique_lock<std::mutex> lock(_restartMutex);
    for (;;)
    {
        _restartWake.wait(lock, [this] { return _restartWanted || _restartsEnding; });
        if (_restartsEnding)
            return;
        _restartWanted = false;
        const auto deadline = _restartDeadline;
        lock.unlock();
        const bool made = restartOnce(deadline);
        lock.lock();
        if (!made && !_restartsEnding)
        {
            // The games are tried again after a pause, the waiting requests meanwhile refused.
            _restartWanted = true;
            _restartDeadline = std::chrono::steady_clock::now() + kRestartRetryPause + GameManager::kStopBound;
            _restartWake.wait_for(lock, kRestartRetryPause, [this] { return _restartsEnding; });
            continue;
        }
        if (!_restartWanted)
            _restartUnderWay = false;
        lock.unlock();
        restartDone();
        lock.lock();
    }
}

void ServerLogic::restartHere()
{
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(_restartMutex);
        _restartWanted = false;
        deadline = _restartDeadline;
    }
    restartOnce(deadline);
    {
        std::lock_guard<std::mutex> lock(_restartMutex);
        if (!_restartWanted)
            _restartUnderWay = false;
    }
    restartDone();
}

bool ServerLogic::restartOnce(std::chrono::steady_clock::time_point deadline)
{
    try
    {
        // What the old games' reads met is no reason to wait before the new games' first.
        forgetReadFailures();
        destroyConfigurationSensitiveObjects(deadline);
        bool ending = false;
        {
            platform::CheckedMutex::ScopedLock logicLock(_logicMutex);
            ending = _shuttingDown;
        }
        if (!ending)
            startConfigurationWatch();
        forgetReadFailures();
        return true;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what() << " (the games' restart)");
    }
    catch (...)
    {
        LOG_ERROR(logger(), "unknown exception in the games' restart");
    }
    return false;
}

void ServerLogic::restartDone()
{
    // The requests that waited go on the run thread, never on this one; should that fail, their
    // deadline brings them there.
    try
    {
        if (Controller* controller = _controller)
            controller->postWaitingRequests();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "exception: " << e.what() << " (the waiting requests after the games' restart)");
    }
}

void ServerLogic::endRestarts()
{
    {
        std::lock_guard<std::mutex> lock(_restartMutex);
        _restartsEnding = true;
    }
    _restartWake.notify_all();
    // A restart under way ends its games by their stop's deadline.
    if (_restartThread.joinable())
        _restartThread.join();
}

bool ServerLogic::needsGames(const Json::Value& message) const
{
    const Json::Value& name = message["name"];
    if (!name.isString())
        return false;
    const auto found = _handlers.find(name.asString());
    return found != _handlers.end() && found->second.needsGames;
}

void ServerLogic::dispatchMessage(const std::string& text, const SessionPtr& session)
{
    // Whoever is served, now or once it waited, asks as it does now.
    const ActScope act(session, askerOf(session));
    Json::Value message;
    const bool isObject = common::parseJson(text, message) && message.isObject();
    const bool games = isObject && needsGames(message);
    if (games && restartUnderWay())
        return park(text, session, games, ParkedRead{});
    // One queue per page: a request goes at once only when nothing of its page is ahead of it and
    // what it reads of the settings is their last commit (one another process made since they
    // were read keeps it waiting until they are read again).
    if (!atWork(session) && !_waitingRequests->holds(session) && platform::registryCurrentForPageThread())
    {
        if (const std::uint64_t wanted = serveOrAskRead(text, message, isObject, session))
            park(text, session, games, ParkedRead{wanted, std::nullopt});
        return;
    }
    // Behind its page's earlier requests or the settings' read: its configuration read is asked as
    // it comes, so that it shares the one under way rather than waiting for a read of its own once
    // its turn comes.
    park(text, session, games, askReadFor(message, isObject));
}

void ServerLogic::park(const std::string& text, const SessionPtr& session, bool games, const ParkedRead& read)
{
    const bool forRead = read.wanted != 0 || read.outcome.has_value();
    const bool behindItsPage = atWork(session) || _waitingRequests->holds(session);
    if (!_waitingRequests->add(text, session, games, read.wanted, read.outcome, askerOf(session)))
    {
        // Answered now, it would pass its page's earlier requests: the page is closed instead, and
        // what it left waiting is not carried out behind the back of the page, which may connect
        // again and ask anew.
        const std::size_t dropped = _waitingRequests->drop(session);
        LOG_WARNING(logger(), session->describe()
                                  << ". Too many requests of its page wait: the page is closed, and its " << dropped
                                  << " waiting requests are dropped");
        session->close();
        return;
    }
    LOG_INFO(logger(), session->describe()
                           << (forRead                      ? ". The request waits for the configuration's read"
                               : games && restartUnderWay() ? ". The request waits for the games' restart"
                               : behindItsPage              ? ". The request waits for its page's earlier ones"
                                                            : ". The request waits for the settings another process "
                                                              "changed to be read again"));
    _controller->serveWaitingRequestsAt(_waitingRequests->firstDeadline());
}

bool ServerLogic::needsConfigurationRead(const Json::Value& message, bool isObject, bool& check)
{
    check = false;
    if (!isObject)
        return false;
    const Json::Value& name = message["name"];
    if (name.isArray() || name.isObject())
        return false;
    bool noGame = false;
    bool unlisted = false;
    int pending = 0;
    {
        platform::CheckedMutex::ScopedLock lock(_logicMutex);
        noGame = _gameRegistry && _gameRegistry->count() == 0;
        unlisted = _gameRegistry && !_gamesListed;
        pending = _configurationError;
    }
    const auto found = name.isString() ? _handlers.find(name.asString()) : _handlers.end();
    // No game known, or none listed yet by a read since the registry was made (a restart): a
    // request that needs the games waits for a check, and takes its outcome.
    if ((noGame || unlisted) && found != _handlers.end() && found->second.needsGames)
    {
        check = true;
        return true;
    }
    if (noGame && pending == 0)
    {
        // A request that needs no game is served at once: the check is asked, not waited for.
        int ignored = 0;
        askPageRead(true, ignored);
        return false;
    }
    if (found == _handlers.end())
        return false;
    switch (found->second.read)
    {
    case ConfigurationRead::Always:
        return true;
    case ConfigurationRead::WhenFailed:
        return pending != 0;
    default:
        return false;
    }
}

ServerLogic::ParkedRead ServerLogic::askReadFor(const Json::Value& message, bool isObject)
{
    bool check = false;
    if (!needsConfigurationRead(message, isObject, check))
        return {};
    int outcome = 0;
    ParkedRead read;
    read.wanted = askPageRead(check, outcome);
    if (read.wanted == 0)
        read.outcome = outcome;
    return read;
}

std::uint64_t ServerLogic::serveOrAskRead(const std::string& text, const Json::Value& message, bool isObject,
                                          const SessionPtr& session)
{
    const ParkedRead read = askReadFor(message, isObject);
    if (read.outcome)
        serveAfterRead(text, message, isObject, session, *read.outcome);
    else if (read.wanted == 0)
        serveMessage(text, message, isObject, session);
    return read.wanted;
}

void ServerLogic::serveAfterRead(const std::string& text, const Json::Value& message, bool isObject,
                                 const SessionPtr& session, int outcome)
{
    // Its read failed and no read listed the games since the registry was made (a restart): it
    // is told the failure, never that a game the configuration may list is unknown.
    if (outcome != 0 && isObject && needsGames(message) && !gamesListed())
        return refuseUnread(text, session, outcome);
    struct Outcome
    {
        std::optional<int>& held;
        ~Outcome() { held.reset(); }
    } const served{_readOutcome};
    _readOutcome = outcome;
    serveMessage(text, message, isObject, session);
}

int ServerLogic::servedReadOutcome() const
{
    return _readOutcome.value_or(0);
}

void ServerLogic::serveWaitingRequests()
{
    using Request = WaitingRequests::Request;
    // Looked at once a turn, when a request may go otherwise.
    std::optional<bool> settingsCurrent;
    const bool more = _waitingRequests->release(
        [this, &settingsCurrent](const Request& request) {
            if (atWork(request.session) || (request.needsGames && restartUnderWay()))
                return true;
            int outcome = 0;
            if (request.readWanted != 0 && !pageReadDone(request.readWanted, outcome))
                return true;
            if (!settingsCurrent)
                settingsCurrent = platform::registryCurrentForPageThread();
            // Settings another process changed are waited for while the request may wait; then
            // it reads them as they were read last.
            return !*settingsCurrent && std::chrono::steady_clock::now() < request.deadline;
        },
        [this](Request& request) {
            const ActScope act(request.session, request.asker);
            if (askerLeft(request))
                return true;
            Json::Value message;
            const bool isObject = common::parseJson(request.text, message) && message.isObject();
            int outcome = 0;
            if (request.readOutcome || (request.readWanted != 0 && pageReadDone(request.readWanted, outcome)))
            {
                const int code = request.readOutcome.value_or(outcome);
                if (!readLeftGamesUnlisted(request, code))
                {
                    serveAfterRead(request.text, message, isObject, request.session, code);
                    return true;
                }
                request.readOutcome.reset();
            }
            request.readWanted = serveOrAskRead(request.text, message, isObject, request.session);
            return request.readWanted == 0;
        },
        [this](Request& request) {
            const ActScope act(request.session, request.asker);
            if (askerLeft(request))
                return true;
            if (!atWork(request.session))
                return answerAtDeadline(request);
            // Behind its page's work it waits for no restart or read: its wait counts once the work is over.
            request.deadline = std::chrono::steady_clock::now() + WaitingRequests::kLongestWait;
            return false;
        });
    if (!_controller)
        return;
    // The next one on the next turn: frames and greetings of others go on in between.
    if (more)
        _controller->postWaitingRequests();
    else if (!_waitingRequests->empty())
        _controller->serveWaitingRequestsAt(_waitingRequests->firstDeadline());
}

bool ServerLogic::askerLeft(const WaitingRequests::Request& request)
{
    // Judged when carried out, as asked when it came: a switch meanwhile, even away and back,
    // left that asker out for good. The page's standing is read afresh only at a new generation.
    using common::network::ServerCommunicator;
    if (ServerCommunicator::mayStillHear(*request.session)
        && common::network::hearsActOf(ServerCommunicator::peerUid(*request.session), request.asker))
        return false;
    LOG_WARNING(logger(), request.session->describe() << ". A waiting request is dropped: its user may no "
                                                         "longer connect");
    request.session->close();
    return true;
}

bool ServerLogic::answerAtDeadline(WaitingRequests::Request& request)
{
    std::optional<int> outcome = request.readOutcome;
    int done = 0;
    if (!outcome && request.readWanted != 0 && pageReadDone(request.readWanted, done))
        outcome = done;
    if (!outcome && request.readWanted != 0)
    {
        if (!configurationIsRemote())
        {
            // A file of this machine is no server that may be unreachable: its read is waited for.
            request.deadline = std::chrono::steady_clock::now() + kPageReadWait;
            return false;
        }
        givePageReadUp(request.readWanted);
        LOG_WARNING(logger(), "The configuration's server did not answer within "
                                  << kPageReadWait.count()
                                  << " ms: the request is answered as when it cannot be reached");
        outcome = error::CdnUnreachable;
    }
    // A read that went well but listed no games for it (the environment changed meanwhile) leaves
    // it held by the restart alone.
    const bool restarting =
        request.needsGames && (restartUnderWay() || (outcome && readLeftGamesUnlisted(request, *outcome)));
    // Only a request whose read went well, or that had none, was held by the restart alone.
    if (!outcome || (*outcome == 0 && restarting))
    {
        refuseWhileRestarting(request.text, request.session, "the games' restart outlasted the request's wait");
        return true;
    }
    if (restarting)
    {
        refuseUnread(request.text, request.session, *outcome);
        return true;
    }
    Json::Value message;
    const bool isObject = common::parseJson(request.text, message) && message.isObject();
    serveAfterRead(request.text, message, isObject, request.session, *outcome);
    return true;
}

bool ServerLogic::readLeftGamesUnlisted(const WaitingRequests::Request& request, int outcome)
{
    return outcome == 0 && request.needsGames && !gamesListed();
}

void ServerLogic::refuseUnread(const std::string& text, const SessionPtr& session, int code)
{
    Json::Value message;
    common::parseJson(text, message);
    const std::string name = message.isObject() && message["name"].isString() ? message["name"].asString() : "";
    LOG_WARNING(logger(), session->describe()
                              << ". \"" << name << "\" is answered " << code
                              << ": its configuration read failed, and the games it needs are not there");
    const int gameId = message.isObject() ? namedGame(message) : -1;
    sendToWeb("error", makeErrorJson(code, "", false, gameId), session);
}

void ServerLogic::refuseWhileRestarting(const std::string& text, const SessionPtr& session, const char* why)
{
    Json::Value message;
    common::parseJson(text, message);
    const std::string name = message.isObject() && message["name"].isString() ? message["name"].asString() : "";
    LOG_WARNING(logger(), session->describe() << ". \"" << name << "\" is refused: " << why);
    const int gameId = message.isObject() ? namedGame(message) : -1;
    sendToWeb("error",
              makeErrorJson(error::StatusForbids,
                            "the games are restarting: \"" + name + "\" was not served (" + why + ")", false, gameId),
              session);
}

void ServerLogic::noteWorkAsker(const std::shared_ptr<GameManager>& manager, WorkEnd& work, std::uint64_t startsBefore,
                                const std::string& request, const SessionPtr& session)
{
    if (!session || work.starts() == startsBefore)
        return;
    std::lock_guard<std::mutex> lock(_workAskersMutex);
    _workAskers[&work] = WorkAsker{session, manager, request, common::network::ServerCommunicator::peerUid(*session),
                                   common::network::standingGeneration()};
}

common::network::Asker ServerLogic::askerOf(const SessionPtr& session)
{
    // A request that waited asks as it did when it came: a switch away and back meanwhile left
    // that asker out for good.
    if (const ActScope* act = ActScope::current(); act && session && act->key() == session.get())
        return act->asker();
    common::network::Asker asker =
        common::network::askerNow(session ? common::network::ServerCommunicator::peerUid(*session) : std::nullopt);
    asker.page = session ? session->id() : 0;
    return asker;
}

bool ServerLogic::askerMayAct(const common::network::Asker& asker, const std::string& request, int gameId)
{
    if (common::network::mayStillAct(asker))
        return true;
    LOG_WARNING(logger(), "\"" << request << "\" of game " << gameId << " is stopped: user " << asker.uid.value_or(0)
                               << " who asked for it may no longer connect");
    return false;
}

void ServerLogic::endWorkOfUsersNoLongerAllowed()
{
    std::vector<std::pair<std::shared_ptr<GameManager>, WorkAsker>> leftOut;
    {
        std::lock_guard<std::mutex> lock(_workAskersMutex);
        for (const auto& entry : _workAskers)
        {
            const WorkAsker& asker = entry.second;
            if (common::network::mayStillAct(common::network::Asker{asker.uid, asker.generation}))
                continue;
            // The manager owns the work: while it lives, so does the key.
            std::shared_ptr<GameManager> manager = asker.manager.lock();
            if (manager && entry.first->underWay())
                leftOut.emplace_back(std::move(manager), asker);
        }
    }
    for (const auto& [manager, asker] : leftOut)
    {
        LOG_WARNING(logger(), "\"" << asker.request << "\" of game " << manager->gameId() << " is cancelled: user "
                                   << *asker.uid << " who asked for it may no longer connect");
        manager->cancel();
    }
    if (_eventsServer)
        _eventsServer->closeConnectionsOfUsersNoLongerAllowed();
    try
    {
        _controller->postToLogic([](ServerLogic& logic) { logic.endDialogsOfUsersLeftOut(); });
    }
    catch (...)
    {
        // Nothing to end them on: the controller's run ends, and its pages with it.
    }
}

void ServerLogic::tellWorkEndedByRestart()
{
    std::map<WorkEnd*, WorkAsker> askers;
    {
        std::lock_guard<std::mutex> lock(_workAskersMutex);
        askers.swap(_workAskers);
    }
    for (const auto& entry : askers)
    {
        const WorkAsker& asker = entry.second;
        const std::shared_ptr<GameManager> manager = asker.manager.lock();
        // Work that came to its own end before the restart is no page's news.
        if (!manager || !entry.first->endByStop())
            continue;
        const SessionPtr session = asker.session.lock();
        if (!session)
            continue;
        const int gameId = manager->gameId();
        LOG_WARNING(logger(), session->describe() << ". \"" << asker.request << "\" of game " << gameId
                                                  << " is ended by the games' restart");
        sendToWeb("error",
                  makeErrorJson(error::StatusForbids,
                                "the games are restarting: \"" + asker.request + "\" was ended by the restart", false,
                                gameId),
                  session);
    }
}

} // namespace service
