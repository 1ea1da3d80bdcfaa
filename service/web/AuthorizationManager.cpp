/*
 * Keeps the access tokens of signed-in accounts, asks the notification server to extend them
 * before they expire, and passes its notifications to the attached sessions. tokens_ holds the
 * records, while userTokens_ and currentTokens_ index them by user; the three change together
 * under mutex_. The constructor restores saved tokens through signIn before the link exists, then
 * connects and starts the thread. Requests leave through sendRequest; answers arrive in onMessage,
 * change the records and wake the thread. The destructor ends the thread, then the link, and saves
 * last.
 */
#include "service/web/AuthorizationManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "common/network/OutgointMsgDestination.h"
#include "common/network/ServerCommunicator.h"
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
#include <string_view>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {

namespace {

constexpr char kCredentialsFile[] = "authorizationCredentials.txt";

// Milliseconds since the epoch, the unit in which expiresAt and extendAt are compared.
std::int64_t systemNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The whole file, when it is a regular file of this process's user reached without a link
// and holds at most largestSize bytes.
std::string readPrivateFile(const std::string& path, std::size_t largestSize)
{
    // O_NOFOLLOW makes a link in the last place fail with ELOOP, and O_NONBLOCK keeps the open
    // from waiting for a writer when the name belongs to a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        // Copied at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT)
            throw Poco::FileNotFoundException(path);
        if (error == ELOOP)
            throw Poco::FileAccessDeniedException("a link stands in place of the file", path);
        throw Poco::FileException(path, std::string(std::strerror(error)));
    }
    // Closes the descriptor on each way out, the exceptions included.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status
    {};
    // Asks the open descriptor and not the path, so the checks below concern the very file that is
    // read, even if the name is given to another one meanwhile.
    if (::fstat(fd, &status) != 0)
        throw Poco::FileException(path, std::string(std::strerror(errno)));
    if (!S_ISREG(status.st_mode))
        throw Poco::FileAccessDeniedException("not a regular file", path);
    if (status.st_uid != ::geteuid())
        throw Poco::FileAccessDeniedException("the file belongs to another user", path);
    const auto tooLarge = [&path, largestSize] {
        return Poco::DataFormatException(
            "the file is larger than " + std::to_string(largestSize) + " bytes, which no store of ours writes", path);
    };
    if (status.st_size > static_cast<off_t>(largestSize))
        throw tooLarge();
    std::string bytes;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0)
        {
            // A signal interrupted the read before it delivered anything; it is simply repeated.
            if (errno == EINTR)
                continue;
            throw Poco::ReadFileException(path, std::string(std::strerror(errno)));
        }
        if (count == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The size checked above can be outdated when the file grows during the read; this bounds
        // the memory used to the limit plus one buffer.
        if (bytes.size() > largestSize)
            throw tooLarge();
    }
}

Poco::DataFormatException notAList()
{
    return Poco::DataFormatException("the credentials are not a list");
}

// The result points into the given text, which must outlive it.
std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::string_view();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The texts of the elements of a JSON array, found without building them: the first `most`
// and how many others follow, so that a long list costs neither memory nor time. Strings are
// skipped whole: brackets and commas inside a token do not count. Throws when the text is no
// array of balanced values.
struct ArrayElements
{
    std::vector<std::string_view> first;
    std::size_t others = 0;
};

// Cuts at commas of depth 0. For [{"a":[1,2]},"x,]",3] with most = 1, the comma in the inner array
// is passed at depth 2 and the one in "x,]" as part of a string; first then holds {"a":[1,2]} and
// others is 2. Brackets are counted, not paired by kind; what is inside a kept element is left to
// the JSON parser. The views point into the text.
ArrayElements arrayElements(std::string_view text, std::size_t most)
{
    text = trimmed(text);
    if (text.empty() || text.front() != '[')
        throw notAList();
    ArrayElements elements;
    std::size_t begin = 1;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = begin; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (depth > 0 && (c == ']' || c == '}'))
            --depth;
        else if (depth == 0 && (c == ',' || c == ']'))
        {
            const std::string_view element = trimmed(text.substr(begin, i - begin));
            // An empty place is accepted only in "[]": "[,1]" fails at its comma and "[1,]" at the
            // closing bracket, because an element has been seen by then.
            if (element.empty() && (c == ',' || elements.first.size() + elements.others > 0))
                throw notAList();
            if (!element.empty() && elements.first.size() < most)
                elements.first.push_back(element);
            else if (!element.empty())
                ++elements.others;
            if (c == ']')
            {
                // Blanks at the end are already trimmed, so whatever follows the closing bracket
                // does not belong to the list.
                if (i + 1 != text.size())
                    throw notAList();
                return elements;
            }
            begin = i + 1;
        }
    }
    // The text ended before the array was closed, perhaps inside a string or a nested value.
    throw notAList();
}

