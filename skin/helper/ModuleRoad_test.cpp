#include "skin/helper/ModuleRoad.h"

#include "skin/helper/testing/RecordingObserver.h"
#include "updatemodule/client/testing/FakeJournal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using skintest::RecordingObserver;

// The stand-in module reads what it answers from a script file named by the root URL.
class Script
{
public:
    // mkstemp replaces the X's in place, which is why the pattern is a local writable array, and
    // creates the file under a name not in use. The text is then written by path, so the
    // descriptor is not needed.
    explicit Script(const std::string& text)
    {
        char pattern[] = "/tmp/zelvo-module-road-XXXXXX";
        const int descriptor = ::mkstemp(pattern);
        ::close(descriptor);
        path_ = pattern;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the module opens the file.
        std::ofstream(path_) << text;
    }
    ~Script() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets just the fields the module's parameters and texts are built from; port, window and updater
// folder keep their defaults. The caption ends in a blank because the file name follows it
// directly.
skin::UninstallRequest request(const std::string& url, const std::string& caption = "Removing ")
{
    skin::UninstallRequest r;
    r.url = url;
    r.gameFolder = "D:\\Games\\App";
    r.driverFolder = "D:\\Games\\App\\driver";
    r.caption = caption;
    return r;
}

class ModuleRoadTest : public ::testing::Test
{
protected:
    void SetUp() override { fakeqiv::clearJournal(ZELVO_FAKE_QIV); }
    RecordingObserver observer_;
};

TEST_F(ModuleRoadTest, AnUninstallRunShowsTheCaptionAndTheFileBeingRemoved)
{
    // The first status has polls=2 and the last repeats b.dat, yet two texts are expected: an
    // unchanged text is not passed on again.
    const Script script("status running=1 name=data\\a.dat polls=2\n"
                        "status running=1 name=data\\b.dat\n"
                        "status running=0 name=data\\b.dat\n");
    EXPECT_EQ(0, skin::uninstallWithUpdateModule(request(script.path()), observer_, ZELVO_FAKE_QIV));
    EXPECT_EQ((std::vector<std::string>{"Removing data\\a.dat", "Removing data\\b.dat"}), observer_.texts);
    EXPECT_TRUE(observer_.errors.empty());
    const std::vector<std::string> calls = fakeqiv::calls(ZELVO_FAKE_QIV);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("create " + script.path() + "|D:\\Games\\App|2|", calls.front())
        << "one updater, for the game folder: the driver folder makes no second one";
    // Comparing the whole rest of the journal also catches a second create, a missing destroy or a
    // changed order.
    EXPECT_EQ((std::vector<std::string>{"start", "finish", "destroy"}),
              std::vector<std::string>(calls.begin() + 1, calls.end()));
}

TEST_F(ModuleRoadTest, AnEmptyUrlReachesTheModuleAsUndefined)
{
    EXPECT_EQ(0, skin::uninstallWithUpdateModule(request(""), observer_, ZELVO_FAKE_QIV));
    const std::vector<std::string> calls = fakeqiv::calls(ZELVO_FAKE_QIV);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("create UNDEFINED|D:\\Games\\App|2|", calls.front());
}

struct FailureCase
{
    const char* name;
    std::string script;
    std::string module; // "" for the complete stand-in
    int result;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModuleRoadFailureTest : public ModuleRoadTest, public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(ModuleRoadFailureTest, TheModulesCodeIsTheResult)
{
    // An empty script still makes a file, so the request has a usable URL even where the module
    // never gets as far as an updater.
    const Script script(GetParam().script);
    const std::string module = GetParam().module.empty() ? ZELVO_FAKE_QIV : GetParam().module;
    EXPECT_EQ(GetParam().result, skin::uninstallWithUpdateModule(request(script.path()), observer_, module));
    EXPECT_TRUE(observer_.errors.empty()) << "the module road reports its number only";
}

// The 5 and the 7 come straight from the scripts and must arrive unchanged. The 7 ends the run
// although running is still 1. The last three cases never get an updater and share 1002.
INSTANTIATE_TEST_SUITE_P(Runs, ModuleRoadFailureTest,
                         ::testing::Values(FailureCase{"start refused", "start 5\n", "", 5},
                                           FailureCase{"status error", "status running=1 code=7\n", "", 7},
                                           FailureCase{"no updater made", "create-fails\n", "", 1002},
                                           FailureCase{"module without updater_start", "", ZELVO_FAKE_QIV_NOSTART,
                                                       1002},
                                           FailureCase{"no module", "", "/nonexistent/libqivUpdater.so", 1002}));

} // namespace
