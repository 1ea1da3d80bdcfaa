/*
 * Checks the session, name and token answers against a test machine root whose logind files the
 * tests write themselves, and reads the captured log for the lines the service must leave. The
 * state names are checked from a table of cases. The tests for a token use the account running the
 * tests, while the administrator check takes root and nobody from the user database.
 */
#include "platform/testing/TestEnvironment.h"
#include "service/games/UserSession.h"

#include "common/TextConversion.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace {

using platform::test::currentUserName;
using platform::test::ScopedVariable;

// Looks for a part of a text, so a test need not know what else a log line holds.
bool contains(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&part](const std::string& text) { return text.find(part) != std::string::npos; });
}

struct StateCase
{
    int state;
    const wchar_t* name;
};

class SessionStateNameTest : public ::testing::TestWithParam<StateCase>
{};

TEST_P(SessionStateNameTest, NumberThenName)
{
    EXPECT_EQ(GetParam().name, Helper::SessionStateName(GetParam().state));
}

// The table has ten names, so 9 is the last one in it. 12 and -1 lie on either side of the table
// and keep the number with nothing after the space.
INSTANTIATE_TEST_SUITE_P(States, SessionStateNameTest,
                         ::testing::Values(StateCase{0, L"(0) WTSActive"}, StateCase{4, L"(4) WTSDisconnected"},
                                           StateCase{9, L"(9) WTSInit"}, StateCase{12, L"(12) "},
                                           StateCase{-1, L"(-1) "}));

// The members are built in the order they stand and destroyed in reverse, so the test root is
// there before the variable and the log capture and outlives both.
class UserSessionTest : public ::testing::Test
{
protected:
    void writeLogind(const std::string& relative, const std::string& text)
    {
        const std::string path = root_.folder() + "/root/run/systemd/" + relative;
        // An output stream creates a file but no folders, so the folders up to the last slash are
        // made first.
        Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // the service reads the file.
        std::ofstream(path) << text;
    }

    TestMachineRoot root_;
    ScopedVariable sessionUser_{"ZELVO_SESSION_USER", nullptr};
    LogCapture log_;
};

TEST_F(UserSessionTest, TheSettingsUserHasTheActiveSession)
{
    // Lasts for this test only and lies over the fixture's own setting of the same variable.
    ScopedVariable named("ZELVO_SESSION_USER", currentUserName().c_str());
    EXPECT_EQ(1u, Helper::GetActiveUserSessionId());
    EXPECT_TRUE(
        contains(log_.texts(Poco::Message::PRIO_INFORMATION),
                 "SessionId: 1, WinStationName: console, State: (0) WTSActive, UserName: " + currentUserName()));
    // The token must carry the uid of the account running the tests, because the session's user is
    // looked up again by uid.
    const Helper::ScopedHandle token = Helper::GetActiveUserToken();
    ASSERT_FALSE(token.isNull());
    EXPECT_EQ(::getuid(), token.get()->user.uid);
    EXPECT_EQ(common::toWide(currentUserName()), Helper::GetCurrentSessionUserName());
}

TEST_F(UserSessionTest, NobodyLoggedOnGivesNoSessionAndANullToken)
{
    // No logind file is written here, so there is neither a session on the seat nor one for the
    // caller.
    EXPECT_EQ(0u, Helper::GetActiveUserSessionId());
    EXPECT_TRUE(Helper::GetActiveUserToken().isNull());
    EXPECT_TRUE(contains(log_.texts(Poco::Message::PRIO_ERROR),
                         "WTSQueryUserToken failed with code: 1008, desc: "
                         "An attempt was made to reference a token that does not exist."));
    EXPECT_EQ(common::toWide(currentUserName()), Helper::GetCurrentSessionUserName())
        << "a process outside any session is named by its account";
}

TEST_F(UserSessionTest, ARemoteSessionNeverServesWhenTheConsoleHasNobody)
{
    // Session 4 is active on the seat, but its class is greeter, so it is nobody's logon.
    writeLogind("sessions/4", "UID=" + std::to_string(::getuid()) + "\nUSER=" + currentUserName()
                                  + "\nSTATE=active\nCLASS=greeter\nSEAT=seat0\n");
    // Session 6 belongs to a real user and is active, but it is remote and has no seat. It must
    // not be taken in place of the missing console user.
    writeLogind("sessions/6", "UID=" + std::to_string(::getuid()) + "\nUSER=" + currentUserName()
                                  + "\nSTATE=active\nCLASS=user\nREMOTE=1\nTTY=pts/0\n");
    writeLogind("seats/seat0", "ACTIVE=4\n");
    EXPECT_EQ(0u, Helper::GetActiveUserSessionId());
    EXPECT_TRUE(Helper::GetActiveUserToken().isNull());
    EXPECT_TRUE(contains(log_.texts(Poco::Message::PRIO_ERROR), "WTSQueryUserToken failed with code: 1008"));
}

TEST(IsAdminTokenTest, RootAdministersOthersDoNot)
{
    EXPECT_FALSE(Helper::IsAdminToken(Helper::ScopedHandle()));
    const std::optional<platform::SessionUser> root = platform::lookupUser(0u);
    ASSERT_TRUE(root);
    // The session part stays default, since IsAdminToken reads only the user.
    EXPECT_TRUE(Helper::IsAdminToken(Helper::ScopedHandle(Helper::UserToken{*root, {}})));
    // The test needs an account of this name on the machine, and one that is in none of the
    // administering groups.
    const std::optional<platform::SessionUser> nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(Helper::IsAdminToken(Helper::ScopedHandle(Helper::UserToken{*nobody, {}})));
}

} // namespace
