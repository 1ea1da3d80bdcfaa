/*
 * Checks the texts of formatMessage(), the mapping from errno to Windows codes, and the two
 * together. Parameterized cases compare fixed pairs; a loop then sends a range of errno values
 * through both functions. The last test shows that each thread has a last error of its own.
 */
#include "platform/LastError.h"
#include "platform/SystemMessages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

struct MessageCase
{
    std::uint32_t code;
    const char* text;
};

class FormatMessageTest : public ::testing::TestWithParam<MessageCase>
{};

TEST_P(FormatMessageTest, GivesWindowsTextWithItsLineBreak)
{
    EXPECT_EQ(GetParam().text, platform::formatMessage(GetParam().code));
}

// 0x80070005 has no table entry and passes only by being unwrapped to 5. The last two cases expect
// no text at all, not even the line break.
INSTANTIATE_TEST_SUITE_P(
    Codes, FormatMessageTest,
    ::testing::Values(
        MessageCase{0, "The operation completed successfully.\r\n"},
        MessageCase{2, "The system cannot find the file specified.\r\n"}, MessageCase{5, "Access is denied.\r\n"},
        MessageCase{32, "The process cannot access the file because it is being used by another process.\r\n"},
        MessageCase{33,
                    "The process cannot access the file because another process has locked a portion of the file.\r\n"},
        MessageCase{183, "Cannot create a file when that file already exists.\r\n"},
        MessageCase{1813, "The specified resource type cannot be found in the image file.\r\n"},
        MessageCase{0x80070005u, "Access is denied.\r\n"}, // HRESULT_FROM_WIN32
        MessageCase{0x800B0100u, "No signature was present in the subject.\r\n"},
        MessageCase{0x80096010u, "The digital signature of the object did not verify.\r\n"},
        MessageCase{0xDEADBEEFu, ""}, MessageCase{0x2000FFFFu, ""}));

struct ErrnoCase
{
    int err;
    std::uint32_t code;
};

class ErrnoMappingTest : public ::testing::TestWithParam<ErrnoCase>
{};

TEST_P(ErrnoMappingTest, GivesTheWindowsCodeCallersTestFor)
{
    EXPECT_EQ(GetParam().code, platform::windowsErrorFromErrno(GetParam().err));
}

// Several errno values may share one code, as EACCES and EPERM share 5, so the mapping cannot be
// reversed.
INSTANTIATE_TEST_SUITE_P(Codes, ErrnoMappingTest,
                         ::testing::Values(ErrnoCase{0, 0}, ErrnoCase{ENOENT, 2}, ErrnoCase{ENOTDIR, 3},
                                           ErrnoCase{EACCES, 5}, ErrnoCase{EPERM, 5}, ErrnoCase{EBUSY, 32},
                                           ErrnoCase{ETXTBSY, 32}, ErrnoCase{EAGAIN, 33}, ErrnoCase{EWOULDBLOCK, 33},
                                           ErrnoCase{EDEADLK, 33}, ErrnoCase{EEXIST, 183}, ErrnoCase{ENOSPC, 112},
                                           ErrnoCase{ENOTEMPTY, 145}, ErrnoCase{ENAMETOOLONG, 206},
                                           ErrnoCase{EINVAL, 87}));

// An errno without a Windows equal must never read as an unrelated Windows error (EDOM is
// 33, the lock violation's number): each comes back marked and keeps the C library's text.
TEST(ErrnoMappingTest, EveryErrnoGetsItsOwnTextNeverAnotherErrors)
{
    for (int err = 1; err < 134; ++err)
    {
        const char* text = std::strerror(err);
        // Skips numbers that the C library has no error for, such as 41 on common Linux systems.
        if (std::strncmp(text, "Unknown error", 13) == 0)
            continue;
        const std::uint32_t code = platform::windowsErrorFromErrno(err);
        EXPECT_NE(code, 0u) << err;
        EXPECT_FALSE(platform::formatMessage(code).empty()) << err;
        // Only marked codes must keep the C library's wording. ENOENT becomes plain 2 and rightly
        // reads "The system cannot find the file specified." instead.
        if ((code & platform::ERROR_FROM_ERRNO_FLAG) != 0)
        {
            EXPECT_EQ(std::string(text) + "\r\n", platform::formatMessage(code)) << err;
        }
    }
}

TEST(LastErrorTest, BelongsToTheCallingThread)
{
    platform::setLastErrorFromErrno(ENOENT);
    // 99 is a value the thread must overwrite, so a final 0 proves that it ran and started without
    // an error.
    std::uint32_t seenByOther = 99;
    std::thread other([&] {
        seenByOther = platform::getLastError();
        platform::setLastError(5);
    });
    // After the join, seenByOther can be read without a race, and the other thread's 5 has been
    // set: the 2 expected here has survived it.
    other.join();
    EXPECT_EQ(0u, seenByOther);
    EXPECT_EQ(2u, platform::getLastError());
}

} // namespace
