/*
 * Exercises a game launch from the descriptor to its end: building the command text, filling in
 * the sign-in values, the pre-launch web request, and play() with its refusals and failures. A
 * fixture describes one game and passes it, with an owner that records errors, to a GameManager.
 * The game object is shared, so a test can still change it after the manager exists and before the
 * call under test. Tests that start a launch with play() wait for isLaunching() to drop, within a
 * bound, before they read the outcome, because the launch ends on another thread. Later groups
 * swap in owners that refuse the folder, record status words or throw.
 */
#include "service/games/GameManager.h"
#include "service/games/ProcessLaunch.h"
#include "service/games/testing/FakeOwner.h"
#include "service/games/testing/HoldingPeer.h"

#include "common/OwnThreadEnd.h"
#include "common/PageThread.h"
#include "common/testing/LogCapture.h"
#include "platform/CommandLine.h"
#include "platform/Paths.h"
#include "platform/testing/TestRoot.h"
#include "service/settings/Settings.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace {

using service::GameManager;
using Arguments = std::vector<std::string>;

// What the started program gets: the launcher splits the text, joins the pieces with blanks and
// hands that on, which the program's runtime splits again.
Arguments launcherSplit(const std::string& text)
{
    // A quoted text such as "-a 42 -l bob" is one piece after the first split and four arguments
    // after the second. A value therefore has to be escaped for both splits to arrive whole.
    std::string joined;
    for (const std::string& piece : platform::splitArguments(text))
        joined += (joined.empty() ? "" : " ") + piece;
    return platform::splitArguments(joined);
}

// The managers are locals of the test bodies and get a bare pointer to owner. The fixture outlives
// those locals, so the pointer stays valid until they are gone.
class GameLaunchTest : public ::testing::Test
{
protected:
    // Replaces game with a fresh object on each call, so later changes through game reach the
    // manager made last and not an earlier one.
    std::shared_ptr<GameManager> make(void (*shape)(data::GameInfo&) = nullptr)
    {
        describeGame(shape);
        return std::make_shared<GameManager>(game, &owner);
    }

    // shape is a plain function pointer, so a lambda passed here cannot capture. It sees just the
    // descriptor; the install path and sign-in values are set after it and have to be changed
    // through game.
    void describeGame(void (*shape)(data::GameInfo&) = nullptr)
    {
        game = std::make_shared<Game>();
        game->info.id = 31;
        game->info.name = "gamma";
        game->info.key = "gamma";
        game->info.type = "live";
        game->info.version = "2.0";
        game->info.ln_type = 3;
        game->info.ex_name = "bin\\game.exe";
        game->info.ln_chk_name = "brisk\\launcher.exe";
        game->info.ln_name = "game_launcher.exe";
        // With the sign-in values set below, this template becomes -a 42 -l bob -p pw, the text
        // that the expected commands repeat.
        game->info.ln_params = "-a %ACCOUNT_ID% -l %LOGIN% -p %PASS%";
        if (shape)
            shape(game->info);
        game->installPath = "C:\\Games\\Gamma";
        game->accountId = "42";
        game->login = "bob";
        game->password = "pw";
    }

    // Keeps the order of sending and drops the second half of each pair, the game's id. The owner
    // gathers errors over the whole test, so a second launch adds to the codes of the first.
    std::vector<int> errorCodes()
    {
        std::vector<int> codes;
        for (const auto& error : owner.errorsSent())
            codes.push_back(error.first);
        return codes;
    }

    platform::test::TestRoot root;
    gamestest::FakeOwner owner;
    std::shared_ptr<Game> game;
};

// One launch type or descriptor variant with the exact command it must give. The arguments are
// compared as raw text, quotes and blanks included, before any splitting.
struct CommandCase
{
    // Becomes the test's name suffix, so it must be unique within the list and hold no blanks or
    // punctuation.
    const char* name;
    // Null leaves the fixture's descriptor as it is, which is launch type 3.
    void (*shape)(data::GameInfo&);
    std::string program;
    std::string arguments;
};

class LaunchCommandTest : public GameLaunchTest, public ::testing::WithParamInterface<CommandCase>
{};

// A start result of 0 means that the command may be started. The empty error list shows that no
// password placeholder was reported as missing on the way.
TEST_P(LaunchCommandTest, ProgramAndArgumentTextFollowTheLaunchType)
{
    auto manager = make(GetParam().shape);
    const GameManager::LaunchCommand command = manager->buildLaunchCommand();
    EXPECT_EQ(0u, command.startResult);
    EXPECT_EQ(GetParam().program, command.program);
    EXPECT_EQ(GetParam().arguments, command.arguments);
    EXPECT_TRUE(errorCodes().empty());
}