// A missing member gives an empty text; an array or object in its place throws.
std::string textMember(const Json::Value& data, const char* name)
{
    return data.get(name, "").asString();
}

// The service's own credentials file, named by its Windows path.
std::string readCredentials(const std::string& windowsPath)
{
    return readPrivateFile(platform::hostPath(windowsPath), AuthorizationManager::kMaxCredentialsFileSize);
}

void removeCredentials(const std::string& windowsPath)
{
    Utilities::deleteFile(platform::hostPath(windowsPath));
}

// Mode 0600: the file is for its owner alone, and readPrivateFile later insists on the same user.
void writeCredentials(const std::string& windowsPath, const std::string& blob)
{
    Utilities::replaceFile(platform::hostPath(windowsPath), blob, 0600);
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
    // Runs while link_ is still empty, so the restored sign-ins send nothing; onConnected
    // subscribes their current tokens later.
    load();
    link_ = options.makeLink ? options.makeLink(host_->configuration())
                             : std::make_unique<NotificationServerConnector>(host_->configuration());
    // Set before connect, so that the first announcement is not missed.
    link_->setObserver(this);
    link_->connect();
    // Must precede the thread, whose loop ends as soon as it sees the flag set.
    stop_ = false;
    if (options.runExtensionThread)
        thread_ = std::thread([this] { threadEntry(); });
}

AuthorizationManager::~AuthorizationManager()
{
    {
        // Set under the mutex: otherwise the thread could read the old value, miss the
        // notification and sleep out its full wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::unique_ptr<NotificationServerLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the mutex, so that from here on sendRequest finds no link.
        link = std::move(link_);
    }
    if (link)
    {
        // Not under the mutex: the receive thread may be waiting for it in onConnected.
        link->stop();
        link->setObserver(nullptr);
        link.reset();
    }
    // Last, when neither the thread nor an answer from the server can change the tokens any more.
    save();
}

std::int64_t AuthorizationManager::now() const
{
    return clock_();
}

// With now at 1000 and t at 5000 the result is 3000; a t already past, such as 400, gives 700,
// which is before now. The 128 bits matter when t and now lie so far apart that their difference
// exceeds 64 bits.
std::int64_t AuthorizationManager::computeExtendAt(std::int64_t t) const
{
    // The half-way point lies between now and t, so it fits; only the difference needs room.
    const std::int64_t current = now();
    const __int128 half = (static_cast<__int128>(t) - current) / 2;
    return static_cast<std::int64_t>(current + half);
}

// The first 8 hex digits of the SHA-256: log lines about the same token can be matched without the
// token being written.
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

// Keeps log lines short when an id exceeds the limit: its first 64 bytes and the full length are
// shown.
std::string AuthorizationManager::userIdLogText(const std::string& userId)
{
    if (userId.size() <= kMaxUserIdLength)
        return userId;
    return userId.substr(0, 64) + "... (" + std::to_string(userId.size()) + " bytes)";
}

// Needs the mutex. Callers recognise a missing token by the empty userId, which no stored record
// has, since refusal turns such sign-ins away. The reference ends with the record: it must not be
// used after removeToken.
AuthorizationManager::AuthData& AuthorizationManager::getAuthData(const std::string& token)
{
    const auto found = tokens_.find(token);
    if (found != tokens_.end())
        return found->second;
    LOG_WARNING(logger(), "Missing authorization data for accessToken: " << tokenLogText(token));
    static AuthData empty; // shared and never written: callers change only records with a user id
    return empty;
}

