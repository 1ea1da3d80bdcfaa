/*
 * Checks session reading and the choice of the active session against logind files written into a
 * temporary machine root. The fixture creates that root and points ZELVO_ROOT at it, so tests only
 * write the session and seat files they need. The choice rule is tested twice: on lists built in
 * memory through chooseActiveSession, and through the files with activeLoginSession. The session
 * number table needs no files at all.
 */
#include "platform/LoginSessions.h"
#include "platform/Session.h"
#include "platform/testing/TestEnvironment.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace {

using platform::test::currentUserName;
using platform::test::ScopedVariable;

// A machine root holding logind's state the way logind writes it.
class LoginSessionsTest : public ::testing::Test
{
protected:
    // Static because it initializes a member, before the fixture is fully built. mkdtemp replaces
    // the X's in place, so the pattern has to be a writable array and not a string literal.
    static std::string makeRoot()
    {
        char pattern[] = "/tmp/zelvo-sessions-XXXXXX";
        const std::string folder = ::mkdtemp(pattern);
        Poco::File(folder + "/run/systemd/sessions").createDirectories();
        Poco::File(folder + "/run/systemd/seats").createDirectories();
        return folder;
    }
    // The body runs before the members are destroyed, so folder_ still holds the path when the
    // tree is removed.
    ~LoginSessionsTest() override { Poco::File(folder_).remove(true); }

    void write(const std::string& relative, const std::string& text)
    {
        std::ofstream(folder_ + "/run/systemd/" + relative) << text;
    }

    // Extra must consist of whole lines, each with its newline. The first line written has no '='
    // and so also checks that the reader passes over such lines.
    void writeSession(const std::string& name, unsigned uid, const std::string& extra)
    {
        write("sessions/" + name, "# This is private data. Do not parse.\nUID=" + std::to_string(uid)
                                      + "\nUSER=" + currentUserName() + "\n" + extra);
    }

    // Members are initialized in the order they are declared, and root_ takes its value from
    // folder_, so folder_ must stay first.
    std::string folder_ = makeRoot();
    ScopedVariable root_{"ZELVO_ROOT", folder_.c_str()};
    // Most tests expect logind's files to be read, so a setting in the environment of the test run
    // must not get through. Tests that need one set it again in their own scope.
    ScopedVariable setting_{"ZELVO_SESSION_USER", nullptr};
};

TEST_F(LoginSessionsTest, ReadsLogindStateInIdOrder)
{
    // Written out of id order on purpose: the expected order is 3, 7, c2, as 0x80000002 is above
    // both plain numbers.
    writeSession("c2", ::getuid(), "STATE=closing\nCLASS=user\n");
    writeSession("3", ::getuid(), "STATE=active\nCLASS=user\nSEAT=seat0\nTYPE=x11\nDISPLAY=:0\nREMOTE=0\n");
    writeSession("7", ::getuid(), "STATE=online\nTTY=pts/1\nREMOTE=1\n");
    // Both names contain a dot and must not be listed. The second even has a valid UID line, so
    // only its name keeps it out.
    write("sessions/3.ref", "");
    write("sessions/.#3abc", "UID=0\n");
    write("seats/seat0", "ACTIVE=3\nACTIVE_UID=" + std::to_string(::getuid()) + "\n");

    const std::vector<platform::LoginSession> sessions = platform::listLoginSessions();
    ASSERT_EQ(3u, sessions.size());
    EXPECT_EQ("3", sessions[0].name);
    EXPECT_EQ(3u, sessions[0].id);
    EXPECT_EQ("seat0", sessions[0].station);
    EXPECT_EQ(platform::SessionState::Active, sessions[0].state);
    EXPECT_EQ(":0", sessions[0].display);
    EXPECT_EQ("x11", sessions[0].type);
    EXPECT_EQ(currentUserName(), sessions[0].userName);
    EXPECT_EQ("7", sessions[1].name);
    // This session has no SEAT line, so its station falls back to the terminal.
    EXPECT_EQ("pts/1", sessions[1].station);
    // "online" is neither active nor closing, so it lands on Connected.
    EXPECT_EQ(platform::SessionState::Connected, sessions[1].state);
    EXPECT_TRUE(sessions[1].remote);
    EXPECT_EQ("c2", sessions[2].name);
    EXPECT_EQ(0x80000002u, sessions[2].id);
    EXPECT_EQ(platform::SessionState::Disconnected, sessions[2].state);

    const std::optional<platform::LoginSession> active = platform::activeLoginSession();
    ASSERT_TRUE(active);
    EXPECT_EQ("3", active->name);
    const std::optional<platform::SessionUser> user = platform::activeSessionUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(::getuid(), user->uid);
    EXPECT_EQ(currentUserName(), user->name);
    EXPECT_EQ(folder_ + "/run/user/" + std::to_string(::getuid()), user->runtimeDir)
        << "the runtime folder is rooted as logind's state is";
    ASSERT_TRUE(platform::findLoginSession(0x80000002u));
    EXPECT_EQ("c2", platform::findLoginSession(0x80000002u)->name);
    // No file gives the number 4, so a lookup by id finds nothing.
    EXPECT_FALSE(platform::findLoginSession(4));
}