// Type 1 quotes just the game's own parameters, type 2 puts one pair of quotes round the whole
// option text, and type 3 starts the game itself. A relative program is joined to the install
// folder, while -briskGame keeps the relative form; an absolute game path is taken as it stands.
INSTANTIATE_TEST_SUITE_P(
    LaunchTypes, LaunchCommandTest,
    ::testing::Values(
        CommandCase{"SecurityLauncherHidden", [](data::GameInfo& descriptor) { descriptor.ln_type = 1; },
                    "C:\\Games\\Gamma\\brisk\\launcher.exe",
                    " -briskHideWnd true -briskGameNameType gamma_live -briskLauncher game_launcher.exe "
                    "-briskGame bin\\game.exe \"-a 42 -l bob -p pw\""},
        CommandCase{"SecurityLauncherQuoted", [](data::GameInfo& descriptor) { descriptor.ln_type = 2; },
                    "C:\\Games\\Gamma\\brisk\\launcher.exe",
                    "\" -briskGameNameType gamma_live -briskLauncher game_launcher.exe -briskGame bin\\game.exe "
                    "-a 42 -l bob -p pw\""},
        CommandCase{"GameItself", nullptr, "C:\\Games\\Gamma\\bin\\game.exe", "\"-a 42 -l bob -p pw\""},
        CommandCase{"AbsoluteGame",
                    [](data::GameInfo& descriptor) { descriptor.ex_name = "C:\\Program Files\\G\\g.exe"; },
                    "C:\\Program Files\\G\\g.exe", "\"-a 42 -l bob -p pw\""},
        CommandCase{"StageOfALightClientGame",
                    [](data::GameInfo& descriptor) {
                        // The stage is filled in for light-client games and otherwise stays in the
                        // text as %STAGE%, as the next case shows. The fixture does not set
                        // lcStage, hence the 0.
                        descriptor.has_light_client = true;
                        descriptor.ln_params = "-s %STAGE% -p %PASS%";
                    },
                    "C:\\Games\\Gamma\\bin\\game.exe", "\"-s 0 -p pw\""},
        CommandCase{"StageKeptInOtherGames",
                    [](data::GameInfo& descriptor) { descriptor.ln_params = "-s %STAGE% -p %PASS%"; },
                    "C:\\Games\\Gamma\\bin\\game.exe", "\"-s %STAGE% -p pw\""}),
    [](const ::testing::TestParamInfo<CommandCase>& test) { return std::string(test.param.name); });

// The security component's launcher gets its own log beside the updater's log of the moment.
TEST_F(GameLaunchTest, WithLoggingAskedBothLauncherTypesNameALogForTheSecurityComponent)
{
    root.set("ZELVO_TEMP", root.path() + "/temp");
    owner.store.setString("config.log", "true");
    // Group 1 is the updater's log path without the .brisk ending: updater_, four digits, five
    // pairs of digits, .log. The \S+ before it also demands a path without blanks.
    const std::regex option(
        R"( -briskGameNameType gamma_live -briskLogFile (\S+\\updater_\d{4}(_\d\d){5}\.log)\.brisk )"
        R"(-briskLauncher game_launcher\.exe -briskGame )");
    // The unary plus turns each lambda into a function pointer. Two lambdas have different types,
    // and the braced list needs a single one.
    for (void (*shape)(data::GameInfo&) : {+[](data::GameInfo& descriptor) { descriptor.ln_type = 1; },
                                           +[](data::GameInfo& descriptor) { descriptor.ln_type = 2; }})
    {
        const GameManager::LaunchCommand command = make(shape)->buildLaunchCommand();
        std::smatch found;
        // Has to be an ASSERT, since found[1] below means nothing without a match.
        ASSERT_TRUE(std::regex_search(command.arguments, found, option)) << command.arguments;
        EXPECT_TRUE(Poco::File(platform::hostPath(found[1].str())).exists()) << found[1];
    }
    // Type 3 starts the game without the security launcher, so the option must be absent although
    // logging is still on.
    EXPECT_EQ(std::string::npos, make()->buildLaunchCommand().arguments.find("-briskLogFile"));
}

TEST_F(GameLaunchTest, ARelativeGameOutsideTheInstallFolderStartsNothing)
{
    // Three ways out of the folder: a leading "..", a path whose first ".." cancels bin and whose
    // second leaves the folder, and a drive letter without a backslash, which is relative to that
    // drive's current folder. The result is 2, the code a missing program gives in the play test
    // below.
    for (const char* name : {"..\\evil.exe", "bin\\..\\..\\evil.exe", "D:evil.exe"})
    {
        auto manager = make();
        game->info.ex_name = name;
        EXPECT_EQ(2u, manager->buildLaunchCommand().startResult) << name;
    }
}

