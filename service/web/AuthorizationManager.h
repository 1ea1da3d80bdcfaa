// service::AuthorizationManager: the platform accounts signed in on this PC and their access
// tokens. Pages sign in ("signIn": user id, token, expiry) and out ("signOut"); each token is
// subscribed at the notifications server, extended half-way to its expiry, unsubscribed at
// sign-out and dropped at expiry or when the server refuses to extend it. The server's
// notifications go to the pages signed in as their user (or to every page) and, as
// "trayNotification", to the trays of the desktop users who signed that account in (of any
// stored account when the notification names none), while they may still connect; one whose
// users have no such tray is dropped, logged: a user's notice never reaches another user's
// tray. A restored token has no desktop user until a page signs it in again. Tokens outlive a service stop in the
// credentials file "authorizationCredentials.txt" of the service's temporary folder.
//
// Guarantees:
// - A session's "user" becomes the user id only when a sign-in stores a token (both the user
//   id and the token given); a member of the wrong type throws before anything changes.
// - No log line holds a token: where one is named, stars and its tag (the first 8 hex digits
//   of its SHA-256) stand in for it.
// - The credentials file is protected with the machine's data protection, replaced
//   atomically with mode 0600, and read only when it is a regular file of the service's own
//   user (never through a link). One that fails any of this restores nothing.
// - The extension thread never waits longer than 24 hours and never spins: expiry and
//   extension times anywhere in the signed 64-bit range are handled without overflow.
// - The store is bounded, so that no local program can grow it (nor the credentials file, nor
//   the subscriptions sent at each connection) without end: a sign-in with a token or user id
//   over its length limit, or of a new account when kMaxAccounts are stored, is refused with a
//   warning like an empty token, and a new token of an account that holds
//   kMaxTokensPerAccount replaces the one of them that expires first (of those that expire
//   together, the one signed in first), which is unsubscribed as at a sign-out. A stored account
//   can always sign in again. The user-token sets hold only stored tokens and no empty set stays.
// - The credentials file lists the tokens in the order they were signed in, so that a restore
//   signs each account in with its newest token last: that one is its current token again. A
//   file of an older service (in token order) restores as it always did.
// - A credentials file larger than the bounded store can write (an older service's) is not
//   read. Of a smaller one, the first kMaxAccounts * kMaxTokensPerAccount elements (all that
//   the store can hold) are signed in under the same bounds, in order; a warning counts the
//   others, which are not restored.
//
// Threads: sign-in, sign-out, attach and detach on the message logic's network thread;
// construction and destruction on the thread that makes the message logic; the extension
// thread; the connector's receive thread (onConnected, onMessage). One mutex guards the whole
// store; the connector is never stopped while it is held.
#pragma once

#include "common/LogSource.h"
#include "common/network/CommunicatorObserver.h"
#include "service/web/NSCObserver.h"
#include "service/web/NotificationServerLink.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Json {
class Value;
}

namespace Poco::Util {
class AbstractConfiguration;
}

namespace service {

class AuthorizationManager : public NSCObserver, public LogSource
{
public:
    using SessionPtr = common::network::SessionPtr;

    struct AuthData
    {
        std::string userId;
        std::string accessToken;
        std::int64_t expiresAt = 0;
        bool isPersistent = false;
        std::int64_t extendAt = 0;
        // The number of its latest sign-in: orders an account's tokens, oldest first.
        std::uint64_t signInNumber = 0;
        // The user of the connection of its latest sign-in (none: restored, or a peer never
        // looked up): whose trays hear the account's notifications.
        std::optional<unsigned> signer;
    };

    // What the manager uses of the message logic.
    class Host
    {
    public:
        virtual ~Host() = default;
        // To the one session when it has greeted; to nobody otherwise.
        virtual void sendToSession(const std::string& text, const SessionPtr& session) = 0;
        virtual const Poco::Util::AbstractConfiguration& configuration() const = 0;
        // The user name of the session the service runs in (trays of another name get no notices).
        virtual std::wstring consoleUserName() const = 0;
    };

    // Milliseconds since 1970 UTC.
    using Clock = std::function<std::int64_t()>;
    using LinkFactory =
        std::function<std::unique_ptr<NotificationServerLink>(const Poco::Util::AbstractConfiguration&)>;

    struct Options
    {
        LinkFactory makeLink;           // empty: a NotificationServerConnector
        Clock clock;                    // empty: the system time
        bool runExtensionThread = true; // tests drive the extension steps themselves
    };

    static constexpr std::int64_t kRetryAfter = 3600000; // an unanswered "extend" is sent again after an hour
    static constexpr std::int64_t kLongestWait = 24LL * 3600000;

