/*
 * Checks which identity the decoder gets for root's games, and how the two environment settings
 * change the id range. The first test fills a range of three ids, one by a running process and two
 * by held identities, so the outcome of each further request is known beforehand. It needs real
 * root and is skipped otherwise. The second runs one body over a table of settings and clears the
 * environment after each case.
 */
#include "updatemodule/DecoderProcess.h"

#include "updatemodule/ModuleText.h"
#include "updatemodule/testing/TestPeer.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace {

using updatemodule::DecoderIdentity;
using updatemodule::DecoderIdRange;

// The decoder of root's games runs as an id of its own range that no process has and no other
// decoder of the module holds: no one else may signal, trace or write through it.
TEST(DecoderIdentityTest, RootsGamesGetAnUnusedIdOfTheRangeThatNoOtherDecoderHolds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the decoder's identity is dropped from root's";
    testsupport::TempFolder work;
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.folder("game"))));
    ASSERT_TRUE(folder.isOpen());
    ASSERT_EQ(0u, folder.user().uid);
    const DecoderIdRange range{2147483000u, 3};
    // Lives to the end of the test, so 2147483000 stays in use by a process and the search has to
    // pass on to 2147483001.
    const updatemoduletest::ProcessAs other(range.first);

    // Optional so that the test can give up this identity, and with it the hold on its id, before
    // the others go.
    std::optional<DecoderIdentity> first = updatemodule::decoderIdentity(folder, range);
    const DecoderIdentity second = updatemodule::decoderIdentity(folder, range);
    // Nothing is left here: a process has the first id, and the two identities above hold the
    // other two.
    const DecoderIdentity none = updatemodule::decoderIdentity(folder, range);
    EXPECT_TRUE(first->change && first->usable);
    EXPECT_EQ(range.first + 1, first->uid);
    EXPECT_EQ(range.first + 1, first->gid);
    EXPECT_EQ(range.first + 2, second.uid);
    EXPECT_EQ(range.first + 2, second.gid);
    EXPECT_FALSE(none.usable) << "every id is a process's or another decoder's";
    // Once its decoder is done, the id serves the next one.
    first.reset();
    // The second identity still holds 2147483002, so the released 2147483001 is the one id that
    // can come back.
    EXPECT_EQ(range.first + 1, updatemodule::decoderIdentity(folder, range).uid);
}

struct RangeCase
{
    const char* first; // nullptr: not set
    const char* count;
    std::uint32_t wantedFirst;
    std::uint32_t wantedCount;
};

class DecoderIdRangeTest : public ::testing::TestWithParam<RangeCase>
{
protected:
    // The environment belongs to the whole process, so a value left set would reach the next case,
    // such as one that expects the default.
    void TearDown() override
    {
        ::unsetenv("ZELVO_QIV_DECODER_ID_FIRST");
        ::unsetenv("ZELVO_QIV_DECODER_ID_COUNT");
    }
};

TEST_P(DecoderIdRangeTest, TheSettingsGiveTheRangeAndAnythingElseKeepsTheDefault)
{
    if (GetParam().first)
        ::setenv("ZELVO_QIV_DECODER_ID_FIRST", GetParam().first, 1);
    if (GetParam().count)
        ::setenv("ZELVO_QIV_DECODER_ID_COUNT", GetParam().count, 1);
    const DecoderIdRange range = DecoderIdRange::fromEnvironment();
    EXPECT_EQ(GetParam().wantedFirst, range.first);
    EXPECT_EQ(GetParam().wantedCount, range.count);
}

// A refused first id takes its count with it: 4294967290 with 16 ids would pass the upper limit,
// so the count is 65536 again and not 16. A count alone is taken with the default first id.
INSTANTIATE_TEST_SUITE_P(
    Settings, DecoderIdRangeTest,
    ::testing::Values(RangeCase{nullptr, nullptr, 2147418112u, 65536}, RangeCase{"3000000000", "16", 3000000000u, 16},
                      RangeCase{nullptr, "1", 2147418112u, 1}, RangeCase{"0", nullptr, 2147418112u, 65536},
                      RangeCase{"4294967290", "16", 2147418112u, 65536}, RangeCase{"12x", "0", 2147418112u, 65536}));

} // namespace
