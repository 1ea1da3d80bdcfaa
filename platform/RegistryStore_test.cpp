#include "platform/RegistryStore.h"

#include "platform/testing/TestRoot.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::RegistryStore;

constexpr int kString = 1;

// The texts logged to the root logger while it is installed.
class LoggedTexts : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { texts.push_back(message.getText()); }
    std::vector<std::string> texts;
};

// A store of the owner's in a folder of the test's, with its readers' copy where the case says.
class RegistryStoreTest : public ::testing::Test
{
protected:
    RegistryStoreTest() : _former(Poco::Logger::root().getChannel()) { Poco::Logger::root().setChannel(logged); }
    ~RegistryStoreTest() override { Poco::Logger::root().setChannel(_former); }

    std::unique_ptr<RegistryStore> store(const std::string& copyPath) const
    {
        const std::string made = folder;
        return std::make_unique<RegistryStore>(
            folder + "/HKLM.db", 0600,
            [made] {
                fs::create_directories(made);
                return 0;
            },
            copyPath);
    }

    static void write(RegistryStore& store, const std::string& text)
    {
        RegistryStore::Value value;
        value.type = kString;
        value.bytes = text;
        store.writeValue({"Config"}, "port", value);
    }

    static std::string read(RegistryStore& store)
    {
        RegistryStore::Value value;
        return store.readValue({"Config"}, "port", value) ? value.bytes : "(none)";
    }

    // The value as the copy holds it, read as another account would.
    static std::string readCopy(const std::string& copyPath)
    {
        RegistryStore reader(copyPath, 0644, [] { return 0; });
        return read(reader);
    }

    std::size_t errorsAbout(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& line : logged->texts)
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    platform::test::TestRoot root;
    const std::string folder = root.path() + "/registry";
    const std::string copy = folder + "/HKLM-copy.db";
    Poco::AutoPtr<LoggedTexts> logged{new LoggedTexts};

private:
    Poco::AutoPtr<Poco::Channel> _former;
};

// A copy that cannot be put (a folder at its name) is no failure of the write: the value is
// stored and reported so; the copy is put again by the next write, and by the next open that
// finds it older than the store.
TEST_F(RegistryStoreTest, ACopyThatCannotBePutFailsNoWriteAndIsPutLater)
{
    auto owner = store(copy);
    write(*owner, "1");
    ASSERT_EQ("1", readCopy(copy));
    const fs::path former = root.path() + "/former-copy.db";
    fs::copy_file(copy, former);
    fs::remove(copy);
    fs::create_directories(copy + "/in-the-way");

    EXPECT_NO_THROW(write(*owner, "2"));
    EXPECT_EQ("2", read(*owner));
    EXPECT_EQ(1u, errorsAbout("the readers' copy is not written"));
    fs::remove_all(copy);
    write(*owner, "3");
    EXPECT_EQ("3", readCopy(copy));

    // A copy left behind by a write whose copy failed, in another process: older than the store.
    fs::remove(copy);
    fs::create_directories(copy + "/in-the-way");
    write(*owner, "4");
    fs::remove_all(copy);
    fs::copy_file(former, copy);
    const struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, copy.c_str(), old, 0));
    owner.reset();
    EXPECT_EQ("4", read(*store(copy)));
    EXPECT_EQ("4", readCopy(copy));
}

// Copies are put once the commit let other writers in: another process's copy of a later state,
// put meanwhile, is not replaced by this one's of an earlier state.
TEST_F(RegistryStoreTest, ACopyOfALaterStatePutMeanwhileStays)
{
    auto owner = store(copy);
    write(*owner, "1");
    write(*owner, "later");
    const std::string later = root.path() + "/later-copy.db";
    fs::copy_file(copy, later);
    {
        // The same copy as one of states far ahead: SQLite's change counter, at byte 24.
        std::fstream header(later, std::ios::in | std::ios::out | std::ios::binary);
        header.seekp(24);
        header.write("\x7f\xff\xff\x00", 4);
    }
    fs::rename(later, copy);
    write(*owner, "2");
    EXPECT_EQ("2", read(*owner));
    EXPECT_EQ("later", readCopy(copy));
}

