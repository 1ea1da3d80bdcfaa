#include "platform/RegistryStore.h"

#include "platform/PageThread.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/UTF8String.h>

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr int busyTimeoutMilliseconds = 60000;
// A writer that waited that long for the store is held by another process, not slow.
constexpr int heldAfterMilliseconds = 50;
constexpr int schemaVersion = 1;
// Reads for the thread that serves pages told "busy" at once (by a commit of the process) before
// the read fails, some 1.3 s of SQLite's steps.
constexpr int keepTries = 20;

// DWORD and QWORD values are integers; strings are text; everything else a blob.
constexpr int typeDword = 4;
constexpr int typeQword = 11;
constexpr int typeBinary = 3;

const char* const schema = "CREATE TABLE IF NOT EXISTS keys("
                           "  id INTEGER PRIMARY KEY,"
                           "  parent INTEGER NOT NULL,"
                           "  name TEXT NOT NULL,"
                           "  folded TEXT NOT NULL UNIQUE);"
                           "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, folded);"
                           "CREATE TABLE IF NOT EXISTS key_values("
                           "  key INTEGER NOT NULL,"
                           "  name TEXT NOT NULL,"
                           "  folded TEXT NOT NULL,"
                           "  type INTEGER NOT NULL,"
                           "  data BLOB,"
                           "  PRIMARY KEY(key, folded)) WITHOUT ROWID;"
                           "INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES(0, -1, '', '');";

[[noreturn]] void fail(sqlite3* db, const std::string& path, const std::string& what)
{
    const int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
    const std::string text = "registry " + path + ": " + what + ": " + (db ? sqlite3_errmsg(db) : "");
    if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_AUTH)
        throw Poco::InvalidAccessException(text);
    throw Poco::IOException(text, code);
}

class Statement
{
public:
    Statement(sqlite3* db, const std::string& path, const char* sql) : _db(db), _path(path)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr) != SQLITE_OK)
            fail(db, path, sql);
    }
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text)
    {
        check(sqlite3_bind_text(_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t number)
    {
        check(sqlite3_bind_int64(_statement, index, number));
        return *this;
    }
    Statement& bindBlob(int index, const std::string& bytes)
    {
        check(sqlite3_bind_blob(_statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool step()
    {
        const int result = sqlite3_step(_statement);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            fail(_db, _path, "step");
        return false;
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(_statement, column); }
    bool isInteger(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_INTEGER; }
    std::string bytes(int column) const
    {
        const void* data = sqlite3_column_blob(_statement, column);
        const int size = sqlite3_column_bytes(_statement, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
    }

private:
    void check(int result)
    {
        if (result != SQLITE_OK)
            fail(_db, _path, "bind");
    }

    sqlite3* _db;
    const std::string& _path;
    sqlite3_stmt* _statement = nullptr;
};

void execute(sqlite3* db, const std::string& path, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, path, sql);
}

std::string foldedPath(const std::vector<std::string>& key, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i > 0)
            path += '\\';
        path += foldRegistryName(key[i]);
    }
    return path;
}

std::string foldedPath(const std::vector<std::string>& key)
{
    return foldedPath(key, key.size());
}

int userVersion(sqlite3* db, const std::string& path)
{
    Statement statement(db, path, "PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

[[noreturn]] void failSystem(const std::string& path, const std::string& what, int err)
{
    const std::string text = "registry " + path + ": " + what + ": " + std::strerror(err);
    if (err == EACCES || err == EPERM)
        throw Poco::InvalidAccessException(text);
    throw Poco::IOException(text, err);
}

// A file: URI of the path, for opening with query options.
std::string fileUri(const std::string& path)
{
    std::string uri = "file:";
    for (const char c : path)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("/-._~", c))
            uri += c;
        else
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            uri += hex;
        }
    }
    return uri;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The name of a file being written beside the store (a copy, or the store made private) before
// it takes its name: ".HKLM.db-new-" and mkstemp's six characters.
std::string newFilePrefix(const std::string& store)
{
    return "." + store.substr(store.rfind('/') + 1) + "-new-";
}

bool isNewFileName(const std::string& name, const std::string& prefix)
{
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

// Whether a writer holds the file in the folder (an flock): a new readers' copy waiting for its name.
bool heldByAWriter(int folder, const char* name)
{
    const int descriptor = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor); // not the store's file: no lock of it dropped
    return held;
}

bool isOlder(const struct timespec& one, const struct timespec& other)
{
    return one.tv_sec < other.tv_sec || (one.tv_sec == other.tv_sec && one.tv_nsec < other.tv_nsec);
}

// One connection of the process at a time works on a store's file. Two connections of one
// process meet in ways SQLite answers "busy" without asking the busy handler (a journal seen
// while its writer removes it), so a write of one thread failed while another committed.
std::mutex& fileTurn(const std::string& path)
{
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> turns;
    std::lock_guard<std::mutex> lock(guard);
    std::unique_ptr<std::mutex>& turn = turns[path];
    if (!turn)
        turn = std::make_unique<std::mutex>();
    return *turn;
}

// SQLite's own steps between tries while the database is busy, then 100 ms each.
constexpr int busySleeps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

int sleepBeforeTry(int tries)
{
    constexpr int steps = static_cast<int>(sizeof busySleeps / sizeof busySleeps[0]);
    return tries < steps ? busySleeps[tries] : 100;
}

int sleptAfter(int tries)
{
    int total = 0;
    for (int i = 0; i < tries; ++i)
        total += sleepBeforeTry(i);
    return total;
}

// The writes' keys and value names ("SOFTWARE\zelvo\Config\port, ..."), never their values.
std::string writtenNames(const std::vector<RegistryStore::Write>& writes)
{
    std::string names;
    for (const RegistryStore::Write& write : writes)
    {
        if (!names.empty())
            names += ", ";
        for (const std::string& part : write.key)
            names += part + '\\';
        names += write.name;
    }
    return names;
}

// The store's name of one value, for the writes not done yet.
std::string pendingName(const std::string& store, const std::string& key, const std::string& value)
{
    return store + '\n' + key + '\n' + foldRegistryName(value);
}

std::string pendingKeyPrefix(const std::string& store, const std::string& key)
{
    return store + '\n' + key + '\n';
}

// The stop's deadline for waits on another process's hold of a store (steady clock ticks).
std::atomic<std::chrono::steady_clock::rep> waitsCutAt{
    std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

bool waitsCut()
{
    return std::chrono::steady_clock::now().time_since_epoch().count() >= waitsCutAt.load();
}

// Sleeps before the next try of a wait for the store, no longer than until the stop's deadline.
void sleepBeforeNextTry(int tries)
{
    const auto left =
        std::chrono::steady_clock::duration(waitsCutAt.load()) - std::chrono::steady_clock::now().time_since_epoch();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(sleepBeforeTry(tries)), left));
}

// The end of a class's own thread: told under the class's lock, woken and joined.
void endOwnThread(std::mutex& mutex, std::condition_variable& changed, bool& ending, std::thread& thread)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

// Every key and value of one state of a store's file, as the thread that serves pages reads it.
struct StoreState
{
    struct Key
    {
        // By folded name (the store's order): subkeys' names as first written, and values with
        // their names as first written.
        std::map<std::string, std::string> subKeys;
        std::map<std::string, std::pair<std::string, RegistryStore::Value>> values;
    };
    // By folded path; the root key is "". None for a file that is not there or has no schema.
    std::map<std::string, Key> keys;
};

// What tells one state of a store's file from another without opening the file: which file has
// its name (none when no file has it), and SQLite's change counter in its header, which every
// commit raises (-1 while the file has no header).
struct FileMark
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t counter = -1;

    bool sameFile(const FileMark& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode;
    }
    bool operator==(const FileMark& other) const { return sameFile(other) && counter == other.counter; }
};