// The password and login the page sends end up literally where harmless values would be,
// whatever the launch type's layout: no argument is added, ended or split.
TEST_F(GameLaunchTest, SignInValuesCannotAddOrSplitArguments)
{
    // A login that looks like a placeholder. If filled-in text were scanned a second time, the
    // password would turn up in the login's place.
    const std::string login = "%PASS%";
    // The quotes would close the surrounding argument and let -briskGame in as an option of its
    // own; the final backslash would escape the quote that follows it.
    const std::string password = "x\" -briskGame evil.exe \"y\\";
    for (const int lnType : {1, 2, 3})
    {
        auto manager =
            make([](data::GameInfo& descriptor) { descriptor.ln_params = "-l %LOGIN% -p %PASS% -a %ACCOUNT_ID%"; });
        // Set here and not in the shape function, which cannot capture lnType.
        game->info.ln_type = lnType;
        game->login = "LOGINVALUE";
        game->password = "PASSVALUE";
        // The harmless values fix the layout first: how many arguments there are and where they
        // break. The hostile values are then written into the split result, so the expectation
        // does not depend on the escaping under test.
        Arguments expected = launcherSplit(manager->buildLaunchCommand().arguments);
        for (std::string& argument : expected)
        {
            argument = std::regex_replace(argument, std::regex("LOGINVALUE"), "%PASS%");
            // PASSVALUE has nine characters, the count replaced below. The template names the
            // password once, so one replacement is enough.
            const std::size_t at = argument.find("PASSVALUE");
            if (at != std::string::npos)
                argument.replace(at, 9, password);
        }
        game->login = login;
        game->password = password;
        const GameManager::LaunchCommand command = manager->buildLaunchCommand();
        EXPECT_EQ(expected, launcherSplit(command.arguments)) << "ln_type " << lnType << ": " << command.arguments;
    }
}

TEST_F(GameLaunchTest, ANulCharacterStartsNothing)
{
    auto manager = make();
    // The explicit length keeps the NUL and the last letter. Built from the bare literal, the
    // string would end after "bo" and the test would check an ordinary login.
    game->login = std::string("bo\0b", 4);
    EXPECT_EQ(87u, manager->buildLaunchCommand().startResult);
}

TEST_F(GameLaunchTest, TheCommandNamesEverySecretItHolds)
{
    // The password is split at '|' to fill the numbered placeholders. The command has to list both
    // parts as well as the unsplit password, since a part can appear in the text without the rest.
    auto manager = make([](data::GameInfo& descriptor) { descriptor.ln_params = "%PASS1% %PASS2%"; });
    game->password = "first|second";
    const GameManager::LaunchCommand command = manager->buildLaunchCommand();
    for (const char* secret : {"first", "second", "first|second"})
        EXPECT_NE(command.secrets.end(), std::find(command.secrets.begin(), command.secrets.end(), secret));
}

// One text and password with the filled text. The count of reports covers two channels that must
// agree: the errors sent to the owner and the error entries in the log.
struct InjectCase
{
    const char* name;
    std::string text;
    std::string password;
    std::string expected;
    int reports; // errors 799
};

class InjectPasswordTest : public GameLaunchTest, public ::testing::WithParamInterface<InjectCase>
{};

TEST_P(InjectPasswordTest, FillsPlaceholdersAndReportsMissingOnes)
{
    // passwordPlaceholders looks at the text to decide which pairs apply and reports the missing
    // ones; substituteArguments then fills them in. The capture has to be in place before the
    // first of these runs.
    auto manager = make();
    LogCapture capture(Poco::Logger::get("injPass"));
    const std::string text = GetParam().text;
    EXPECT_EQ(GetParam().expected, substituteArguments(text, manager->passwordPlaceholders(text, GetParam().password)));
    // The parentheses matter: this is as many copies of 799 as reports says, and an empty vector
    // for 0. Braces would make a list of the two numbers.
    EXPECT_EQ(std::vector<int>(GetParam().reports, 799), errorCodes());
    EXPECT_EQ(static_cast<std::size_t>(GetParam().reports), capture.texts(Poco::Message::PRIO_ERROR).size());
}

