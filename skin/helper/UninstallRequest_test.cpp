/*
 * Checks the rules that lead from a command line to a road and its values. The table test parses a
 * full command line and compares the chosen road, the program path, the updater's arguments and
 * the module's parameters with expected values written out by hand. Two further tests cover the
 * driver folder, which must not change the outcome, and command lines that must be refused. No
 * process or module is started.
 */
#include "skin/helper/UninstallRequest.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// One command line with the results expected from it. The values of both roads are given whichever
// road the flag chooses, because the functions that build them do not look at the flag.
struct RequestCase
{
    const char* name;
    Arguments commandLine; // port, window, URL, game folder, driver folder, updater folder, flag, caption
    skin::UninstallRoad road;
    std::string program;
    Arguments updaterArguments;
    std::string moduleRootUrl;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kUrl = "http://127.0.0.1:8080/distr/game";

// The expected list is spelled out here instead of being taken from the code under test, so a
// renamed, dropped or reordered option makes the comparison fail.
Arguments plainUpdaterArguments(const std::string& url, const std::string& folder)
{
    return {"--progress=dummy", "--dest=" + folder, "--url=" + url, "--log-file=zelvoupdater_uninstall", "--uninstall"};
}

// Takes the list by value, so the result is a new list. The two options belong at the end, in this
// order.
Arguments withHandle(Arguments arguments, const std::string& digits)
{
    arguments.push_back("--handle=" + digits);
    arguments.push_back("--progress-update-freq=10");
    return arguments;
}

class UninstallRequestTest : public ::testing::TestWithParam<RequestCase>
{};

TEST_P(UninstallRequestTest, ChoosesTheRoadAndBuildsItsValues)
{
    const RequestCase& c = GetParam();
    const skin::UninstallRequest request = skin::parseUninstallRequest(c.commandLine);
    EXPECT_EQ(c.road, skin::uninstallRoad(request.newUpdaterFlag));
    EXPECT_EQ(c.program, skin::updaterProgramPath(request.updaterFolder));
    // Compares whole lists, so the order counts as well as the content.
    EXPECT_EQ(c.updaterArguments, skin::updaterArguments(request.window, request.url, request.gameFolder));
    const skin::ModuleUninstallParams params = skin::moduleUninstallParams(request);
    EXPECT_EQ(c.moduleRootUrl, params.rootUrl);
    EXPECT_EQ(request.gameFolder, params.destination);
    // The type comes from the default in the parameter struct, not from the command line.
    EXPECT_EQ(2, params.updateType);
}

// The cases sit on the edges of the rules: 172228 is 2A0C4 in hexadecimal and needs three leading
// zeros, while 4294967295 fills the eight digits. Updater folders come without a separator, with
// "\" or "/" at the end, and empty. The flags 1, 7 and -1 choose the updater and 0 the module.
INSTANTIATE_TEST_SUITE_P(
    Calls, UninstallRequestTest,
    ::testing::Values(RequestCase{"window 2A0C4 is written in 8 digits",
                                  {"4000", "172228", kUrl, "D:\\Games\\App", "", "C:\\Games\\App", "1", "Setup"},
                                  skin::UninstallRoad::NewUpdater,
                                  "C:\\Games\\App\\zelvoupdater.exe",
                                  withHandle(plainUpdaterArguments(kUrl, "D:\\Games\\App"), "0002A0C4"),
                                  kUrl},
                      RequestCase{"window 0 gives neither handle nor period",
                                  {"4000", "0", kUrl, "D:\\Games\\App", "", "C:\\Games\\App\\", "1", ""},
                                  skin::UninstallRoad::NewUpdater,
                                  "C:\\Games\\App\\zelvoupdater.exe",
                                  plainUpdaterArguments(kUrl, "D:\\Games\\App"),
                                  kUrl},
                      RequestCase{"the highest window",
                                  {"4000", "4294967295", kUrl, "D:\\Games\\App", "", "Z:\\opt\\zelvo/", "7", ""},
                                  skin::UninstallRoad::NewUpdater,
                                  "Z:\\opt\\zelvo/zelvoupdater.exe",
                                  withHandle(plainUpdaterArguments(kUrl, "D:\\Games\\App"), "FFFFFFFF"),
                                  kUrl},
                      RequestCase{"an empty URL stays empty for the updater and is UNDEFINED for the module",
                                  {"4000", "0", "", "D:\\Games\\App", "", "C:\\bin", "0", ""},
                                  skin::UninstallRoad::UpdateModule,
                                  "C:\\bin\\zelvoupdater.exe",
                                  plainUpdaterArguments("", "D:\\Games\\App"),
                                  "UNDEFINED"},
                      RequestCase{"a negative flag chooses the updater",
                                  {"4000", "0", kUrl, "D:\\Games\\App", "", "", "-1", ""},
                                  skin::UninstallRoad::NewUpdater,
                                  "zelvoupdater.exe",
                                  plainUpdaterArguments(kUrl, "D:\\Games\\App"),
                                  kUrl},
                      RequestCase{"a folder ending in a backslash and a URL with blanks and quotes stay whole",
                                  {"4000", "0", "http://h/a b?\"q\"", "D:\\My Games\\App\\", "", "C:\\bin", "1", ""},
                                  skin::UninstallRoad::NewUpdater,
                                  "C:\\bin\\zelvoupdater.exe",
                                  plainUpdaterArguments("http://h/a b?\"q\"", "D:\\My Games\\App\\"),
                                  "http://h/a b?\"q\""}));

TEST(UninstallRequestTest, TheDriverFolderChangesNothing)
{
    // Window 4660 is not 0, so the handle options are part of the comparison too.
    Arguments withoutDriver{"4000", "4660", kUrl, "D:\\Games\\App", "", "C:\\bin", "1", "Setup"};
    Arguments withDriver = withoutDriver;
    // Index 4 is the driver folder, the one difference between the two command lines.
    withDriver[4] = "D:\\Games\\App\\launcher";
    for (const char* flag : {"0", "1"})
    {
        // Index 6 is the flag; setting it in both lines runs the comparison once for either road.
        withoutDriver[6] = withDriver[6] = flag;
        const skin::UninstallRequest a = skin::parseUninstallRequest(withoutDriver);
        const skin::UninstallRequest b = skin::parseUninstallRequest(withDriver);
        EXPECT_EQ(skin::uninstallRoad(a.newUpdaterFlag), skin::uninstallRoad(b.newUpdaterFlag));
        EXPECT_EQ(skin::updaterProgramPath(a.updaterFolder), skin::updaterProgramPath(b.updaterFolder));
        EXPECT_EQ(skin::updaterArguments(a.window, a.url, a.gameFolder),
                  skin::updaterArguments(b.window, b.url, b.gameFolder));
        // The module's driverFolder is left out of the comparison, since it does carry the
        // differing text.
        EXPECT_EQ(skin::moduleUninstallParams(a).rootUrl, skin::moduleUninstallParams(b).rootUrl);
        EXPECT_EQ(skin::moduleUninstallParams(a).destination, skin::moduleUninstallParams(b).destination);
    }
}

TEST(UninstallRequestTest, ACommandLineThatDoesNotFitIsRefused)
{
    const Arguments good{"4000", "0", kUrl, "D:\\Games\\App", "", "C:\\bin", "1", ""};
    // The unchanged line must pass first, so that a refusal below can only come from the one value
    // that was replaced. It also shows that an empty driver folder and caption are accepted.
    EXPECT_NO_THROW(skin::parseUninstallRequest(good));
    // Ports 0 and 65536 lie just outside 1 to 65535, and windows -1 and 4294967296 just outside
    // the 32-bit range. "40x", "1.5" and "0x1" begin with a digit but are not decimal numbers to
    // their end, and the empty text has no number at all.
    for (const auto& [index, value] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "0"}, {0, "65536"}, {0, "40x"}, {1, "-1"}, {1, "4294967296"}, {1, ""}, {6, "1.5"}, {6, "0x1"}})
    {
        Arguments bad = good;
        bad[index] = value;
        EXPECT_THROW(skin::parseUninstallRequest(bad), std::invalid_argument) << index << " = " << value;
    }
    // Seven arguments: the count is refused even though those present are valid.
    EXPECT_THROW(skin::parseUninstallRequest(Arguments(good.begin(), good.end() - 1)), std::invalid_argument);
}

} // namespace