// A FIFO in the copy's place is no copy of a later state: the write neither waits for a writer to
// open it nor keeps it.
TEST_F(RegistryStoreTest, AFifoInTheCopysPlaceHoldsNoWriteAndIsReplaced)
{
    auto owner = store(copy);
    write(*owner, "1");
    fs::remove(copy);
    ASSERT_EQ(0, ::mkfifo(copy.c_str(), 0644));
    auto written = std::async(std::launch::async, [&] { write(*owner, "2"); });
    if (written.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        // Lets the held open through, so that the case ends.
        const int other = ::open(copy.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "the write waited on the FIFO";
        written.wait();
        ::close(other);
    }
    EXPECT_EQ("2", read(*owner));
    EXPECT_EQ("2", readCopy(copy));
}

// The owner's opens and writes do not depend on the copy: one that can never be written (its
// folder is missing) is logged at each try, and everything else works.
TEST_F(RegistryStoreTest, ACopyThatCannotBeWrittenStopsNoOpenOfTheOwners)
{
    const std::string nowhere = folder + "/missing/HKLM-copy.db";
    EXPECT_NO_THROW(write(*store(nowhere), "1"));
    auto again = store(nowhere);
    EXPECT_EQ("1", read(*again));
    EXPECT_NO_THROW(write(*again, "2"));
    EXPECT_EQ("2", read(*store(nowhere)));
    EXPECT_GE(errorsAbout("the readers' copy is not written"), 3u);
    EXPECT_FALSE(fs::exists(nowhere));
}

// A write whose readers' copy finds no room (here a file size limit below the store's size, above
// what the commit itself writes) is not stored: it fails, and the readers keep the copy they had;
// the next write that fits reaches both.
TEST_F(RegistryStoreTest, ACopyWithoutRoomUndoesTheWriteAndLeavesTheReadersTheirCopy)
{
    auto owner = store(copy);
    write(*owner, "old");
    // Past the pages the value lies in, so that its commit writes below the limit.
    RegistryStore::Value bulk;
    bulk.type = 3;
    bulk.bytes.assign(256 * 1024, 'b');
    owner->writeValue({"Bulk"}, "data", bulk);
    ASSERT_EQ("old", readCopy(copy));

    struct rlimit former
    {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &former));
    const auto formerAction = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = former;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    bool failed = false;
    try
    {
        write(*owner, "new");
    }
    catch (const Poco::IOException&)
    {
        failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &former);
    std::signal(SIGXFSZ, formerAction);

    EXPECT_TRUE(failed);
    EXPECT_EQ("old", read(*owner));
    EXPECT_EQ("old", read(*store(copy)));
    EXPECT_EQ("old", readCopy(copy));
    write(*owner, "newer");
    EXPECT_EQ("newer", readCopy(copy));
}

// Files a writer killed while writing a copy left beside the store are removed at the next open;
// nothing else in the folder is.
TEST_F(RegistryStoreTest, LeftoversOfAKilledWriterAreRemovedAtTheNextOpen)
{
    write(*store(copy), "1");
    const std::vector<std::string> leftovers{".HKLM.db-new-a1B2c3", ".HKLM.db-new-XXXXXX"};
    const std::vector<std::string> others{".HKLM.db-new-a1B2c", ".HKU.db-new-a1B2c3", "HKLM.db-new-a1B2c3"};
    for (const std::string& name : leftovers)
        std::ofstream(folder + "/" + name) << "half a copy";
    for (const std::string& name : others)
        std::ofstream(folder + "/" + name) << "not the store's";
    fs::create_directory(folder + "/.HKLM.db-new-folder");

    EXPECT_EQ("1", read(*store(copy)));
    for (const std::string& name : leftovers)
        EXPECT_FALSE(fs::exists(folder + "/" + name)) << name;
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(folder + "/.HKLM.db-new-folder"));
}

