// Who may use the local link: a local process of root, of this process's own user, or of the
// active desktop session's user. Anyone else on the machine is refused.
//
// RefusalLog: the log lines of one door's refusals, so that another account's storm of
// connections cannot flood the log. A user's first refusal is logged as it comes
// ("connection REFUSED: a process of user <uid> may not connect", or "connection REFUSED: the user
// of the connecting process is unknown"); the ones that follow are counted and told at most once
// an interval ("<n> more connections of user <uid> refused", "... of unknown users refused"), by
// the next refusal or by flush(), which the door calls at nextDue(). A user with no refusal for a
// whole interval since its last line is logged in full again.
// Threads: any; one lock of its own, never held while the door waits.
//
// The updaters' port also lets in the session's user as the service last took it in: after a
// switch that user's updater must still reach the service until the service has ended the work
// that user started (its updater is told to stop there); refused earlier, it would end on its
// own and the work would end as a failure instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Poco {
class Logger;
}

namespace common::network {

bool isAllowedLinkUser(unsigned uid);
// Root or this process's own user: those may always connect.
bool isOwnOrRoot(unsigned uid);

// The standing's generation: raised at every change of who may connect that is seen (logind's
// state changed, or the periodic look found another user). What was judged under an older
// generation is judged again before it is relied on. Any thread.
std::uint64_t standingGeneration();
void raiseStandingGeneration();
// Whether a process of uid may connect now, judged afresh only when the generation moved since
// judged, the generation at which it was last found allowed (0: never); judged is updated.
// A change the watch has not taken yet (its descriptor readable) counts as a move too, so that
// nothing is sent in the moment between logind's change and the watch's waking.
bool stillAllowed(unsigned uid, std::uint64_t& judged);
// The descriptor whose readiness tells of a change of logind's state not taken yet (-1: none).
void watchStandingChanges(int descriptor);

// Who asked for a piece of work: the asking connection's user (none: the service's own work or
// a peer never looked up) and the generation when it asked. Work checks it before each step it
// takes for that user. The same pair names the user an act is for (actingUser), as mayStillAct
// judges it.
struct Asker
{
    Asker() = default;
    Asker(std::optional<unsigned> user, std::uint64_t at) : uid(user), generation(at) {}

    std::optional<unsigned> uid;
    std::uint64_t generation = 0;
    // The session user served when it asked and the generation it was published at
    // (servedSessionUser; a generation of 0: not taken): whom root's and the service's own acts
    // are for.
    std::optional<unsigned> servedUid;
    std::uint64_t servedGeneration = 0;
    // The asking connection's session id (0: none): its copy of what the act tells, on whatever
    // thread, is its own answer.
    int page = 0;
};
// The asker uid (none: the service's own work) taken now: the standing's generation and the
// session user served.
Asker askerNow(std::optional<unsigned> uid);
// The user an act is for, fixed when it was asked: the asker itself when it is a user other
// than root; for root's page and the service's own work, the session user served when it asked
// (as servedSessionUser when the asker holds none). Whatever the act does for a user (folders,
// files, programs started) names this one and happens only while mayStillAct says it may:
// nothing of the act asks who is at the seat again.
Asker actingUser(const Asker& asker);
// Whether the asker may still connect (read afresh: acts are few) and was not left out by a
// switch seen since it asked: work asked before a switch is never done after it.
bool mayStillAct(const Asker& asker);
// The user uid, the active session's until now, was left out by a switch seen at the current
// generation. Root's and this process's own user never are.
void noteLeftOut(unsigned uid);
// Whether a connection whose peer is of user peer (none: never looked up) hears what the asker's
// act tells (its answers, statuses and statistics): an act of root's, of this process's own user
// or of the service's own is told to every connection that may hear; a user's act only to the
// connections of root, of this process's own user, of none, and of the asker's user while the
// asker was not left out since it asked (that the peer may connect now is the send's own check).
// What one user asked is never told to another user's pages.
bool hearsActOf(const std::optional<unsigned>& peer, const Asker& asker);

// Whose act the calling thread carries out: a request served, the work it handed off, a run or a
// launch. What the act tells every page on this thread (answers, statuses, statistics) goes only
// to the connections that hear it (hearsActOf). key: what the act belongs to (its page's session,
// or nothing). Scopes nest; each thread has its own.
class ActScope
{
public:
    ActScope(const void* key, const Asker& asker);
    template<typename Owner>
    ActScope(const std::shared_ptr<Owner>& key, const Asker& asker)
        : ActScope(static_cast<const void*>(key.get()), asker)
    {
    }
    ~ActScope();
    ActScope(const ActScope&) = delete;
    ActScope& operator=(const ActScope&) = delete;

    const void* key() const { return key_; }
    const Asker& asker() const { return asker_; }
    // The innermost scope of the calling thread; null outside any.
    static const ActScope* current();

private:
    const void* key_;
    Asker asker_;
    const ActScope* outer_;
};

class RefusalLog
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{1};

    explicit RefusalLog(Poco::Logger& logger, Clock::duration interval = kInterval);

    // A connection refused; uid: its user, nullopt when not known. True when a count became owed
    // that nextDue() did not name before (a door that waits on its own should look again).
    bool refused(std::optional<unsigned> uid, Clock::time_point now = Clock::now());
    // Tells the counts whose interval is over.
    void flush(Clock::time_point now = Clock::now());
    // Tells every count not told yet, due or not (at the door's end).
    void flushAll();
    // When flush has a count to tell next; Clock::time_point::max() when none.
    Clock::time_point nextDue() const;

private:
    struct User
    {
        Clock::time_point lastLine;
        unsigned long untold = 0;
    };

    void tell(std::optional<unsigned> uid, User& user, Clock::time_point now);

    Poco::Logger& logger_;
    const Clock::duration interval_;
    mutable std::mutex mutex_;
    std::map<std::optional<unsigned>, User> users_;
};

// The active session's user as the service took it in: at its start, then once it has dealt
// with each change (none until then), published with the generation of the moment. Set by the
// judge of who may connect alone (service::CommunicatorZelvo). Any thread.
void setServedSessionUser(std::optional<unsigned> uid);
// The session user the judge last published, as uid (none while nobody is served) and the
// generation it was published at. Before the judge's first word (no link serves: tools, tests)
// the active session's user as the judge would publish it, at the current generation. Any
// thread; never the user database.
Asker servedSessionUser();
// The user the calling thread's act is for (actingUser of its ActScope); outside any act (the
// service's own work), the session user served now. Any thread.
Asker currentActingUser();
// isAllowedLinkUser, or the session's user the service still serves.
bool mayReachUpdaters(unsigned uid);

} // namespace common::network