// Serves real sign-ins and, with a null session, the restore in load. It takes the mutex itself,
// so a caller must not hold it. A refused sign-in leaves the store and the session as they were.
void AuthorizationManager::signIn(const Json::Value& data, const SessionPtr& session)
{
    // Every member is read before anything changes: a wrong type throws with the store intact.
    const std::string userId = textMember(data, "userId");
    const std::string accessToken = textMember(data, "accessToken");
    const std::int64_t expiresAt = data.get("expiresAt", Json::Value(Json::Int64(0))).asInt64();
    const bool isPersistent = data.get("isPersistent", false).asBool();

    std::lock_guard<std::mutex> lock(mutex_);
    LOG_INFO(logger(), "User signed in: " << userIdLogText(userId));
    const std::string refused = refusal(userId, accessToken);
    if (!refused.empty())
    {
        LOG_WARNING(logger(), refused);
        return;
    }
    std::optional<unsigned> signer;
    // A restored token has no session: its signer stays empty until the token is signed in again
    // through one.
    if (session)
    {
        session->setProperty("user", userId);
        signer = common::network::ServerCommunicator::peerUid(*session);
    }
    // Makes room first, so the account does not exceed its limit once the token is added.
    dropTokenBeyondLimit(userId, accessToken);
    const auto found = tokens_.find(accessToken);
    if (found == tokens_.end())
    {
        tokens_.emplace(accessToken, AuthData{userId, accessToken, expiresAt, isPersistent, computeExtendAt(expiresAt),
                                              ++signIns_, signer});
    }
    else
    {
        // The token is known: it takes the new owner and expiry and counts as the latest sign-in,
        // while extendAt keeps its planned time.
        found->second.userId = userId;
        found->second.expiresAt = expiresAt;
        found->second.isPersistent = isPersistent;
        found->second.signInNumber = ++signIns_;
        found->second.signer = signer;
    }
    userTokens_[userId].insert(accessToken);
    currentTokens_[userId] = accessToken;
    // Comes after the record is stored, because the request takes the user id from it.
    subscribe(accessToken);
    // The thread may be waiting for a later time than this token needs.
    wake_.notify_all();
}

// An empty text means accepted. Needs the mutex, as it reads userTokens_.
std::string AuthorizationManager::refusal(const std::string& userId, const std::string& accessToken) const
{
    if (userId.empty())
        return "Empty userId";
    if (accessToken.empty())
        return "Empty accessToken";
    if (userId.size() > kMaxUserIdLength)
        return "Overlong userId (at most " + std::to_string(kMaxUserIdLength) + " bytes)";
    if (accessToken.size() > kMaxTokenLength)
        return "Overlong accessToken (at most " + std::to_string(kMaxTokenLength) + " bytes)";
    // Counts against new accounts alone: one that already holds tokens can still sign in when the
    // store is full.
    if (userTokens_.count(userId) == 0 && userTokens_.size() >= kMaxAccounts)
        return "Too many accounts (at most " + std::to_string(kMaxAccounts) + ")";
    return std::string();
}

void AuthorizationManager::dropTokenBeyondLimit(const std::string& userId, const std::string& accessToken)
{
    const auto user = userTokens_.find(userId);
    // Signing in again with a token the account already has adds none, so nothing has to go.
    if (user == userTokens_.end() || user->second.size() < kMaxTokensPerAccount || user->second.count(accessToken))
        return;
    // The one that expires first: the oldest sign-in, as a rule, and the oldest of a tie.
    const AuthData* dropped = nullptr;
    for (const std::string& token : user->second)
    {
        // at() relies on the sets naming stored tokens only, which removeToken preserves by
        // clearing a token from all of them.
        const AuthData& data = tokens_.at(token);
        // Compares expiry first, then sign-in number: of (500, 3), (500, 1) and (900, 2) the token
        // with (500, 1) is dropped.
        if (!dropped
            || std::tie(data.expiresAt, data.signInNumber) < std::tie(dropped->expiresAt, dropped->signInNumber))
            dropped = &data;
    }
    // A copy, because removeToken erases the record that dropped points to.
    const std::string token = dropped->accessToken;
    LOG_INFO(logger(), "Dropped accessToken " << tokenLogText(token) << " of user " << userId << ": at most "
                                              << kMaxTokensPerAccount << " per account");
    // As at a sign-out: once dropped, nothing of ours would ever unsubscribe it.
    unsubscribe(token);
    // After the request, which still needs the user id in the record.
    removeToken(token);
}

