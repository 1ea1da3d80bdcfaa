/*
 * Hands out pictures by path, loading each on its first request and returning the stored one
 * afterwards. Callers borrow the pointers, which end with destroyPictureCache.
 */
#include "PictureCache.h"

#include "Text.h"

#include <stdexcept>

namespace skin {

namespace {
std::unique_ptr<PictureCache> cache;
}

Picture* PictureCache::get(const std::wstring& path)
{
    auto found = pictures_.find(path);
    if (found != pictures_.end())
        return found->second.get();
    auto picture = std::make_unique<Picture>();
    // A failed load throws before anything is stored, so the next request for that path tries the
    // file again.
    if (!picture->load(path))
        throw std::runtime_error("Failed to load picture '" + toUtf8(path) + "'");
    auto inserted = pictures_.emplace(path, std::move(picture));
    if (!inserted.second)
        throw std::runtime_error("Failed to insert picture into map '" + toUtf8(path) + "'");
    return inserted.first->second.get();
}

PictureCache* pictureCache()
{
    return cache.get();
}

void createPictureCache()
{
    cache = std::make_unique<PictureCache>();
}

void destroyPictureCache()
{
    cache.reset();
}

} // namespace skin