// The deferred writes' writer thread lives as long as its process, and a fork of a process where
// it runs holds its state without the thread: a case of theirs runs alone, in a new process of this
// program that runs only that case. True in that process; in the others its outcome there is
// checked.
bool runsAlone()
{
    constexpr char mark[] = "--zelvo-case-alone";
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (arguments.find(mark) != std::string::npos)
        return true;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int output[2];
    if (::pipe(output) != 0)
    {
        ADD_FAILURE() << "no pipe";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execl(self.c_str(), self.c_str(), filter.c_str(), mark, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return false;
}

// Another connection holding the store's write lock (as another process's writer would) until
// release() or its end.
class WriteLockHolder
{
public:
    explicit WriteLockHolder(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &_db) == SQLITE_OK
            && sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
            return;
        release();
    }
    ~WriteLockHolder() { release(); }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    bool holds() const { return _db != nullptr; }
    void release()
    {
        if (!_db)
            return;
        sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(_db);
        _db = nullptr;
    }

private:
    sqlite3* _db = nullptr;
};

// The commits a database file has had: SQLite's change counter in its header.
unsigned changeCounter(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char bytes[28] = {};
    file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    return (unsigned{bytes[24]} << 24) | (unsigned{bytes[25]} << 16) | (unsigned{bytes[26]} << 8) | bytes[27];
}

RegistryStore::Value text(const std::string& bytes)
{
    RegistryStore::Value value;
    value.type = kString;
    value.bytes = bytes;
    return value;
}

// Deferred writes are merged by value and committed together: 2,000 of one value and 300 of
// others take a few commits, and the last of each is stored and in the readers' copy.
TEST_F(RegistryStoreTest, DeferredWritesAreMergedAndTheLastOfEachValueIsStored)
{
    if (!runsAlone())
        return;
    const std::string failed = [this] {
        auto owner = store(copy);
        write(*owner, "0");
        const unsigned before = changeCounter(folder + "/HKLM.db");
        platform::DeferredRegistryWrites deferred;
        for (int i = 1; i <= 2000; ++i)
            write(*owner, std::to_string(i));
        for (int i = 0; i < 300; ++i)
            owner->writeValue({"Data"}, "item" + std::to_string(i), text(std::to_string(i)));
        deferred.await();
        const unsigned commits = changeCounter(folder + "/HKLM.db") - before;
        if (commits > 100)
            return std::to_string(commits) + " commits for 2,300 writes";
        RegistryStore::Value last;
        if (read(*owner) != "2000" || readCopy(copy) != "2000" || !store(copy)->readValue({"Data"}, "item299", last)
            || last.bytes != "299")
            return "read " + read(*owner) + ", the copy " + readCopy(copy) + ", item299 " + last.bytes;
        return std::string();
    }();
    EXPECT_EQ("", failed);
}

// A deferred write is answered once done: with what failed when its store cannot be written, and
// a value that failed is not read afterwards as if stored; one whose new copy cannot take the
// copy's name (a folder in its place, so the readers have none) is stored, and answered so.
TEST_F(RegistryStoreTest, ADeferredWriteIsAnsweredWithWhatFailed)
{
    struct Case
    {
        const char* name;
        bool folderFull;   // the store's folder cannot be made
        bool copyInTheWay; // a folder at the readers' copy's name
        bool failureAnswered;
        const char* readAfter; // by the owner
    };
    const Case cases[] = {
        {"written", false, false, false, "new"},
        {"no room for the store", true, false, true, "(none)"},
        {"the copy cannot take its name", false, true, false, "new"},
    };
    if (!runsAlone())
        return;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A folder per row: the writer keeps the store of a file it wrote.
        const std::string made = folder + "/" + c.name;
        const std::string rowCopy = made + "/HKLM-copy.db";
        const std::string failed = [&c, &made, &rowCopy] {
            const bool full = c.folderFull;
            RegistryStore owner(
                made + "/HKLM.db", 0600,
                [made, full] {
                    if (full)
                        return ENOSPC;
                    fs::create_directories(made);
                    return 0;
                },
                rowCopy);
            if (c.copyInTheWay)
                fs::create_directories(rowCopy + "/in-the-way");
            std::promise<std::exception_ptr> answered;
            {
                platform::DeferredRegistryWrites deferred;
                write(owner, "new");
                deferred.whenDone([&answered](std::exception_ptr failure) { answered.set_value(failure); });
            }
            const bool failure = answered.get_future().get() != nullptr;
            if (failure != c.failureAnswered)
                return std::string(failure ? "a failure" : "no failure") + " answered";
            if (read(owner) != c.readAfter)
                return "read " + read(owner);
            // await() throws what whenDone is told.
            platform::DeferredRegistryWrites deferred;
            write(owner, "again");
            try
            {
                deferred.await();
            }
            catch (const Poco::Exception&)
            {
                return std::string(c.failureAnswered ? "" : "await threw");
            }
            return std::string(c.failureAnswered ? "await did not throw" : "");
        }();
        EXPECT_EQ("", failed);
    }
}

// The writes that wait are bounded: while another connection holds the store's write lock, a
// write of one value more than the bound is refused, one of a value already waiting is merged,
// and all that waited are stored once the lock is let go.
TEST_F(RegistryStoreTest, WaitingWritesAreBoundedAndMergedWhileTheStoreIsHeld)
{
    if (!runsAlone())
        return;
    const std::string failed = [this] {
        auto owner = store(copy);
        write(*owner, "0");
        WriteLockHolder holder(owner->path());
        if (!holder.holds())
            return std::string("cannot hold the store");
        std::string outcome;
        {
            platform::DeferredRegistryWrites deferred;
            int written = 0;
            try
            {
                for (; written < 5000; ++written)
                    owner->writeValue({"Data"}, "item" + std::to_string(written), text("1"));
            }
            catch (const Poco::IOException&)
            {
            }
            if (written < 1000 || written >= 5000)
                outcome = "refused after " + std::to_string(written);
            try
            {
                owner->writeValue({"Data"}, "item0", text("2"));
            }
            catch (const Poco::IOException& e)
            {
                outcome = "a waiting value refused: " + e.displayText();
            }
            holder.release();
            deferred.await();
            RegistryStore::Value value;
            if (outcome.empty() && (!owner->readValue({"Data"}, "item0", value) || value.bytes != "2"))
                outcome = "item0 read " + value.bytes;
            if (outcome.empty() && !owner->readValue({"Data"}, "item" + std::to_string(written - 1), value))
                outcome = "the last waiting value is not stored";
        }
        return outcome;
    }();
    EXPECT_EQ("", failed);
}

