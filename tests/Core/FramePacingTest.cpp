#include "Core/FramePacing.h"

#include <gtest/gtest.h>

TEST(FramePacing, TargetRateAppliesOnlyInGamesPlaybackAndStress)
{
    struct Case
    {
        bool captured, playback, stress;
        double expected;
    };
    const Case cases[] = {
        {false, false, false, 60.0}, {true, false, false, 480.0}, {false, true, false, 480.0},
        {false, false, true, 480.0}, {true, true, true, 480.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FrameTargetRate(480.0f, c.captured, c.playback, c.stress), c.expected);
    EXPECT_EQ(FrameTargetRate(10000.0f, false, false, true), 10000.0);
}

TEST(FramePacing, BudgetKeepsOnePointOneMillisecondsForTheSleep)
{
    // 480 fps: 2.0833 ms a frame, 0.5 ms of work so far, last present 0.1 ms.
    const double budget = PumpBudget(480.0, 0.0005, 0.0001);
    EXPECT_NEAR(budget, 1.0 / 480 - 0.0005 - 0.0001 - 0.0011, 1e-12);
    // A pump that stops at once leaves the whole rest of the frame, minus 22 us.
    EXPECT_NEAR(IdleTime(0.0, budget, true), 1.0 / 480 - 0.0005 - 0.0001 - 0.000022, 1e-12);
    // A pump that overran its budget by 0.3 ms takes it from the sleep.
    EXPECT_NEAR(IdleTime(budget + 0.0003, budget, true), 0.0011 - 0.0003 - 0.000022, 1e-12);
    // Headless frames present nothing, so nothing is kept back for the present.
    EXPECT_NEAR(IdleTime(0.0, budget, false), 1.0 / 480 - 0.0005 - 0.0001, 1e-12);
}

TEST(FramePacing, PreciseSleepOnlyForACapturedMouseInAWindow)
{
    EXPECT_TRUE(UsePreciseSleep(false, false, true));
    EXPECT_FALSE(UsePreciseSleep(true, false, true));
    EXPECT_FALSE(UsePreciseSleep(false, true, true));
    EXPECT_FALSE(UsePreciseSleep(false, false, false));
}

TEST(FramePacing, RatesOfAZeroFrameTimeAreZero)
{
    EXPECT_EQ(SafeReciprocal(0.0), 0.0);
    EXPECT_EQ(SafeReciprocal(-0.001), 0.0);
    EXPECT_DOUBLE_EQ(SafeReciprocal(0.004), 250.0);
    EXPECT_EQ(RoundedRate(0.0), 0);
    EXPECT_EQ(RoundedRate(1.0 / 59.6), 60);
}
