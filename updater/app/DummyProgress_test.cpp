/*
 * Tests the label printer against label windows that are files in a runtime folder. The fixture
 * points XDG_RUNTIME_DIR at its own temporary folder before a test creates a window, so the tests
 * call print() directly and read the label's file back.
 */
#include "updater/app/DummyProgress.h"

#include "platform/WindowLabel.h"
#include "updater/app/testing/ProgressTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

using Patcher::DummyProgress;
using Patcher::Task;
using Patcher::TaskType;

// Label windows live in the test's own runtime folder.
class DummyProgressTest : public ::testing::Test
{
protected:
    DummyProgressTest()
    {
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            saved_ = runtime;
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    ~DummyProgressTest() override
    {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    TemporaryFolder folder_;
    // Empty when the variable was not set at all, so that the destructor can remove it again
    // instead of setting it to an empty text.
    std::optional<std::string> saved_;
};

TEST_F(DummyProgressTest, SetsTheLabelToItsInitialTextAndTheLastTasksItem)
{
    ASSERT_TRUE(platform::createWindowLabel(0x1A2B, "Uninstalling: "));
    // The handle is read as hexadecimal in either case; the next test adds a "0x" prefix.
    DummyProgress progress(10, "1a2b");
    EXPECT_TRUE(progress.hasWindow());
    EXPECT_EQ("Uninstalling: ", progress.initialText());

    Task first(nullptr, TaskType::Check, 0);
    Task second(nullptr, TaskType::Uninstall, 0);
    progress.addTask(first);
    progress.addTask(second);
    first.start(100, 0, "");
    first.setItem("first.dat", 10);
    first.update(10);
    second.start(100, 0, "");
    // Both tasks have an item by now, and only that of the task added last may appear.
    second.setItem("Game\\data\\\xC3\xA4.pak", 10);
    second.update(10);
    progress.print(progress.percent());

    EXPECT_EQ("Uninstalling: Game\\data\\\xC3\xA4.pak", readWholeFile(platform::windowLabelPath(0x1A2B)));
}

TEST_F(DummyProgressTest, AWindowThatIsGoneIsLeftAloneSilently)
{
    ASSERT_TRUE(platform::createWindowLabel(0xBEEF, "Label"));
    DummyProgress progress(10, "0xBEEF");
    ASSERT_TRUE(platform::destroyWindowLabel(0xBEEF));
    Task task(nullptr, TaskType::Uninstall, 0);
    progress.addTask(task);
    task.start(100, 0, "");
    EXPECT_NO_THROW(progress.print(progress.percent()));
    // Setting the text of a destroyed window must not bring its file back.
    EXPECT_FALSE(std::filesystem::exists(platform::windowLabelPath(0xBEEF)));
}

TEST_F(DummyProgressTest, WithoutAUsableHandleThereIsNoWindow)
{
    // An empty handle, one that is not hexadecimal, and zero, the value that window_ uses for "no
    // window".
    for (const char* handle : {"", "zz", "0"})
    {
        DummyProgress progress(10, handle);
        EXPECT_FALSE(progress.hasWindow()) << handle;
        EXPECT_NO_THROW(progress.print(0));
    }
}

} // namespace
