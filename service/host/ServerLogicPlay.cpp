// The play requests of the message logic: "play" (and its encrypted form), "dependencyCheck"
// and "installComponent". They find the game's manager and hand the launch or the component to
// it; the manager and its launcher thread report the rest.
#include "service/host/ServerLogic.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/network/LinkUsers.h"
#include "service/games/ErrorCode.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/host/ErrorCodes.h"
#include "service/host/RequestMembers.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Crypto/Cipher.h>

#include <json/json.h>

#include <sstream>
#include <typeinfo>

namespace service {

namespace {

constexpr char kBadPayloadText[] = "Incorrect payloadEncrypted specified.";

} // namespace

void ServerLogic::registerPlayHandlers()
{
    registerHandler(
        "play", [this](const Json::Value& data, const SessionPtr& session) { handlePlay(data, session); }, true, true,
        true);
    registerHandler(
        "playEncrypted",
        [this](const Json::Value& data, const SessionPtr& session) { handlePlayEncrypted(data, session); }, true, true,
        true);
    registerHandler(
        "dependencyCheck",
        [this](const Json::Value& data, const SessionPtr& session) { handleDependencyCheck(data, session); }, true,
        true, true);
    registerHandler(
        "installComponent",
        [this](const Json::Value& data, const SessionPtr& session) { handleInstallComponent(data, session); }, true,
        true, true);
}

void ServerLogic::handlePlay(const Json::Value& data, const SessionPtr& session)
{
    play(data, session, false);
}

void ServerLogic::handlePlayEncrypted(const Json::Value& data, const SessionPtr& session)
{
    play(data, session, true);
}

std::string ServerLogic::decodeBase64(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    // The decoder's failure (a character outside the alphabet) comes through.
    decoder.exceptions(std::ios::badbit);
    std::string bytes;
    char buffer[4096];
    while (decoder.read(buffer, sizeof buffer) || decoder.gcount() > 0)
        bytes.append(buffer, static_cast<std::size_t>(decoder.gcount()));
    return bytes;
}

HardwareInfo& ServerLogic::hardwareInfo()
{
    {
        platform::CheckedMutex::ScopedLock lock(_hardwareInfoMutex);
        if (_hardwareInfo)
            return *_hardwareInfo;
    }
    // Built outside the lock the link's thread takes: the build joins a thread. Only a build
    // that failed at the start comes here later; the first one published is kept.
    auto built = std::make_unique<HardwareInfo>(_probeRoot);
    platform::CheckedMutex::ScopedLock lock(_hardwareInfoMutex);
    if (!_hardwareInfo)
        _hardwareInfo = std::move(built);
    return *_hardwareInfo;
}

bool ServerLogic::readEncryptedPassword(const Json::Value& data, int id, const SessionPtr& session,
                                        std::string& password)
{
    Json::Value payload;
    try
    {
        // Without a key the payload would be read as plain text: anybody could make one.
        if (!_cipher)
            throw std::runtime_error("no key to open the payload");
        const std::string plain = decrypt(decodeBase64(textMember(data, "payloadEncrypted")));
        if (!common::parseJson(plain, payload) || !payload.isObject())
            throw std::runtime_error("the payload holds no object");
        if (payload.get("hwId", "").asString() != sha1Hex(hardwareInfo().hardwareId()))
        {
            LOG_ERROR(logger(), errorText(error::SecurityCheckFailed) << ": hardware id mismatch");
            sendGameGenericError(error::SecurityCheckFailed, id, "");
            return false;
        }
        password = payload.get("password", "").asString();
        return true;
    }
    catch (const std::exception& e)
    {
        // What was read is never shown: its text, and whether it decrypted, stay here.
        LOG_ERROR(logger(), "The encrypted payload cannot be used (" << typeid(e).name() << ")");
    }
    sendMsgError(error::InvalidMessage, kBadPayloadText, session);
    return false;
}

void ServerLogic::play(const Json::Value& data, const SessionPtr& session, bool encrypted)
{
    const int id = intMember(data, "serviceId");
    const std::string accountId = std::to_string(data.get("accountId", "").asInt64());
    const std::string login = textMember(data, "login");
    std::string password;
    if (encrypted)
    {
        if (!readEncryptedPassword(data, id, session, password))
            return;
    }
    else
    {
        password = textMember(data, "password");
    }

    if (isServiceUpdateRequired())
        return sendGameGenericError(error::ServiceNeedsUpdate, id, "");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    addTrackingEvent("application-launched", manager->gameName(), id);
    if (const int code = loadXmlConfig())
        return sendGameGenericError(code, id, "");
    // "PLAY start game" is logged where the game starts: a launch may start nothing. The launch's
    // checks walk the game's folders and meet other games' locks: in the game's order, off the
    // link's thread.
    const std::string request = encrypted ? "playEncrypted" : "play";
    offLinkThread(
        id, request, session, [this, manager, accountId, login, password, request, session, asker = askerOf(session)] {
            if (!gameStillServed(manager, request, session) || !askerMayAct(asker, request, manager->gameId()))
                return;
            const std::uint64_t starts = manager->launchWork().starts();
            manager->actFor(asker);
            manager->play(accountId, login, password);
            noteWorkAsker(manager, manager->launchWork(), starts, request, session);
            if (manager->launchWork().starts() != starts && !askerMayAct(asker, request, manager->gameId()))
                manager->cancel();
        });
}

void ServerLogic::handleDependencyCheck(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    // The check walks the game's folder and reads files: in the game's order, off the link's
    // thread. A game a restart ended has nothing to tell.
    offLinkThread(id, "dependencyCheck", session, [this, manager] {
        const std::shared_ptr<GMG> current = gameRegistry();
        if (current && current->get(manager->gameId()) == manager)
            manager->recheckDependencies(std::string());
    });
}

void ServerLogic::handleInstallComponent(const Json::Value& data, const SessionPtr& session)
{
    const int id = intMember(data, "serviceId");
    const std::string componentId = textMember(data, "componentId");
    const std::shared_ptr<GMG> registry = gameRegistry();
    const std::shared_ptr<GameManager> manager = registry ? registry->get(id) : nullptr;
    if (!manager)
        return sendGameGenericError(error::UnknownGame, id, "");
    const common::network::Asker asker = askerOf(session);
    if (!askerMayAct(asker, "installComponent", id))
        return;
    // Its installer starts only for the user who asked, never for one who came to the seat since,
    // and is ended when a switch leaves that user out.
    if (!manager->installComponent(componentId, common::network::actingUser(asker),
                                   [asker] { return common::network::mayStillAct(asker); }))
        sendGameGenericError(error::ComponentInstallFailed, id, "");
}

} // namespace service
