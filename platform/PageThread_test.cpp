#include "platform/PageThread.h"

#include "platform/CheckedMutex.h"
#include "platform/ProcessStart.h"
#include "platform/RegistryStore.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::RegistryStore;

constexpr int kStringValue = 1;

// A store at the folder, with its readers' copy when asked.
std::unique_ptr<RegistryStore> storeIn(const std::string& folder, bool withCopy)
{
    return std::make_unique<RegistryStore>(
        folder + "/HKLM.db", 0600,
        [folder] {
            fs::create_directories(folder);
            return 0;
        },
        withCopy ? folder + "/HKLM-copy.db" : std::string());
}

void write(RegistryStore& store, const std::string& text)
{
    RegistryStore::Value value;
    value.type = kStringValue;
    value.bytes = text;
    store.writeValue({"Config"}, "port", value);
}

std::string read(RegistryStore& store)
{
    RegistryStore::Value value;
    return store.readValue({"Config"}, "port", value) ? value.bytes : "(none)";
}

// Another process's writer in the middle of its commit: no reader may read the store meanwhile.
class CommittingWriter
{
public:
    explicit CommittingWriter(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK
            || sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("the store cannot be locked");
    }
    ~CommittingWriter()
    {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(_db);
    }
    CommittingWriter(const CommittingWriter&) = delete;
    CommittingWriter& operator=(const CommittingWriter&) = delete;

private:
    sqlite3* _db = nullptr;
};

struct PlantedWaitCase
{
    const char* name;
    // Runs on the thread that serves pages; folder: a fresh folder of the case's.
    std::function<void(const std::string& folder)> wait;
    const char* named;
    // Runs before, on a thread that may wait.
    std::function<void(const std::string& folder)> prepare = [](const std::string&) {};
};

