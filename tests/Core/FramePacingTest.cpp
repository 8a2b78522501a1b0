#include "Core/FramePacing.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(FramePacing, TargetRateAppliesOnlyInGamesPlaybackAndStress)
{
    struct Case
    {
        bool captured, playback, stress, software;
        double expected;
    };
    const Case cases[] = {
        {false, false, false, false, 60.0}, {true, false, false, false, 480.0}, {false, true, false, false, 480.0},
        {false, false, true, false, 480.0}, {true, true, true, false, 480.0},
        // A software renderer draws half as often outside games; a game keeps its rate.
        {false, false, false, true, 30.0},  {true, false, false, true, 480.0},  {false, false, true, true, 480.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FrameTargetRate(480.0f, c.captured, c.playback, c.stress, c.software), c.expected);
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

TEST(DrawPacer, QuietFramesDrawAFewTimesASecondAndEveryFrameAfterAnInput)
{
    // 120 frames of 32 ms (3.84 s); the caller keeps the scene once it is drawn.
    constexpr double Frame = 0.032;
    struct Case
    {
        const char* what;
        bool quiet;
        int inputFrame; // < 0: none
        int draws, scenes;
    };
    const Case cases[] = {
        {"not quiet: every frame with its scene", false, -1, 120, 120},
        // Every fifth frame (0.16 s): frames 0, 5, ... 115; the scene only at the start.
        {"quiet: the interface about 6 times a second", true, -1, 24, 1},
        // Frames 0 ... 60 (13), then every frame 62 ... 77 (16, less than 0.5 s after
        // the click), then 82 ... 117 (8).
        {"quiet with a click: every frame for half a second", true, 62, 13 + 16 + 8, 1},
    };
    for (const Case& c : cases)
    {
        DrawPacer pacer;
        bool kept = false;
        int draws = 0, scenes = 0;
        double lastDraw = 0, longestGap = 0;
        for (int i = 0; i < 120; ++i)
        {
            const double now = 100.0 + i * Frame;
            const bool input = i == c.inputFrame;
            const DrawChoice choice = pacer.Next(now, c.quiet, input, kept);
            EXPECT_TRUE(choice.draw || !choice.scene) << c.what;
            if (!choice.draw) continue;
            if (draws > 0) longestGap = std::max(longestGap, now - lastDraw);
            lastDraw = now;
            ++draws;
            if (choice.scene) ++scenes;
            kept = true;
        }
        EXPECT_EQ(draws, c.draws) << c.what;
        EXPECT_EQ(scenes, c.scenes) << c.what;
        EXPECT_LE(longestGap, 0.2) << c.what;
    }

    // A stale scene (another state, another size) is drawn anew with the next frame.
    DrawPacer pacer;
    EXPECT_TRUE(pacer.Next(0.0, true, false, false).scene);
    EXPECT_FALSE(pacer.Next(0.2, true, false, true).scene);
    const DrawChoice stale = pacer.Next(0.4, true, false, false);
    EXPECT_TRUE(stale.draw && stale.scene);
    EXPECT_FALSE(pacer.Next(0.45, true, false, false).draw) << "a stale scene waits for the next drawn frame";
}
