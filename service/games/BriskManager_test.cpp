/*
 * Tests the reading of the version list on its own, then whole retrievals against a local peer
 * that serves the list and a fake updater that records how it was called. The retrieval tests
 * share one peer for the suite, while the root folder, updater and log capture are new for each
 * test. A test points ZELVO_BRISK_URL at the list it needs, runs update() and compares the outcome
 * code, the updater's arguments, the log and what is left in the temporary folder.
 */
#include "service/games/BriskManager.h"
#include "service/games/testing/BriskPeer.h"

#include "common/PlatformUtilities.h"
#include "common/testing/LogCapture.h"
#include "platform/Paths.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/TestRoot.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

using platform::test::ScopedVariable;

// Compares whole texts, so a log line that merely includes the wanted words does not count.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// ---- the version list ----

struct ListCase
{
    const char* name;
    std::string text;
    BriskManager::VersionMap expected;
    std::vector<std::string> warnings;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadVersionsTest : public ::testing::TestWithParam<ListCase>
{
protected:
    testsupport::TempFolder folder_{"zelvo-brisk-list"};
};

TEST_P(ReadVersionsTest, TakesTokensInPairsAndKeepsTheFirstOfAKey)
{
    const std::string path = folder_.write("version.txt", GetParam().text);
    // The capture has to exist before readVersions() runs, as the duplicate warning is logged
    // during that call.
    LogCapture log;
    BriskManager::VersionMap versions;
    BriskManager::readVersions(path, versions);
    EXPECT_EQ(GetParam().expected, versions);
    EXPECT_EQ(GetParam().warnings, log.texts(Poco::Message::PRIO_WARNING));
}

// The result shared by the five cases that hold the same two pairs in different layouts.
const BriskManager::VersionMap kTwo{{"a_live", "1.0"}, {"b_live", "2.0"}};

// The odd token case ends with c_live, which has no version and must not appear in the map. In the
// duplicate case a_live comes with 1.0 and then 3.0; 1.0 stays and one warning names the key. The
// cases without tokens expect an empty map and no warning.
INSTANTIATE_TEST_SUITE_P(Lists, ReadVersionsTest,
                         ::testing::Values(ListCase{"one pair a line", "a_live 1.0\nb_live 2.0\n", kTwo, {}},
                                           ListCase{"pairs split over lines", "a_live\n1.0 b_live\n\n   2.0", kTwo, {}},
                                           ListCase{"tabs and CR LF", "a_live\t1.0\r\nb_live 2.0\r\n", kTwo, {}},
                                           ListCase{"odd token at the end", "a_live 1.0 b_live 2.0 c_live\n", kTwo, {}},
                                           ListCase{"duplicate keeps the first",
                                                    "a_live 1.0\nb_live 2.0\na_live 3.0\n",
                                                    kTwo,
                                                    {"Duplicate entries are detected in version.txt file: a_live"}},
                                           ListCase{"empty file", "", {}, {}},
                                           ListCase{"blanks only", " \n\t\n", {}, {}}));

// A plain TEST has no parameter and does not use the fixture class, so it makes its own folder, in
// which version.txt is never written.
TEST(ReadVersionsTest, AMissingFileThrows)
{
    testsupport::TempFolder folder("zelvo-brisk-list");
    BriskManager::VersionMap versions;
    EXPECT_THROW(BriskManager::readVersions(folder.file("version.txt"), versions), Poco::Exception);
    EXPECT_TRUE(versions.empty());
}

// ---- a retrieval against the component server ----

class BriskUpdateTest : public ::testing::Test
{
protected:
    // The peer is made once for each suite that runs: ExitCodeTest derives from this class and is
    // a suite of its own, so it gets its own peer. Setting the pointer back to null lets the next
    // suite start afresh.
    static void SetUpTestSuite() { peer_ = new gamestest::BriskPeer(); }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }

    // The body runs after the members are initialized, so this value replaces what baseUrl_ set
    // up. The tests start with kList published; some put another address over it with a
    // ScopedVariable of their own.
    BriskUpdateTest() { ::setenv("ZELVO_BRISK_URL", peer_->publish("/brisk/briskupdater/", kList).c_str(), 1); }

