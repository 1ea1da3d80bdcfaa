// The block copy through which all bulk disc work of the updater runs (hashing, extracting,
// copying from a local source), the SHA-1 helpers and small file helpers. Every block is
// reported to the observer (HDDObserver.h), which counts progress and may hold the drive's
// lock around each single read and write.
// Paths are Windows paths or host paths, converted at the file boundary (platform::hostPath,
// letter case of existing names ignored). Free functions; the event ids come from one
// process-wide atomic counter, so any thread may copy.
#pragma once

#include "updater/distribution/HDDObserver.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace Patcher {

constexpr std::size_t copyBufferSize = 8192;

// Copies everything from the input's position to the output, block by block, and returns
// the bytes copied. Takes a new event id and gives it to the observer (which may refuse it).
// The last block reported is always an empty one (an empty input gives exactly one). A
// stream that fails ends the copy; the caller checks the streams (checkCopy).
// A buffer size of 0 throws std::invalid_argument "Invalid buffer size.".
std::uint64_t copyStream(std::istream& in, std::ostream& out, HDDEventObserver* observer, const DrivePair* drives,
                         std::size_t bufferSize);

// Seeks the input to offset and copies at most count bytes (nothing for count <= 0); stops
// early at the end of the input. Returns the bytes copied.
std::uint64_t copyStreamRange(std::istream& in, std::ostream& out, std::int64_t offset, std::int64_t count,
                              HDDEventObserver* observer, const DrivePair* drives, std::size_t bufferSize);

// After a file copy, in this order: a source with its bad bit throws InternalError "The
// stream is corrupted."; a target with its bad bit throws UpdaterError "Failed to write into
// file: <target>" with the system's error code; copied != expected throws InternalError "Not
// all bytes has been copied into file: <target>".
void checkCopy(const std::istream& in, const std::ostream& out, std::uint64_t copied, std::int64_t expected,
               const std::string& targetPath);

// Copies the byte range of the source into the target (created or truncated) with the
// drives of both paths, then checkCopy. A path that starts with neither a letter nor '/'
// throws std::logic_error "Wrong usage of getDriveLetter" before anything is opened; a file
// that cannot be opened throws the file layer's exception.
void copyFileRange(const std::string& source, const std::string& target, std::int64_t offset, std::int64_t count,
                   HDDEventObserver* observer);

// The file's SHA-1 as 40 lower-case hex digits (through copyStream, drive of the path for
// reading); returns the file's size. A read fault throws InternalError "The stream is
// corrupted." rather than hashing part of the file.
std::uint64_t sha1OfFile(const std::string& path, std::string& sha1, HDDEventObserver* observer);

// SHA-1 of the text's bytes in lower-case hex; returns the text's length.
std::size_t sha1OfText(const std::string& text, std::string& sha1);

// The file's last modification in whole seconds since 1970-01-01 UTC; the file layer's
// exception when it is missing.
std::int64_t fileModificationTime(const std::string& path);

// The hidden attribute has no equal on this system: does nothing and never fails.
void makeHidden(const std::string& path);

// True when a file (or folder) is at the path.
bool fileExists(const std::string& path);

// Copies a whole file over the target (created or replaced), without observer. The file
// layer's exception on failure.
void copyFile(const std::string& source, const std::string& target);

} // namespace Patcher