// Without a '|' the password fills %PASS%; with one, its parts fill %PASS1%, %PASS2% and so on,
// and %PASS% stays. For a|b|c without %PASS2% there is one report, for the part b. Empty parts
// count as filled, so |b| gives [][b][] and no report. A part that reads %PASS2% stays literal,
// because filled-in text is not scanned again.
INSTANTIATE_TEST_SUITE_P(
    Passwords, InjectPasswordTest,
    ::testing::Values(InjectCase{"Whole", "\"-p %PASS% -q %PASS%\"", "pw", "\"-p pw -q pw\"", 0},
                      InjectCase{"WholeMissing", "\"-p x\"", "pw", "\"-p x\"", 1},
                      InjectCase{"ThreeParts", "\"%PASS1% %PASS2% %PASS3% %PASS%\"", "a|b|c", "\"a b c %PASS%\"", 0},
                      InjectCase{"SecondPartMissing", "\"%PASS1% %PASS3%\"", "a|b|c", "\"a c\"", 1},
                      InjectCase{"EmptyParts", "\"[%PASS1%][%PASS2%][%PASS3%]\"", "|b|", "\"[][b][]\"", 0},
                      InjectCase{"PartHoldingAPlaceholder", "\"%PASS1% %PASS2%\"", "%PASS2%|z", "\"%PASS2% z\"", 0}),
    [](const ::testing::TestParamInfo<InjectCase>& test) { return std::string(test.param.name); });

TEST_F(GameLaunchTest, HiddenLauncherReportsAMissingWholePasswordOnlyWhenTheTemplateLacksIt)
{
    auto with = make([](data::GameInfo& descriptor) { descriptor.ln_type = 1; });
    with->buildLaunchCommand();
    // Must hold before the second manager is built: both report to the same owner, and the single
    // 799 at the end has to come from the second.
    EXPECT_TRUE(errorCodes().empty());
    auto without = make([](data::GameInfo& descriptor) {
        descriptor.ln_type = 1;
        descriptor.ln_params = "-a %ACCOUNT_ID%";
    });
    without->buildLaunchCommand();
    EXPECT_EQ(std::vector<int>{799}, errorCodes());
}

// One pattern and answer with the outcome. Where found is false, parameters must be the text that
// went in, placeholder included.
struct ResponseCase
{
    const char* name;
    std::string pattern;
    // 0 picks the whole match, 1 the first group; a negative number picks nothing.
    int matchIndex;
    std::string answer;
    bool found;
    std::string parameters; // after the call
};

class LauncherFilterResponseTest : public GameLaunchTest, public ::testing::WithParamInterface<ResponseCase>
{};

// The filter is set directly on the game and the answer is handed in as text, so the search and
// the filling are tested without a connection.
TEST_P(LauncherFilterResponseTest, TheChosenGroupBecomesTheSessionId)
{
    const ResponseCase& c = GetParam();
    auto manager = make();
    game->info.launcherFilter.type = "regexp";
    game->info.launcherFilter.text = c.pattern;
    game->info.launcherFilter.matchIndex = c.matchIndex;
    std::string parameters = "\"-s %SESSION_ID%\"";
    EXPECT_EQ(c.found, manager->applyLauncherFilterResponse(parameters, c.answer));
    EXPECT_EQ(c.parameters, parameters);
}

// The pattern used with it repeats a group once for each of the 921,600 letters. That runs past
// the search's limits, so the answer counts as not found although the pattern fits it.
const std::string kLongToken = "token=\"" + std::string(900 * 1024, 'a') + "\"";

// Repeats are short unless the pattern says otherwise: <(.+)> on <a><b> gives a, not a><b. With
// one group, index 2 is out of range. In the escaped case the value a" b needs two rounds of
// escaping: the first split turns the text into -s a\"" "b, and the second gives -s and a" b.
INSTANTIATE_TEST_SUITE_P(
    Answers, LauncherFilterResponseTest,
    ::testing::Values(
        ResponseCase{"Group", "sid=(\\w+);", 1, "x\nSID=abc123;", true, "\"-s abc123\""},
        ResponseCase{"WholeMatch", "sid=\\w+;", 0, "sid=abc;", true, "\"-s sid=abc;\""},
        ResponseCase{"LazyByDefault", "<(.+)>", 1, "<a><b>", true, "\"-s a\""},
        ResponseCase{"DotTakesLineBreaks", "begin(.+)end", 1, "begin1\n2end", true, "\"-s 1\n2\""},
        ResponseCase{"LineAnchors", "^id: (\\w+)$", 1, "x\nid: q7\ny", true, "\"-s q7\""},
        ResponseCase{"NoIndex", "sid=(\\w+);", -1, "sid=abc;", false, "\"-s %SESSION_ID%\""},
        ResponseCase{"IndexEqualToCount", "sid=(\\w+);", 2, "sid=abc;", false, "\"-s %SESSION_ID%\""},
        ResponseCase{"GroupNotTaken", "(a)|(b)", 2, "a", false, "\"-s %SESSION_ID%\""},
        ResponseCase{"NoMatch", "sid=(\\w+);", 1, "nothing", false, "\"-s %SESSION_ID%\""},
        ResponseCase{"InvalidPattern", "sid=(\\w+;", 1, "sid=abc;", false, "\"-s %SESSION_ID%\""},
        ResponseCase{"ValueEscapedForItsPlace", "sid=(.+);", 1, "sid=a\" b;", true, "\"-s a\\\\\\\"\\\" \\\"b\""},
        ResponseCase{"SearchOverItsLimits", "token=\"(\\w|\\d)+\"", 1, kLongToken, false, "\"-s %SESSION_ID%\""}),
    [](const ::testing::TestParamInfo<ResponseCase>& test) { return std::string(test.param.name); });