// The change counter in the header of the file open at the descriptor: a read of a page that
// every transaction of any connection reads, so cached. -1 without one.
std::int64_t headerCounter(int descriptor)
{
    unsigned char bytes[4] = {};
    if (descriptor < 0 || ::pread(descriptor, bytes, sizeof bytes, 24) != static_cast<ssize_t>(sizeof bytes))
        return -1;
    return (std::int64_t{bytes[0]} << 24) | (std::int64_t{bytes[1]} << 16) | (std::int64_t{bytes[2]} << 8) | bytes[3];
}

// The last component of a folded key path.
std::string lastComponent(const std::string& folded)
{
    const std::size_t separator = folded.rfind('\\');
    return separator == std::string::npos ? folded : folded.substr(separator + 1);
}

// The names as first written of a key's subkeys or values, in the store's order.
std::vector<std::string> namesOf(const std::map<std::string, std::string>& subKeys)
{
    std::vector<std::string> names;
    for (const auto& entry : subKeys)
        names.push_back(entry.second);
    return names;
}

template<typename Value>
std::vector<std::string> namesOf(const std::map<std::string, std::pair<std::string, Value>>& values)
{
    std::vector<std::string> names;
    for (const auto& entry : values)
        names.push_back(entry.second.first);
    return names;
}

// Every key and value the connection reads (within its transaction).
std::shared_ptr<const StoreState> readKeysAndValues(sqlite3* db, const std::string& path)
{
    struct Row
    {
        std::int64_t parent;
        std::string name;
        std::string folded;
    };
    std::map<std::int64_t, Row> rows;
    Statement keys(db, path, "SELECT id, parent, name, folded FROM keys");
    while (keys.step())
        rows.emplace(keys.integer(0), Row{keys.integer(1), keys.bytes(2), keys.bytes(3)});
    auto state = std::make_shared<StoreState>();
    for (const auto& entry : rows)
    {
        state->keys[entry.second.folded];
        const auto parent = rows.find(entry.second.parent);
        if (entry.first != 0 && parent != rows.end())
            state->keys[parent->second.folded].subKeys[lastComponent(entry.second.folded)] = entry.second.name;
    }
    Statement values(db, path, "SELECT key, name, folded, type, data FROM key_values");
    while (values.step())
    {
        const auto key = rows.find(values.integer(0));
        if (key == rows.end())
            continue;
        RegistryStore::Value value;
        value.type = static_cast<int>(values.integer(3));
        if (values.isInteger(4))
            value.number = values.integer(4);
        else
            value.bytes = values.bytes(4);
        state->keys[key->second.folded].values[values.bytes(2)] = {values.bytes(1), std::move(value)};
    }
    return state;
}

// The states of the files the thread that serves pages reads, one per file, each with the mark of
// the file it was read from: published by whoever commits in this process (and by the reads of
// RegistryStore::keepForPageThread). Before a request that thread compares the marks with the
// files; a file another process changed since is read again on a thread of its own
// ("zelvo-regread"), so that the thread that serves pages never opens a database. The mutex
// guards the slots; no system call is made under it.
class PublishedStores
{
public:
    static PublishedStores& instance()
    {
        static PublishedStores published;
        return published;
    }

    ~PublishedStores() { endOwnThread(_mutex, _changed, _ending, _thread); }

    // Whether the file's states are published: it is kept for the thread that serves pages.
    bool keeps(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _slots.count(path) != 0;
    }

    // The file's last state published; none before the first.
    std::shared_ptr<const StoreState> state(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _slots.find(path);
        return found == _slots.end() ? nullptr : found->second.state;
    }

    // A state read under a read lock of the file the mark names (open at the descriptor, one
    // descriptorOf gave): taken unless the one published is a later state of the same file.
    void publish(const std::string& path, std::shared_ptr<const StoreState> state, const FileMark& mark, int descriptor)
    {
        bool wanted = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            Slot& slot = _slots[path];
            if (!slot.state || !slot.mark.sameFile(mark) || slot.mark.counter <= mark.counter)
            {
                slot.state = std::move(state);
                slot.mark = mark;
                slot.descriptor = descriptor;
            }
            wanted = std::exchange(slot.wanted, false);
        }
        if (wanted)
            tellReloaded();
    }

    // A read of the file that failed: its state is kept, taken for the file as it is now, so that
    // the thread that serves pages waits no more for it.
    void keepState(const std::string& path)
    {
        FileMark mark;
        int descriptor = -1;
        struct stat status
        {};
        if (::stat(path.c_str(), &status) == 0)
        {
            descriptor = descriptorOf(path, status);
            mark = FileMark{true, status.st_dev, status.st_ino, headerCounter(descriptor)};
        }
        bool wanted = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            Slot& slot = _slots[path];
            slot.mark = mark;
            slot.descriptor = descriptor;
            wanted = std::exchange(slot.wanted, false);
        }
        if (wanted)
            tellReloaded();
    }

    // A descriptor, read-only, of the file at path that status names, opened at the first ask and
    // never closed: a close of any descriptor of a file drops every lock the process holds on it,
    // SQLite's among them. -1 when the file at path is another by now.
    int descriptorOf(const std::string& path, const struct stat& status)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const Opened& opened : _opened)
            {
                if (opened.device == status.st_dev && opened.inode == status.st_ino)
                    return opened.descriptor;
            }
        }
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened
        {};
        if (descriptor < 0 || ::fstat(descriptor, &opened) != 0)
        {
            if (descriptor >= 0)
                ::close(descriptor); // not the store's file: no lock of it dropped
            return -1;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _opened.push_back(Opened{descriptor, opened.st_dev, opened.st_ino});
        return opened.st_dev == status.st_dev && opened.st_ino == status.st_ino ? descriptor : -1;
    }

    // On the thread that serves pages: whether every file kept for it is as last read; a file
    // changed since is read again unless its commit in this process is under way (which
    // publishes it).
    bool current()
    {
        struct Seen
        {
            std::string path;
            FileMark mark;
            int descriptor;
        };
        std::vector<Seen> seen;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto& entry : _slots)
                seen.push_back(Seen{entry.first, entry.second.mark, entry.second.descriptor});
        }
        std::vector<std::pair<std::string, FileMark>> changed;
        for (const Seen& entry : seen)
        {
            const FileMark now = markNow(entry.path, entry.mark, entry.descriptor);
            if (!(now == entry.mark))
                changed.emplace_back(entry.path, now);
        }
        if (changed.empty())
            return true;
        bool stale = false;
        bool ask = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto& entry : changed)
            {
                Slot& slot = _slots[entry.first];
                // Published meanwhile.
                if (slot.mark == entry.second)
                    continue;
                stale = true;
                slot.wanted = true;
                if (slot.committing == 0 && !slot.readAgain)
                    ask = slot.readAgain = true;
            }
            // Without a thread to read them, the pages read the state before rather than wait
            // for a read that never comes.
            if (ask && !readerRunsLocked())
                return true;
        }
        if (ask)
            _changed.notify_all();
        return !stale;
    }

    // The file read again on the thread of its own (a state of a commit could not be read).
    void askReadAgain(const std::string& path)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _slots[path].readAgain = true;
            if (!readerRunsLocked())
                return;
        }
        _changed.notify_all();
    }

    // Whether the thread that reads files again runs, started now when it does not; under _mutex.
    // One that cannot be made is logged and asks for nothing: what waits for it is cleared, as a
    // destructor asks too and must not throw.
    bool readerRunsLocked() noexcept
    {
        if (_thread.joinable())
            return true;
        try
        {
            _thread = std::thread([this] { run(); });
            return true;
        }
        catch (...)
        {
            for (auto& entry : _slots)
                entry.second.readAgain = false;
            logNoReader();
            return false;
        }
    }

    static void logNoReader() noexcept
    {
        try
        {
            Poco::Logger::root().error("registry: no thread reads the settings again for the thread that serves "
                                       "pages, which reads the state before");
        }
        catch (...)
        {
        }
    }

    void whenReloaded(std::function<void()> call)
    {
        std::lock_guard<std::mutex> lock(_callMutex);
        _reloaded = std::move(call);
    }

    // While one lives, a commit of the file is under way on its thread, which publishes the new
    // state after it: a change of the file seen meanwhile asks for no read of its own, unless
    // nothing was published by its end.
    class Committing
    {
    public:
        explicit Committing(const std::string& path) : _path(path)
        {
            std::lock_guard<std::mutex> lock(instance()._mutex);
            const auto found = instance()._slots.find(path);
            if (found != instance()._slots.end())
            {
                ++found->second.committing;
                _counted = true;
            }
        }
        ~Committing()
        {
            if (!_counted)
                return;
            bool ask = false;
            {
                std::lock_guard<std::mutex> lock(instance()._mutex);
                Slot& slot = instance()._slots[_path];
                // A commit that failed publishes nothing: what the thread waits for is read again.
                ask = --slot.committing == 0 && slot.wanted && !slot.readAgain;
            }
            if (ask)
                instance().askReadAgain(_path);
        }
        Committing(const Committing&) = delete;
        Committing& operator=(const Committing&) = delete;

    private:
        const std::string& _path;
        bool _counted = false;
    };