// An answer is let go of outside the writer's lock: what it held may read the store as it ends
// (a page's connection closing there), and later writes are still committed.
TEST_F(RegistryStoreTest, WhatAnAnswerHoldsMayReadTheStoreAsItEnds)
{
    if (!runsAlone())
        return;
    const std::string failed = [this] {
        auto owner = store(copy);
        write(*owner, "0");
        struct ReadsAtItsEnd
        {
            ReadsAtItsEnd(RegistryStore& from, std::promise<std::string>& into) : store(from), read(into) {}
            ~ReadsAtItsEnd() { read.set_value(RegistryStoreTest::read(store)); }
            RegistryStore& store;
            std::promise<std::string>& read;
        };
        // Held by another connection, so the write is still waiting when its answer is asked for.
        WriteLockHolder holder(owner->path());
        if (!holder.holds())
            return std::string("cannot hold the store");
        std::promise<std::string> readAtTheEnd;
        {
            platform::DeferredRegistryWrites deferred;
            write(*owner, "1");
            auto held = std::make_shared<ReadsAtItsEnd>(*owner, readAtTheEnd);
            deferred.whenDone([held](std::exception_ptr) {});
        }
        holder.release();
        std::future<std::string> ended = readAtTheEnd.get_future();
        if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return std::string("the answer's end never read the store");
        if (ended.get() != "1")
            return std::string("read at the answer's end: something else than 1");
        platform::DeferredRegistryWrites deferred;
        write(*owner, "2");
        deferred.await();
        return read(*owner) == "2" ? std::string() : "read " + read(*owner);
    }();
    EXPECT_EQ("", failed);
}

// From the stop's deadline on, a write that waits for another process's hold on the store fails,
// and the log names what it did not commit (the key and value's name, not the value); the store
// keeps what it had.
TEST_F(RegistryStoreTest, AWaitForAnotherHoldEndsAtTheStopsDeadlineNamingWhatIsNotCommitted)
{
    if (!runsAlone())
        return;
    const std::string failed = [this] {
        auto owner = store(copy);
        write(*owner, "0");
        WriteLockHolder holder(owner->path());
        if (!holder.holds())
            return std::string("cannot hold the store");
        const auto started = std::chrono::steady_clock::now();
        platform::cutRegistryWaitsAt(started + std::chrono::milliseconds(300));
        std::string outcome;
        {
            platform::DeferredRegistryWrites deferred;
            owner->writeValue({"Data"}, "held", text("secret"));
            try
            {
                deferred.await();
                outcome = "the write waited out the hold";
            }
            catch (const Poco::IOException&)
            {
            }
        }
        // Far below SQLite's busy time-out (60 s), which the write waited for before.
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30))
            outcome = "the write waited beyond the stop's deadline";
        holder.release();
        if (errorsAbout("not committed: Data\\held") != 1 || errorsAbout("secret") != 0)
            outcome += "; the log does not name the write alone";
        if (read(*owner) != "0")
            outcome += "; read " + read(*owner);
        return outcome;
    }();
    EXPECT_EQ("", failed);
}

// What a child start waits for: the writes left to the writer, unless the writer waits for
// another hold on the store (here another connection's), which the start does not wait out; the
// write is committed once the hold ends.
TEST_F(RegistryStoreTest, AChildStartDoesNotWaitOutAnotherHoldOnTheStore)
{
    if (!runsAlone())
        return;
    const std::string failed = [this] {
        auto owner = store(copy);
        write(*owner, "0");
        WriteLockHolder holder(owner->path());
        if (!holder.holds())
            return std::string("cannot hold the store");
        std::promise<void> awaited;
        std::atomic<bool> released{false};
        // Lets go once the start went on, or after a while when it waits.
        std::thread releaser([&] {
            awaited.get_future().wait_for(std::chrono::seconds(20));
            holder.release();
            released = true;
        });
        platform::DeferredRegistryWrites deferred;
        write(*owner, "1");
        platform::awaitDeferredRegistryWrites();
        const bool wentOnWhileHeld = !released;
        awaited.set_value();
        releaser.join();
        deferred.await();
        if (!wentOnWhileHeld)
            return std::string("the start waited for the hold's end");
        return read(*owner) == "1" ? std::string() : "read " + read(*owner);
    }();
    EXPECT_EQ("", failed);
}

} // namespace