TEST_F(GameLaunchTest, OnlyRegularExpressionAnswersAreKnown)
{
    auto manager = make();
    game->info.launcherFilter.type = "json";
    // This pattern and index would succeed with the type "regexp", so the refusal can come from
    // the type alone.
    game->info.launcherFilter.text = ".*";
    game->info.launcherFilter.matchIndex = 0;
    std::string parameters = "\"%SESSION_ID%\"";
    EXPECT_FALSE(manager->applyLauncherFilterResponse(parameters, "x"));
}

TEST_F(GameLaunchTest, OnlyHttpsCarriesTheCredentials)
{
    // The rest of the filter is complete, which leaves the scheme as the reason for the refusal.
    for (const char* url : {"http://127.0.0.1:9/session", "ftp://127.0.0.1/x"})
    {
        auto manager = make();
        game->info.launcherFilter.url = url;
        game->info.launcherFilter.type = "regexp";
        game->info.launcherFilter.text = ".*";
        game->info.launcherFilter.matchIndex = 0;
        // Captures the logger named after the game, and has to exist before the request is made.
        LogCapture capture(Poco::Logger::get("gamma"));
        std::string parameters = "\"%SESSION_ID%\"";
        EXPECT_FALSE(manager->sendLauncherFilterRequest(parameters)) << url;
        // Guards front() below, which is undefined on an empty list. The scheme message must also
        // be the first line, so nothing about a sent request comes before it.
        ASSERT_FALSE(capture.lines().empty());
        EXPECT_NE(std::string::npos, capture.lines().front().text.find("Unknown scheme: "))
            << capture.lines().front().text;
    }
}

// A game that is installed and up to date (its folder holds no program).
class PlayTest : public GameLaunchTest
{
protected:
    // The stored version equals the descriptor's "2.0" and the stored status is 0. A manager
    // straight from make() has neither set, and play() refuses it with 708.
    std::shared_ptr<GameManager> installed(void (*shape)(data::GameInfo&) = nullptr)
    {
        auto manager = make(shape);
        manager->settings()->setString("last_version", "2.0");
        manager->setPersistedStatus(0);
        return manager;
    }

