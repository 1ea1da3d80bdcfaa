#include "service/web/AuthorizationManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "common/network/OutgointMsgDestination.h"
#include "common/network/Session.h"
#include "platform/DataProtection.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "service/web/NotificationServerConnector.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/SHA2Engine.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {

namespace {

constexpr char kCredentialsFile[] = "authorizationCredentials.txt";

std::int64_t systemNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The whole file, when it is a regular file of this process's user reached without a link.
std::string readPrivateFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        const int error = errno;
        if (error == ENOENT)
            throw Poco::FileNotFoundException(path);
        if (error == ELOOP)
            throw Poco::FileAccessDeniedException("a link stands in place of the file", path);
        throw Poco::FileException(path, std::string(std::strerror(error)));
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status
    {};
    if (::fstat(fd, &status) != 0)
        throw Poco::FileException(path, std::string(std::strerror(errno)));
    if (!S_ISREG(status.st_mode))
        throw Poco::FileAccessDeniedException("not a regular file", path);
    if (status.st_uid != ::geteuid())
        throw Poco::FileAccessDeniedException("the file belongs to another user", path);
    std::string bytes;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            throw Poco::ReadFileException(path, std::string(std::strerror(errno)));
        }
        if (count == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string textMember(const Json::Value& data, const char* name)
{
    return data.get(name, "").asString();
}

} // namespace

AuthorizationManager::AuthorizationManager(std::unique_ptr<Host> host)
    : AuthorizationManager(std::move(host), Options())
{
}

AuthorizationManager::AuthorizationManager(std::unique_ptr<Host> host, Options options)
    : LogSource("auth")
    , host_(std::move(host))
    , clock_(options.clock ? std::move(options.clock) : Clock(systemNow))
    , credentialsPath_(common::getTempDir() + kCredentialsFile)
{
    load();
    link_ = options.makeLink ? options.makeLink(host_->configuration())
                             : std::make_unique<NotificationServerConnector>(host_->configuration());
    link_->setObserver(this);
    link_->connect();
    stop_ = false;
    if (options.runExtensionThread)
        thread_ = std::thread([this] { threadEntry(); });
}

AuthorizationManager::~AuthorizationManager()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::unique_ptr<NotificationServerLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        link = std::move(link_);
    }
    if (link)
    {
        // Not under the mutex: the receive thread may be waiting for it in onConnected.
        link->stop();
        link->setObserver(nullptr);
        link.reset();
    }
    save();
}

std::int64_t AuthorizationManager::now() const
{
    return clock_();
}

std::int64_t AuthorizationManager::computeExtendAt(std::int64_t t) const
{
    // The half-way point lies between now and t, so it fits; only the difference needs room.
    const std::int64_t current = now();
    const __int128 half = (static_cast<__int128>(t) - current) / 2;
    return static_cast<std::int64_t>(current + half);
}

std::string AuthorizationManager::tokenTag(const std::string& token)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(token);
    return Poco::DigestEngine::digestToHex(engine.digest()).substr(0, 8);
}

std::string AuthorizationManager::tokenLogText(const std::string& token)
{
    return "******** (tag " + tokenTag(token) + ")";
}

AuthorizationManager::AuthData& AuthorizationManager::getAuthData(const std::string& token)
{
    const auto found = tokens_.find(token);
    if (found != tokens_.end())
        return found->second;
    LOG_WARNING(logger(), "Missing authorization data for accessToken: " << tokenLogText(token));
    static AuthData empty; // shared and never written: callers change only records with a user id
    return empty;
}

void AuthorizationManager::signIn(const Json::Value& data, const SessionPtr& session)
{
    // Every member is read before anything changes: a wrong type throws with the store intact.
    const std::string userId = textMember(data, "userId");
    const std::string accessToken = textMember(data, "accessToken");
    const std::int64_t expiresAt = data.get("expiresAt", Json::Value(Json::Int64(0))).asInt64();
    const bool isPersistent = data.get("isPersistent", false).asBool();

    std::lock_guard<std::mutex> lock(mutex_);
    LOG_INFO(logger(), "User signed in: " << userId);
    if (userId.empty())
    {
        LOG_WARNING(logger(), "Empty userId");
        return;
    }
    if (accessToken.empty())
    {
        LOG_WARNING(logger(), "Empty accessToken");
        return;
    }
    if (session)
        session->setProperty("user", userId);
    const auto found = tokens_.find(accessToken);
    if (found == tokens_.end())
    {
        tokens_.emplace(accessToken,
                        AuthData{userId, accessToken, expiresAt, isPersistent, computeExtendAt(expiresAt)});
    }
    else
    {
        found->second.userId = userId;
        found->second.expiresAt = expiresAt;
        found->second.isPersistent = isPersistent;
    }
    userTokens_[userId].insert(accessToken);
    currentTokens_[userId] = accessToken;
    subscribe(accessToken);
    wake_.notify_all();
}

