/*
 * Checks registry keys against the real databases behind them: a value goes in through one key and
 * is read through another, from another thread or from a forked child, so agreement has to come
 * from the stored hive. Cases with several processes run their child's part as a function
 * returning bool, which becomes the child's exit status, because a gtest failure recorded in the
 * child would not reach the parent. Where order matters between the two, a byte on a pipe marks
 * each step. Some cases go past the key interface and change, lock or read the files themselves.
 * Cases that need another account or owner are skipped unless they run as root.
 */
#include "platform/Registry.h"

#include "platform/ProcessStart.h"
#include "platform/RegistryStore.h"

#include "platform/testing/TestRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using platform::RegistryKey;
using platform::test::TestRoot;

// Spells the hive out in full, while many cases say HKLM; both must reach the same key. It is a
// plain pointer, so it has to become a std::string before a suffix is added.
const char* const configKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config";

class RegistryTest : public ::testing::Test
{
protected:
    std::string localMachineDatabase() const { return root.path() + "/var/lib/zelvo/registry/HKLM.db"; }
    // Lies in the same folder as the store; the other-account case depends on that when it derives
    // this path by replacing the file name.
    std::string localMachineCopy() const { return root.path() + "/var/lib/zelvo/registry/HKLM-copy.db"; }

    // gtest builds a new fixture for each case, so each case has a test root of its own.
    TestRoot root;
};

TEST_F(RegistryTest, EveryTypeReadsBackAsWritten)
{
    RegistryKey key(configKey);
    // NUL bytes at both ends and 0xff inside: handling this as a C string would give nothing back,
    // and handling it as text could alter it. All five bytes must return.
    const std::vector<char> bytes{'\0', '\x01', '\xff', 'a', '\0'};
    key.setString("text", "Ünïcode \"text\"");
    key.setStringExpand("expand", "%ZELVO_TEST_FOLDER%\\bin");
    key.setInt("port", 44263);
    // Held in 32 bits as 0xFFFFFFFF: getInt turns that back into -1, while getInt64 widens it
    // without a sign to 4294967295.
    key.setInt("minus", -1);
    // Needs 57 bits, so any step through 32 bits would show as 0x89ABCDEF.
    key.setInt64("big", 0x123456789ABCDEFll);
    key.setBinary("bytes", bytes);
    // The empty name is a value like the others: the key's default value.
    key.setString("", "default value");

    RegistryKey reader("HKLM\\SOFTWARE\\zelvo\\Config", true);
    EXPECT_EQ("Ünïcode \"text\"", reader.getString("text"));
    EXPECT_EQ(44263, reader.getInt("port"));
    EXPECT_EQ(-1, reader.getInt("minus"));
    EXPECT_EQ(4294967295ll, reader.getInt64("minus")); // a DWORD is unsigned
    EXPECT_EQ(0x123456789ABCDEFll, reader.getInt64("big"));
    EXPECT_EQ(bytes, reader.getBinary("bytes"));
    EXPECT_EQ("default value", reader.getString(""));
    EXPECT_EQ(RegistryKey::REGT_STRING, reader.type("text"));
    EXPECT_EQ(RegistryKey::REGT_STRING_EXPAND, reader.type("expand"));
    EXPECT_EQ(RegistryKey::REGT_DWORD, reader.type("port"));
    EXPECT_EQ(RegistryKey::REGT_QWORD, reader.type("big"));
    EXPECT_EQ(RegistryKey::REGT_BINARY, reader.type("bytes"));
    // Asking for the type of a missing value answers REGT_NONE, where the getters throw
    // NotFoundException.
    EXPECT_EQ(RegistryKey::REGT_NONE, reader.type("missing"));

    // Set after the value was written and in lower case, so the expansion must happen at the read
    // and match the variable's name whatever its case. getString still gives the unexpanded text.
    root.set("zelvo_test_folder", "D:\\Tools");
    EXPECT_EQ("D:\\Tools\\bin", reader.getStringExpand("expand"));
    EXPECT_EQ("%ZELVO_TEST_FOLDER%\\bin", reader.getString("expand"));
}