TEST_F(LoginSessionsTest, NoLogindAndNoSettingMeansNobody)
{
    // The sessions folder exists but is empty and there is no seat file, so the readers get an
    // empty list and an empty ACTIVE value.
    EXPECT_TRUE(platform::listLoginSessions().empty());
    EXPECT_FALSE(platform::activeLoginSession());
    EXPECT_FALSE(platform::consoleLoginSession());
    EXPECT_FALSE(platform::activeSessionUser());
}

TEST_F(LoginSessionsTest, TheSettingNamesTheOnlySessionEvenWhenLogindRuns)
{
    // Logind's answer would be session 3 of uid 0. The checks below expect id 1, so they fail if
    // the files are consulted.
    writeSession("3", 0, "STATE=active\nCLASS=user\nSEAT=seat0\n");
    write("seats/seat0", "ACTIVE=3\n");
    // The same user is named once by name and once by uid, to go through both lookups of the
    // setting.
    for (const std::string& setting : {currentUserName(), std::to_string(::getuid())})
    {
        ScopedVariable named("ZELVO_SESSION_USER", setting.c_str());
        const std::vector<platform::LoginSession> sessions = platform::listLoginSessions();
        ASSERT_EQ(1u, sessions.size()) << setting;
        EXPECT_EQ(1u, sessions[0].id);
        EXPECT_EQ(platform::SessionState::Active, sessions[0].state);
        EXPECT_EQ(::getuid(), sessions[0].uid);
        const std::optional<platform::SessionUser> user = platform::activeSessionUser();
        ASSERT_TRUE(user) << setting;
        EXPECT_EQ(currentUserName(), user->name);
        // The setting names the user running the test, which is the condition for the caller to be
        // given that session.
        ASSERT_TRUE(platform::callerLoginSession());
        EXPECT_EQ(1u, platform::callerLoginSession()->id);
    }
}

TEST_F(LoginSessionsTest, AnUnknownUserInTheSettingMeansNobody)
{
    // The text is neither an account name nor all digits, so the lookup by name and the one by uid
    // both come to nothing.
    ScopedVariable named("ZELVO_SESSION_USER", "no-such-user-zelvo");
    EXPECT_TRUE(platform::listLoginSessions().empty());
    EXPECT_FALSE(platform::activeSessionUser());
}

platform::LoginSession session(const char* name, platform::SessionState state, const char* sessionClass = "user",
                               bool remote = false)
{
    platform::LoginSession s;
    s.name = name;
    // Dereferenced without a check, so the name must be a valid logind id such as "5" or "c1".
    s.id = *platform::sessionNumber(name);
    s.state = state;
    s.sessionClass = sessionClass;
    s.remote = remote;
    return s;
}