void AuthorizationManager::signOut(const Json::Value& data, const SessionPtr&)
{
    const std::string userId = textMember(data, "userId");
    std::lock_guard<std::mutex> lock(mutex_);
    LOG_INFO(logger(), "User signed out: " << userId);
    // Collected first: removeToken changes the set that is walked below and may erase it.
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
    // Done even when the account has no tokens left, for instance after they expired: its sessions
    // become anonymous all the same.
    for (const SessionPtr& session : sessions_)
    {
        if (common::network::sessionUser(session) == userId)
            session->setProperty("user", std::string("anonymous"));
    }
    for (const std::string& token : removed)
        removeToken(token);
}

// A token signed in again under another user id stays in the first user's set too: it leaves
// every set and current entry, so that none keeps a token the store no longer has.
void AuthorizationManager::removeToken(const std::string& token)
{
    if (getAuthData(token).userId.empty())
        return;
    for (auto user = userTokens_.begin(); user != userTokens_.end();)
    {
        user->second.erase(token);
        // A user without tokens leaves the map, so hasUser and the account limit count just those
        // who still hold one.
        user = user->second.empty() ? userTokens_.erase(user) : std::next(user);
    }
    for (auto current = currentTokens_.begin(); current != currentTokens_.end();)
        current = current->second == token ? currentTokens_.erase(current) : std::next(current);
    tokens_.erase(token);
}

void AuthorizationManager::purgeExpiredTokens()
{
    std::lock_guard<std::mutex> lock(mutex_);
    purgeExpiredTokensLocked();
}

// Needs the mutex held. The public variant locks it, and calling that one from the thread's round
// would deadlock, since std::mutex cannot be locked twice.
void AuthorizationManager::purgeExpiredTokensLocked()
{
    const std::int64_t current = now();
    // Gathered first, because removeToken erases from the map being walked.
    std::vector<std::string> expired;
    for (const auto& entry : tokens_)
    {
        // A token that expires exactly now still stays; it goes one millisecond later, which is
        // why runRound wakes at expiresAt + 1.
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

// The token with the smallest extendAt, the first one met on a tie, or an empty text when there
// are none. Needs the mutex.
std::string AuthorizationManager::nextTokenLocked()
{
    std::string chosen;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const auto& entry : tokens_)
    {
        // The test for an empty choice lets a token through whose extendAt is the largest possible
        // value.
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

// Sends a request when extendAt has passed and does nothing before, so it may be called early.
// Needs the mutex.
void AuthorizationManager::extendTokenLocked(const std::string& token)
{
    AuthData& data = getAuthData(token);
    if (data.userId.empty())
    {
        LOG_INFO(logger(), "Investigate!!!");
        return;
    }
    const std::int64_t current = now();
    // At extendAt itself nothing is sent yet; a later round does it once the clock has moved on.
    if (data.extendAt >= current)
        return;
    // Moved on before sending: an unanswered request is repeated after kRetryAfter instead of in
    // the very next round, and a successful answer replaces the time. Close to the largest value
    // the sum would overflow, so it stops there.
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

// With the mutex held; nothing while the connector does not exist yet (restoring), nor
// before the connection is announced, whose subscriptions then carry every current token.
void AuthorizationManager::sendRequest(const std::string& name, const std::string& token)
{
    if (!link_ || !linkAnnounced_)
        return;
    Json::Value request(Json::objectValue);
    request["accessToken"] = token;
    request["name"] = name;
    // Read from the record: requests about a token must go out before it is removed, or the user
    // id is empty.
    request["userId"] = getAuthData(token).userId;
    link_->send(common::toJsonString(request));
}

void AuthorizationManager::onConnected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be set first, otherwise the subscriptions below would be held back by sendRequest.
    linkAnnounced_ = true;
    // One token per user, the one signed in last, not all that the account holds.
    for (const auto& current : currentTokens_)
        subscribe(current.second);
}

void AuthorizationManager::onDisconnected()
{
    // Requests are dropped until the next onConnected, which subscribes the current tokens again.
    linkAnnounced_ = false;
}

// Called by the link. Exceptions from malformed members end here as a log line, so one bad message
// does not disturb the caller.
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

// Reads all members before it locks or changes anything, so a wrong type throws with the tokens
// untouched. A message without data counts as a failure of an unnamed operation and is merely
// logged.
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
        // Without auth the token stays empty, matches no record and changes nothing.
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
            // The token may have been signed out or purged since the request was sent; the answer
            // is then ignored.
            AuthData& record = getAuthData(token);
            if (record.userId.empty())
                return;
            record.expiresAt = expiresAt;
            // Plans the next extension half-way to the new expiry and replaces the retry time set
            // when the request was sent.
            record.extendAt = computeExtendAt(expiresAt);
            LOG_INFO(logger(), "Extended accessToken: " << tokenLogText(token) << ", expiresAt: " << expiresAt);
        }
        else
        {
            // A refused extension is not repeated: the token is dropped at once, before its
            // expiry.
            removeToken(token);
        }
    }
    // Lets the thread work out its next wait from the changed records.
    wake_.notify_all();
}

