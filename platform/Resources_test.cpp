/*
 * Checks resource lookup and the module path against facts gathered independently: a test data
 * file read from the source tree, and the link /proc/self/exe. Resource registrations last for the
 * whole process, so each resource test uses an id of its own. ZELVO_SOURCE_DIR must be set, or the
 * first test fails.
 */
#include "platform/LastError.h"
#include "platform/ModulePath.h"
#include "platform/Paths.h"
#include "platform/Resources.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

TEST(ResourcesTest, TheProgramFindsTheBytesCompiledIntoIt)
{
    const char* source = std::getenv("ZELVO_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    std::ifstream file(std::string(source) + "/platform/testdata/embedded.bin", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty, so this catches a wrong source folder.
    ASSERT_FALSE(expected.empty());

    const std::string* bytes = platform::findResource(101);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(expected, *bytes);
}

TEST(ResourcesTest, AnUnknownIdIsNotFound)
{
    // Clears the code so that a value left by an earlier call cannot satisfy the check below.
    platform::setLastError(0);
    EXPECT_EQ(nullptr, platform::findResource(4242));
    EXPECT_EQ(platform::ERROR_RESOURCE_NAME_NOT_FOUND, platform::getLastError());
}

TEST(ResourcesTest, AReplacedResourceLeavesEarlierPointersValid)
{
    const unsigned char first[] = {'o', 'n', 'e'};
    const unsigned char second[] = {'t', 'w', 'o', '!'};
    platform::registerResource(7001, first, sizeof first);
    const std::string* before = platform::findResource(7001);
    platform::registerResource(7001, second, sizeof second);
    EXPECT_EQ("one", *before);
    EXPECT_EQ("two!", *platform::findResource(7001));
}

TEST(ModulePathTest, NamesTheRunningProgramInWindowsForm)
{
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    const std::string host(buffer, static_cast<std::size_t>(length));
    EXPECT_EQ(host, platform::getModuleHostPath());
    const std::string windows = platform::getModuleFileName();
    EXPECT_EQ(':', windows[1]);
    EXPECT_EQ(host, platform::hostPath(windows));
}

TEST(ModulePathTest, FolderHoldsTheRunningProgramWithoutATrailingSlash)
{
    const std::string folder = platform::getModuleHostFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE('/', folder.back());
    EXPECT_EQ(folder + "/zelvo_platform_tests", platform::getModuleHostPath());
}

} // namespace
