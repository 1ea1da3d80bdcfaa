/*
 * Checks the cache's write order, budget, registration errors, failure isolation and shutdown,
 * mostly with an owner that records its chunks in memory and finally with two real file writers.
 * The cache's thread calls RecordingOwner::writeChunk, and a closed gate blocks that thread, which
 * lets a test observe put or removeObserver waiting. In tests that queue chunks for a
 * RecordingOwner, the owner outlives the cache, because the destructor may still write to it.
 */
#include "downloader/AsyncFileWriter.h"
#include "downloader/FileActiveCache.h"

#include "common/testing/TestMachineRoot.h"
#include "platform/MappedFile.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// An owner that records what it is handed, can be held back, and can fail.
class RecordingOwner final : public vav::ActiveCacheObserver
{
public:
    void writeChunk(const std::shared_ptr<vav::FileChunk>& chunk) override
    {
        // The gate comes first, then the failure, so a chunk that fails is not recorded.
        if (gate)
            gate->wait();
        if (failWith)
            throw std::runtime_error(failWith);
        std::lock_guard<std::mutex> lock(mutex);
        // Offset and bytes in one string: the chunk at offset 4 becomes 4:ab.
        written.push_back(std::to_string(chunk->offset) + ":" + chunk->data);
    }

    std::vector<std::string> chunks()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

    // Points to a future owned by the test; null means that writes are not held back.
    std::shared_future<void>* gate = nullptr;
    // The text to throw from writeChunk, or null to succeed.
    const char* failWith = nullptr;
    std::mutex mutex;
    std::vector<std::string> written;
};

TEST(FileActiveCache, ChunksOfOneOwnerAreWrittenInTheirOrder)
{
    RecordingOwner owner;
    {
        vav::FileActiveCache cache(1 << 20);
        cache.addObserver(&owner);
        for (int i = 0; i < 50; ++i)
            cache.put(&owner, "ab", 2, i * 2);
        // Waits for the writes, so the count below does not depend on the thread's speed.
        cache.removeObserver(&owner);
    }
    const auto chunks = owner.chunks();
    ASSERT_EQ(50u, chunks.size());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(std::to_string(i * 2) + ":ab", chunks[static_cast<std::size_t>(i)]);
}

TEST(FileActiveCache, AnOverdrawnBudgetHoldsTheNextPutUntilAChunkIsWritten)
{
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    RecordingOwner owner;
    owner.gate = &gate;
    vav::FileActiveCache cache(10);
    cache.addObserver(&owner);

    const std::string hundred(100, 'x');
    cache.put(&owner, hundred.data(), 100, 0); // accepted: the budget goes to -90
    // Runs on its own thread because it blocks. When the first chunk is written the budget returns
    // from -90 to 10, and this put takes it to 9.
    auto second = std::async(std::launch::async, [&]() { cache.put(&owner, "y", 1, 100); });
    // 300 ms spans more than one of put's 100 ms rechecks. The result is only stored here: a fatal
    // assertion before the gate opens would leave the cache's thread blocked and its destructor
    // waiting.
    const bool heldBack = second.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    open.set_value();
    second.get();
    cache.removeObserver(&owner);
    EXPECT_TRUE(heldBack);
    EXPECT_EQ(2u, owner.chunks().size());
}

struct MisuseCase
{
    const char* name;
    std::function<void(vav::FileActiveCache&, RecordingOwner&)> call;
    const char* text;
};