private:
    struct Slot
    {
        std::shared_ptr<const StoreState> state;
        FileMark mark;
        // Of the file the mark names.
        int descriptor = -1;
        // Commits of the file under way in this process.
        int committing = 0;
        // The thread that serves pages waits for a newer state.
        bool wanted = false;
        bool readAgain = false;
    };

    struct Opened
    {
        int descriptor;
        dev_t device;
        ino_t inode;
    };

    PublishedStores() = default;

    // The mark of the file at path now, as kept is compared with it.
    static FileMark markNow(const std::string& path, const FileMark& kept, int descriptor)
    {
        struct stat status
        {};
        if (::stat(path.c_str(), &status) != 0)
            return FileMark{};
        FileMark now{true, status.st_dev, status.st_ino, -1};
        if (now.sameFile(kept))
            now.counter = headerCounter(descriptor);
        return now;
    }

    void tellReloaded()
    {
        std::lock_guard<std::mutex> lock(_callMutex);
        if (!_reloaded)
            return;
        try
        {
            _reloaded();
        }
        catch (const std::exception& e)
        {
            Poco::Logger::root().error(std::string("registry: the call after a read again failed: ") + e.what());
        }
    }

    void run()
    {
        // Not the name of the thread that made it (the link's).
        ::pthread_setname_np(::pthread_self(), "zelvo-regread");
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;)
        {
            std::vector<std::string> asked;
            _changed.wait(lock, [this, &asked] {
                for (auto& entry : _slots)
                {
                    if (std::exchange(entry.second.readAgain, false))
                        asked.push_back(entry.first);
                }
                return _ending || !asked.empty();
            });
            if (_ending)
                return;
            lock.unlock();
            for (const std::string& path : asked)
                readAgain(path);
            lock.lock();
        }
    }

    void readAgain(const std::string& path)
    {
        try
        {
            RegistryStore(path, 0600, [] { return 0; }).keepForPageThread();
            return;
        }
        catch (const Poco::Exception& e)
        {
            Poco::Logger::root().error("registry " + path + ": not read again for the thread that serves pages, which "
                                       + "reads the state before: " + e.displayText());
        }
        catch (const std::exception& e)
        {
            Poco::Logger::root().error("registry " + path + ": not read again for the thread that serves pages, which "
                                       + "reads the state before: " + e.what());
        }
        keepState(path);
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, Slot> _slots;
    std::vector<Opened> _opened;
    bool _ending = false;
    std::thread _thread;
    // Guards the call, which runs under it, so that a call replaced is over.
    std::mutex _callMutex;
    std::function<void()> _reloaded;
};

// Whether this thread is the deferred writes' writer.
thread_local bool onWriterThread = false;

// Writes asked for on the thread that serves pages, which never waits for the disk, and in the
// deferral scopes of other threads: merged by value (the last asked wins), committed on a thread
// of their own, all that wait for one store in one transaction, and seen by every read of the
// process until then. A write of another thread first lets those asked before it finish, so that
// no value is put back by one asked earlier. At most pendingBound values wait: a write of one
// more is refused. A failure goes to whoever awaits the write, or is logged.
class DeferredWrites
{
public:
    using Done = std::function<void(std::exception_ptr)>;

    static constexpr std::size_t pendingBound = 4096;

    static DeferredWrites& instance()
    {
        static DeferredWrites writes;
        return writes;
    }

    ~DeferredWrites() { endOwnThread(_mutex, _changed, _ending, _thread); }

    // value: what the name holds once the job is done; none for a deletion. awaited: its
    // failure is kept for await or whenDone, not logged.
    std::uint64_t post(std::shared_ptr<RegistryStore> store, const std::string& name,
                       const std::vector<std::string>& key, const std::string& valueName,
                       std::optional<RegistryStore::Value> value, bool awaited)
    {
        // A store's end closes its file: never under the lock the thread that serves pages takes.
        std::shared_ptr<RegistryStore> replaced;
        std::lock_guard<std::mutex> lock(_mutex);
        if (_pending.size() >= pendingBound && _pending.count(name) == 0)
            throw Poco::IOException("registry " + store->path() + ": " + std::to_string(pendingBound)
                                    + " writes wait already; " + valueName + " is not written");
        const std::uint64_t ticket = ++_posted;
        Pending& pending = _pending[name];
        replaced = std::exchange(pending.store, std::move(store));
        pending.value = std::move(value);
        pending.key = key;
        pending.valueName = valueName;
        pending.ticket = ticket;
        if (awaited)
            pending.awaited.push_back(ticket);
        else
            pending.logged = true;
        if (!_thread.joinable())
            _thread = std::thread([this] { run(); });
        _changed.notify_all();
        return ticket;
    }

    // Until the write is done (at once on the writer's own thread); what it threw.
    std::exception_ptr await(std::uint64_t ticket)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (std::this_thread::get_id() != _thread.get_id())
        {
            assertMayWait("the settings store's commit");
            _changed.wait(lock, [this, ticket] { return _done >= ticket; });
        }
        return takeFailure(ticket);
    }

    // done(what the first that failed threw, or none) once every write of the tickets is done:
    // on the writer's thread, or at once on the caller's when they are.
    void whenDone(std::vector<std::uint64_t> tickets, Done done)
    {
        std::uint64_t last = 0;
        for (const std::uint64_t ticket : tickets)
            last = std::max(last, ticket);
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (last > _done)
            {
                _callbacks.push_back(Callback{last, std::move(tickets), std::move(done)});
                return;
            }
            failure = takeFailures(tickets);
        }
        done(failure);
    }

    // Whether a write of the name is pending; value: what it writes (none: a deletion).
    bool pending(const std::string& name, std::optional<RegistryStore::Value>& value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _pending.find(name);
        if (found == _pending.end())
            return false;
        value = found->second.value;
        return true;
    }

    // The value names of the key pending: written (true) or deleted (false).
    std::map<std::string, bool> pendingValues(const std::string& keyPrefix)
    {
        std::map<std::string, bool> values;
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _pending.lower_bound(keyPrefix); it != _pending.end() && it->first.rfind(keyPrefix, 0) == 0;
             ++it)
            values[it->second.valueName] = it->second.value.has_value();
        return values;
    }

    // The keys directly below the key that pending writes make (names as first written); store:
    // pendingKeyPrefix(path, "") less its last separator.
    std::vector<std::string> pendingSubKeys(const std::string& store, const std::vector<std::string>& key)
    {
        std::vector<std::string> names;
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _pending.lower_bound(store); it != _pending.end() && it->first.rfind(store, 0) == 0; ++it)
        {
            const Pending& pending = it->second;
            if (!pending.value || pending.key.size() <= key.size())
                continue;
            bool below = true;
            for (std::size_t i = 0; i < key.size() && below; ++i)
                below = foldRegistryName(pending.key[i]) == foldRegistryName(key[i]);
            if (below)
                names.push_back(pending.key[key.size()]);
        }
        return names;
    }

    // Until every write asked for before is done (at once when none is pending). unlessHeld:
    // or until the writer waits for another process's hold on a store.
    void drain(bool unlessHeld = false)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_done >= _posted || std::this_thread::get_id() == _thread.get_id())
            return;
        assertMayWait("the settings store's commit");
        const std::uint64_t wanted = _posted;
        _changed.wait(lock, [this, wanted, unlessHeld] { return _done >= wanted || (unlessHeld && _held); });
    }

    // On the writer's thread, whether it waits for another process's hold on a store.
    void held(bool holding)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (std::this_thread::get_id() != _thread.get_id() || _held == holding)
            return;
        _held = holding;
        _changed.notify_all();
    }