TEST_F(RegistryTest, ARewriteChangesTheTypeAndKeepsTheFirstSpelling)
{
    RegistryKey key(configKey);
    key.setString("Port", "44263");
    // Meets the value stored as "Port": type and data are replaced, but no second value appears
    // and the listed name stays as first written.
    key.setInt("PORT", 1);
    EXPECT_EQ(RegistryKey::REGT_DWORD, key.type("port"));
    EXPECT_THROW(key.getString("port"), Poco::NotFoundException); // of another type
    std::vector<std::string> names;
    key.values(names);
    EXPECT_EQ(std::vector<std::string>{"Port"}, names);
}

TEST_F(RegistryTest, NamesAreCaseInsensitive)
{
    RegistryKey("HKLM\\Software\\Zelvo\\Config").setInt("Port", 7);
    // Letters outside ASCII have to fold too: with ASCII folding alone, "Ärger" and "ärger" would
    // be two keys and the read below would find nothing.
    RegistryKey("HKEY_LOCAL_MACHINE\\Software\\Zelvo\\Ärger").setString("Öl", "x");

    RegistryKey other("hkey_local_machine\\SOFTWARE\\ZELVO\\config", true);
    EXPECT_TRUE(other.exists());
    EXPECT_TRUE(other.exists("pORT"));
    EXPECT_EQ(7, other.getInt("PORT"));
    EXPECT_EQ("x", RegistryKey("HKLM\\software\\zelvo\\ärger").getString("öL"));

    std::vector<std::string> keys;
    RegistryKey("HKLM\\SOFTWARE\\zelvo").subKeys(keys);
    // The subkeys keep the spelling they were made with although their parent is asked for in
    // another case; comparing vectors fixes their order as well.
    EXPECT_EQ((std::vector<std::string>{"Config", "Ärger"}), keys);
}

TEST_F(RegistryTest, MissingThingsAreNotFoundAndReadsCreateNothing)
{
    RegistryKey key(configKey, true);
    EXPECT_FALSE(key.exists());
    EXPECT_FALSE(key.exists("port"));
    EXPECT_THROW(key.getInt("port"), Poco::NotFoundException);
    EXPECT_THROW(key.getString("port"), Poco::NotFoundException);
    // Filled beforehand to show that values() empties its output even when the key does not exist.
    std::vector<std::string> names{"stale"};
    key.values(names);
    EXPECT_TRUE(names.empty());
    // None of the reads above may leave a database file behind; only a write makes one.
    EXPECT_FALSE(std::filesystem::exists(localMachineDatabase()));

    RegistryKey writer(configKey);
    writer.setInt("port", 1);
    EXPECT_THROW(writer.getInt("other"), Poco::NotFoundException);
    // A missing key gives the same exception as a missing value in a key that exists, so callers
    // need to handle only one.
    EXPECT_THROW(RegistryKey("HKLM\\SOFTWARE\\zelvo\\Missing").getInt("port"), Poco::NotFoundException);
}