    // Files a retrieval left in the temporary folder.
    static std::vector<std::string> leftInTemp()
    {
        std::vector<std::string> names;
        // A default-constructed DirectoryIterator is the end position.
        for (Poco::DirectoryIterator it(platform::hostPath(common::getTempDir())), end; it != end; ++it)
            names.push_back(it.name());
        return names;
    }

    // The game used most, abc_live, stands second, so taking simply the first entry would yield
    // 1.0 and fail the URL check.
    static constexpr const char* kList = "xyz_live 1.0\nabc_live 5.1\n";
    static gamestest::BriskPeer* peer_;

    // Members are destroyed in reverse order, so the root is set up before the updater and the log
    // capture and outlives both.
    platform::test::TestRoot root_;
    ScopedVariable sessionUser_{"ZELVO_SESSION_USER", platform::test::currentUserName().c_str()};
    ScopedVariable baseUrl_{"ZELVO_BRISK_URL", nullptr};
    gamestest::FakeUpdater updater_;
    LogCapture log_;
};

gamestest::BriskPeer* BriskUpdateTest::peer_ = nullptr;

class ExitCodeTest : public BriskUpdateTest, public ::testing::WithParamInterface<int>
{};

// For abc_live the list gives 5.1, so the URL must end in "5.1/". The argument list is compared as
// a whole, order included, and the blank in "My Games" must leave --dest a single argument. The
// outcome must be the same from update() and from result().
TEST_P(ExitCodeTest, RunsTheUpdaterOnTheListedVersionAndPassesItsExitCodeOn)
{
    updater_.exitWith(GetParam());
    BriskManager brisk("abc_live", "D:\\My Games\\Abc\\", "abc", updater_.program());
    EXPECT_EQ(GetParam(), brisk.update(nullptr));
    EXPECT_EQ(GetParam(), brisk.result());

    const std::string base = peer_->baseUrl("/brisk/briskupdater/");
    EXPECT_EQ((std::vector<std::string>{"--progress=none", "--full", "--dest=D:\\My Games\\Abc\\",
                                        "--url=" + base + "5.1/", "--log-file=abc-brisk"}),
              updater_.arguments());
    const std::vector<std::string> info = log_.texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_TRUE(contains(info, "ABC-BRISK UPDATE STARTED"));
    EXPECT_TRUE(contains(info, "ABC-BRISK UPDATE COMPLETED"));
    EXPECT_TRUE(leftInTemp().empty()) << "the downloaded list is removed";
}

// 0 is success; 7 stands for an updater failure and differs from 81, 82 and 83, the codes the
// manager sets or passes on for its own outcomes.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest, ::testing::Values(0, 7));

