// The local link and the updaters' events listener serve only processes of root, of their own
// user and of the active session's user: a client process that runs as another user is closed
// unheard, at once.
#include "common/network/EventsServer.h"
#include "common/network/LinkUsers.h"
#include "common/network/ServerCommunicator.h"
#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "platform/Session.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>

namespace {

using namespace linktest;

enum ChildResult
{
    Greeted = 0,
    ClosedUnheard = 1,
    Failed = 2,
    KeptOpen = 3
};

// Forks a client that drops to the user, connects, sends the bytes and waits up to the limit
// for the server: it exits with `answered` when an answer came, `silent` when the connection
// stayed quiet, ClosedUnheard when it was closed. Only async-signal-safe calls after the fork.
int clientAs(unsigned uid, unsigned gid, std::uint16_t port, const std::string& bytes, int limitMs,
             ChildResult answered, ChildResult silent)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(Failed);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(Failed);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            ::_exit(ClosedUnheard);
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, limitMs);
        if (ready < 0)
            ::_exit(Failed);
        if (ready == 0)
            ::_exit(silent);
        char answer[64];
        ::_exit(::read(fd, answer, sizeof(answer)) > 0 ? answered : ClosedUnheard);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : Failed;
}

// A plug-in's greeting as the user: whether it was greeted back.
int runClientAs(unsigned uid, unsigned gid, std::uint16_t port)
{
    return clientAs(uid, gid, port, frameOf("HELLO I AM PLUGIN"), 20000, Greeted, Failed);
}

// The bytes as the user: whether the connection was closed within the limit.
int connectAs(unsigned uid, unsigned gid, std::uint16_t port, const std::string& bytes, int limitMs)
{
    return clientAs(uid, gid, port, bytes, limitMs, KeptOpen, KeptOpen);
}

struct PeerUserCase
{
    const char* name;
    bool sessionUserIsClient;
    ChildResult result;
};

class PeerUserTest : public ::testing::TestWithParam<PeerUserCase>
{
protected:
    platform::test::TestRoot root;
};

TEST_P(PeerUserTest, OnlyAllowedUsersAreServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    const auto nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    if (GetParam().sessionUserIsClient)
        ::setenv("ZELVO_SESSION_USER", "nobody", 1);

    LogCapture log(Poco::Logger::get("common.cmtr"));
    Recorder recorder;
    RunningServer running(recorder);
    installGreeter(recorder, running.server);

    EXPECT_EQ(GetParam().result, runClientAs(nobody->uid, nobody->gid, running.port));
    const bool served = GetParam().result == Greeted;
    EXPECT_EQ(served ? 1u : 0u, recorder.count(Kind::Accepted));
    // The greeting is recorded after its answer went out.
    if (served)
    {
        EXPECT_TRUE(recorder.waitForCount(Kind::Message, 1));
    }
    EXPECT_EQ(served ? std::vector<std::string>{"HELLO I AM PLUGIN"} : std::vector<std::string>{}, recorder.messages());
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    EXPECT_EQ(served ? 0u : 1u, errors.size());
    if (!served && !errors.empty())
    {
        EXPECT_EQ("connection REFUSED: a process of user " + std::to_string(nobody->uid) + " may not connect",
                  errors[0]);
    }

    // Root (this process) is always served.
    RawClient own(running.port);
    own.sendFrame("HELLO I AM TRAY");
    EXPECT_EQ(std::optional<std::string>(kServiceHello), own.readFrame());
}

INSTANTIATE_TEST_SUITE_P(Users, PeerUserTest,
                         ::testing::Values(PeerUserCase{"AnotherUser", false, ClosedUnheard},
                                           PeerUserCase{"TheActiveSessionsUser", true, Greeted}),
                         [](const ::testing::TestParamInfo<PeerUserCase>& paramInfo) { return paramInfo.param.name; });

class Registrations final : public common::network::MessagesObserver
{
public:
    void onConnected() override { ++connected; }
    void onDisconnected() override {}
    void onMessage(const std::string&) override {}
    std::atomic<int> connected{0};
};