platform::LoginSession remoteSession(const char* name)
{
    return session(name, platform::SessionState::Active, "user", true);
}

struct ChoiceCase
{
    const char* name;
    std::vector<platform::LoginSession> sessions;
    std::string seat0Active;
    std::optional<std::string> chosen;
};

// GoogleTest finds this by argument type and prints the case's name in failure messages in place
// of the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChooseActiveSessionTest : public ::testing::TestWithParam<ChoiceCase>
{};

TEST_P(ChooseActiveSessionTest, TakesOnlyTheLocalUserInFrontOfSeat0)
{
    const std::optional<platform::LoginSession> chosen =
        platform::chooseActiveSession(GetParam().sessions, GetParam().seat0Active);
    // Presence is compared first, and ASSERT leaves the test on a mismatch, so the dereference
    // below only runs when both sides hold a value.
    ASSERT_EQ(GetParam().chosen.has_value(), chosen.has_value());
    if (chosen)
    {
        EXPECT_EQ(*GetParam().chosen, chosen->name);
    }
}

using S = platform::SessionState;
// With the greeter case, seat0 names "c1": the loop stops at that entry, its class is not "user",
// and the result is nobody although "8" is active and local. Cases with an empty seat return
// before the loop. In the case with "7", the loop runs to its end without a match.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChooseActiveSessionTest,
    ::testing::Values(
        ChoiceCase{
            "seat0 user over an earlier remote session", {session("2", S::Active), session("5", S::Active)}, "5", "5"},
        ChoiceCase{"seat0 user beside an active ssh login", {remoteSession("2"), session("5", S::Active)}, "5", "5"},
        ChoiceCase{"nobody in front of seat0 is nobody, however active the others",
                   {session("2", S::Connected), session("4", S::Active), remoteSession("6")},
                   "",
                   std::nullopt},
        ChoiceCase{"greeter in front of seat0 is nobody, however active the others",
                   {session("c1", S::Active, "greeter"), session("8", S::Active), remoteSession("9")},
                   "c1",
                   std::nullopt},
        ChoiceCase{
            "seat0 naming a gone session is nobody", {session("2", S::Active), remoteSession("9")}, "7", std::nullopt},
        ChoiceCase{"a remote session is never seat0's", {remoteSession("5")}, "5", std::nullopt},
        ChoiceCase{"greeter alone is nobody", {session("c1", S::Active, "greeter")}, "c1", std::nullopt},
        ChoiceCase{"lock screen is nobody", {session("3", S::Active, "lock-screen")}, "3", std::nullopt},
        ChoiceCase{"online and closing are nobody",
                   {session("2", S::Connected), session("3", S::Disconnected)},
                   "",
                   std::nullopt},
        ChoiceCase{"seat0 naming a closing session is nobody, a remote one beside it active",
                   {remoteSession("2"), session("3", S::Disconnected)},
                   "3",
                   std::nullopt},
        ChoiceCase{"seat0 naming a session only online is nobody", {session("4", S::Connected)}, "4", std::nullopt},
        ChoiceCase{"no sessions", {}, "4", std::nullopt}));

// logind's state as it is written, with an active remote session without a seat of another
// account (an ssh login) beside what seat0 shows.
struct SeatCase
{
    const char* name;
    std::string seat0;   // the seat's file, "" for none
    std::string greeter; // a greeter session "c1" on seat0 when not ""
    // Its STATE is worked out from the seat text in the test body, so the two files don't
    // contradict each other.
    bool userAtSeat;     // session 3 of this process's user on seat0
    std::optional<std::string> chosen;
};

