/*
 * Checks how a session's loosely typed properties read back through the free accessor functions,
 * how ids are handed out, and how a kind's number turns into a name. The property and id tests
 * share a fixture that builds a fresh communicator and session for each test, so no value set in
 * one is seen by another.
 */
#include "common/network/Session.h"

#include "common/network/ClientCommunicator.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace common::network;

class SessionPropertiesTest : public ::testing::Test
{
protected:
    // Declared before session, which is built from it; members are destroyed in reverse order, so
    // the fixture lets go of its session first.
    ClientCommunicator communicator;
    SessionPtr session = std::make_shared<Session>(communicator);
};

TEST_F(SessionPropertiesTest, ReadTheirValuesOrEmptyWhenMissing)
{
    EXPECT_EQ(OutgointMsgDestination::None, getSessionType(session));
    EXPECT_EQ(L"", sessionName(session));
    EXPECT_EQ("", sessionUser(session));
    session->setProperty("type", OutgointMsgDestination::Tray);
    session->setProperty("name", std::wstring(L"Anna"));
    session->setProperty("user", std::string("anonymous"));
    EXPECT_EQ(OutgointMsgDestination::Tray, getSessionType(session));
    EXPECT_EQ(L"Anna", sessionName(session));
    EXPECT_EQ("anonymous", sessionUser(session));
    EXPECT_EQ("S[" + std::to_string(session->id()) + ", Tray]", session->describe());
}

TEST_F(SessionPropertiesTest, AValueOfAnotherTypeReadsAsEmptyAndIsLogged)
{
    LogCapture log;
    // A plain int, not the enum: 2 is the number that names Tray in the table below, yet the read
    // gives None because the stored type differs.
    session->setProperty("type", 2);
    session->setProperty("name", std::string("not wide"));
    EXPECT_EQ(OutgointMsgDestination::None, getSessionType(session));
    EXPECT_EQ(L"", sessionName(session));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    // One error for each of the two mismatched reads. The ASSERT stops the test here if the list
    // is short, which keeps errors[0] valid.
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(0u, errors[0].rfind("exception: ", 0));
}

TEST_F(SessionPropertiesTest, IdsAreUniqueAndIncreasing)
{
    auto next = std::make_shared<Session>(communicator);
    EXPECT_GT(next->id(), session->id());
    EXPECT_GE(session->id(), 1);
}

struct TypeNameCase
{
    int type;
    const char* name;
};

class SessionTypeNameTest : public ::testing::TestWithParam<TypeNameCase>
{};

TEST_P(SessionTypeNameTest, NamesTheKind)
{
    EXPECT_EQ(GetParam().name, sessionTypeName(GetParam().type));
}

// 7 and -1 lie on either side of the known range 0 to 3, and both must give the fallback name.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionTypeNameTest,
                         ::testing::Values(TypeNameCase{0, "None"}, TypeNameCase{1, "Plugin"}, TypeNameCase{2, "Tray"},
                                           TypeNameCase{3, "UI"}, TypeNameCase{7, "UNKNOWN"},
                                           TypeNameCase{-1, "UNKNOWN"}));

} // namespace
