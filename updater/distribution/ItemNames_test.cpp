// Names from distribution files and from the cache never reach outside the game folder: the
// same hostile texts are refused by every reader they can come through.
#include "updater/distribution/ItemNames.h"

#include "common/UpdaterError.h"
#include "updater/distribution/Cache.h"
#include "updater/distribution/ControlFile.h"
#include "updater/distribution/InstalledVersion.h"
#include "updater/distribution/VersionInfo.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

using namespace distributiontest;
using Patcher::Cache;
using Patcher::ControlEntry;

// Forty hexadecimal digits, so it passes isSha1Text and a refusal comes from another field of the
// line.
const std::string goodSha1 = "0123456789abcdef0123456789abcdef01234567";

enum class Field
{
    path,
    sha1,
    version
};

struct HostileCase
{
    const char* label;
    std::string text;
    Field field;
};

// Lets GoogleTest print the label of a failing case instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const HostileCase& hostile)
{
    return out << hostile.label;
}

// Feeds one hostile text through the readers. The helpers take or build the input around it and
// answer true only when it is refused in the expected way, so a reader that accepts it shows up as
// a failed expectation.
class TraversalTest : public ::testing::TestWithParam<HostileCase>
{
protected:
    // The cache file and the installed version record are written below this folder, so it has to
    // exist before a test body runs.
    TraversalTest() { std::filesystem::create_directories(game_.host(".qiv.meta.dir")); }

    bool controlLineRefused(const std::string& line)
    {
        ControlEntry entry;
        try
        {
            ControlEntry::parse(line, entry);
        }
        catch (const InvalidDistr&)
        {
            // Only InvalidDistr counts as a refusal; another exception leaves the helper and fails
            // the test.
            return true;
        }
        return false;
    }

    bool versionInfoRefused(const std::string& text)
    {
        writeHostFile(game_.host("version-info.txt"), text);
        Patcher::VersionInfo info;
        try
        {
            info.load(game_.windows() + "\\version-info.txt");
        }
        catch (const InvalidDistr&)
        {
            return true;
        }
        return false;
    }

    // The cache file holds one line with the text in the given column; the whole file is
    // set aside and the cache starts empty.
    bool cacheLineRefused(const std::string& line)
    {
        writeHostFile(game_.host(".qiv.meta.dir/.qiv.cache.txt"), line + "\r\n");
        Cache cache(game_.windows(), ".qiv.meta.dir\\.qiv.cache.txt");
        // A refusal shows in three ways: no bytes are counted, the cache reports a change and the
        // file is gone from its place.
        return cache.totalSize() == 0 && cache.changed() && !hostExists(game_.host(".qiv.meta.dir/.qiv.cache.txt"));
    }

    // Builds a version information text with one distribution and no delta; the two parameters are
    // the places for a hostile value, the rest stays fixed.
    std::string distribution(const std::string& version, const std::string& hash)
    {
        return "distribution {1}\nversion=" + version + "\ntype=full\nenv=live\nfiles=f\ncontrol-hash=" + hash
               + "\ndeleted-control-hash=\ncompressed-size=1\nsize=1\n\ndelta {0}\n";
    }

    GameFolder game_;
    EngineSingletons singletons_;
};