void PrintTo(const SeatCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the temporary root from the fixture and the case from WithParamInterface, as
// LoginSessionsTest itself has no parameter.
class SeatStateTest : public LoginSessionsTest, public ::testing::WithParamInterface<SeatCase>
{};

TEST_P(SeatStateTest, ASessionElsewhereNeverIsTheSessionUsers)
{
    // Uid 4242 stands for another account. This session is active in every case, so a choice made
    // by state alone would pick it and fail.
    writeSession("5", 4242, "STATE=active\nCLASS=user\nTYPE=tty\nREMOTE=1\nREMOTE_HOST=10.0.0.9\nTTY=pts/0\n");
    if (!GetParam().greeter.empty())
        writeSession(GetParam().greeter, 0, "STATE=active\nCLASS=greeter\nTYPE=x11\nSEAT=seat0\n");
    if (GetParam().userAtSeat)
    {
        // The newline is part of the search, so a longer id starting with 3 would not count.
        // "SESSIONS=3" doesn't match either, and session 3 is then written as online.
        const bool inFront = GetParam().seat0.find("ACTIVE=3\n") != std::string::npos;
        writeSession("3", ::getuid(),
                     std::string("STATE=") + (inFront ? "active" : "online") + "\nCLASS=user\nTYPE=x11\nSEAT=seat0\n");
    }
    // An empty text leaves the seat file out altogether, which differs from a seat file without an
    // ACTIVE line, though both must give nobody.
    if (!GetParam().seat0.empty())
        write("seats/seat0", GetParam().seat0);

    const std::optional<platform::LoginSession> active = platform::activeLoginSession();
    ASSERT_EQ(GetParam().chosen.has_value(), active.has_value()) << (active ? active->name : "");
    if (active)
    {
        EXPECT_EQ(*GetParam().chosen, active->name);
    }
    // The user must follow the session: present exactly when one is chosen, and then the owner of
    // session 3, not uid 4242.
    const std::optional<platform::SessionUser> user = platform::activeSessionUser();
    EXPECT_EQ(GetParam().chosen.has_value(), user.has_value());
    if (user)
    {
        EXPECT_EQ(::getuid(), user->uid);
    }
}

// "SESSIONS=3" has no ACTIVE key, so the seat's value is empty and nobody is chosen, although
// session 3 sits on seat0. "ACTIVE=7" names a session with no file, so the search finds no match
// and doesn't fall back on session 3.
INSTANTIATE_TEST_SUITE_P(
    States, SeatStateTest,
    ::testing::Values(SeatCase{"seat0 on a greeter", "ACTIVE=c1\nACTIVE_UID=0\n", "c1", true, std::nullopt},
                      SeatCase{"no active session on seat0", "SESSIONS=3\n", "", true, std::nullopt},
                      SeatCase{"no seat0 at all", "", "", false, std::nullopt},
                      SeatCase{"seat0 naming a gone session", "ACTIVE=7\nACTIVE_UID=1000\n", "", true, std::nullopt},
                      SeatCase{"the user at seat0", "ACTIVE=3\nACTIVE_UID=" + std::to_string(::getuid()) + "\n", "",
                               true, "3"}));

struct NumberCase
{
    const char* text;
    std::optional<std::uint32_t> number;
};

class SessionNumberTest : public ::testing::TestWithParam<NumberCase>
{};

TEST_P(SessionNumberTest, MapsLogindIds)
{
    EXPECT_EQ(GetParam().number, platform::sessionNumber(GetParam().text));
}

// 2147483647 is 0x7FFFFFFF, the largest plain id, and one more is refused. "c" leaves no digits
// after its prefix. In "2x" the letter comes after a digit, so it isn't taken as a prefix and the
// digit check fails, as it does for "-1" and "../x".
INSTANTIATE_TEST_SUITE_P(Ids, SessionNumberTest,
                         ::testing::Values(NumberCase{"2", 2u}, NumberCase{"c7", 0x80000007u},
                                           NumberCase{"2147483647", 2147483647u},
                                           NumberCase{"2147483648", std::nullopt}, NumberCase{"", std::nullopt},
                                           NumberCase{"c", std::nullopt}, NumberCase{"2x", std::nullopt},
                                           NumberCase{"../x", std::nullopt}, NumberCase{"-1", std::nullopt}));

} // namespace
