/*
 * Keeps a process-wide table from integer id to bytes, filled by registerResource and read by
 * findResource under one mutex, with replaced strings moved to a second list instead of freed.
 */
#include "platform/Resources.h"

#include "platform/LastError.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex resourceMutex;

// Entries are never removed and a replaced one is kept alive, so returned pointers stay valid.
std::map<int, std::unique_ptr<const std::string>>& resources()
{
    // Built on first use, so registrations from another file's static initialisers find a
    // constructed table.
    static std::map<int, std::unique_ptr<const std::string>> table;
    return table;
}

std::vector<std::unique_ptr<const std::string>>& replaced()
{
    static std::vector<std::unique_ptr<const std::string>> kept;
    return kept;
}

} // namespace

const std::string* findResource(int id)
{
    std::lock_guard<std::mutex> lock(resourceMutex);
    const auto& table = resources();
    const auto found = table.find(id);
    if (found != table.end())
        return found->second.get();
    setLastError(table.empty() ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

void registerResource(int id, const unsigned char* data, std::size_t size)
{
    auto bytes = std::make_unique<const std::string>(reinterpret_cast<const char*>(data), size);
    std::lock_guard<std::mutex> lock(resourceMutex);
    // operator[] makes an empty slot for a new id, so a non-null slot means the id is being
    // replaced.
    auto& slot = resources()[id];
    if (slot)
        replaced().push_back(std::move(slot));
    slot = std::move(bytes);
}

} // namespace platform