// The table supplies the texts only; the readers are listed in the branches, so a new reader needs
// its own line here.
TEST_P(TraversalTest, IsRefusedByEveryReaderItCanComeThrough)
{
    const std::string& text = GetParam().text;
    switch (GetParam().field)
    {
    case Field::path:
    {
        EXPECT_FALSE(Patcher::isSafeItemName(text));
        // The same text goes into different columns, with valid values in the others, so each of
        // these expectations tests one column alone.
        EXPECT_TRUE(controlLineRefused("0|" + text + "|" + goodSha1 + "||a.pak|0|1")) << "item path";
        EXPECT_TRUE(controlLineRefused("2|" + text + "|")) << "deleted path";
        EXPECT_TRUE(controlLineRefused("0|a.pak|" + goodSha1 + "||" + text + "|0|1")) << "container";
        EXPECT_TRUE(cacheLineRefused(text + "|" + goodSha1 + "|1|2")) << "cache line";
        Cache cache(game_.windows(), ".qiv.meta.dir\\.qiv.cache.txt");
        EXPECT_THROW(cache.addEntry(text, goodSha1, 1, 2), InvalidDistr);
        EXPECT_THROW(cache.add(text, 1, 2), InvalidDistr);
        EXPECT_THROW(Patcher::joinInsideFolder(game_.windows(), text), InvalidDistr);
        break;
    }
    case Field::sha1:
    {
        EXPECT_FALSE(Patcher::isSha1Text(text));
        EXPECT_TRUE(controlLineRefused("0|a.pak|" + text + "||a.pak|0|1")) << "sha1";
        EXPECT_TRUE(controlLineRefused("0|a.pak|" + goodSha1 + "|" + text + "|a.pak|0|1")) << "base sha1";
        EXPECT_TRUE(versionInfoRefused(distribution("1.0", text))) << "control-hash";
        EXPECT_TRUE(cacheLineRefused("a.pak|" + text + "|1|2")) << "cache line";
        Cache cache(game_.windows(), ".qiv.meta.dir\\.qiv.cache.txt");
        EXPECT_THROW(cache.addEntry("a.pak", text, 1, 2), InvalidDistr);
        break;
    }
    case Field::version:
    {
        EXPECT_FALSE(Patcher::isSafeVersion(text));
        EXPECT_TRUE(versionInfoRefused(distribution(text, goodSha1))) << "distribution version";
        // Here the version sits in a delta block and no distribution is given, so the delta's own
        // version is what gets refused.
        EXPECT_TRUE(versionInfoRefused("distribution {0}\ndelta {1}\nversion=" + text
                                       + "\nfiles=f\ncompressed-size=1\ncontrol-hash=" + goodSha1 + "\n"))
            << "delta version";
        EXPECT_THROW(Patcher::controlFileLocalName(Patcher::ControlFileKind::files, text), InvalidDistr);
        writeHostFile(game_.host(".qiv.meta.dir/.qiv.installed.control.txt"), text);
        std::string version = "kept";
        // read catches the exception itself, so the refusal shows as false with the marker text
        // kept.
        EXPECT_FALSE(Patcher::InstalledVersion::read(game_.windows() + "\\.qiv.meta.dir", version));
        EXPECT_EQ("kept", version);
        break;
    }
    }
    EXPECT_FALSE(hostExists(game_.outsideHost() + "/x"));
}

// The texts fail for different reasons: "a/../../x" is refused at its second component, wherever
// the path would end; Sha1NotHex has the full 40 characters and fails only on its final z;
// VersionParent has no separator, so only the comparison with ".." catches it.
INSTANTIATE_TEST_SUITE_P(
    Hostile, TraversalTest,
    ::testing::Values(
        HostileCase{"ParentStep", "..\\x", Field::path}, HostileCase{"DrivePath", "C:\\x", Field::path},
        HostileCase{"HostAbsolute", "/etc/x", Field::path}, HostileCase{"ClimbsOutHalfway", "a/../../x", Field::path},
        HostileCase{"LeadingSeparator", "\\x", Field::path}, HostileCase{"EmptyComponent", "a\\\\x", Field::path},
        HostileCase{"DotComponent", "a\\.\\x", Field::path}, HostileCase{"StreamName", "a.pak:hidden", Field::path},
        HostileCase{"ControlCharacter", "a\x01.pak", Field::path}, HostileCase{"Sha1Traversal", "../x", Field::sha1},
        HostileCase{"Sha1TooShort", "0123456789abcdef", Field::sha1},
        HostileCase{"Sha1NotHex", "0123456789abcdef0123456789abcdef0123456z", Field::sha1},
        HostileCase{"VersionTraversal", "1/../..", Field::version},
        HostileCase{"VersionBackslash", "1\\x", Field::version}, HostileCase{"VersionParent", "..", Field::version}),
    [](const ::testing::TestParamInfo<HostileCase>& paramInfo) { return paramInfo.param.label; });

struct SafeNameCase
{
    const char* label;
    const char* name;
};
DISTRIBUTION_TEST_PRINTS_LABEL(SafeNameCase)

class SafeNameTest : public ::testing::TestWithParam<SafeNameCase>
{};

// The counterpart of the hostile table: it keeps the checks from becoming so strict that ordinary
// names are lost.
TEST_P(SafeNameTest, IsAcceptedAndJoinedBelowTheFolder)
{
    GameFolder game;
    EXPECT_TRUE(Patcher::isSafeItemName(GetParam().name));
    const std::string joined = Patcher::joinInsideFolder(game.windows(), GetParam().name);
    EXPECT_EQ(0u, joined.find(game.windows() + "\\")) << joined;
}