// Trays get a new message that holds just the data under the name "trayNotification"; other
// sessions get the server's text unchanged.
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
    // Tokens carry no desktop user of their own and outlive a switch of the seat: a tray hears
    // only what is for the user who signed the account in, and only while that user may connect.
    const std::set<std::optional<unsigned>> users = traysUsersOf(target);
    bool heard = false;
    for (const SessionPtr& session : sessions_)
    {
        // A tray must pass three tests: it belongs to the user at the console, that user signed
        // the account in, and the user may still connect.
        if (common::network::getSessionType(session) == common::network::OutgointMsgDestination::Tray)
        {
            if (common::network::sessionName(session) == consoleName
                && users.count(common::network::ServerCommunicator::peerUid(*session)) != 0
                && common::network::ServerCommunicator::mayStillConnect(*session))
            {
                host_->sendToSession(trayText, session);
                heard = true;
            }
        }
        else if (target.empty() || common::network::sessionUser(session) == target)
        {
            host_->sendToSession(text, session);
        }
    }
    if (!heard)
        LOG_INFO(logger(), "A tray notification is dropped: no tray of a user who signed "
                               << (target.empty() ? std::string("an account") : userIdLogText(target))
                               << " in may hear it");
}

// Collects the signers of the target's tokens, or of all tokens when no target is named. A
// restored token adds an empty entry, which equals no known uid. Needs the mutex.
std::set<std::optional<unsigned>> AuthorizationManager::traysUsersOf(const std::string& target) const
{
    std::set<std::optional<unsigned>> users;
    for (const auto& [token, data] : tokens_)
    {
        if (target.empty() || data.userId == target)
            users.insert(data.signer);
    }
    return users;
}

void AuthorizationManager::load()
{
    // The most a store of ours holds; an older service's file may hold many more.
    const std::size_t most = kMaxAccounts * kMaxTokensPerAccount;
    std::vector<Json::Value> saved;
    std::size_t notRestored = 0;
    try
    {
        {
            // Held for this block alone: signIn below locks the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            std::string plain;
            if (!platform::unprotectData(readCredentials(credentialsPath_), plain))
                throw Poco::DataFormatException("the credentials do not unprotect",
                                                "error " + std::to_string(platform::getLastError()));
            // Keeps the first tokens in file order and counts the rest, so a long list is not
            // parsed as a whole.
            const ArrayElements elements = arrayElements(plain, most);
            for (const std::string_view text : elements.first)
            {
                Json::Value element;
                if (!common::parseJson(std::string(text), element))
                    throw notAList();
                saved.push_back(std::move(element));
            }
            notRestored = elements.others;
            // Reached once the whole list has been understood; after an earlier failure the file
            // is still there.
            removeCredentials(credentialsPath_);
        }
        // The bounds of a sign-in hold here too.
        for (const Json::Value& element : saved)
            signIn(element, nullptr);
        if (notRestored > 0)
            LOG_WARNING(logger(), "Not restored: " << notRestored << " saved tokens after the first " << most);
    }
    catch (const Poco::Exception& e)
    {
        // Comes before std::exception, its base class, because displayText carries more than
        // what(). A missing file, as on a first start, also ends here, and the service goes on
        // without tokens.
        LOG_ERROR(logger(), "Exception while loading data: " << e.displayText());
    }
    catch (const std::exception& e)
    {
        LOG_ERROR(logger(), "Exception while loading data: " << e.what());
    }
}

