// Every picture file is read once per process and kept until Unload; the path is compared
// exactly, case included.
#pragma once

#include "Picture.h"

#include <map>
#include <memory>
#include <string>

namespace skin {

class PictureCache
{
public:
    // Throws std::runtime_error("Failed to load picture '<path>'") when the file cannot be read.
    Picture* get(const std::wstring& path);

private:
    std::map<std::wstring, std::unique_ptr<Picture>> pictures_;
};

// The process's cache: made at load, gone after Unload (then nullptr).
PictureCache* pictureCache();
void createPictureCache();
void destroyPictureCache();

} // namespace skin