void PrintTo(const MisuseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CacheMisuseTest : public ::testing::TestWithParam<MisuseCase>
{};

// Each case gets a fresh cache and an owner that is not registered yet.
TEST_P(CacheMisuseTest, IsALogicError)
{
    vav::FileActiveCache cache(1000);
    RecordingOwner owner;
    try
    {
        GetParam().call(cache, owner);
        FAIL() << "accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(GetParam().text, e.what());
    }
}

// The two unknown-owner texts differ because put looks the owner up through stateOf, while
// removeObserver fails in waitUntilWritten.
INSTANTIATE_TEST_SUITE_P(
    Registration, CacheMisuseTest,
    ::testing::Values(MisuseCase{"twice",
                                 [](vav::FileActiveCache& c, RecordingOwner& o) {
                                     c.addObserver(&o);
                                     c.addObserver(&o);
                                 },
                                 "Observer is already registered"},
                      MisuseCase{"remove unknown",
                                 [](vav::FileActiveCache& c, RecordingOwner& o) { c.removeObserver(&o); },
                                 "Observer is not registered"},
                      MisuseCase{"put for unknown",
                                 [](vav::FileActiveCache& c, RecordingOwner& o) { c.put(&o, "x", 1, 0); },
                                 "Observer is missing"}));

TEST(FileActiveCache, AFailingOwnerIsCutOffWhileOthersAreStillWritten)
{
    RecordingOwner failing;
    failing.failWith = "disk on fire";
    RecordingOwner healthy;
    vav::FileActiveCache cache(1 << 20);
    cache.addObserver(&failing);
    cache.addObserver(&healthy);

    cache.put(&failing, "a", 1, 0);
    cache.put(&healthy, "b", 1, 0);
    // drain returns only after the write was tried, so the failure is already on record for the
    // put below. It leaves the owner registered, which is why removeObserver still works later.
    EXPECT_THROW(cache.drain(&failing), Poco::Exception);
    try
    {
        cache.put(&failing, "c", 1, 1);
        FAIL() << "a failed owner could queue more";
    }
    catch (const Poco::Exception& e)
    {
        // The prefix is added by writeOne, which builds the stored text from the kind of exception
        // it caught.
        EXPECT_EQ("std::exception: disk on fire", e.message());
    }
    cache.put(&healthy, "d", 1, 1);
    cache.removeObserver(&failing);
    cache.removeObserver(&healthy);
    EXPECT_EQ((std::vector<std::string>{"0:b", "1:d"}), healthy.chunks());
}

TEST(FileActiveCache, RemoveObserverReturnsOnlyOnceEverythingIsWritten)
{
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    RecordingOwner owner;
    owner.gate = &gate;
    vav::FileActiveCache cache(1 << 20);
    cache.addObserver(&owner);
    cache.put(&owner, "a", 1, 0);
    cache.put(&owner, "b", 1, 1);
    // The gate keeps the first chunk inside writeChunk and the second in the queue, so the removal
    // has something to wait for.
    auto removal = std::async(std::launch::async, [&]() { cache.removeObserver(&owner); });
    const bool waited = removal.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    open.set_value();
    removal.get();
    EXPECT_TRUE(waited);
    EXPECT_EQ(2u, owner.chunks().size());
}

// There is no removeObserver here: closing the inner scope must itself get the 20 chunks written.
TEST(FileActiveCache, DestructionWritesWhatIsStillQueued)
{
    RecordingOwner owner;
    {
        vav::FileActiveCache cache(1 << 20);
        cache.addObserver(&owner);
        for (int i = 0; i < 20; ++i)
            cache.put(&owner, "z", 1, i);
    }
    EXPECT_EQ(20u, owner.chunks().size());
}

// A failed page-in of a mapped view (the file was cut under the writer) fails its writer only.
TEST(FileActiveCache, AnInPageErrorFailsOnlyTheWriterWhoseFileFaulted)
{
    TestMachineRoot root;
    vav::FileActiveCache cache(1 << 20);
    const vav::DownloadIdentity identity{"http://example.test/a", 0, 1048576, ""};
    // The mode is process-wide, so it is Mapped only while the two writers are made and then set
    // back for later tests.
    vav::File::setDefaultWriteMode(vav::File::WriteMode::Mapped);
    vav::AsyncFileWriter cut(root.folder() + "/cut.bin", 1048576, cache, nullptr, identity);
    vav::AsyncFileWriter healthy(root.folder() + "/healthy.bin", 1048576, cache, nullptr, identity);
    vav::File::setDefaultWriteMode(vav::File::WriteMode::Positional);

    const std::string block(4096, 'q');
    cut.write(block.data(), 4096, 0);
    healthy.write(block.data(), 4096, 0);
    // Makes sure the first write has mapped its view before the file is cut. Offset 4096 lies in
    // the same 524288-byte block, so the next write reuses that view and touches a page the file
    // no longer has.
    cache.drain(&cut);
    // Cut the first target to nothing behind its writer's back: its mapped view now faults.
    ASSERT_EQ(0, ::truncate((root.folder() + "/cut.bin").c_str(), 0));
    cut.write(block.data(), 4096, 4096);
    healthy.write(block.data(), 4096, 4096);

    try
    {
        cache.drain(&cut);
        FAIL() << "the fault went unnoticed";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ("StructuredException, code: 3221225478", e.message());
    }
    EXPECT_THROW(cut.write(block.data(), 4096, 8192), Poco::Exception);
    EXPECT_NO_THROW(healthy.write(block.data(), 4096, 8192));
    EXPECT_NO_THROW(cache.drain(&healthy));
    // The pieces at 0, 4096 and 8192 touch one another and are recorded as a single range of 3 *
    // 4096 = 12288 bytes.
    EXPECT_EQ((std::vector<vav::Range>{{0, 12288}}), healthy.metadata()->ranges());
}

} // namespace
