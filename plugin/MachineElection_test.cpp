/*
 * Checks on real sockets that a held name is refused to a second object, while another name,
 * another root or a release lets an election be won.
 */
#include "plugin/MachineElection.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(MachineElectionTest, OneHolderPerNameAndMachineRootUntilItLetsGo)
{
    platform::test::TestRoot root;
    auto first = std::make_unique<MachineElection>("Global\\zelvoPluginUniqueGuard");
    ASSERT_EQ(MachineElection::Outcome::Won, first->outcome()) << first->errorText();
    // The temporaries let their name go at the end of the statement, so none is held into the next
    // one.
    EXPECT_EQ(MachineElection::Outcome::Taken, MachineElection("Global\\zelvoPluginUniqueGuard").outcome());
    EXPECT_EQ(MachineElection::Outcome::Won, MachineElection("Global\\another").outcome());
    {
        // Another machine root is another machine.
        platform::test::TestRoot other;
        EXPECT_EQ(MachineElection::Outcome::Won, MachineElection("Global\\zelvoPluginUniqueGuard").outcome());
    }
    // The object still lives, so the win below is due to release() alone.
    first->release();
    EXPECT_EQ(MachineElection::Outcome::Won, MachineElection("Global\\zelvoPluginUniqueGuard").outcome());
    first.reset();
}

} // namespace