void AuthorizationManager::signOut(const Json::Value& data, const SessionPtr&)
{
    const std::string userId = textMember(data, "userId");
    std::lock_guard<std::mutex> lock(mutex_);
    LOG_INFO(logger(), "User signed out: " << userId);
    std::vector<std::string> removed;
    const auto user = userTokens_.find(userId);
    if (user != userTokens_.end())
    {
        for (const std::string& token : user->second)
        {
            removed.push_back(token);
            unsubscribe(token);
        }
    }
    for (const SessionPtr& session : sessions_)
    {
        if (common::network::sessionUser(session) == userId)
            session->setProperty("user", std::string("anonymous"));
    }
    for (const std::string& token : removed)
        removeToken(token);
}

void AuthorizationManager::removeToken(const std::string& token)
{
    const std::string userId = getAuthData(token).userId;
    if (userId.empty())
        return;
    userTokens_[userId].erase(token);
    const auto current = currentTokens_.find(userId);
    if (current != currentTokens_.end() && current->second == token)
        currentTokens_.erase(current);
    tokens_.erase(token);
}

void AuthorizationManager::purgeExpiredTokens()
{
    std::lock_guard<std::mutex> lock(mutex_);
    purgeExpiredTokensLocked();
}

void AuthorizationManager::purgeExpiredTokensLocked()
{
    const std::int64_t current = now();
    std::vector<std::string> expired;
    for (const auto& entry : tokens_)
    {
        if (entry.second.expiresAt < current)
            expired.push_back(entry.first);
    }
    for (const std::string& token : expired)
        removeToken(token);
}

std::string AuthorizationManager::nextTokenToExtend()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nextTokenLocked();
}

std::string AuthorizationManager::nextTokenLocked()
{
    std::string chosen;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const auto& entry : tokens_)
    {
        if (chosen.empty() || entry.second.extendAt < earliest)
        {
            chosen = entry.first;
            earliest = entry.second.extendAt;
        }
    }
    return chosen;
}

void AuthorizationManager::extendToken(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    extendTokenLocked(token);
}

void AuthorizationManager::extendTokenLocked(const std::string& token)
{
    AuthData& data = getAuthData(token);
    if (data.userId.empty())
    {
        LOG_INFO(logger(), "Investigate!!!");
        return;
    }
    const std::int64_t current = now();
    if (data.extendAt >= current)
        return;
    data.extendAt = current > std::numeric_limits<std::int64_t>::max() - kRetryAfter
                        ? std::numeric_limits<std::int64_t>::max()
                        : current + kRetryAfter;
    sendRequest("extend", token);
}

void AuthorizationManager::attachSession(const SessionPtr& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sessions_.insert(session).second)
        LOG_ERROR(logger(), "Unable to attach session");
}

void AuthorizationManager::detachSession(const SessionPtr& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.erase(session) == 0)
        LOG_ERROR(logger(), "Unable to detach session");
}

void AuthorizationManager::subscribe(const std::string& token)
{
    sendRequest("subscribe", token);
}

void AuthorizationManager::unsubscribe(const std::string& token)
{
    sendRequest("unsubscribe", token);
}

// With the mutex held; nothing while the connector does not exist yet (restoring).
void AuthorizationManager::sendRequest(const std::string& name, const std::string& token)
{
    if (!link_)
        return;
    Json::Value request(Json::objectValue);
    request["accessToken"] = token;
    request["name"] = name;
    request["userId"] = getAuthData(token).userId;
    link_->send(common::toJsonString(request));
}

void AuthorizationManager::onConnected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& current : currentTokens_)
        subscribe(current.second);
}

void AuthorizationManager::onMessage(const std::string& text)
{
    try
    {
        Json::Value message;
        if (!common::parseJson(text, message))
            return;
        // JSON that is no object (nor null) has no members: the reader refuses it with an exception.
        const std::string name = textMember(message, "name");
        if (name == "notification")
            handleNotification(text, message);
        else if (name == "acknowledgment")
            handleAcknowledgment(message);
        else
            LOG_WARNING(logger(), "Unrecognized message: " << text);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception: " << e.what());
    }
}