// Runs in the destructor, where an escaping exception would end the process, hence the catch for
// everything.
void AuthorizationManager::save()
{
    try
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // In the order of the sign-ins, which the restore repeats.
        std::vector<const AuthData*> records;
        records.reserve(tokens_.size());
        for (const auto& entry : tokens_)
            records.push_back(&entry.second);
        // The sign-in repeated last makes its token the current one, and the new numbers keep the
        // old order for ties in expiry.
        std::sort(records.begin(), records.end(),
                  [](const AuthData* a, const AuthData* b) { return a->signInNumber < b->signInNumber; });
        // Neither signer nor extendAt is written: the restore leaves the first empty and computes
        // the second anew.
        Json::Value saved(Json::arrayValue);
        for (const AuthData* record : records)
        {
            Json::Value element(Json::objectValue);
            element["accessToken"] = record->accessToken;
            element["expiresAt"] = Json::Int64(record->expiresAt);
            element["isPersistent"] = record->isPersistent;
            element["userId"] = record->userId;
            saved.append(element);
        }
        std::string blob;
        if (!platform::protectData(common::toJsonString(saved), blob))
            throw Poco::IOException("the credentials cannot be protected",
                                    "error " + std::to_string(platform::getLastError()));
        writeCredentials(credentialsPath_, blob);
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

// Holds the mutex except during waits. An exception costs one round and does not end the loop.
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
        // The loop condition and the next round both need the lock, however the last round ended.
        if (!lock.owns_lock())
            lock.lock();
    }
}

// One round, with the lock held on entry; waits release it while they last.
void AuthorizationManager::runRound(std::unique_lock<std::mutex>& lock)
{
    // First, so that the token chosen below has not expired yet.
    purgeExpiredTokensLocked();
    const std::int64_t current = now();
    const std::string chosen = nextTokenLocked();
    if (stop_)
        return;
    if (chosen.empty())
    {
        // With no token there is nothing due: sleeps until a sign-in or the end wakes it, at most
        // kLongestWait.
        wake_.wait_for(lock, std::chrono::milliseconds(kLongestWait));
        return;
    }
    // The next extension, or an earlier expiry: an unanswered token is purged when it expires.
    std::int64_t wakeAt = tokens_[chosen].extendAt;
    for (const auto& entry : tokens_)
    {
        const std::int64_t expiresAt = entry.second.expiresAt;
        // With extendAt 5000 and another token that expires at 3000, the thread wakes at 3001,
        // when the purge takes effect. The first test keeps the + 1 from overflowing.
        if (expiresAt < std::numeric_limits<std::int64_t>::max() && expiresAt + 1 < wakeAt)
            wakeAt = expiresAt + 1;
    }
    if (wakeAt > current)
    {
        // Computed in 128 bits, since the two times may lie far apart, then capped. The wait is a
        // duration, so the cap also bounds how late a change of the system clock is noticed.
        const __int128 due = static_cast<__int128>(wakeAt) - current;
        wake_.wait_for(lock,
                       std::chrono::milliseconds(static_cast<std::int64_t>(std::min<__int128>(due, kLongestWait))));
    }
    // The lock was released during the wait: the token may be gone, or the wake-up early.
    // extendTokenLocked handles both by sending nothing.
    if (!stop_)
        extendTokenLocked(chosen);
}

// Returns a copy, so the caller depends on neither the lock nor the record's life; an unknown
// token gives a default record without a warning.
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

// The token of the latest sign-in. Once that token is removed the result is empty, even if the
// user holds others.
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