private:
    struct Pending
    {
        std::shared_ptr<RegistryStore> store;
        std::optional<RegistryStore::Value> value;
        std::vector<std::string> key;
        std::string valueName;
        std::uint64_t ticket = 0;
        // The awaited writes merged into this one since it was last taken.
        std::vector<std::uint64_t> awaited;
        bool logged = false;
    };

    // What one store commits at once.
    struct Batch
    {
        std::shared_ptr<RegistryStore> store;
        std::vector<RegistryStore::Write> writes;
        std::vector<std::pair<std::string, std::uint64_t>> taken;
        std::vector<std::uint64_t> awaited;
        bool logged = false;
        std::exception_ptr failure;
    };

    struct Callback
    {
        std::uint64_t last;
        std::vector<std::uint64_t> tickets;
        Done done;
    };

    // The turns and the published states outlive the writer thread, which takes them until it ends.
    DeferredWrites()
    {
        fileTurn(std::string());
        PublishedStores::instance();
    }

    std::exception_ptr takeFailure(std::uint64_t ticket)
    {
        const auto failed = _failures.find(ticket);
        if (failed == _failures.end())
            return nullptr;
        std::exception_ptr failure = failed->second;
        _failures.erase(failed);
        return failure;
    }

    std::exception_ptr takeFailures(const std::vector<std::uint64_t>& tickets)
    {
        std::exception_ptr first;
        for (const std::uint64_t ticket : tickets)
        {
            std::exception_ptr failure = takeFailure(ticket);
            if (failure && !first)
                first = failure;
        }
        return first;
    }

    // Every write not taken yet, by store; the awaited writes merged into them go with them.
    std::map<std::string, Batch> take()
    {
        std::map<std::string, Batch> batches;
        for (auto& entry : _pending)
        {
            Pending& pending = entry.second;
            if (pending.ticket <= _taken)
                continue;
            Batch& batch = batches[pending.store->path()];
            if (!batch.store)
            {
                // One store per file, kept open: an open also looks after the readers' copy.
                std::shared_ptr<RegistryStore>& kept = _writerStores[pending.store->path()];
                if (!kept)
                    kept = pending.store;
                batch.store = kept;
            }
            batch.writes.push_back(RegistryStore::Write{pending.key, pending.valueName, pending.value});
            batch.taken.emplace_back(entry.first, pending.ticket);
            batch.awaited.insert(batch.awaited.end(), pending.awaited.begin(), pending.awaited.end());
            batch.logged = batch.logged || pending.logged;
            pending.awaited.clear();
            pending.logged = false;
        }
        _taken = _posted;
        return batches;
    }

    static void commit(Batch& batch)
    {
        try
        {
            batch.store->writeValues(batch.writes);
        }
        catch (const Poco::Exception& e)
        {
            batch.failure = std::current_exception();
            if (batch.logged)
                Poco::Logger::root().error("registry: a write is lost: " + e.displayText());
        }
        catch (const std::exception& e)
        {
            batch.failure = std::current_exception();
            if (batch.logged)
                Poco::Logger::root().error(std::string("registry: a write is lost: ") + e.what());
        }
    }

    // The callbacks whose writes are all done, with what failed.
    std::vector<std::pair<Done, std::exception_ptr>> readyCallbacks()
    {
        std::vector<std::pair<Done, std::exception_ptr>> ready;
        for (auto it = _callbacks.begin(); it != _callbacks.end();)
        {
            if (it->last > _done)
            {
                ++it;
                continue;
            }
            ready.emplace_back(std::move(it->done), takeFailures(it->tickets));
            it = _callbacks.erase(it);
        }
        return ready;
    }

    static void answer(std::pair<Done, std::exception_ptr>& callback)
    {
        try
        {
            callback.first(callback.second);
        }
        catch (const std::exception& e)
        {
            Poco::Logger::root().error(std::string("registry: a write's answer failed: ") + e.what());
        }
    }

    void run()
    {
        // Not the name of the thread that made it (the link's).
        ::pthread_setname_np(::pthread_self(), "zelvo-registry");
        onWriterThread = true;
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;)
        {
            _changed.wait(lock, [this] { return _ending || _posted > _taken; });
            if (_posted == _taken)
                return;
            const std::uint64_t upTo = _posted;
            std::map<std::string, Batch> batches = take();
            // The stores whose writes are done, let go of outside the lock: the last one's end
            // closes its file.
            std::vector<std::shared_ptr<RegistryStore>> released;
            lock.unlock();
            for (auto& entry : batches)
                commit(entry.second);
            lock.lock();
            _held = false;
            for (auto& entry : batches)
            {
                Batch& batch = entry.second;
                for (const auto& taken : batch.taken)
                {
                    const auto found = _pending.find(taken.first);
                    if (found != _pending.end() && found->second.ticket == taken.second)
                    {
                        released.push_back(std::move(found->second.store));
                        _pending.erase(found);
                    }
                }
                if (batch.failure)
                {
                    for (const std::uint64_t ticket : batch.awaited)
                        _failures[ticket] = batch.failure;
                }
            }
            _done = upTo;
            std::vector<std::pair<Done, std::exception_ptr>> ready = readyCallbacks();
            _changed.notify_all();
            lock.unlock();
            for (auto& callback : ready)
                answer(callback);
            ready.clear();
            batches.clear();
            released.clear();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, Pending> _pending;
    std::map<std::uint64_t, std::exception_ptr> _failures;
    std::vector<Callback> _callbacks;
    // The writer's stores, by file.
    std::map<std::string, std::shared_ptr<RegistryStore>> _writerStores;
    std::uint64_t _posted = 0;
    std::uint64_t _taken = 0;
    std::uint64_t _done = 0;
    bool _ending = false;
    bool _held = false;
    std::thread _thread;
};

// A flag of the store set while it lives (raised unless told), lowered at its end.
struct Raised
{
    explicit Raised(bool& raised, bool value = true) : flag(raised) { flag = value; }
    ~Raised() { flag = false; }
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;
    bool& flag;
};

// The deferral scope of this thread, if one lives.
thread_local DeferredRegistryWrites* deferring = nullptr;

} // namespace

DeferredRegistryWrites::DeferredRegistryWrites(bool awaited) : _outer(deferring), _awaited(awaited)
{
    deferring = this;
}

DeferredRegistryWrites::~DeferredRegistryWrites()
{
    if (deferring == this)
        deferring = _outer;
    if (!_tickets.empty())
        whenDone(logFailure);
}