void AuthorizationManager::handleAcknowledgment(const Json::Value& message)
{
    const Json::Value& data = message["data"];
    const std::string operation = data.isNull() ? std::string() : textMember(data, "operation");
    const bool success = data.isNull() ? false : data.get("success", false).asBool();
    std::string reason;
    std::string token;
    std::int64_t expiresAt = 0;
    if (!success && !data.isNull())
        reason = textMember(data, "reason");
    const bool extend = operation == "extend";
    if (extend)
    {
        const Json::Value& auth = data["auth"];
        token = auth.isNull() ? std::string() : textMember(auth, "accessToken");
        if (success && !auth.isNull())
            expiresAt = auth.get("expiresAt", Json::Value(Json::Int64(0))).asInt64();
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (!success)
        LOG_ERROR(logger(), "Operation failed (operation: " << operation << ", reason: " << reason << ")");
    if (extend)
    {
        if (success)
        {
            AuthData& record = getAuthData(token);
            if (record.userId.empty())
                return;
            record.expiresAt = expiresAt;
            record.extendAt = computeExtendAt(expiresAt);
            LOG_INFO(logger(), "Extended accessToken: " << tokenLogText(token) << ", expiresAt: " << expiresAt);
        }
        else
        {
            removeToken(token);
        }
    }
    wake_.notify_all();
}

void AuthorizationManager::handleNotification(const std::string& text, const Json::Value& message)
{
    const Json::Value data = message.isMember("data") ? message["data"] : Json::Value();
    const std::string target = textMember(message, "userId");
    Json::Value trayMessage(Json::objectValue);
    trayMessage["data"] = data;
    trayMessage["name"] = "trayNotification";
    const std::string trayText = common::toJsonString(trayMessage);

    std::lock_guard<std::mutex> lock(mutex_);
    const std::wstring consoleName = host_->consoleUserName();
    for (const SessionPtr& session : sessions_)
    {
        if (common::network::getSessionType(session) == common::network::OutgointMsgDestination::Tray)
        {
            if (common::network::sessionName(session) == consoleName)
                host_->sendToSession(trayText, session);
        }
        else if (target.empty() || common::network::sessionUser(session) == target)
        {
            host_->sendToSession(text, session);
        }
    }
}

void AuthorizationManager::load()
{
    std::vector<Json::Value> elements;
    try
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string path = platform::hostPath(credentialsPath_);
            const std::string blob = readPrivateFile(path);
            std::string plain;
            if (!platform::unprotectData(blob, plain))
                throw Poco::DataFormatException("the credentials do not unprotect",
                                                "error " + std::to_string(platform::getLastError()));
            Json::Value saved;
            if (!common::parseJson(plain, saved) || !saved.isArray())
                throw Poco::DataFormatException("the credentials are not a list");
            for (const Json::Value& element : saved)
                elements.push_back(element);
            Utilities::deleteFile(path);
        }
        for (const Json::Value& element : elements)
            signIn(element, nullptr);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "Exception while loading data: " << e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while loading data: " << e.what());
    }
}

void AuthorizationManager::save()
{
    try
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Json::Value saved(Json::arrayValue);
        for (const auto& entry : tokens_)
        {
            Json::Value element(Json::objectValue);
            element["accessToken"] = entry.second.accessToken;
            element["expiresAt"] = Json::Int64(entry.second.expiresAt);
            element["isPersistent"] = entry.second.isPersistent;
            element["userId"] = entry.second.userId;
            saved.append(element);
        }
        std::string blob;
        if (!platform::protectData(common::toJsonString(saved), blob))
            throw Poco::IOException("the credentials cannot be protected",
                                    "error " + std::to_string(platform::getLastError()));
        Utilities::replaceFile(platform::hostPath(credentialsPath_), blob, 0600);
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "Exception while saving data: " << e.displayText());
    }
    catch (...)
    {
        LOG_ERROR(logger(), "Unknown exception while saving data");
    }
}

void AuthorizationManager::threadEntry()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_)
    {
        try
        {
            runRound(lock);
        }
        catch (const Poco::Exception& e)
        {
            LOG_ERROR(logger(), e.displayText());
        }
        catch (...)
        {
            LOG_ERROR(logger(), "Unknown error in NotificationHandler::threadEntry");
        }
        if (!lock.owns_lock())
            lock.lock();
    }
}

// One round, with the lock held on entry; waits release it while they last.
void AuthorizationManager::runRound(std::unique_lock<std::mutex>& lock)
{
    purgeExpiredTokensLocked();
    const std::int64_t current = now();
    const std::string chosen = nextTokenLocked();
    if (stop_)
        return;
    if (chosen.empty())
    {
        wake_.wait_for(lock, std::chrono::milliseconds(kLongestWait));
        return;
    }
    // The next extension, or an earlier expiry: an unanswered token is purged when it expires.
    std::int64_t wakeAt = tokens_[chosen].extendAt;
    for (const auto& entry : tokens_)
    {
        const std::int64_t expiresAt = entry.second.expiresAt;
        if (expiresAt < std::numeric_limits<std::int64_t>::max() && expiresAt + 1 < wakeAt)
            wakeAt = expiresAt + 1;
    }
    if (wakeAt > current)
    {
        const __int128 due = static_cast<__int128>(wakeAt) - current;
        wake_.wait_for(lock,
                       std::chrono::milliseconds(static_cast<std::int64_t>(std::min<__int128>(due, kLongestWait))));
    }
    if (!stop_)
        extendTokenLocked(chosen);
}

AuthorizationManager::AuthData AuthorizationManager::authData(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tokens_.find(token);
    return found == tokens_.end() ? AuthData() : found->second;
}

std::set<std::string> AuthorizationManager::userTokens(const std::string& userId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = userTokens_.find(userId);
    return found == userTokens_.end() ? std::set<std::string>() : found->second;
}

std::string AuthorizationManager::currentToken(const std::string& userId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = currentTokens_.find(userId);
    return found == currentTokens_.end() ? std::string() : found->second;
}

bool AuthorizationManager::hasUser(const std::string& userId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return userTokens_.count(userId) != 0;
}

} // namespace service
