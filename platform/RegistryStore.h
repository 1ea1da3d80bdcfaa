// One registry hive in one SQLite database file: keys as rows addressed by their folded
// (lower-cased) path, values as typed rows of their key. Used by RegistryKey; opens lazily,
// never creates the file for a read, and runs every write as one BEGIN IMMEDIATE transaction
// so that concurrent writers queue on the busy time-out instead of failing. Thread-safe.
// A store with a readers' copy is its owner's alone (only its owner may open the file, so no
// other account can take one of SQLite's locks on it): whoever cannot write the store reads the
// copy, a whole database readable by all, immutable, holding no lock against anyone.
// The store and its copy change together, or not at all: a write's transaction first writes the
// store as it leaves it in full beside the copy (written and flushed, so that it needs no more
// room), is committed only then, and the new copy then takes the copy's name. A copy that cannot
// be written rolls the write back (it fails, nothing is stored, the old copy stays), unless the
// readers have no copy to be left with (none is there yet, or its place is unusable): then the
// write is stored and the copy's failure logged. A copy never leaves its place but for a newer one:
// a copy that cannot take its name after the commit (logged), or a writer killed between the two,
// leaves the readers the state before, until the next write, or the next open that finds the copy
// missing or older than the store, puts a new one. Files being written beside the store
// (".<store's name>-new-XXXXXX") that a killed writer left are removed at the owner's next open;
// one a writer still holds (an flock) is not.
// No read waits for a writer of a store with a readers' copy: reads take no write lock (the copy's
// upkeep at an open is left when the lock is busy), and one that finds a writer committing reads
// the copy. The thread that serves pages opens no database and never waits here: it reads each
// file from a state in memory that whoever commits in this process publishes after the commit
// (also for a file without a readers' copy, once it is kept for that thread), read off that thread;
// a file that another process changed since is told by registryCurrentForPageThread and read again
// on a thread of its own. Its writes and deletions of values are left to a writer thread of the
// process, and every read sees them meanwhile (a value name listing too; a key listing not). The
// writer merges them by value (the last asked wins) and commits all that wait for one file in one
// transaction; a bounded number wait, beyond which a write is refused. A write of another thread
// first waits for the deferred ones asked before it. A deferred write that fails is answered to
// whoever awaits it, or logged. The writer thread reads each file through one store of its own,
// kept open. From cutRegistryWaitsAt's deadline on, no wait for another process's hold on a store goes
// on: such a write fails, and the log names what it did not commit (keys and value names, never
// values).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace platform {

class RegistryStore
{
public:
    struct Value
    {
        int type = 0;
        std::string bytes;       // strings and binary
        std::int64_t number = 0; // REG_DWORD, REG_QWORD
    };

