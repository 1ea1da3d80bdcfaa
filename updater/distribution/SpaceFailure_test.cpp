#include "updater/distribution/SpaceFailure.h"

#include "common/InterruptionToken.h"
#include "common/UpdaterError.h"
#include "downloader/DlError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace {

struct SpaceCase
{
    const char* name;
    std::function<std::unique_ptr<Poco::Exception>()> make;
    bool forSpace;
};

void PrintTo(const SpaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpaceFailureTest : public ::testing::TestWithParam<SpaceCase>
{};

TEST_P(SpaceFailureTest, TellsAFullVolumeInEitherNumberingOnlyFromTheFileLayer)
{
    EXPECT_EQ(GetParam().forSpace, Patcher::failedForSpace(*GetParam().make()));
}

template<class Error, class... Arguments>
std::function<std::unique_ptr<Poco::Exception>()> made(Arguments... arguments)
{
    return [=] { return std::unique_ptr<Poco::Exception>(new Error(arguments...)); };
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SpaceFailureTest,
    ::testing::Values(
        // errno, as Poco's file classes and throwFileError give it.
        SpaceCase{"FileErrorNoSpace", made<Poco::FileException>("d.bin: no space", ENOSPC), true},
        SpaceCase{"FileErrorQuota", made<Poco::FileException>("d.bin: quota", EDQUOT), true},
        SpaceCase{"FileErrorNotFound", made<Poco::FileNotFoundException>("d.bin", ENOENT), false},
        // The Windows code, as the platform layer gives it to the coder, the copies, the downloads.
        SpaceCase{"CoderWrite", made<Poco::WriteFileException>("SZ_ERROR_WRITE", 112), true},
        SpaceCase{"CopyWrite", made<UpdaterError>("Failed to write into file: d.bin", 112), true},
        SpaceCase{"Download", made<DlError>("Failed to set end of file: d.bin", 112), true},
        // A download's code is the Windows one, never errno (28 is "out of paper" there).
        SpaceCase{"DownloadErrnoNumber", made<DlError>("x", ENOSPC), false},
        SpaceCase{"Internal", made<InternalError>("Missing delta block."), false},
        SpaceCase{"Stop", made<Interrupted>("Patcher::DistrManager::update"), false},
        // Not of the file layer, whatever its number.
        SpaceCase{"OtherKind", made<Poco::Exception>("x", 112), false},
        SpaceCase{"NestedCause", made<Poco::Exception>("a step failed", Poco::FileException("d.bin", ENOSPC)), true}),
    [](const ::testing::TestParamInfo<SpaceCase>& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
