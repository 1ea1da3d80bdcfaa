/*
 * Checks that a second guard is turned away on the same display but not on another one, and pins
 * the exact form of the mutex name.
 */
#include "tray/SingleInstanceGuard.h"

#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SingleInstanceGuardTest, OneTrayPerUserAndDisplay)
{
    platform::test::TestRoot root;
    ::setenv("DISPLAY", ":71", 1);
    // Both guards live to the end of the test, so the first still holds its mark when the second
    // asks.
    tray::SingleInstanceGuard first;
    tray::SingleInstanceGuard second;
    EXPECT_FALSE(first.isAnotherInstanceRunning());
    EXPECT_TRUE(second.isAnotherInstanceRunning());

    ::setenv("DISPLAY", ":72", 1);
    tray::SingleInstanceGuard otherDisplay;
    EXPECT_FALSE(otherDisplay.isAnotherInstanceRunning());
    ::unsetenv("DISPLAY");
}

TEST(SingleInstanceGuardTest, TheNameCarriesUserAndDisplay)
{
    EXPECT_EQ("ann_zelvotray_594FE4BB-B8F0-4279-85E1-562ABEFC508E_:3",
              tray::SingleInstanceGuard::mutexName("ann", ":3"));
}

} // namespace