    // fileMode: the database's permissions when this store creates it; folderReady creates
    // the database's folder (returns 0 or an errno value) before the first write. readerCopy:
    // the path of the readers' copy (in the store's folder), none when empty.
    RegistryStore(std::string path, unsigned fileMode, std::function<int()> folderReady,
                  std::string readerCopy = std::string());
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Keys are given as their components as written; "" names are not allowed (checked by
    // the caller). The empty list is the hive's root key.
    bool keyExists(const std::vector<std::string>& key);
    void createKey(const std::vector<std::string>& key);
    bool readValue(const std::vector<std::string>& key, const std::string& name, Value& value);
    void writeValue(const std::vector<std::string>& key, const std::string& name, const Value& value);
    void deleteValue(const std::vector<std::string>& key, const std::string& name);

    // A value's write, or its deletion (no value).
    struct Write
    {
        std::vector<std::string> key;
        std::string name;
        std::optional<Value> value;
    };
    // All in one transaction with the readers' copy (see above), never left to the writer thread.
    void writeValues(const std::vector<Write>& writes);
    void deleteKey(const std::vector<std::string>& key);
    std::vector<std::string> subKeys(const std::vector<std::string>& key);
    std::vector<std::string> valueNames(const std::vector<std::string>& key);

    const std::string& path() const { return _path; }

    // Reads the file (off the thread that serves pages, waiting as a read does) and keeps it for
    // that thread's reads, which from then on read it in memory, as every commit of this process
    // leaves it. A file that is not there reads as empty until one is made.
    void keepForPageThread();

private:
    class WriteTransaction;
    class AsideCopy;

    static int whileBusy(void* context, int tries);
    // The state the thread that serves pages reads of this file (read first where none is kept:
    // a wait, which test builds forbid there).
    template<typename Read>
    auto readingKeptState(const Read& read) -> decltype(read(nullptr));
    // The file's state as this connection reads it in one read transaction, published for the
    // thread that serves pages. False when the file took another's place meanwhile.
    bool publishState();
    // After a commit of a store whose state that thread may read: its new state published, or
    // (should the read fail) a read again on the thread that reads for it.
    void publishCommitted();
    template<typename Read>
    auto readingBusyAside(const Read& read) -> decltype(read());
    // True when the write is left to the deferred writes (asked on the thread that serves
    // pages); otherwise the writes asked before are done first. value: none for a deletion.
    bool deferredFromPageThread(const std::vector<std::string>& key, const std::string& name, const Value* value);
    void checkOwnFile();
    bool openForReading();
    void openForWriting();
    void open(bool writable);
    bool openCopy();
    void close();
    bool stale();
    void guardOwnFile();
    void makePrivate();
    void removeLeftovers();
    void refreshCopy();
    // The store as this write transaction leaves it, written in full beside the readers' copy.
    AsideCopy writeAside();
    // For a commit: the copy written aside; none when the readers have no copy to be left with and
    // this one cannot be written (logged). Throws when they have one.
    std::unique_ptr<AsideCopy> copyForCommit();
    void replaceWithBackup(const std::string& target, unsigned mode);
    void commit(WriteTransaction& transaction);
    void commitWrites(const std::vector<Write>& writes);
    void put(const std::vector<std::string>& key, const std::string& name, const Value& value);
    void remove(const std::vector<std::string>& key, const std::string& name);
    void createSchema();
    std::int64_t ensureKey(const std::vector<std::string>& key);
    // The names the query lists; on the thread that serves pages, those of the key's values or
    // subkeys in its kept state.
    std::vector<std::string> names(const char* sql, const std::vector<std::string>& key, bool values);

    std::string _path;
    unsigned _fileMode;
    std::function<int()> _folderReady;
    std::mutex _mutex;
    std::string _readerCopy;
    sqlite3* _db = nullptr;
    bool _writable = false;
    bool _onCopy = false;
    // A read: a busy store sends it to the readers' copy.
    bool _mayTakeCopy = false;
    // A read while another thread of the process works on the file: the copy alone.
    bool _copyOnly = false;
    // An open to read: the copy's upkeep takes the write lock only when it is free.
    bool _openingToRead = false;
    bool _upkeepIfFree = false;
    // The copy's file when it was opened: a newer copy replaces it under the same name.
    unsigned long long _copyDevice = 0;
    unsigned long long _copyInode = 0;
};

// While one lives, the writes and deletions of values its thread makes are left to the deferred
// writes, as the thread that serves pages leaves them, so that no lock the caller holds around
// them is held through a commit. awaited: await() then waits for them (with no such lock held,
// if the caller can) and throws what the first that failed threw, or whenDone() is told once
// they are committed; otherwise a failure is logged. On the thread that serves pages await()
// waits for nothing and a failure is logged.
class DeferredRegistryWrites
{
public:
    explicit DeferredRegistryWrites(bool awaited = true);
    ~DeferredRegistryWrites();
    DeferredRegistryWrites(const DeferredRegistryWrites&) = delete;
    DeferredRegistryWrites& operator=(const DeferredRegistryWrites&) = delete;

    // Ends the deferral, then waits for what it deferred.
    void await();
    // Ends the deferral; done(what the first write that failed threw, or none) once all it
    // deferred are done: on the writer thread, or at once on this one when none waits.
    void whenDone(std::function<void(std::exception_ptr)> done);

private:
    friend class RegistryStore;

    static void logFailure(std::exception_ptr failure);

    DeferredRegistryWrites* _outer;
    bool _awaited;
    std::vector<std::uint64_t> _tickets;
};

// Until every write left to the writer thread so far is done (at once when none is pending), or
// until the writer waits for another process's hold on the store: a child started then reads
// what the readers' copy holds.
void awaitDeferredRegistryWrites();

// On the thread that serves pages, before it serves a request: whether what it reads of every
// file kept for it is the file's last commit (a file's header and name looked at, nothing
// opened). When another process committed since, the file is read again off that thread, and
// whenRegistryReloaded's call comes once it is.
bool registryCurrentForPageThread();
// call: once a file found changed is read again (on the thread that read it); none: no call.
// Once it returns, the call it replaced is not under way and comes no more.
void whenRegistryReloaded(std::function<void()> call);

// The stop's deadline for waits on another process's hold of a store (any thread): from then
// on such a wait ends (its write fails, naming what it did not commit). time_point::max(): none.
void cutRegistryWaitsAt(std::chrono::steady_clock::time_point deadline);

// The folded form of a name or key path, used for case-insensitive matching.
std::string foldRegistryName(const std::string& name);

} // namespace platform
