// vav::Writer: accepts the bytes of a download piece by piece, each at its place in the target.
#pragma once

#include <cstdint>

namespace vav {

class Writer
{
public:
    virtual ~Writer() = default;
    virtual void write(const char* data, std::uint32_t size, std::int64_t offset) = 0;
};

} // namespace vav
