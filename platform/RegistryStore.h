// One registry hive in one SQLite database file: keys as rows addressed by their folded
// (lower-cased) path, values as typed rows of their key. Used by RegistryKey; opens lazily,
// never creates the file for a read, and runs every write as one BEGIN IMMEDIATE transaction
// so that concurrent writers queue on the busy time-out instead of failing. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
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
    // the database's folder (returns 0 or an errno value) before the first write.
    RegistryStore(std::string path, unsigned fileMode, std::function<int()> folderReady);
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
    void deleteKey(const std::vector<std::string>& key);
    std::vector<std::string> subKeys(const std::vector<std::string>& key);
    std::vector<std::string> valueNames(const std::vector<std::string>& key);

    const std::string& path() const { return _path; }

private:
    bool openForReading();
    void openForWriting();
    void open(bool writable);
    void close();
    void createSchema();
    std::int64_t ensureKey(const std::vector<std::string>& key);
    std::vector<std::string> names(const char* sql, const std::vector<std::string>& key);

    std::string _path;
    unsigned _fileMode;
    std::function<int()> _folderReady;
    std::mutex _mutex;
    sqlite3* _db = nullptr;
    bool _writable = false;
};

// The folded form of a name or key path, used for case-insensitive matching.
std::string foldRegistryName(const std::string& name);

} // namespace platform