// DotsInsideNames passes because only components equal to "." or ".." are refused; "a..b" and
// "..." are neither.
INSTANTIATE_TEST_SUITE_P(Names, SafeNameTest,
                         ::testing::Values(SafeNameCase{"Plain", "a.pak"}, SafeNameCase{"Nested", "Data\\Maps\\A.pak"},
                                           SafeNameCase{"ForwardSlashes", "data/maps/a.pak"},
                                           SafeNameCase{"MetadataName", ".qiv.meta.dir\\.qiv.cache.txt"},
                                           SafeNameCase{"DotsInsideNames", "a..b\\...\\c"},
                                           SafeNameCase{"Blanks", "My Game\\read me.txt"}),
                         [](const ::testing::TestParamInfo<SafeNameCase>& paramInfo) { return paramInfo.param.label; });

// A symbolic link inside the game folder that points outside it is never followed.
class SymlinkedFolderTest : public ::testing::Test
{
protected:
    // Linked leads out of the game folder and Alias leads to Inner, which stays inside, so the
    // tests can compare a refused link with an accepted one.
    SymlinkedFolderTest()
    {
        std::filesystem::create_directories(game_.host(".qiv.meta.dir"));
        writeHostFile(game_.outsideHost() + "/secret.txt", "outside");
        std::filesystem::create_directory_symlink(game_.outsideHost(), game_.host("Linked"));
        writeHostFile(game_.host("Inner/real.txt"), "inside");
        std::filesystem::create_directory_symlink(game_.host("Inner"), game_.host("Alias"));
    }

    GameFolder game_;
    EngineSingletons singletons_;
};

TEST_F(SymlinkedFolderTest, JoinRefusesALinkLeadingOutAndAcceptsOneStayingInside)
{
    // The link is named Linked, and the lower case spelling must find it too. If it did not, the
    // walk would stop at a component that does not exist and accept the name.
    EXPECT_THROW(Patcher::joinInsideFolder(game_.windows(), "linked\\secret.txt"), InvalidDistr);
    EXPECT_THROW(Patcher::joinInsideFolder(game_.windows(), "Linked"), InvalidDistr);
    // The component "new" does not exist, but the walk meets the link before it and refuses there.
    EXPECT_THROW(Patcher::joinInsideFolder(game_.windows(), "Linked\\new\\file.txt"), InvalidDistr);
    EXPECT_NO_THROW(Patcher::joinInsideFolder(game_.windows(), "alias\\real.txt"));
    // A link to the game folder itself resolves to a path equal to the folder, which liesInside
    // accepts.
    std::filesystem::create_directory_symlink(game_.host(), game_.host("Self"));
    EXPECT_NO_THROW(Patcher::joinInsideFolder(game_.windows(), "self\\inner\\real.txt"));
}

TEST_F(SymlinkedFolderTest, FileLinksLeadingOutOrNowhereAreRefused)
{
    std::filesystem::create_symlink(game_.outsideHost() + "/secret.txt", game_.host("file-link.txt"));
    std::filesystem::create_symlink(game_.outsideHost() + "/missing.txt", game_.host("dangling.txt"));
    EXPECT_THROW(Patcher::joinInsideFolder(game_.windows(), "file-link.txt"), InvalidDistr);
    EXPECT_THROW(Patcher::joinInsideFolder(game_.windows(), "dangling.txt"), InvalidDistr);
}

TEST_F(SymlinkedFolderTest, TheCacheNeitherHashesNorKeepsNorDeletesThroughIt)
{
    const long mtime = 1500000000;
    // Size 7 is the length of "outside" and the time is set to match too, so the entries below do
    // not differ from the file in either.
    setModificationTime(game_.outsideHost() + "/secret.txt", mtime);
    {
        Cache cache(game_.windows(), ".qiv.meta.dir\\.qiv.cache.txt");
        EXPECT_THROW(cache.add("linked\\secret.txt", 7, mtime), InvalidDistr);
        // addEntry is expected to take this name, whose text is valid, so that it is refresh that
        // has to drop the entry.
        cache.addEntry("linked\\secret.txt", "0123456789abcdef0123456789abcdef01234567", 7, mtime);
        cache.refresh();
        Patcher::CacheEntry entry;
        EXPECT_FALSE(cache.find("linked\\secret.txt", entry)) << "refresh keeps no entry reached through the link";

        // Entered again because refresh dropped it; removeAllFiles must then cope with the link by
        // itself.
        cache.addEntry("linked\\secret.txt", "0123456789abcdef0123456789abcdef01234567", 7, mtime);
        std::set<std::string> folders;
        cache.removeAllFiles(folders, nullptr);
    }
    // The content shows that the file was neither deleted nor rewritten through the link.
    EXPECT_EQ("outside", readHostFile(game_.outsideHost() + "/secret.txt"));
}

} // namespace