// The registration frame's text of a run of game 7 the server expects.
std::string registrationOfGame7(common::network::EventsServer& server)
{
    return "{\"registration_id\": 7, \"registration_token\": \"" + server.prepareRun(7) + "\"}";
}

// Until a served connection registered (or the wait is over); at once when none is served.
void awaitRegistration(const Registrations& game, bool served)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (served && game.connected == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

class PeerUserEventsTest : public PeerUserTest
{};

TEST_P(PeerUserEventsTest, OnlyAllowedUsersReachTheEventsListener)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    const auto nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    if (GetParam().sessionUserIsClient)
        ::setenv("ZELVO_SESSION_USER", "nobody", 1);

    LogCapture log(common::network::getIPCLogger());
    common::network::EventsServer server;
    ASSERT_TRUE(server.start({0}));
    Registrations game;
    server.subscribe(7, &game);
    const std::string registration = registrationOfGame7(server);

    // Another user's connection is closed unheard, registration or none, long before the
    // registration time-out; the session user's waits for its registration, and registers.
    const bool served = GetParam().result == Greeted;
    for (const std::string& bytes : {std::string(), frameOf(registration)})
        EXPECT_EQ(served ? KeptOpen : ClosedUnheard,
                  connectAs(nobody->uid, nobody->gid, server.port(), bytes, served ? 1000 : 5000));
    awaitRegistration(game, served);
    EXPECT_EQ(served ? 1 : 0, game.connected.load());
    server.stop();
    server.unsubscribe(7, &game);
    if (!served)
    {
        const std::string refused =
            "connection REFUSED: a process of user " + std::to_string(nobody->uid) + " may not connect";
        // The second refusal within a second is counted, not logged in full, and told at the stop.
        const auto errors = log.texts(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(2u, errors.size()) << ::testing::PrintToString(errors);
        EXPECT_EQ(refused, errors[0]);
        EXPECT_THAT(errors[1], ::testing::AnyOf(refused, "1 more connections of user " + std::to_string(nobody->uid)
                                                             + " refused"));
    }
}

INSTANTIATE_TEST_SUITE_P(Users, PeerUserEventsTest,
                         ::testing::Values(PeerUserCase{"AnotherUser", false, ClosedUnheard},
                                           PeerUserCase{"TheActiveSessionsUser", true, Greeted}),
                         [](const ::testing::TestParamInfo<PeerUserCase>& paramInfo) { return paramInfo.param.name; });

// After a switch the user the session left still reaches the updaters' port while the service
// serves that user (its updater is told to stop there); once the service has let the user go,
// that user is refused as any other.
TEST(PeerUserServedTest, TheUpdatersPortLetsInTheSessionUserTheServiceStillServes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    const auto nobody = platform::lookupUser("nobody");
    ASSERT_TRUE(nobody);
    platform::test::TestRoot root;
    // The session's user now is someone else: root here.
    platform::test::ScopedVariable sessionUser("ZELVO_SESSION_USER", "root");
    struct
    {
        const char* name;
        std::optional<unsigned> served;
        ChildResult result;
    } const cases[] = {
        {"StillServed", nobody->uid, KeptOpen},
        {"LetGo", std::nullopt, ClosedUnheard},
    };
    for (const auto& test : cases)
    {
        common::network::setServedSessionUser(test.served);
        common::network::EventsServer server;
        ASSERT_TRUE(server.start({0}));
        Registrations game;
        server.subscribe(7, &game);
        const std::string registration = registrationOfGame7(server);
        const bool served = test.result == KeptOpen;
        EXPECT_EQ(test.result,
                  connectAs(nobody->uid, nobody->gid, server.port(), frameOf(registration), served ? 1000 : 5000))
            << test.name;
        awaitRegistration(game, served);
        EXPECT_EQ(served ? 1 : 0, game.connected.load()) << test.name;
        server.stop();
        server.unsubscribe(7, &game);
    }
    common::network::setServedSessionUser(std::nullopt);
}

} // namespace
