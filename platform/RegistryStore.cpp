#include "platform/RegistryStore.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/UTF8String.h>

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr int busyTimeoutMilliseconds = 60000;
constexpr int schemaVersion = 1;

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

bool isOlder(const struct timespec& one, const struct timespec& other)
{
    return one.tv_sec < other.tv_sec || (one.tv_sec == other.tv_sec && one.tv_nsec < other.tv_nsec);
}

} // namespace

// BEGIN IMMEDIATE takes the write lock up front (waiting on the busy time-out), so two
// writers can never deadlock on a lock upgrade, which SQLite would answer with SQLITE_BUSY.
class RegistryStore::WriteTransaction
{
public:
    WriteTransaction(sqlite3* db, const std::string& path) : _db(db), _path(path)
    {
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
    sqlite3_busy_timeout(_db, busyTimeoutMilliseconds);
    if (writable && !_readerCopy.empty())
        guardOwnFile();
}

// A store with a readers' copy is its owner's alone. One of another owner's is not taken; one
// that others may open (made before stores were private) is replaced by a private file, so
// that nothing another account opened earlier is the store any more.
void RegistryStore::guardOwnFile()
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
    if ((status.st_mode & 0777 & ~_fileMode) != 0)
        return makePrivate();
    removeLeftovers();
    struct stat copy
    {};
    if (::lstat(_readerCopy.c_str(), &copy) != 0 || isOlder(copy.st_mtim, status.st_mtim))
        refreshCopy();
}

// The files a writer killed while it wrote one left beside the store. Every such file is written
// in a write transaction: while this one holds it, none is being written.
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
                && S_ISREG(status.st_mode) && status.st_uid == ::geteuid())
                ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
        ::closedir(listing);
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::root().warning("registry " + _path + ": leftovers of killed writers stay: " + e.displayText());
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

// The copy is no part of what is stored: a copy that cannot be put is logged, and put by the
// next write, or the next open that finds it missing or older than the store.
void RegistryStore::refreshCopy()
{
    try
    {
        writeCopy();
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::root().error("registry " + _readerCopy
                                   + ": the readers' copy is not written: " + e.displayText());
    }
}

// What the store holds now, as a new file readable by all at the copy's name. Written while
// no writer can commit, so copies are put in the order of the writes they hold.
void RegistryStore::writeCopy()
{
    WriteTransaction writers(_db, _path);
    replaceWithBackup(_readerCopy, 0644);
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
            open(writable);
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
    transaction.commit();
    if (!_readerCopy.empty())
        refreshCopy();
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

bool RegistryStore::keyExists(const std::vector<std::string>& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!openForReading())
        return false;
    Statement find(_db, _path, "SELECT 1 FROM keys WHERE folded = ?1");
    find.bind(1, foldedPath(key));
    return find.step();
}

void RegistryStore::createKey(const std::vector<std::string>& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    openForWriting();
    WriteTransaction transaction(_db, _path);
    ensureKey(key);
    commit(transaction);
}

bool RegistryStore::readValue(const std::vector<std::string>& key, const std::string& name, Value& value)
{
    std::lock_guard<std::mutex> lock(_mutex);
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
}

void RegistryStore::writeValue(const std::vector<std::string>& key, const std::string& name, const Value& value)
{
    std::lock_guard<std::mutex> lock(_mutex);
    openForWriting();
    WriteTransaction transaction(_db, _path);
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
    commit(transaction);
}

void RegistryStore::deleteValue(const std::vector<std::string>& key, const std::string& name)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (::access(_path.c_str(), F_OK) != 0)
        return;
    openForWriting();
    WriteTransaction transaction(_db, _path);
    Statement remove(_db, _path,
                     "DELETE FROM key_values WHERE key = (SELECT id FROM keys WHERE folded = ?1) AND folded = ?2");
    remove.bind(1, foldedPath(key)).bind(2, foldRegistryName(name));
    remove.step();
    commit(transaction);
}

void RegistryStore::deleteKey(const std::vector<std::string>& key)
{
    if (key.empty())
        throw Poco::InvalidAccessException("a hive's root key cannot be deleted");
    std::lock_guard<std::mutex> lock(_mutex);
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

std::vector<std::string> RegistryStore::names(const char* sql, const std::vector<std::string>& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> result;
    if (!openForReading())
        return result;
    Statement list(_db, _path, sql);
    list.bind(1, foldedPath(key));
    while (list.step())
        result.push_back(list.bytes(0));
    return result;
}

std::vector<std::string> RegistryStore::subKeys(const std::vector<std::string>& key)
{
    return names("SELECT name FROM keys WHERE parent = (SELECT id FROM keys WHERE folded = ?1) "
                 "AND id != 0 ORDER BY folded",
                 key);
}

std::vector<std::string> RegistryStore::valueNames(const std::vector<std::string>& key)
{
    return names("SELECT name FROM key_values WHERE key = (SELECT id FROM keys WHERE folded = ?1) "
                 "ORDER BY folded",
                 key);
}

} // namespace platform