    // Waits (bounded) until the launch has ended.
    static bool ended(GameManager& manager)
    {
        // About five seconds at most: 1000 rounds of 5 ms.
        for (int i = 0; i < 1000 && manager.isLaunching(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Gives up before the join, which has no bound here and could hang the test on a launch
        // that is stuck.
        if (manager.isLaunching())
            return false;
        // The end's status notice goes out after the launch mark drops.
        manager.joinThreads();
        return true;
    }
};

TEST_F(PlayTest, AGameNotInstalledOrALightClientWithoutStageIsRefused)
{
    auto notInstalled = make();
    notInstalled->play("1", "a", "b");
    // The stage is left unset here. With lcStage at 1, the early launch test further down gets
    // past this refusal.
    auto lightClient = make([](data::GameInfo& descriptor) { descriptor.has_light_client = true; });
    lightClient->play("1", "a", "b");
    // No wait is needed: play() refuses on the calling thread, so both codes are there when it
    // returns.
    EXPECT_EQ((std::vector<int>{708, 708}), errorCodes());
    EXPECT_FALSE(notInstalled->isLaunching());
    EXPECT_EQ(service::kIdle, notInstalled->liveStatus());
}

TEST_F(PlayTest, AMissingProgramIsAFailedStartAndTheGameIdleAgain)
{
    auto manager = installed();
    manager->play("7", "bob", "pw");
    ASSERT_TRUE(ended(*manager));
    EXPECT_EQ(std::vector<int>{706}, errorCodes());
    // Tells this failure apart from the other 706 in these tests, an exception on the way, which
    // carries the code 1.
    EXPECT_EQ(std::vector<std::string>{"{\"Code\": 2}"}, owner.errorExtras);
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    // play() stores the account it was given, in place of the fixture's "42", and a failed start
    // does not undo that.
    EXPECT_EQ("7", game->accountId);
}

TEST_F(PlayTest, AGameAlreadyPlayingIsRefused)
{
    auto manager = installed();
    // The game is otherwise ready to start, so 722 can come just from the playing status.
    ASSERT_TRUE(manager->setStatus(service::kPlaying));
    manager->play("7", "bob", "pw");
    EXPECT_EQ(std::vector<int>{722}, errorCodes());
    EXPECT_FALSE(manager->isLaunching());
}

TEST_F(PlayTest, MissingComponentsStartNothing)
{
    // The check names a file that does not exist. The game's program is missing too, yet 724 is
    // the sole error: the components are checked before the start is tried.
    auto manager = installed([](data::GameInfo& descriptor) {
        data::CheckInfo check;
        check.name = "runtime";
        check.source = "file";
        check.path = "C:\\nowhere\\runtime.dll";
        descriptor.checks.push_back(check);
    });
    manager->play("7", "bob", "pw");
    ASSERT_TRUE(ended(*manager));
    EXPECT_EQ(std::vector<int>{724}, errorCodes());
    EXPECT_EQ(service::kIdle, manager->liveStatus());
}

// A launch held at its pre-launch request by a peer that accepts and never answers (the TLS
// handshake waits), far within the request's time-out.
struct LaunchEnd
{
    const char* name;
    void (*end)(GameManager&);
};

// googletest finds this by argument-dependent lookup, so it must stay in LaunchEnd's namespace.
// The cases below have no name generator and are numbered, and this text shows which one failed.
void PrintTo(const LaunchEnd& end, std::ostream* os)
{
    *os << end.name;
}

class HeldPreLaunchTest : public PlayTest, public ::testing::WithParamInterface<LaunchEnd>
{};

// The stop or a page's cancel cuts the request: the launch ends at once, starts nothing and
// reports no failure.
TEST_P(HeldPreLaunchTest, TheLaunchEndsAndStartsNothing)
{
    // Port 0 lets the system pick a free port, which is read back for the URL. The listener has to
    // exist before play(), or the request would find nobody to connect to.
    Poco::Net::ServerSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto manager = installed();
    game->info.ln_params = "-session %SESSION_ID%";
    game->info.launcherFilter.url = "https://127.0.0.1:" + std::to_string(peer.address().port()) + "/session";
    game->info.launcherFilter.method = "POST";
    game->info.launcherFilter.params = {{"user", "%LOGIN%"}, {"pass", "%PASS%"}};
    game->info.launcherFilter.type = "regexp";
    game->info.launcherFilter.text = "session: (.+);";
    game->info.launcherFilter.matchIndex = 1;
    // Far longer than the five seconds ended() waits, so a request left to run into its time-out
    // fails the test.
    manager->setLauncherFilterTimeout(std::chrono::minutes(2));
    manager->play("7", "bob", "pw");
    // Returns once the request has connected, so the end below meets a launch that is really
    // waiting and not one that has yet to begin.
    Poco::Net::StreamSocket connection = gamestest::acceptedBy(peer);

    GetParam().end(*manager);
    ASSERT_TRUE(ended(*manager));
    EXPECT_EQ(service::kIdle, manager->liveStatus());
    // The program is missing here as well, so a launch that went on to start it would have left a
    // 706.
    EXPECT_EQ(std::vector<int>{}, errorCodes());
    // The request's connection was shut, not left to its time-out.
    EXPECT_TRUE(gamestest::closedByTheRequest(connection));
}

// Two different ways to end a launch with one outcome. The waiting request asks launchEnded(), and
// either call has to make it true while the peer stays silent.
INSTANTIATE_TEST_SUITE_P(Ends, HeldPreLaunchTest,
                         ::testing::Values(LaunchEnd{"Cancel", [](GameManager& manager) { manager.cancel(); }},
                                           LaunchEnd{"Stop", [](GameManager& manager) {
                                                         manager.beginStop(std::chrono::steady_clock::now()
                                                                           + GameManager::kStopBound);
                                                     }}));

// A page's request may hold a game's manager after its registry let it go (a restart) while its
// launch still waits: letting go of it there waits for nothing, and the launch ends elsewhere.
TEST_F(PlayTest, AManagerLetGoLastOnThePageThreadEndsOnAThreadOfItsOwn)
{
    Poco::Net::ServerSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0));
    // Describes the game without make(), because the manager has to come from GameManager::create.
    // A pointer from make_shared would run the destructor on whichever thread lets go last, here
    // the one marked as serving pages.
    describeGame();
    game->info.ln_params = "-session %SESSION_ID%";
    game->info.launcherFilter.url = "https://127.0.0.1:" + std::to_string(peer.address().port()) + "/session";
    game->info.launcherFilter.method = "POST";
    game->info.launcherFilter.params = {{"user", "%LOGIN%"}};
    game->info.launcherFilter.type = "regexp";
    game->info.launcherFilter.text = "session: (.+);";
    game->info.launcherFilter.matchIndex = 1;
    std::shared_ptr<GameManager> manager = GameManager::create(game, &owner);
    manager->settings()->setString("last_version", "2.0");
    manager->setPersistedStatus(0);
    manager->setLauncherFilterTimeout(std::chrono::minutes(2));
    manager->play("7", "bob", "pw");
    Poco::Net::StreamSocket connection = gamestest::acceptedBy(peer);

