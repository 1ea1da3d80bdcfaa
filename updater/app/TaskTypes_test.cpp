/*
 * Checks the name tables in both directions, the errors for unknown values, and the full matrix of
 * state changes. Names and transitions are table-driven; the error cases share one helper that
 * compares the exception's message and code.
 */
#include "updater/app/TaskTypes.h"

#include "common/UpdaterError.h"

#include <gtest/gtest.h>

namespace {

using Patcher::TaskStatus;
using Patcher::TaskType;

struct TypeNameCase
{
    TaskType type;
    const char* name;
};
class TaskTypeNameTest : public ::testing::TestWithParam<TypeNameCase>
{};

// Checking both directions on the same row catches a name that is printed one way and parsed
// another.
TEST_P(TaskTypeNameTest, NameAndTypeMapBothWays)
{
    // One side is a std::string, so the texts are compared, not the pointers.
    EXPECT_EQ(GetParam().name, Patcher::taskTypeName(GetParam().type));
    EXPECT_EQ(GetParam().type, Patcher::taskTypeFromName(GetParam().name));
}

// The rows are listed by hand, so a new task type needs its own row to be covered.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, TaskTypeNameTest,
    ::testing::Values(TypeNameCase{TaskType::SHA1, "SHA1"}, TypeNameCase{TaskType::Download, "Download"},
                      TypeNameCase{TaskType::Packing, "Packing"}, TypeNameCase{TaskType::Compress, "Compress"},
                      TypeNameCase{TaskType::Delta, "Delta"}, TypeNameCase{TaskType::Extract, "Extract"},
                      TypeNameCase{TaskType::Uninstall, "Uninstall"}, TypeNameCase{TaskType::Check, "Check"}));

// Passes only if the call throws InternalError with exactly this message and code 3. An exception
// of another type leaves the helper and is reported by the framework as a failure of the test.
template<class Call>
void expectInternalError(Call call, const std::string& message)
{
    try
    {
        call();
        // Reached only when nothing was thrown. FAIL() returns from the function, which therefore
        // has to be void.
        FAIL() << "no exception, expected: " << message;
    }
    catch (const InternalError& e)
    {
        EXPECT_EQ(message, e.message());
        EXPECT_EQ(3, e.code());
    }
}

TEST(TaskTypeNamesTest, UnknownValuesAndNamesAreInternalErrors)
{
    // 8 is the first value past the last type and -1 the one before the first, so both ends of the
    // range check are tested.
    expectInternalError([] { Patcher::taskTypeName(static_cast<TaskType>(8)); }, "Unknown task type: 8");
    expectInternalError([] { Patcher::taskTypeName(static_cast<TaskType>(-1)); }, "Unknown task type: -1");
    // Names are matched exactly.
    expectInternalError([] { Patcher::taskTypeFromName("download"); }, "Unknown task type name: download");
    // An empty name is an error too and leaves nothing after the colon in the message.
    expectInternalError([] { Patcher::taskTypeFromName(""); }, "Unknown task type name: ");
    // 5 is the first value after Done.
    expectInternalError([] { Patcher::taskStatusName(static_cast<TaskStatus>(5)); }, "Unknown task status: 5");
}

TEST(TaskStatusNamesTest, EveryStatusHasItsName)
{
    EXPECT_EQ("Waiting", Patcher::taskStatusName(TaskStatus::Waiting));
    EXPECT_EQ("Running", Patcher::taskStatusName(TaskStatus::Running));
    EXPECT_EQ("Skipped", Patcher::taskStatusName(TaskStatus::Skipped));
    EXPECT_EQ("Paused", Patcher::taskStatusName(TaskStatus::Paused));
    EXPECT_EQ("Done", Patcher::taskStatusName(TaskStatus::Done));
}

// Rows: from Waiting, Running, Skipped, Paused, Done; columns: to the same order.
struct TransitionRow
{
    TaskStatus from;
    // Indexed by the numeric value of the target state, so the columns depend on the order of
    // TaskStatus.
    bool to[5];
};
class TaskTransitionTest : public ::testing::TestWithParam<TransitionRow>
{};

// Each row is tried against all five targets, which makes 25 pairs, including changes from a state
// to itself.
TEST_P(TaskTransitionTest, FollowsTheTableOfAllowedChanges)
{
    for (int to = 0; to < 5; ++to)
    {
        // The names are added to the failure text because the loop index alone would not tell
        // which change went wrong.
        EXPECT_EQ(GetParam().to[to], Patcher::isValidTaskTransition(GetParam().from, static_cast<TaskStatus>(to)))
            << Patcher::taskStatusName(GetParam().from) << " -> "
            << Patcher::taskStatusName(static_cast<TaskStatus>(to));
    }
}

//                                                         Waiting Running Skipped Paused Done
INSTANTIATE_TEST_SUITE_P(Table, TaskTransitionTest,
                         ::testing::Values(TransitionRow{TaskStatus::Waiting, {false, true, true, false, true}},
                                           TransitionRow{TaskStatus::Running, {false, true, false, true, true}},
                                           TransitionRow{TaskStatus::Skipped, {false, false, true, false, false}},
                                           TransitionRow{TaskStatus::Paused, {false, true, false, false, false}},
                                           TransitionRow{TaskStatus::Done, {false, false, false, false, false}}));

} // namespace
