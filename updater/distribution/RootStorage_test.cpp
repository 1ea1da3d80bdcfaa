/*
 * Checks how RootStorage numbers texts, folds letter case, logs new entries and behaves when
 * several threads intern at once. The store is a singleton, so the fixture creates it before each
 * test and destroys it afterwards; without that, numbers from one test would shift those of the
 * next.
 */
#include "updater/distribution/RootStorage.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Patcher::RootStorage;

class RootStorageTest : public ::testing::Test
{
protected:
    RootStorageTest() { RootStorage::create(); }
    ~RootStorageTest() override { RootStorage::destroy(); }

    RootStorage& storage() { return RootStorage::instance(); }
};

TEST_F(RootStorageTest, TextsThatDifferOnlyInLetterCaseShareTheFirstIndexAndText)
{
    EXPECT_EQ(0, storage().map("Data\\File.pak"));
    EXPECT_EQ(0, storage().map("data\\file.pak"));
    EXPECT_EQ(1, storage().map("data\\other.pak"));
    EXPECT_EQ("Data\\File.pak", storage().root(0));
    EXPECT_EQ("data\\file.pak", storage().entry(0)->key);
    // Two texts are stored under 0 and 1, so 2 is the first index past the end.
    EXPECT_THROW(storage().entry(2), std::out_of_range);
    EXPECT_THROW(storage().entry(-1), std::out_of_range);
}

TEST_F(RootStorageTest, OnlyAsciiLettersAreFolded)
{
    // The two spellings differ in their second UTF-8 byte, 0x84 against 0xA4. Neither is an ASCII
    // letter, so the keys stay different.
    const int upper = storage().map("\xC3\x84.pak"); // A with diaeresis, upper case
    const int lower = storage().map("\xC3\xA4.pak");
    EXPECT_NE(upper, lower);
}

TEST_F(RootStorageTest, ANewRootIsLoggedOnceWhenAsked)
{
    LogCapture capture;
    storage().map("quiet");
    const int index = storage().map("http://cdn.example/files/1.0/", true);
    // Differs from the call before only in the case of the scheme, so it finds the existing entry
    // and logs nothing.
    storage().map("HTTP://cdn.example/files/1.0/", true);
    EXPECT_EQ(std::vector<std::string>{"mapped {" + std::to_string(index) + "} -> http://cdn.example/files/1.0/"},
              capture.texts(Poco::Message::PRIO_INFORMATION));
}

TEST_F(RootStorageTest, ThreadsInterningTheSameTextsAgreeOnEveryIndex)
{
    const int texts = 500;
    const int threads = 4;
    std::vector<std::vector<int>> seen(threads, std::vector<int>(texts));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            for (int i = 0; i < texts; ++i)
            {
                // Each thread writes the texts in its own letter case and order.
                const int n = (t % 2 == 0) ? i : texts - 1 - i;
                const std::string text = (t < 2 ? "ITEM" : "item") + std::to_string(n);
                // Needs no lock: each thread writes only to its own row, and n takes each value
                // from 0 to 499 once.
                seen[t][n] = storage().map(text);
            }
        });
    }
    // The rows are read below only after all the writers have ended.
    for (auto& worker : workers)
        worker.join();
    std::vector<bool> used(texts, false);
    for (int i = 0; i < texts; ++i)
    {
        for (int t = 1; t < threads; ++t)
            EXPECT_EQ(seen[0][i], seen[t][i]) << "text " << i;
        ASSERT_GE(seen[0][i], 0);
        ASSERT_LT(seen[0][i], texts);
        // 500 texts with different indexes, all from 0 to 499, leave no gap and no duplicate.
        EXPECT_FALSE(used[seen[0][i]]) << "index given twice";
        used[seen[0][i]] = true;
        // Checks the key and not the text, since the text keeps the case of whichever thread came
        // first.
        EXPECT_EQ("item" + std::to_string(i), storage().entry(seen[0][i])->key);
    }
}

// Uses no fixture, so no store exists when instance() is called.
TEST(RootStorageSingletonTest, UseBeforeCreationIsRefused)
{
    try
    {
        RootStorage::instance();
        FAIL() << "no exception";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ("Singleton object 'Patcher::RootStorage' does not created yet.", e.what());
    }
}

} // namespace