    // An access token is a bearer credential that travels in an HTTP header, and common
    // servers refuse a header line over 8 KB: no usable token is longer.
    static constexpr std::size_t kMaxTokenLength = 8192;
    // An account id is a number, a UUID or an e-mail address (at most 254 bytes).
    static constexpr std::size_t kMaxUserIdLength = 1024;
    // A PC has a few people, each with a few platform accounts.
    static constexpr std::size_t kMaxAccounts = 64;
    // Several pages of one account, each with its token, and the refreshed tokens before them.
    static constexpr std::size_t kMaxTokensPerAccount = 8;
    // Above what the store at its bounds writes (every byte of every token escaped); a larger
    // file could only come from an older service and is not read.
    static constexpr std::size_t kMaxCredentialsFileSize = 32u << 20;

    // Restores the saved tokens, creates the connector (its first attempt runs in the
    // background) and starts the extension thread.
    explicit AuthorizationManager(std::unique_ptr<Host> host);
    AuthorizationManager(std::unique_ptr<Host> host, Options options);
    // Stops the thread and the connector, then saves the tokens.
    ~AuthorizationManager() override;

    AuthorizationManager(const AuthorizationManager&) = delete;
    AuthorizationManager& operator=(const AuthorizationManager&) = delete;

    // The requests "signIn" and "signOut"; session is null for a restored token.
    void signIn(const Json::Value& data, const SessionPtr& session);
    void signOut(const Json::Value& data, const SessionPtr& session);
    void attachSession(const SessionPtr& session);
    void detachSession(const SessionPtr& session);

    // NSCObserver
    void onConnected() override;
    void onDisconnected() override;
    void onMessage(const std::string& text) override;

    // now + (t - now) / 2, truncated toward zero; exact for every t.
    std::int64_t computeExtendAt(std::int64_t t) const;

    // The extension thread's steps, each under the lock.
    void purgeExpiredTokens();
    // The token with the smallest extendAt (the first in token order on a tie); "" when none.
    std::string nextTokenToExtend();
    void extendToken(const std::string& token);

    // A copy of the record (the empty one for an unknown token), the user's token set and
    // current token ("" when none), whether the user holds a token, for inspection.
    AuthData authData(const std::string& token);
    std::set<std::string> userTokens(const std::string& userId);
    std::string currentToken(const std::string& userId);
    bool hasUser(const std::string& userId);

    // The path of the credentials file (Windows form).
    const std::string& credentialsPath() const { return credentialsPath_; }
    // The first 8 hex digits of the token's SHA-256: names a token in the log.
    static std::string tokenTag(const std::string& token);
    // How a log line names a token: hidden, with its tag ("******** (tag 1a2b3c4d)"), so
    // that the lines about one token still match.
    static std::string tokenLogText(const std::string& token);
    // How a log line names a user id: as it is, or cut short when it is over its limit.
    static std::string userIdLogText(const std::string& userId);

private:
    std::int64_t now() const;
    AuthData& getAuthData(const std::string& token);
    // The warning that refuses a sign-in, or "" when the store may take it; with the mutex held.
    std::string refusal(const std::string& userId, const std::string& accessToken) const;
    // Makes room for one more token of a stored account that holds its most.
    void dropTokenBeyondLimit(const std::string& userId, const std::string& accessToken);
    void removeToken(const std::string& token);
    void purgeExpiredTokensLocked();
    std::string nextTokenLocked();
    void extendTokenLocked(const std::string& token);
    void subscribe(const std::string& token);
    void unsubscribe(const std::string& token);
    void sendRequest(const std::string& name, const std::string& token);
    void handleAcknowledgment(const Json::Value& message);
    void handleNotification(const std::string& text, const Json::Value& message);
    // The users whose trays hear a notification for target (every stored account when empty);
    // with the mutex held.
    std::set<std::optional<unsigned>> traysUsersOf(const std::string& target) const;
    void load();
    void save();
    void threadEntry();
    void runRound(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<Host> host_;
    Clock clock_;
    std::string credentialsPath_;
    std::set<SessionPtr> sessions_;
    std::map<std::string, AuthData> tokens_;
    std::map<std::string, std::set<std::string>> userTokens_;
    std::map<std::string, std::string> currentTokens_;
    std::uint64_t signIns_ = 0; // sign-ins so far: the number of the latest
    std::mutex mutex_;
    std::unique_ptr<NotificationServerLink> link_;
    // Set with the mutex held when the connection is announced, before its subscriptions: a
    // sign-in sends its own only after that, so each connection hears each token once. Cleared
    // without the mutex, which the client may call with its own lock held.
    std::atomic<bool> linkAnnounced_{false};
    std::thread thread_;
    std::atomic<bool> stop_{false}; // written under the mutex
    std::condition_variable wake_;
};

} // namespace service