TEST_F(RegistryTest, AReadOnlyKeyRefusesEveryWrite)
{
    // Stored first so that the last check can tell a refused write, which leaves 1, from one that
    // stored 2 and then threw.
    RegistryKey(configKey).setInt("port", 1);
    RegistryKey key(configKey, true);
    EXPECT_TRUE(key.isReadOnly());
    EXPECT_THROW(key.setInt("port", 2), Poco::InvalidAccessException);
    EXPECT_THROW(key.setString("name", "x"), Poco::InvalidAccessException);
    EXPECT_THROW(key.deleteValue("port"), Poco::InvalidAccessException);
    EXPECT_THROW(key.deleteKey(), Poco::InvalidAccessException);
    EXPECT_EQ(1, key.getInt("port"));
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubtreeAndNothingBeside)
{
    // Writing at the deepest level also makes the keys above it, so the delete below has a subtree
    // of two levels to take.
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config\\Sub\\Deeper").setInt("a", 1);
    RegistryKey(configKey).setInt("port", 1);
    // Begins with the same text as "Config" without lying below it: a delete by bare prefix would
    // take it too.
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config2").setInt("b", 2);
    // In ASCII, ']' (0x5D) directly follows the backslash (0x5C). A subtree taken as the range
    // from "Config\" to "Config]" therefore has to leave out its upper end, or this key would go
    // as well.
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config]").setInt("c", 3);

    RegistryKey("hklm\\software\\ZELVO\\config").deleteKey();

    EXPECT_FALSE(RegistryKey(configKey).exists());
    EXPECT_FALSE(RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config\\Sub\\Deeper").exists("a"));
    EXPECT_EQ(2, RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config2").getInt("b"));
    EXPECT_EQ(3, RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config]").getInt("c"));
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Config").setInt("port", 5); // the key can come back
    EXPECT_EQ(5, RegistryKey(configKey).getInt("port"));
    // A hive itself cannot be deleted, even through a writable key.
    EXPECT_THROW(RegistryKey("HKLM").deleteKey(), Poco::InvalidAccessException);
}

TEST_F(RegistryTest, CreateMakesAKeyWithoutValues)
{
    RegistryKey key("HKLM\\SOFTWARE\\zelvo\\Empty\\Deeper");
    key.create();
    // Creating a key that exists is no error and changes nothing the checks below can see.
    key.create();
    EXPECT_TRUE(key.exists());
    std::vector<std::string> names{"stale"};
    key.values(names);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(RegistryKey("HKLM\\SOFTWARE\\zelvo\\Empty").exists());
    // Creating counts as a write, so a read-only key refuses it.
    EXPECT_THROW(RegistryKey("HKLM\\SOFTWARE\\Other", true).create(), Poco::InvalidAccessException);
}

TEST_F(RegistryTest, DeleteValueRemovesOnlyThatValue)
{
    RegistryKey key(configKey);
    key.setInt("port", 1);
    key.setInt("other", 2);
    key.deleteValue("PORT");
    // Deleting a value that is not there passes without an exception.
    key.deleteValue("never-there");
    EXPECT_FALSE(key.exists("port"));
    EXPECT_TRUE(key.exists("other"));
    EXPECT_TRUE(key.exists());
}

TEST_F(RegistryTest, HivesAreSeparateDatabases)
{
    RegistryKey("HKCU\\Software\\zelvo").setString("Language", "1049");
    EXPECT_FALSE(RegistryKey("HKLM\\Software\\zelvo").exists("Language"));
    EXPECT_EQ("1049", RegistryKey("HKEY_CURRENT_USER\\SOFTWARE\\ZELVO").getString("language"));
    // name() puts the full hive name in place of the short one and keeps the rest as given.
    EXPECT_EQ("HKEY_CURRENT_USER\\Software\\zelvo", RegistryKey("hkcu\\Software\\zelvo").name());
}

TEST_F(RegistryTest, DatabasesGetTheirHivesPermissions)
{
    RegistryKey(configKey).setInt("port", 1);
    RegistryKey("HKCU\\Software\\zelvo").setInt("x", 1);
    struct stat info;
    ASSERT_EQ(0, ::stat(localMachineDatabase().c_str(), &info));
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    ASSERT_EQ(0, ::stat(localMachineCopy().c_str(), &info)); // what every other account reads
    EXPECT_EQ(0644u, info.st_mode & 0777);
    // The user hive's place depends on the account: root's lies under the machine's registry
    // folder, named by its uid, and any other user's lies in the home folder.
    const std::string user = ::geteuid() == 0 ? root.path() + "/var/lib/zelvo/registry/users/0.db"
                                              : root.home() + "/.local/share/zelvo/registry/HKCU.db";
    ASSERT_EQ(0, ::stat(user.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    // The folder matters as well as the file: 0700 keeps other accounts from reaching anything in
    // it.
    ASSERT_EQ(0, ::stat(std::filesystem::path(user).parent_path().c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST_F(RegistryTest, BadKeyNamesAreRefused)
{
    // The hive name must be one of those supported, and it must come first, as the next line
    // shows.
    EXPECT_THROW(RegistryKey("HKEY_CLASSES_ROOT\\x"), Poco::InvalidArgumentException);
    EXPECT_THROW(RegistryKey("SOFTWARE\\zelvo"), Poco::InvalidArgumentException);
    // An empty part between two separators is refused, whereas a single separator at the end is
    // accepted below.
    EXPECT_THROW(RegistryKey("HKLM\\SOFTWARE\\\\zelvo"), Poco::InvalidArgumentException);
    EXPECT_NO_THROW(RegistryKey("HKLM\\SOFTWARE\\zelvo\\"));
}

// Runs body in a child process; its exit status is 0 when body returned true.
pid_t runInChild(const std::function<bool()>& body)
{
    const pid_t pid = ::fork();
    // The child must not return into the test: it is a copy of the parent, with the same fixture
    // and gtest state. _exit ends it without running destructors or exit handlers that belong to
    // the parent.
    if (pid == 0)
    {
        // Stays false when body throws, so an exception gives exit status 1, just as a false
        // result does.
        bool ok = false;
        try
        {
            ok = body();
        }
        catch (...)
        {
        }
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

// Waits for the child and reaps it. One ended by a signal gives -1, so a crash cannot pass for
// success.
int exitStatus(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two pipes between a test and its child: each side tells the other when it is done with a step.
class Handshake
{
public:
    // Has to be built before the fork, since the child gets the pipes by inheriting their
    // descriptors.
    Handshake()
    {
        if (::pipe(_toParent) != 0 || ::pipe(_toChild) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Handshake()
    {
        for (int fd : {_toParent[0], _toParent[1], _toChild[0], _toChild[1]})
            ::close(fd);
    }
    // A copy would close the same descriptor numbers a second time.
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // In the child: tells the parent and waits for its answer.
    bool childStepDone()
    {
        char signal = 'c';
        // The write comes first: the parent is blocked in waitForChild() until this byte arrives
        // and only then answers. The read then holds the child here until answerChild().
        return ::write(_toParent[1], &signal, 1) == 1 && ::read(_toChild[0], &signal, 1) == 1;
    }
    bool waitForChild()
    {
        char signal = 0;
        return ::read(_toParent[0], &signal, 1) == 1;
    }
    bool answerChild()
    {
        const char signal = 'p';
        return ::write(_toChild[1], &signal, 1) == 1;
    }

private:
    // As pipe() fills them, index 0 is the end to read from and index 1 the end to write to.
    int _toParent[2] = {-1, -1};
    int _toChild[2] = {-1, -1};
};

TEST_F(RegistryTest, AValueWrittenByOneProcessIsReadByAnother)
{
    RegistryKey reader(configKey, true);
    EXPECT_FALSE(reader.exists("port")); // the reader is open before the writer starts

    int toParent[2];
    int toChild[2];
    ASSERT_EQ(0, ::pipe(toParent));
    ASSERT_EQ(0, ::pipe(toChild));
    const pid_t child = runInChild([&] {
        RegistryKey writer(configKey);
        writer.setInt("port", 44263);
        char signal = 'w';
        if (::write(toParent[1], &signal, 1) != 1 || ::read(toChild[0], &signal, 1) != 1)
            return false;
        // What the parent wrote meanwhile is visible here, in the still open connection.
        return writer.getString("answer") == "seen";
    });
    char signal = 0;
    ASSERT_EQ(1, ::read(toParent[0], &signal, 1));
    EXPECT_EQ(44263, reader.getInt("port")); // while the writer still runs
    // Must be stored before the byte below goes out, because the child reads "answer" as soon as
    // it is woken.
    RegistryKey(configKey).setString("answer", "seen");
    ASSERT_EQ(1, ::write(toChild[1], &signal, 1));
    EXPECT_EQ(0, exitStatus(child));
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        ::close(fd);
}

TEST_F(RegistryTest, ConcurrentWritersFromThreadsAndProcessesLoseNothing)
{
    constexpr int writers = 3;
    constexpr int writes = 25;
    auto writeSeries = [](const std::string& who) {
        RegistryKey key(std::string(configKey) + "\\Load");
        for (int i = 0; i < writes; ++i)
        {
            key.setInt(who + "-" + std::to_string(i), i);
            key.setString("last", who); // every writer also rewrites one shared value
            RegistryKey(std::string(configKey) + "\\Load\\" + who).setInt("n", i);
        }
    };

    // The children are forked before any thread starts: a fork copies only the calling thread, so
    // a lock another thread held at that moment would stay locked in the child for good.
    std::vector<pid_t> children;
    for (int p = 0; p < writers; ++p)
        children.push_back(runInChild([&, p] {
            writeSeries("process" + std::to_string(p));
            return true;
        }));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            // An exception leaving a thread's function would end the whole process, so it is
            // turned into a failure here.
            try
            {
                writeSeries("thread" + std::to_string(t));
            }
            catch (const std::exception& e)
            {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (pid_t child : children)
        EXPECT_EQ(0, exitStatus(child));
    EXPECT_EQ(0, failures.load());

    RegistryKey key(std::string(configKey) + "\\Load", true);
    std::vector<std::string> names;
    key.values(names);
    // With 3 threads and 3 processes writing 25 values each, that is 150, plus the shared "last":
    // 151. A lost write makes it fewer.
    EXPECT_EQ(static_cast<std::size_t>(2 * writers * writes + 1), names.size());
    std::vector<std::string> keys;
    key.subKeys(keys);
    EXPECT_EQ(static_cast<std::size_t>(2 * writers), keys.size());
    // Each writer counted its own "n" from 0 up, so 24 must remain; less would mean a later write
    // was lost or overtaken.
    for (const std::string& who : keys)
        EXPECT_EQ(writes - 1, RegistryKey(std::string(configKey) + "\\Load\\" + who).getInt("n")) << who;
}

// Threads of one process, each through keys of its own (each a connection of its own), reading
// and writing the machine hive at once: none fails, and each reads back what it wrote last.
// Readers that meet a commit take the readers' copy, which the writers keep replacing.
TEST_F(RegistryTest, ThreadsReadingAndWritingAtOnceFailNothing)
{
    constexpr int threadCount = 6;
    constexpr int rounds = 150;
    // Stored before any reader starts, since getString throws for a missing value and that would
    // count as a failure.
    RegistryKey(configKey).setString("shared", "start");
    std::atomic<int> failures{0};
    auto guarded = [&failures](const std::string& who, int round, const std::function<void()>& step) {
        try
        {
            step();
        }
        catch (const Poco::Exception& e)
        {
            ++failures;
            ADD_FAILURE() << who << " round " << round << ": " << e.displayText();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
    {
        const std::string own = "thread" + std::to_string(t);
        // The name is copied into the thread because the loop's variable ends with each turn; what
        // is taken by reference outlives the threads, which are joined below.
        threads.emplace_back([&, own] {
            for (int i = 0; i < rounds; ++i)
                guarded(own, i, [&] {
                    // Only this thread writes the value named after it, so the read must give
                    // exactly i. "shared" may hold any thread's name by then, so the readers check
                    // only that it is not empty.
                    RegistryKey(configKey).setInt(own, i);
                    RegistryKey(configKey).setString("shared", own);
                    EXPECT_EQ(i, RegistryKey(configKey).getInt(own)) << own;
                });
        });
        threads.emplace_back([&, own] {
            for (int i = 0; i < rounds * 4; ++i)
                guarded("reader of " + own, i,
                        [&] { EXPECT_FALSE(RegistryKey(configKey).getString("shared").empty()); });
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}

// A child reads the settings from the file: what a process left to its writer thread before it
// starts the child is there when the child runs. The writing process is a child of the test's
// own, so that its writer thread does not outlive the case in the test's process.
TEST_F(RegistryTest, AChildStartedAfterDeferredWritesReadsThem)
{
    // A fork's child holds the state of its parent's writer thread, which does not run there.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        // The kernel gives each thread's name in its comm file, which is how a running writer
        // thread is recognised.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "zelvo-registry")
            GTEST_SKIP() << "an earlier case of this process left the settings writer thread running";
    }
    // Creates the database and a starting value, so a 200 read at the end can only come from the
    // deferred writes.
    RegistryKey(configKey).setInt("last", 0);
    int output[2];
    // Close-on-exec keeps the started program from inheriting these ends; it gets the pipe only as
    // the output named in its options.
    ASSERT_EQ(0, ::pipe2(output, O_CLOEXEC));
    const std::string database = localMachineDatabase();
    const pid_t writer = runInChild([&] {
        {
            // The block ends without a call to await(), so nothing in this body asks for the
            // writes to be committed before startProcess.
            platform::DeferredRegistryWrites deferred(false);
            for (int i = 1; i <= 200; ++i)
                RegistryKey(configKey).setInt("last", i);
        }
        platform::ProcessStartOptions options;
        options.program = "/usr/bin/python3";
        // Python's own sqlite3 opens the file, so it sees only what is committed there and nothing
        // this process still holds in memory. Names are looked up in their folded form.
        options.arguments = {"python3", "-c",
                             "import sqlite3, sys\n"
                             "row = sqlite3.connect(sys.argv[1]).execute(\"SELECT data FROM key_values WHERE folded = "
                             "'last'\")\n"
                             "print(row.fetchone()[0])\n",
                             database};
        options.streams = platform::StandardStreams::Descriptor;
        options.output = output[1];
        platform::ProcessStartResult started = platform::startProcess(options);
        std::uint32_t exitCode = 1;
        return started.error == 0 && started.process.wait(std::chrono::seconds(30), exitCode) && exitCode == 0;
    });
    ::close(output[1]);
    std::string text;
    char buffer[256];
    // Reads until end of file, which comes only once every writing end is closed; that is why the
    // parent closed its own first. Reading before waiting also keeps a full pipe from blocking the
    // child.
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);
    EXPECT_EQ(0, exitStatus(writer));
    EXPECT_EQ("200\n", text);
}

// Another account (uid 4242) cannot open the machine hive's store at all, so it can take none
// of SQLite's locks on it; it reads each write of the owner's in the copy, also through a key
// it keeps open, and the copy it has open holds nothing against the next write.
TEST_F(RegistryTest, AnotherAccountReadsEveryWriteInTheCopyAndCannotOpenTheStore)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another account needs root";
    ::chmod(root.path().c_str(), 0755);
    RegistryKey(configKey).setInt("port", 44263);

    Handshake handshake;
    const std::string store = localMachineDatabase();
    const pid_t child = runInChild([&] {
        // The group has to change first: once the user id is no longer root's, the process may not
        // change its group.
        if (::setgid(4242) != 0 || ::setuid(4242) != 0)
            return false;
        // EACCES shows that the file's mode turned the open away; a wrong path would give ENOENT
        // instead.
        const bool storeShut = ::open(store.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES;
        RegistryKey reader(configKey, true);
        const bool firstRead = reader.getInt("port") == 44263;
        bool writeRefused = false;
        try
        {
            RegistryKey(configKey).setInt("port", 1);
        }
        catch (const Poco::InvalidAccessException&)
        {
            writeRefused = true;
        }
        // An open read transaction on the copy while the owner writes.
        sqlite3* held = nullptr;
        const std::string copy = std::filesystem::path(store).replace_filename("HKLM-copy.db");
        // BEGIN alone takes no lock in SQLite; the SELECT makes the transaction read, and so hold
        // its shared lock on the copy.
        if (sqlite3_open_v2(copy.c_str(), &held, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK
            || sqlite3_exec(held, "BEGIN; SELECT count(*) FROM keys", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        if (!handshake.childStepDone())
            return false;
        // Closed only after the parent's answer, so the transaction stays open through all of the
        // owner's writes.
        sqlite3_close_v2(held);
        std::vector<std::string> names;
        reader.values(names);
        // Checks the end state through the key opened before the writes: "port" is 2, "later" came
        // and went, and the key Gone does not exist.
        return storeShut && firstRead && writeRefused && reader.getInt("port") == 2
               && names == std::vector<std::string>{"port"}
               && !RegistryKey("HKLM\\SOFTWARE\\zelvo\\Gone", true).exists();
    });
    ASSERT_TRUE(handshake.waitForChild());
    RegistryKey writer(configKey);
    writer.setInt("port", 2);
    writer.setString("later", "x");
    writer.deleteValue("later");
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Gone").setInt("a", 1);
    RegistryKey("HKLM\\SOFTWARE\\zelvo\\Gone").deleteKey();
    ASSERT_TRUE(handshake.answerChild());
    EXPECT_EQ(0, exitStatus(child));
}

// A store others could open (made when it was 0644) is replaced by a private one at its first
// use: a process that opened it before and holds SQLite's shared lock on it stops no write.
TEST_F(RegistryTest, AStoreOthersCouldOpenIsMadePrivateAndAnEarlierHolderStopsNothing)
{
    RegistryKey(configKey).setInt("port", 1);
    // Puts the store in the state of one made with the wider mode. Removing the copy next means
    // that finding it at the end proves a new one was written.
    ASSERT_EQ(0, ::chmod(localMachineDatabase().c_str(), 0644));
    ASSERT_EQ(0, ::unlink(localMachineCopy().c_str()));
    struct stat before;
    ASSERT_EQ(0, ::stat(localMachineDatabase().c_str(), &before));

    Handshake handshake;
    const std::string store = localMachineDatabase();
    const pid_t child = runInChild([&] {
        // A reader's lock: a shared lock on SQLite's shared byte range, kept until told.
        const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock lock
        {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        // SQLite's shared locks cover 510 bytes from here, 0x40000002 to 0x400001FF. A writer has
        // to lock that range exclusively to commit, so on the same file this lock would hold it
        // up.
        lock.l_start = 0x40000000 + 2;
        lock.l_len = 510;
        // F_SETLK fails at once instead of waiting. The lock lasts as long as the process, which
        // stays in childStepDone() until the parent has written.
        return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 && handshake.childStepDone();
    });
    ASSERT_TRUE(handshake.waitForChild());
    RegistryKey(configKey).setInt("port", 2);
    struct stat after;
    // Taken while the child still has the old file open, so that file's inode number cannot have
    // been given to the new one.
    ASSERT_EQ(0, ::stat(localMachineDatabase().c_str(), &after));
    ASSERT_TRUE(handshake.answerChild());
    EXPECT_EQ(0, exitStatus(child));

    // Another inode means that a new file took the name; the child's lock stays with the old file
    // and cannot reach the new one.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(0600u, after.st_mode & 0777);
    EXPECT_EQ(2, RegistryKey(configKey, true).getInt("port"));
    EXPECT_TRUE(std::filesystem::exists(localMachineCopy()));
}

// The owner takes no store of another account's: its content is not the owner's to trust.
TEST_F(RegistryTest, AStoreOfAnotherOwnerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another owner needs root";
    RegistryKey(configKey).setInt("port", 1);
    // Root could still open the file whatever its owner and mode, so the refusals below must come
    // from a check of who owns it.
    ASSERT_EQ(0, ::chown(localMachineDatabase().c_str(), 4242, 4242));
    EXPECT_THROW(RegistryKey(configKey).setInt("port", 2), Poco::InvalidAccessException);
    // Reading is refused as well: the owner is not given the readers' copy in place of its store.
    EXPECT_THROW(RegistryKey(configKey, true).getInt("port"), Poco::InvalidAccessException);
}

} // namespace
