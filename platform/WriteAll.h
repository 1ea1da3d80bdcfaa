// Every byte of a buffer to a descriptor, the one loop for it: a short write goes on with the
// rest, an interrupted one (EINTR) is tried again, and a write that takes nothing ends with
// EIO instead of spinning. Async-signal-safe (only write(2), nothing allocated, errno left as
// the failed write set it), so the crash handler uses it from its signal handler.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// 0 when all bytes went out, else the errno of the write that failed.
int writeAll(int fd, const void* data, std::size_t length);

// The same through another writer with write(2)'s contract, for tests.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t length);
int writeAllThrough(WriteFunction write, int fd, const void* data, std::size_t length);

} // namespace platform