void DeferredRegistryWrites::logFailure(std::exception_ptr failure)
{
    if (!failure)
        return;
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::root().error("registry: a write is lost: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger::root().error(std::string("registry: a write is lost: ") + e.what());
    }
}

void DeferredRegistryWrites::await()
{
    if (onPageThread())
        return whenDone(logFailure);
    if (deferring == this)
        deferring = _outer;
    std::exception_ptr first;
    for (const std::uint64_t ticket : _tickets)
    {
        std::exception_ptr failure = DeferredWrites::instance().await(ticket);
        if (failure && !first)
            first = failure;
    }
    _tickets.clear();
    if (first)
        std::rethrow_exception(first);
}

void DeferredRegistryWrites::whenDone(std::function<void(std::exception_ptr)> done)
{
    if (deferring == this)
        deferring = _outer;
    std::vector<std::uint64_t> tickets;
    tickets.swap(_tickets);
    DeferredWrites::instance().whenDone(std::move(tickets), std::move(done));
}

void awaitDeferredRegistryWrites()
{
    DeferredWrites::instance().drain(true);
}

bool registryCurrentForPageThread()
{
    return PublishedStores::instance().current();
}

void whenRegistryReloaded(std::function<void()> call)
{
    PublishedStores::instance().whenReloaded(std::move(call));
}

void cutRegistryWaitsAt(std::chrono::steady_clock::time_point deadline)
{
    // The earliest deadline asked holds: a later ask never lengthens a stop's bound.
    const auto asked = deadline.time_since_epoch().count();
    auto cut = waitsCutAt.load();
    while (asked < cut && !waitsCutAt.compare_exchange_weak(cut, asked))
    {
    }
}

// BEGIN IMMEDIATE takes the write lock up front (waiting on the busy time-out), so two
// writers can never deadlock on a lock upgrade, which SQLite would answer with SQLITE_BUSY.
class RegistryStore::WriteTransaction
{
public:
    WriteTransaction(sqlite3* db, const std::string& path) : _db(db), _path(path)
    {
        // A write waits for other writers and for the disk.
        assertMayWait("the settings store's commit");
        execute(db, path, "BEGIN IMMEDIATE");
    }
    ~WriteTransaction()
    {
        if (!_committed)
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit()
    {
        execute(_db, _path, "COMMIT");
        _committed = true;
    }

private:
    sqlite3* _db;
    const std::string& _path;
    bool _committed = false;
};

// A new readers' copy written in full beside the old one and flushed, so that it needs no more
// room; held (an flock, so that no open takes it for a killed writer's leftover) until it takes the
// copy's name, or removed at its end.
class RegistryStore::AsideCopy
{
public:
    AsideCopy(std::string name, int descriptor) : _name(std::move(name)), _descriptor(descriptor)
    {
        ::flock(_descriptor, LOCK_EX | LOCK_NB);
    }
    ~AsideCopy()
    {
        if (_descriptor < 0)
            return;
        if (!_put)
            ::unlink(_name.c_str());
        ::close(_descriptor);
    }
    AsideCopy(AsideCopy&& other) noexcept
        : _name(std::move(other._name))
        , _descriptor(std::exchange(other._descriptor, -1))
        , _put(other._put)
    {
    }
    AsideCopy(const AsideCopy&) = delete;
    AsideCopy& operator=(const AsideCopy&) = delete;
    AsideCopy& operator=(AsideCopy&&) = delete;