    // A test build ends the process at a wait of the thread that serves pages.
    std::thread([last = std::move(manager)]() mutable {
        // Made before the reset and alive until the lambda returns, so the release happens while
        // this thread counts as a page thread.
        const common::PageThreadMark servingPages;
        // The pointer was moved into the lambda, so the test keeps no reference of its own and
        // this reset gives up the last one it had.
        last.reset();
    }).join();
    // Sixty seconds is half the request's time-out: an end that merely waited for the request
    // would be too late.
    ASSERT_TRUE(common::awaitOwnThreadEnds(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    // Its end stopped the launch.
    EXPECT_TRUE(gamestest::closedByTheRequest(connection));
}

// The folder check says no from its n-th question on.
class RefusingOwner : public gamestest::FakeOwner
{
public:
    // Counts its calls from 1. With refusedFrom at 2, the first question goes to the base class
    // and the second is refused.
    Utilities::HeldFolder mayUseGameFolder(int gameId, const std::string& folder,
                                           Utilities::MissingFolders missing) override
    {
        if (++asked < refusedFrom)
            return FakeOwner::mayUseGameFolder(gameId, folder, missing);
        std::lock_guard<std::mutex> lock(mutex);
        // The base class is not called on this path, so the folder is recorded here to keep the
        // list complete for granted and refused questions alike.
        foldersAsked.push_back(folder);
        return Utilities::refusedFolder(folder, EPERM, "refused by the test");
    }
    // Atomic because play() and the launcher thread ask from different threads.
    std::atomic<int> asked{0};
    int refusedFrom = 1;
};

// play asks on the network thread; the launcher thread asks before the security component is
// written (launcher types 1 and 2) and before the program starts.
TEST(LaunchFolderTest, AFolderTheGameMayNotUseStartsNothingAndIsAnsweredWith723)
{
    // asked is the number of questions expected, the refused one included.
    struct Case
    {
        int launcherType;
        int refusedFrom;
        int asked;
    };
    // Refused from 1, play() stops at its own question. Refused from 2, play() passes and the
    // launcher thread is turned away. For type 1 that second question is the one before the
    // security component is written, so the later one before the start is not reached and the
    // count stays 2.
    for (const Case c : {Case{3, 1, 1}, Case{3, 2, 2}, Case{1, 1, 1}, Case{1, 2, 2}})
    {
        SCOPED_TRACE("ln_type " + std::to_string(c.launcherType) + ", refused from " + std::to_string(c.refusedFrom));
        platform::test::TestRoot root;
        RefusingOwner owner;
        owner.refusedFrom = c.refusedFrom;
        auto game = std::make_shared<Game>();
        game->info.id = 32;
        game->info.name = "delta";
        game->info.key = "delta";
        game->info.version = "2.0";
        game->info.ln_type = c.launcherType;
        game->info.ex_name = "bin\\game.exe";
        game->info.ln_chk_name = "brisk\\launcher.exe";
        game->info.ln_params = "-p %PASS%";
        game->installPath = "C:\\Games\\Delta";
        auto manager = std::make_shared<GameManager>(game, &owner);
        manager->settings()->setString("last_version", "2.0");
        manager->setPersistedStatus(0);

        manager->play("7", "bob", "pw");
        for (int i = 0; i < 1000 && manager->isLaunching(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(manager->isLaunching());
        // The whole list is compared, with the game's id, so a further error for a failed
        // component or start would show.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{723, 32}}), owner.errorsSent()) << "no 705 or 706";
        EXPECT_EQ(c.asked, owner.asked.load());
        EXPECT_EQ(std::vector<std::string>(c.asked, "C:\\Games\\Delta"), owner.foldersAskedFor());
        EXPECT_EQ(service::kIdle, manager->liveStatus());
        // A refused folder must not make an installed game look uninstalled or broken.
        EXPECT_EQ(0, manager->persistedStatus());
        EXPECT_FALSE(Poco::File(platform::hostPath("C:\\Games\\Delta")).exists()) << "nothing was made";
    }
}

} // namespace

namespace {

// Keeps the "earlyLaunch" word of every status the launch sends.
class WordOwner : public gamestest::FakeOwner
{
public:
    // Reads the status as the pages would see it at this moment. The manager is asked before the
    // mutex is taken, so the mutex is not held during a call into the manager.
    void notifyGameStatus(int gameId) override
    {
        const std::string status = manager ? manager->fillStatus("s", false) : std::string();
        const std::size_t at = status.find("\"earlyLaunch\": \"");
        std::lock_guard<std::mutex> lock(mutex);
        // The searched text is 16 characters long, so at + 16 is the word's first letter and the
        // length runs to the next quote. "earlyLaunch": "launching" gives launching; a status
        // without the mark gives none.
        words.push_back(at == std::string::npos ? "none" : status.substr(at + 16, status.find('"', at + 16) - at - 16));
        statuses.push_back(gameId);
    }
    std::vector<std::string> wordsSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return words;
    }
    // Null until the test sets it, since the manager needs the owner first. Notices sent before
    // that are recorded as none.
    GameManager* manager = nullptr;
    std::vector<std::string> words;
};

// A light-client game still updating is launched at once and keeps its status; the pages see
// "launching" and, as its components are missing and nothing starts, then no mark at all.
TEST(EarlyLaunchTest, ALightClientGameStillUpdatingKeepsItsStatus)
{
    platform::test::TestRoot root;
    WordOwner owner;
    auto game = std::make_shared<Game>();
    game->info.id = 44;
    game->info.name = "delta";
    game->info.key = "delta";
    game->info.version = "3.0";
    game->info.has_light_client = true;
    game->info.ex_name = "game.exe";
    data::CheckInfo check;
    check.name = "runtime";
    check.source = "file";
    check.path = "C:\\nowhere\\runtime.dll";
    game->info.checks.push_back(check);
    game->installPath = "C:\\Games\\Delta";
    // A light client needs a stage to be launched early; without one play() answers 708.
    game->lcStage = 1;
    auto manager = std::make_shared<GameManager>(game, &owner);
    owner.manager = manager.get();
    ASSERT_TRUE(manager->setStatus(service::kUpdating));

    manager->play("1", "a", "b");
    for (int i = 0; i < 1000 && manager->isLaunching(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(manager->isLaunching());
    // The last notice goes out after isLaunching() drops, so without this join the word "none"
    // might not be recorded yet.
    manager->joinThreads();
    EXPECT_EQ(service::kUpdating, manager->liveStatus());
    EXPECT_EQ((std::vector<std::string>{"launching", "none"}), owner.wordsSent());
    EXPECT_EQ(std::string::npos, manager->fillStatus("s", false).find("earlyLaunch"));
    // The components were missing: the launch says so and starts nothing.
    ASSERT_EQ(1u, owner.errorsSent().size());
    EXPECT_EQ(724, owner.errorsSent()[0].first);
}

} // namespace

namespace {

// Hiding pw before pw|x would leave ***|x and so show part of the longer secret. The mask is three
// stars whatever the secret's length, and the empty entry must change nothing although it matches
// everywhere.
TEST(HideTextsTest, EveryOccurrenceGoesLongestFirst)
{
    EXPECT_EQ("\"a\" -p *** -q *** -r ***x", Helper::HideTexts("\"a\" -p pw|x -q pw|x -r pwx", {"pw", "pw|x", ""}));
    EXPECT_EQ("nothing to hide", Helper::HideTexts("nothing to hide", {"secret"}));
}

} // namespace

namespace {

// An owner whose status broadcast fails: the launch meets an exception on its way.
class FailingOwner : public gamestest::FakeOwner
{
public:
    // Throws for each notice, including one sent while the launch is being ended, so that ending
    // has to cope with the exception too.
    void notifyGameStatus(int) override { throw std::runtime_error("broadcast failed"); }
};

TEST(FailedLaunchTest, AnExceptionEndsTheLaunchAsAFailedStart)
{
    platform::test::TestRoot root;
    FailingOwner owner;
    auto game = std::make_shared<Game>();
    game->info.id = 45;
    game->info.name = "eta";
    game->info.key = "eta";
    game->info.version = "1.0";
    game->info.ex_name = "game.exe";
    game->installPath = "C:\\Games\\Eta";
    auto manager = std::make_shared<GameManager>(game, &owner);
    manager->settings()->setString("last_version", "1.0");
    manager->setPersistedStatus(0);

    manager->play("1", "a", "b");
    for (int i = 0; i < 1000 && manager->isLaunching(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(manager->isLaunching());
    ASSERT_EQ(1u, owner.errorsSent().size());
    EXPECT_EQ(706, owner.errorsSent()[0].first);
    // A missing program would give the code 2. The 1 shows that the exception, and not the absent
    // game.exe, ended the launch.
    EXPECT_EQ(std::vector<std::string>{"{\"Code\": 1}"}, owner.errorExtrasSent());
    EXPECT_EQ(service::kIdle, manager->liveStatus());
}

} // namespace
