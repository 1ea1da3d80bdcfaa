// Stand-in for structured exceptions around copies into mapped views. On Windows a page of a
// mapped file that cannot be brought in (the file was cut short, the disk failed or filled)
// raises EXCEPTION_IN_PAGE_ERROR, which a thread's translator (_set_se_translator) turns into
// a C++ exception. Here the same fault is SIGBUS: guardedCopy catches it, and only it, while
// it copies, and hands it to the calling thread's translator, which throws.
//
// - A SIGBUS outside a guarded copy, and any SIGSEGV, go on to whatever handler was installed
//   before (a crash dump writer, the default action): real crashes stay crashes.
// - The SIGBUS handler is installed by the first guarded copy, and again by a later one when
//   another handler (a crash dump writer) took SIGBUS meanwhile; it chains to the one before.
// - Translators are per thread, as on Windows; setStructuredExceptionTranslator returns the
//   previous one so that a thread can put it back when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace platform {

// The in-page error code (EXCEPTION_IN_PAGE_ERROR).
constexpr std::uint32_t EXCEPTION_IN_PAGE_ERROR_CODE = 0xC0000006u;

// Called with the fault's code and a pointer to its records (the signal's siginfo_t here);
// expected to throw.
using StructuredExceptionTranslator = void (*)(std::uint32_t code, void* records);

// Sets the calling thread's translator (null: none) and returns the previous one.
StructuredExceptionTranslator setStructuredExceptionTranslator(StructuredExceptionTranslator translator);

// Thrown by guardedCopy for a fault when the thread has no translator, or when the translator
// returns instead of throwing.
class InPageError : public std::runtime_error
{
public:
    explicit InPageError(std::uint32_t code);
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

// memcpy, except that a failed page-in of the destination or the source becomes the thread's
// translator call (or InPageError). The bytes copied before the fault stay copied.
void guardedCopy(void* destination, const void* source, std::size_t size);

} // namespace platform