void PrintTo(const PlantedWaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedWaitDeathTest : public ::testing::TestWithParam<PlantedWaitCase>
{};

// A wait of the stand-ins met where pages are served ends a test build at the wait itself.
TEST_P(PlantedWaitDeathTest, EndsTheTestBuildAtTheWait)
{
    ASSERT_TRUE(platform::waitChecksOn());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const platform::test::TestRoot root;
    const std::string folder = root.path() + "/registry";
    GetParam().prepare(folder);
    EXPECT_DEATH(
        {
            const platform::PageThreadMark servingPages;
            GetParam().wait(folder);
        },
        std::string("the thread that serves pages was about to wait: ") + GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PlantedWaitDeathTest,
    ::testing::Values(PlantedWaitCase{"KeyMadeInTheStore",
                                      [](const std::string& folder) { storeIn(folder, true)->createKey({"Made"}); },
                                      "the settings store's commit"},
                      PlantedWaitCase{"ChildsExecReport",
                                      [](const std::string&) {
                                          platform::ProcessStartOptions options;
                                          options.program = "/bin/true";
                                          options.arguments = {"/bin/true"};
                                          platform::startProcess(options);
                                      },
                                      "a child's exec report"}),
    [](const ::testing::TestParamInfo<PlantedWaitCase>& planted) { return std::string(planted.param.name); });

class PageThreadStoreTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    const std::string folder = root.path() + "/registry";
};

// While another writer commits, the thread that serves pages reads what the readers' copy
// holds, at once, where any other thread waits for the commit.
TEST_F(PageThreadStoreTest, AReadThatMeetsACommitTakesTheReadersCopy)
{
    write(*storeIn(folder, true), "1");
    const CommittingWriter writer(folder + "/HKLM.db");
    const platform::PageThreadMark servingPages;
    EXPECT_EQ("1", read(*storeIn(folder, true)));
}

// The thread that serves pages writes without waiting for a writer that holds the store; what it
// wrote is read back at once, and in the store once the other writer is done. Later writes of
// other threads come after it.
TEST_F(PageThreadStoreTest, AWriteOfThePageThreadIsDoneInOrderOnAnotherThread)
{
    write(*storeIn(folder, true), "1");
    {
        auto writer = std::make_unique<CommittingWriter>(folder + "/HKLM.db");
        {
            const platform::PageThreadMark servingPages;
            auto store = storeIn(folder, true);
            write(*store, "2");
            EXPECT_EQ("2", read(*store));
            EXPECT_EQ(std::vector<std::string>{"port"}, store->valueNames({"Config"}));
            store->deleteValue({"Config"}, "port");
            EXPECT_EQ("(none)", read(*storeIn(folder, true)));
            EXPECT_TRUE(store->valueNames({"Config"}).empty());
            write(*store, "3");
        }
        writer.reset();
    }
    // This thread's write waits for the page thread's, asked before it.
    auto other = storeIn(folder, true);
    EXPECT_EQ("3", read(*other));
    write(*other, "4");
    EXPECT_EQ("4", read(*storeIn(folder, false)));
}

// A store not kept for the thread that serves pages is never opened there, even with another
// writer holding it: the read fails at once with why, and the store is read on a thread of its own
// for the reads that follow.
TEST_F(PageThreadStoreTest, AStoreNotKeptIsReadOffThePageThreadNeverOnIt)
{
    write(*storeIn(folder, false), "1");
    {
        const CommittingWriter writer(folder + "/HKLM.db");
        const platform::PageThreadMark servingPages;
        EXPECT_THROW(read(*storeIn(folder, false)), Poco::IOException);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string kept;
    while (kept != "1" && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const platform::PageThreadMark servingPages;
        try
        {
            kept = read(*storeIn(folder, false));
        }
        catch (const Poco::IOException&)
        {
        }
    }
    EXPECT_EQ("1", kept);
}

// Counts the calls after a read again of the files kept for the thread that serves pages.
class Reloads
{
public:
    Reloads()
    {
        platform::whenRegistryReloaded([this] {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_count;
            _changed.notify_all();
        });
    }
    ~Reloads() { platform::whenRegistryReloaded(nullptr); }
    Reloads(const Reloads&) = delete;
    Reloads& operator=(const Reloads&) = delete;

    // Until the thread that serves pages finds what it reads current (each look that does not asks
    // a read again, whose call is waited for); false when it never does.
    bool awaitCurrent()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            std::unique_lock<std::mutex> lock(_mutex);
            const int before = _count;
            lock.unlock();
            {
                const platform::PageThreadMark servingPages;
                if (platform::registryCurrentForPageThread())
                    return true;
            }
            lock.lock();
            if (!_changed.wait_until(lock, deadline, [this, before] { return _count > before; }))
                return false;
        }
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
};

// The thread that serves pages reads a store kept for it in memory: at once while another writer
// holds the file in its commit, and without a readers' copy. Another writer's commit is told
// before a request; what it changed is read once the file is read again off that thread.
TEST_F(PageThreadStoreTest, ThePageThreadReadsTheKeptStateAndAnotherWritersCommitOnceReadAgain)
{
    write(*storeIn(folder, false), "1");
    storeIn(folder, false)->keepForPageThread();
    Reloads reloads;
    ASSERT_TRUE(reloads.awaitCurrent());
    {
        const CommittingWriter writer(folder + "/HKLM.db");
        const platform::PageThreadMark servingPages;
        EXPECT_TRUE(platform::registryCurrentForPageThread());
        EXPECT_EQ("1", read(*storeIn(folder, false)));
        EXPECT_EQ(std::vector<std::string>{"Config"}, storeIn(folder, false)->subKeys({}));
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((folder + "/HKLM.db").c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "UPDATE key_values SET data = '2'", nullptr, nullptr, nullptr));
    sqlite3_close(other);
    {
        const platform::PageThreadMark servingPages;
        EXPECT_FALSE(platform::registryCurrentForPageThread());
        // The kept state, or the new one if the read again off the thread was quicker: never a
        // read of the file on this thread.
        const std::string seen = read(*storeIn(folder, false));
        EXPECT_TRUE(seen == "1" || seen == "2") << seen;
    }
    ASSERT_TRUE(reloads.awaitCurrent());
    const platform::PageThreadMark servingPages;
    EXPECT_EQ("2", read(*storeIn(folder, false)));
}

// A lock the thread that serves pages takes, held by another thread that then starts to wait:
// that thread would wait behind the wait. The planted waits are the real ones.
struct HeldLockCase
{
    const char* name;
    // Runs on a thread holding the lock; folder: a fresh folder of the case's.
    std::function<void(const std::string& folder)> wait;
    const char* named;
};

void PrintTo(const HeldLockCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldLockDeathTest : public ::testing::TestWithParam<HeldLockCase>
{};

TEST_P(HeldLockDeathTest, AWaitWhileHoldingALockThePageThreadTakesEndsTheTestBuild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const platform::test::TestRoot root;
    const std::string folder = root.path() + "/registry";
    EXPECT_DEATH(
        {
            platform::CheckedMutex gameLock("a planted game lock", platform::CheckedMutex::PageTakes);
            const platform::CheckedMutex::ScopedLock held(gameLock);
            GetParam().wait(folder);
        },
        std::string("a thread was about to wait: ") + GetParam().named
            + ", holding a planted game lock, which the thread that serves pages takes");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HeldLockDeathTest,
    ::testing::Values(HeldLockCase{"Commit",
                                   [](const std::string& folder) { storeIn(folder, true)->createKey({"Made"}); },
                                   "the settings store's commit"},
                      HeldLockCase{"Join",
                                   [](const std::string&) {
                                       std::thread other([] {});
                                       platform::joinThread(other, "a planted join");
                                   },
                                   "a planted join"},
                      HeldLockCase{"Condition",
                                   [](const std::string&) {
                                       std::mutex mutex;
                                       platform::CheckedCondition never("a planted condition");
                                       std::unique_lock<std::mutex> lock(mutex);
                                       never.wait_for(lock, std::chrono::seconds(5), [] { return false; });
                                   },
                                   "a planted condition"}),
    [](const ::testing::TestParamInfo<HeldLockCase>& planted) { return std::string(planted.param.name); });

// The thread that serves pages takes only the locks made for it, and joins no thread.
TEST(PageThreadLocksDeathTest, ThePageThreadJoiningOrTakingAWorkLockEndsTheTestBuild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const platform::PageThreadMark servingPages;
            std::thread other([] {});
            platform::joinThread(other, "a planted join");
        },
        "the thread that serves pages was about to wait: a planted join");
    EXPECT_DEATH(
        {
            platform::CheckedMutex runLock("a planted run lock", platform::CheckedMutex::WorkOnly);
            const platform::PageThreadMark servingPages;
            const platform::CheckedMutex::ScopedLock held(runLock);
        },
        "the thread that serves pages was about to take a planted run lock, which it never takes");
}

// What the checks let be: the page thread's own locks, taken again; a work lock held across a
// wait; a page lock let go before one.
TEST(PageThreadLocksTest, LocksHeldAsTheirUseAllowsPass)
{
    platform::CheckedMutex gameLock("a game lock", platform::CheckedMutex::PageTakes);
    platform::CheckedMutex runLock("a run lock", platform::CheckedMutex::WorkOnly);
    {
        const platform::PageThreadMark servingPages;
        const platform::CheckedMutex::ScopedLock outer(gameLock);
        const platform::CheckedMutex::ScopedLock inner(gameLock);
    }
    {
        const platform::CheckedMutex::ScopedLock outer(gameLock);
        const platform::CheckedMutex::ScopedLock inner(gameLock);
    }
    const platform::CheckedMutex::ScopedLock held(runLock);
    std::thread other([] {});
    platform::joinThread(other, "a join under a work lock");
    EXPECT_FALSE(other.joinable());
}

} // namespace