    // target: the copy's name, for the errors.
    void write(const unsigned char* bytes, std::size_t size, const std::string& target)
    {
        for (std::size_t done = 0; done < size;)
        {
            const ssize_t written = ::write(_descriptor, bytes + done, size - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                failSystem(target, "cannot write it", written < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(written);
        }
        if (::fchmod(_descriptor, 0644) != 0 || ::fsync(_descriptor) != 0)
            failSystem(target, "cannot write it", errno);
    }

    // Takes the target's name, dated now: never older than the store it was committed with. A
    // copy another process put meanwhile of a later state (a higher change counter) stays: puts
    // after a commit, which has let writers in again, may come in another order than the states.
    void put(const std::string& target)
    {
        if (laterInPlace(target))
            return;
        if (::futimens(_descriptor, nullptr) != 0 || ::rename(_name.c_str(), target.c_str()) != 0)
            failSystem(target, "cannot replace it", errno);
        _put = true;
    }

private:
    bool laterInPlace(const std::string& target) const
    {
        // Whatever stands in the copy's place is read only when it is a file: a FIFO or a device
        // there would hold the writer's thread.
        const int inPlace = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (inPlace < 0)
            return false;
        struct stat status
        {};
        const bool file = ::fstat(inPlace, &status) == 0 && S_ISREG(status.st_mode);
        const std::int64_t theirs = file ? headerCounter(inPlace) : -1;
        ::close(inPlace);
        return file && theirs > headerCounter(_descriptor);
    }

    std::string _name;
    int _descriptor;
    bool _put = false;
};

std::string foldRegistryName(const std::string& name)
{
    return Poco::UTF8::toLower(name);
}

RegistryStore::RegistryStore(std::string path, unsigned fileMode, std::function<int()> folderReady,
                             std::string readerCopy)
    : _path(std::move(path))
    , _fileMode(fileMode)
    , _folderReady(std::move(folderReady))
    , _readerCopy(std::move(readerCopy))
{
    // SQLite's memory statistics take one lock of the process around every allocation of every
    // connection: readers of one thread waited there while another thread committed.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

RegistryStore::~RegistryStore()
{
    close();
}

void RegistryStore::close()
{
    if (_db)
        sqlite3_close_v2(_db);
    _db = nullptr;
    _writable = false;
    _onCopy = false;
}

// Whether the file open is no longer the one of its name: another process put a new copy, or
// made the store private, in its place.
bool RegistryStore::stale()
{
    if (_onCopy)
    {
        struct stat status
        {};
        return ::stat(_readerCopy.c_str(), &status) != 0 || status.st_dev != _copyDevice || status.st_ino != _copyInode;
    }
    int moved = 0;
    return sqlite3_file_control(_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

void RegistryStore::open(bool writable)
{
    close();
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(_path.c_str(), &db, flags, nullptr) != SQLITE_OK)
    {
        const std::string text = "registry " + _path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close_v2(db);
        if (writable && ::access(_path.c_str(), W_OK) != 0 && errno == EACCES)
            throw Poco::InvalidAccessException(text);
        throw Poco::IOException(text);
    }
    _db = db;
    _writable = writable;
    sqlite3_busy_handler(_db, &RegistryStore::whileBusy, this);
    if (writable && !_readerCopy.empty())
    {
        // A read keeps the copy up only when no writer holds the store (whose commit puts the copy
        // anyway): no read waits for a writer.
        if (_openingToRead)
        {
            Raised upkeepIfFree(_upkeepIfFree);
            guardOwnFile();
        }
        else
            guardOwnFile();
    }
}

int RegistryStore::whileBusy(void* context, int tries)
{
    auto* store = static_cast<RegistryStore*>(context);
    // A read there takes the readers' copy instead; a read's upkeep of the copy is left.
    if (store->_mayTakeCopy || store->_upkeepIfFree)
        return 0;
    assertMayWait("the settings store's lock");
    if (waitsCut())
        return 0;
    const int slept = sleptAfter(tries);
    // Another process holds the store: whoever waits for the writer to start a child goes on.
    if (slept >= heldAfterMilliseconds && onWriterThread)
        DeferredWrites::instance().held(true);
    if (slept >= busyTimeoutMilliseconds)
        return 0;
    sleepBeforeNextTry(tries);
    return 1;
}

void RegistryStore::checkOwnFile()
{
    struct stat status
    {};
    if (::lstat(_path.c_str(), &status) != 0)
        failSystem(_path, "cannot examine it", errno);
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
    {
        close();
        throw Poco::InvalidAccessException("registry " + _path + ": not a file of this user's");
    }
}

// A store with a readers' copy is its owner's alone. One of another owner's is not taken; one
// that others may open (made before stores were private) is replaced by a private file, so
// that nothing another account opened earlier is the store any more.
void RegistryStore::guardOwnFile()
{
    checkOwnFile();
    struct stat status
    {};
    if (::lstat(_path.c_str(), &status) != 0)
        failSystem(_path, "cannot examine it", errno);
    if ((status.st_mode & 0777 & ~_fileMode) != 0)
    {
        try
        {
            return makePrivate();
        }
        catch (const Poco::IOException& e)
        {
            // A read made while a writer holds it: the next open makes it private.
            if (!_upkeepIfFree || (e.code() & 0xff) != SQLITE_BUSY)
                throw;
            return;
        }
    }
    removeLeftovers();
    struct stat copy
    {};
    if (::lstat(_readerCopy.c_str(), &copy) != 0 || isOlder(copy.st_mtim, status.st_mtim))
        refreshCopy();
}

// The files a writer killed while it wrote one left beside the store. Every such file is written
// in a write transaction: while this one holds it, none is being written; a new readers' copy
// waiting for its name after its commit is held by its writer (an flock), and stays.
void RegistryStore::removeLeftovers()
{
    try
    {
        WriteTransaction writers(_db, _path);
        const std::string folder = folderOf(_path);
        const std::string prefix = newFilePrefix(_path);
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr)
            return;
        while (const struct dirent* entry = ::readdir(listing))
        {
            struct stat status
            {};
            if (isNewFileName(entry->d_name, prefix)
                && ::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
                && !heldByAWriter(::dirfd(listing), entry->d_name))
                ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
        ::closedir(listing);
    }
    catch (const Poco::Exception& e)
    {
        if (!(_upkeepIfFree && (e.code() & 0xff) == SQLITE_BUSY))
            Poco::Logger::root().warning("registry " + _path
                                         + ": leftovers of killed writers stay: " + e.displayText());
    }
}

void RegistryStore::makePrivate()
{
    {
        WriteTransaction writers(_db, _path);
        replaceWithBackup(_path, _fileMode);
    }
    open(true);
}

// A copy missing or older than the store, put at an open: one that cannot be put is logged, and
// the old one, if any, stays for its readers.
void RegistryStore::refreshCopy()
{
    try
    {
        // Copies are put while no writer can commit, in the order of the states they hold.
        WriteTransaction writers(_db, _path);
        writeAside().put(_readerCopy);
    }
    catch (const Poco::Exception& e)
    {
        if (!(_upkeepIfFree && (e.code() & 0xff) == SQLITE_BUSY))
            Poco::Logger::root().error("registry " + _readerCopy
                                       + ": the readers' copy is not written: " + e.displayText());
    }
}

RegistryStore::AsideCopy RegistryStore::writeAside()
{
    sqlite3_int64 size = 0;
    // The pages as the transaction leaves them, as they would be on the disk once committed.
    const std::unique_ptr<unsigned char, void (*)(void*)> image(sqlite3_serialize(_db, "main", &size, 0),
                                                                &sqlite3_free);
    if (!image && size != 0)
        throw Poco::IOException("registry " + _path + ": cannot read it whole", sqlite3_errcode(_db));
    std::string name = folderOf(_readerCopy) + "/" + newFilePrefix(_path) + "XXXXXX";
    const int descriptor = ::mkostemp(&name[0], O_CLOEXEC);
    if (descriptor < 0)
        failSystem(_readerCopy, "cannot make a file beside it", errno);
    AsideCopy copy(name, descriptor);
    copy.write(image.get(), static_cast<std::size_t>(size), _readerCopy);
    return copy;
}

std::unique_ptr<RegistryStore::AsideCopy> RegistryStore::copyForCommit()
{
    try
    {
        return std::make_unique<AsideCopy>(writeAside());
    }
    catch (const Poco::Exception& e)
    {
        struct stat status
        {};
        // The readers would be left with a copy of the state before this one, and kept there.
        if (::lstat(_readerCopy.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            throw Poco::IOException(
                "registry " + _path + ": nothing is stored, the readers' copy cannot be written: " + e.displayText(),
                e.code());
        Poco::Logger::root().error("registry " + _readerCopy
                                   + ": the readers' copy is not written: " + e.displayText());
        return nullptr;
    }
}

// The whole database, read through a connection of its own (a backup cannot read from one in a
// write transaction), written to a private file beside it, which then takes the target's name.
void RegistryStore::replaceWithBackup(const std::string& target, unsigned mode)
{
    std::string name = folderOf(target) + "/" + newFilePrefix(_path) + "XXXXXX";
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0)
        failSystem(target, "cannot make a file beside it", errno);
    sqlite3* source = nullptr;
    sqlite3* copy = nullptr;
    int result = sqlite3_open_v2(_path.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_open_v2(name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_exec(copy, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK)
    {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
        result = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(copy);
        const int finished = sqlite3_backup_finish(backup);
        if (result == SQLITE_DONE)
            result = finished;
    }
    const std::string text = result == SQLITE_OK ? std::string() : sqlite3_errstr(result);
    sqlite3_close_v2(copy); // before the descriptor: closing it drops the locks of the process
    sqlite3_close_v2(source);
    int err = 0;
    if (result == SQLITE_OK && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
        err = errno;
    ::close(fd);
    if (result == SQLITE_OK && err == 0 && ::rename(name.c_str(), target.c_str()) != 0)
        err = errno;
    if (result == SQLITE_OK && err == 0)
        return;
    ::unlink(name.c_str());
    if (err != 0)
        failSystem(target, "cannot replace it", err);
    throw Poco::IOException("registry " + target + ": cannot copy " + _path + ": " + text, result);
}

// The readers' copy, which nobody writes once it has its name: opened immutable, it takes no
// lock. False without one.
bool RegistryStore::openCopy()
{
    close();
    struct stat status
    {};
    if (::stat(_readerCopy.c_str(), &status) != 0)
        return false;
    sqlite3* db = nullptr;
    const std::string uri = fileUri(_readerCopy) + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr)
        != SQLITE_OK)
    {
        const std::string text = "registry " + _readerCopy + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close_v2(db);
        throw Poco::IOException(text);
    }
    _db = db;
    _onCopy = true;
    _copyDevice = status.st_dev;
    _copyInode = status.st_ino;
    return true;
}

bool RegistryStore::openForReading()
{
    if (_db && stale())
        close();
    if (!_db && _copyOnly && !openCopy())
        throw Poco::IOException("registry " + _path + ": busy, and the readers' copy is gone");
    if (!_db)
    {
        if (::access(_path.c_str(), F_OK) != 0)
            return false;
        const bool writable = ::access(_path.c_str(), W_OK) == 0;
        if (!writable && !_readerCopy.empty())
        {
            if (!openCopy())
                return false;
        }
        else
        {
            Raised openingToRead(_openingToRead);
            open(writable);
        }
    }
    return userVersion(_db, _path) >= schemaVersion;
}

void RegistryStore::openForWriting()
{
    if (_db && _writable && !stale())
        return;
    if (::access(_path.c_str(), F_OK) != 0)
    {
        if (const int err = _folderReady())
        {
            const std::string text = "registry " + _path + ": cannot create its folder: " + std::strerror(err);
            if (err == EACCES || err == EPERM)
                throw Poco::InvalidAccessException(text);
            throw Poco::IOException(text, err);
        }
        const int fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, _fileMode);
        if (fd >= 0)
        {
            ::fchmod(fd, _fileMode); // exactly, whatever the umask
            ::close(fd);
        }
        else if (errno != EEXIST)
        {
            const std::string text = "registry " + _path + ": " + std::strerror(errno);
            if (errno == EACCES || errno == EPERM)
                throw Poco::InvalidAccessException(text);
            throw Poco::IOException(text, errno);
        }
    }
    open(true);
    if (userVersion(_db, _path) < schemaVersion)
        createSchema();
}

void RegistryStore::commit(WriteTransaction& transaction)
{
    const std::unique_ptr<AsideCopy> copy = _readerCopy.empty() ? nullptr : copyForCommit();
    const PublishedStores::Committing committing(_path);
    transaction.commit();
    if (copy)
    {
        try
        {
            copy->put(_readerCopy);
        }
        catch (const Poco::Exception& e)
        {
            // The readers read the state before, until the next write or open puts a copy.
            Poco::Logger::root().error("registry " + _readerCopy
                                       + ": the readers' copy is not written: " + e.displayText());
        }
    }
    publishCommitted();
}

void RegistryStore::publishCommitted()
{
    PublishedStores& published = PublishedStores::instance();
    if (_readerCopy.empty() && !published.keeps(_path))
        return;
    try
    {
        if (publishState())
            return;
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::root().warning(
            "registry " + _path + ": its state is read again for the thread that serves pages: " + e.displayText());
    }
    published.askReadAgain(_path);
}

bool RegistryStore::publishState()
{
    execute(_db, _path, "BEGIN");
    // A read transaction: its end lets the read lock go.
    struct End
    {
        sqlite3* db;
        ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } const end{_db};
    const bool schema = userVersion(_db, _path) >= schemaVersion;
    // The file of the read lock now held, the file at its name and the descriptor of the mark,
    // one and the same.
    struct stat before
    {};
    if (::stat(_path.c_str(), &before) != 0)
        failSystem(_path, "cannot examine it", errno);
    PublishedStores& published = PublishedStores::instance();
    const int descriptor = published.descriptorOf(_path, before);
    struct stat after
    {};
    if (stale() || descriptor < 0 || ::stat(_path.c_str(), &after) != 0 || after.st_dev != before.st_dev
        || after.st_ino != before.st_ino)
        return false;
    const FileMark mark{true, before.st_dev, before.st_ino, headerCounter(descriptor)};
    published.publish(_path, schema ? readKeysAndValues(_db, _path) : std::make_shared<StoreState>(), mark, descriptor);
    return true;
}

void RegistryStore::keepForPageThread()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Read without the file's turn, which a writer of the process holds while it waits for another
    // process's hold: a read that meets a commit of the process may be told "busy" at once.
    for (int tries = 1;; ++tries)
    {
        try
        {
            close();
            if (::access(_path.c_str(), F_OK) != 0)
                return PublishedStores::instance().publish(_path, std::make_shared<StoreState>(), FileMark{}, -1);
            // As a read opens it: the copy's upkeep only while no writer holds the store.
            {
                Raised openingToRead(_openingToRead);
                open(::access(_path.c_str(), W_OK) == 0);
            }
            const bool read = publishState();
            close();
            if (read)
                return;
            if (tries >= keepTries)
                throw Poco::IOException("registry " + _path + ": another file takes its name again and again");
        }
        catch (const Poco::IOException& e)
        {
            close();
            if ((e.code() & 0xff) != SQLITE_BUSY || waitsCut() || tries >= keepTries)
                throw;
        }
        sleepBeforeNextTry(tries);
    }
}

void RegistryStore::createSchema()
{
    WriteTransaction transaction(_db, _path);
    if (userVersion(_db, _path) >= schemaVersion)
        return;
    execute(_db, _path, schema);
    execute(_db, _path, "PRAGMA user_version = 1");
    commit(transaction);
}

std::int64_t RegistryStore::ensureKey(const std::vector<std::string>& key)
{
    std::int64_t parent = 0;
    for (std::size_t depth = 1; depth <= key.size(); ++depth)
    {
        const std::string folded = foldedPath(key, depth);
        Statement find(_db, _path, "SELECT id FROM keys WHERE folded = ?1");
        find.bind(1, folded);
        if (find.step())
        {
            parent = find.integer(0);
            continue;
        }
        Statement insert(_db, _path, "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
        insert.bind(1, parent).bind(2, key[depth - 1]).bind(3, folded);
        insert.step();
        parent = sqlite3_last_insert_rowid(_db);
    }
    return parent;
}

template<typename Read>
auto RegistryStore::readingKeptState(const Read& read) -> decltype(read(nullptr))
{
    std::shared_ptr<const StoreState> state = PublishedStores::instance().state(_path);
    if (!state)
    {
        // The files that thread reads are kept for it before it serves; one that could not be
        // (logged then) is read on the thread of its own, never here: a read of one here waits.
        PublishedStores::instance().askReadAgain(_path);
        throw Poco::IOException("registry " + _path + ": not read for the thread that serves pages yet");
    }
    return read(state.get());
}

bool RegistryStore::keyExists(const std::vector<std::string>& key)
{
    for (const auto& value : DeferredWrites::instance().pendingValues(pendingKeyPrefix(_path, foldedPath(key))))
    {
        if (value.second)
            return true;
    }
    if (!DeferredWrites::instance().pendingSubKeys(_path + '\n', key).empty())
        return true;
    if (onPageThread())
        return readingKeptState([&key](const StoreState* state) { return state->keys.count(foldedPath(key)) != 0; });
    std::lock_guard<std::mutex> lock(_mutex);
    return readingBusyAside([this, &key] {
        if (!openForReading())
            return false;
        Statement find(_db, _path, "SELECT 1 FROM keys WHERE folded = ?1");
        find.bind(1, foldedPath(key));
        return find.step();
    });
}

// A read that finds a writer committing takes the readers' copy, which holds every write done,
// instead of waiting for the lock. Without a copy (none put yet, or none where it could not be
// written), it waits.
template<typename Read>
auto RegistryStore::readingBusyAside(const Read& read) -> decltype(read())
{
    std::unique_lock<std::mutex> turn(fileTurn(_path), std::try_to_lock);
    if (!turn.owns_lock())
    {
        // Another thread of the process works on the file: the copy holds what it committed.
        {
            Raised copyOnly(_copyOnly);
            if ((_onCopy && !stale()) || openCopy())
                return read();
        }
        assertMayWait("the settings store's lock");
        turn.lock();
    }
    Raised mayTakeCopy(_mayTakeCopy, !_readerCopy.empty());
    try
    {
        return read();
    }
    catch (const Poco::IOException& e)
    {
        if (!_mayTakeCopy || (e.code() & 0xff) != SQLITE_BUSY)
            throw;
    }
    close();
    {
        // A copy replaced during the read is opened again, never the busy store.
        Raised copyOnly(_copyOnly);
        if (openCopy())
            return read();
    }
    _mayTakeCopy = false;
    return read();
}

void RegistryStore::createKey(const std::vector<std::string>& key)
{
    DeferredWrites::instance().drain();
    std::lock_guard<std::mutex> lock(_mutex);
    std::lock_guard<std::mutex> turn(fileTurn(_path));
    openForWriting();
    WriteTransaction transaction(_db, _path);
    ensureKey(key);
    commit(transaction);
}

bool RegistryStore::readValue(const std::vector<std::string>& key, const std::string& name, Value& value)
{
    std::optional<Value> pending;
    if (DeferredWrites::instance().pending(pendingName(_path, foldedPath(key), name), pending))
    {
        if (pending)
            value = *pending;
        return pending.has_value();
    }
    if (onPageThread())
        return readingKeptState([&](const StoreState* state) {
            const auto found = state->keys.find(foldedPath(key));
            if (found == state->keys.end())
                return false;
            const auto named = found->second.values.find(foldRegistryName(name));
            if (named == found->second.values.end())
                return false;
            value = named->second.second;
            return true;
        });
    std::lock_guard<std::mutex> lock(_mutex);
    return readingBusyAside([&] {
        if (!openForReading())
            return false;
        Statement find(_db, _path,
                       "SELECT type, data FROM key_values "
                       "WHERE key = (SELECT id FROM keys WHERE folded = ?1) AND folded = ?2");
        find.bind(1, foldedPath(key)).bind(2, foldRegistryName(name));
        if (!find.step())
            return false;
        value.type = static_cast<int>(find.integer(0));
        if (find.isInteger(1))
            value.number = find.integer(1);
        else
            value.bytes = find.bytes(1);
        return true;
    });
}

bool RegistryStore::deferredFromPageThread(const std::vector<std::string>& key, const std::string& name,
                                           const Value* value)
{
    if (!onPageThread() && deferring == nullptr)
    {
        DeferredWrites::instance().drain();
        return false;
    }
    // Done by a store of its own: this one may be gone by then.
    auto store = std::make_shared<RegistryStore>(_path, _fileMode, _folderReady, _readerCopy);
    std::optional<Value> written;
    if (value)
        written = *value;
    const bool awaited = deferring != nullptr && deferring->_awaited;
    const std::uint64_t ticket = DeferredWrites::instance().post(
        std::move(store), pendingName(_path, foldedPath(key), name), key, name, written, awaited);
    if (awaited)
        deferring->_tickets.push_back(ticket);
    return true;
}

void RegistryStore::writeValue(const std::vector<std::string>& key, const std::string& name, const Value& value)
{
    if (deferredFromPageThread(key, name, &value))
        return;
    writeValues({Write{key, name, value}});
}

void RegistryStore::writeValues(const std::vector<Write>& writes)
{
    try
    {
        commitWrites(writes);
    }
    catch (const Poco::Exception& e)
    {
        if ((e.code() & 0xff) == SQLITE_BUSY && waitsCut())
            Poco::Logger::root().error(
                "registry " + _path + ": another process holds it at the stop; not committed: " + writtenNames(writes));
        throw;
    }
}

void RegistryStore::commitWrites(const std::vector<Write>& writes)
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::lock_guard<std::mutex> turn(fileTurn(_path));
    const bool deletionsOnly =
        std::none_of(writes.begin(), writes.end(), [](const Write& write) { return write.value.has_value(); });
    if (writes.empty() || (deletionsOnly && ::access(_path.c_str(), F_OK) != 0))
        return;
    openForWriting();
    WriteTransaction transaction(_db, _path);
    for (const Write& write : writes)
    {
        if (write.value)
            put(write.key, write.name, *write.value);
        else
            remove(write.key, write.name);
    }
    commit(transaction);
}

void RegistryStore::put(const std::vector<std::string>& key, const std::string& name, const Value& value)
{
    const std::int64_t id = ensureKey(key);
    Statement upsert(_db, _path,
                     "INSERT INTO key_values(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.bind(1, id).bind(2, name).bind(3, foldRegistryName(name)).bind(4, static_cast<std::int64_t>(value.type));
    if (value.type == typeDword || value.type == typeQword)
        upsert.bind(5, value.number);
    else if (value.type == typeBinary)
        upsert.bindBlob(5, value.bytes);
    else
        upsert.bind(5, value.bytes);
    upsert.step();
}

void RegistryStore::remove(const std::vector<std::string>& key, const std::string& name)
{
    Statement remove(_db, _path,
                     "DELETE FROM key_values WHERE key = (SELECT id FROM keys WHERE folded = ?1) AND folded = ?2");
    remove.bind(1, foldedPath(key)).bind(2, foldRegistryName(name));
    remove.step();
}

void RegistryStore::deleteValue(const std::vector<std::string>& key, const std::string& name)
{
    if (deferredFromPageThread(key, name, nullptr))
        return;
    writeValues({Write{key, name, std::nullopt}});
}

void RegistryStore::deleteKey(const std::vector<std::string>& key)
{
    if (key.empty())
        throw Poco::InvalidAccessException("a hive's root key cannot be deleted");
    DeferredWrites::instance().drain();
    std::lock_guard<std::mutex> lock(_mutex);
    std::lock_guard<std::mutex> turn(fileTurn(_path));
    if (::access(_path.c_str(), F_OK) != 0)
        return;
    openForWriting();
    WriteTransaction transaction(_db, _path);
    // The key and every key below it: folded paths equal to it or starting with it and '\'
    // (the range up to ']', the character after '\').
    const std::string folded = foldedPath(key);
    const char* const selection = "(SELECT id FROM keys WHERE folded = ?1 OR (folded > ?2 AND folded < ?3))";
    const std::string removeValues = std::string("DELETE FROM key_values WHERE key IN ") + selection;
    const std::string removeKeys = std::string("DELETE FROM keys WHERE id IN ") + selection;
    for (const std::string& sql : {removeValues, removeKeys})
    {
        Statement remove(_db, _path, sql.c_str());
        remove.bind(1, folded).bind(2, folded + "\\").bind(3, folded + "]");
        remove.step();
    }
    commit(transaction);
}

std::vector<std::string> RegistryStore::names(const char* sql, const std::vector<std::string>& key, bool values)
{
    if (onPageThread())
        return readingKeptState([&key, values](const StoreState* state) {
            const auto found = state->keys.find(foldedPath(key));
            if (found == state->keys.end())
                return std::vector<std::string>();
            return values ? namesOf(found->second.values) : namesOf(found->second.subKeys);
        });
    std::lock_guard<std::mutex> lock(_mutex);
    return readingBusyAside([&] {
        std::vector<std::string> result;
        if (!openForReading())
            return result;
        Statement list(_db, _path, sql);
        list.bind(1, foldedPath(key));
        while (list.step())
            result.push_back(list.bytes(0));
        return result;
    });
}

std::vector<std::string> RegistryStore::subKeys(const std::vector<std::string>& key)
{
    const std::vector<std::string> pending = DeferredWrites::instance().pendingSubKeys(_path + '\n', key);
    std::vector<std::string> stored =
        names("SELECT name FROM keys WHERE parent = (SELECT id FROM keys WHERE folded = ?1) "
              "AND id != 0 ORDER BY folded",
              key, false);
    if (pending.empty())
        return stored;
    // Merged by folded name, in the store's order.
    std::map<std::string, std::string> byFolded;
    for (std::string& name : stored)
        byFolded.emplace(foldRegistryName(name), std::move(name));
    for (const std::string& name : pending)
        byFolded.emplace(foldRegistryName(name), name);
    std::vector<std::string> merged;
    for (auto& entry : byFolded)
        merged.push_back(std::move(entry.second));
    return merged;
}

std::vector<std::string> RegistryStore::valueNames(const std::vector<std::string>& key)
{
    const auto pending = DeferredWrites::instance().pendingValues(pendingKeyPrefix(_path, foldedPath(key)));
    std::vector<std::string> stored =
        names("SELECT name FROM key_values WHERE key = (SELECT id FROM keys WHERE folded = ?1) "
              "ORDER BY folded",
              key, true);
    if (pending.empty())
        return stored;
    // Merged by folded name, in the store's order.
    std::map<std::string, std::string> byFolded;
    for (std::string& name : stored)
        byFolded.emplace(foldRegistryName(name), std::move(name));
    for (const auto& value : pending)
    {
        if (value.second)
            byFolded.emplace(foldRegistryName(value.first), value.first);
        else
            byFolded.erase(foldRegistryName(value.first));
    }
    std::vector<std::string> merged;
    for (auto& entry : byFolded)
        merged.push_back(std::move(entry.second));
    return merged;
}

} // namespace platform