TEST_F(BriskUpdateTest, AKeyMissingFromTheListStartsNothing)
{
    BriskManager brisk("nope_live", "D:\\Games\\Abc\\", "nope", updater_.program());
    EXPECT_EQ(81, brisk.update(nullptr));
    EXPECT_FALSE(updater_.ran());
    EXPECT_TRUE(contains(log_.texts(Poco::Message::PRIO_ERROR), "Failed to find required brisk version: nope_live"));
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(BriskUpdateTest, AListThatCannotBeDownloadedStartsNothing)
{
    // Nothing is published under this path in these tests, so the request for version.txt has to
    // fail.
    ScopedVariable elsewhere("ZELVO_BRISK_URL", peer_->baseUrl("/missing/").c_str());
    BriskManager brisk("abc_live", "D:\\Games\\Abc\\", "abc", updater_.program());
    EXPECT_EQ(81, brisk.update(nullptr));
    EXPECT_FALSE(updater_.ran());
    EXPECT_FALSE(log_.texts(Poco::Message::PRIO_ERROR).empty());
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(BriskUpdateTest, AVersionThatIsNoPlainNameNeverReachesTheCommandLine)
{
    // Neither entry contains white space after the key, so each is read as one whole version: the
    // first carries a quote and an extra option, the second climbs out of the folder. Both must
    // end as 81 with the updater never run.
    ScopedVariable elsewhere("ZELVO_BRISK_URL",
                             peer_->publish("/odd/", "abc_live 5.1\"--dest=C:\\Windows\nxyz_live ../../x\n").c_str());
    for (const char* key : {"abc_live", "xyz_live"})
    {
        BriskManager brisk(key, "D:\\Games\\Abc\\", "abc", updater_.program());
        EXPECT_EQ(81, brisk.update(nullptr)) << key;
    }
    EXPECT_FALSE(updater_.ran());
}

TEST_F(BriskUpdateTest, AnUpdaterThatCannotStartGives82)
{
    // The list and the version are good here, so the outcome comes from the start itself and not
    // from an earlier step.
    BriskManager brisk("abc_live", "D:\\Games\\Abc\\", "abc", updater_.program() + "-missing");
    EXPECT_EQ(82, brisk.update(nullptr));
    EXPECT_FALSE(contains(log_.texts(Poco::Message::PRIO_INFORMATION), "ABC-BRISK UPDATE STARTED"));
}

TEST_F(BriskUpdateTest, StoppingWhileTheUpdaterRunsKillsItAndGives83)
{
    updater_.sleepFor(600);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Once the updater is really running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (updater_.pid() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
    });
    BriskManager brisk("abc_live", "D:\\Games\\Abc\\", "abc", updater_.program());
    const std::int32_t outcome = brisk.update(&stop);
    stopper.join();

    EXPECT_EQ(83, outcome);
    // This must hold before the next check, because kill() with pid 0 addresses the test's own
    // process group.
    ASSERT_NE(0, updater_.pid());
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means that it is
    // gone and also reaped, since a zombie would still be found.
    EXPECT_EQ(-1, ::kill(updater_.pid(), 0)) << "the updater is gone";
    EXPECT_EQ(ESRCH, errno);
    EXPECT_TRUE(contains(log_.texts(Poco::Message::PRIO_WARNING), "ABC-BRISK UPDATE TERMINATED."));
    EXPECT_FALSE(contains(log_.texts(Poco::Message::PRIO_INFORMATION), "ABC-BRISK UPDATE COMPLETED"));
}

TEST_F(BriskUpdateTest, TwoGamesRetrievingAtOnceEachReadTheirOwnList)
{
    // A list served slowly enough that both downloads overlap.
    std::string list;
    // The 2000 filler entries make the list long, and the two wanted keys come last, so a list cut
    // short or overwritten by the other download would miss them.
    for (int i = 0; i < 2000; ++i)
        list += "padding" + std::to_string(i) + "_live 1.0." + std::to_string(i) + "\n";
    list += "abc_live 5.1\nxyz_live 1.0\n";
    ScopedVariable slow("ZELVO_BRISK_URL", peer_->publish("/slow/", list).c_str());

    gamestest::FakeUpdater second;
    updater_.exitWith(0);
    second.exitWith(0);
    // -1 is no outcome expected here, so a thread that never stored its result shows up below.
    std::int32_t first = -1;
    std::int32_t other = -1;
    std::thread a(
        [&] { first = BriskManager("abc_live", "D:\\Games\\Abc\\", "abc", updater_.program()).update(nullptr); });
    std::thread b(
        [&] { other = BriskManager("xyz_live", "D:\\Games\\Xyz\\", "xyz", second.program()).update(nullptr); });
    a.join();
    b.join();

    EXPECT_EQ(0, first);
    EXPECT_EQ(0, other);
    ASSERT_TRUE(updater_.ran() && second.ran());
    // Position 3 is the --url argument, after --progress, --full and --dest. Different versions,
    // 5.1 and 1.0, show that neither retrieval took the other's entry.
    EXPECT_EQ("--url=" + peer_->baseUrl("/slow/") + "5.1/", updater_.arguments().at(3));
    EXPECT_EQ("--url=" + peer_->baseUrl("/slow/") + "1.0/", second.arguments().at(3));
    EXPECT_TRUE(leftInTemp().empty());
}

} // namespace
