#include "updater/distribution/Wraps.h"

#include "updater/distribution/DistrManager.h"
#include "updater/distribution/StreamCopy.h"
#include "updater/distribution/testing/DistributionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using namespace distributiontest;
using Patcher::ControlEntry;
using Patcher::ControlEntryPtr;
using Patcher::DistrManager;
using Patcher::EntryWrap;

class EntryWrapTest : public ::testing::Test
{
protected:
    EntryWrapTest()
    {
        writeHostFile(game_.outsideHost() + "/items/1", content_);
        std::filesystem::create_directories(game_.host(".qiv.tmp.dir"));
    }

    // The source folder beside the game folder, in Windows form through drive Z:.
    std::string source() const
    {
        std::string path = "Z:" + game_.outsideHost();
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    ControlEntryPtr entry() const
    {
        std::string sha1;
        Patcher::sha1OfText(content_, sha1);
        auto item = std::make_shared<ControlEntry>();
        ControlEntry::parse("0|Data\\a.bin|" + sha1 + "||items\\1|0|" + std::to_string(content_.size()), *item);
        item->rootIndex = Patcher::RootStorage::instance().map(source());
        return item;
    }

    EngineSingletons singletons_;
    GameFolder game_;
    const std::string content_ = "the item's bytes";
};

// The single-item pass asks isRequired when it pushes the wrap; by the time the download thread
// reaches it, an earlier job (a pack of the same stage) may have placed the item.
TEST_F(EntryWrapTest, AnItemPlacedBeforeItsTurnIsNeitherFetchedNorHandled)
{
    DistrManager manager(source(), game_.windows(), nullptr);
    const ControlEntryPtr item = entry();
    EntryWrap wrap(manager, item);
    ASSERT_TRUE(wrap.isRequired());

    // A fetch would now fail: the source no longer has the item.
    std::filesystem::remove(game_.outsideHost() + "/items/1");
    writeHostFile(game_.host("Data/a.bin"), content_);
    manager.cache().addEntry(item->key(), item->sha1, item->size,
                             Patcher::fileModificationTime(game_.windows() + "\\Data\\a.bin"));
    EXPECT_FALSE(wrap.isRequired());
    wrap.download();
    wrap.handle();

    EXPECT_EQ(content_, readHostFile(game_.host("Data/a.bin")));
    EXPECT_TRUE(manager.cache().has(item->key(), item->sha1));
    EXPECT_TRUE(std::filesystem::is_empty(game_.host(".qiv.tmp.dir")));
}

} // namespace
