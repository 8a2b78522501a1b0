/*
 * Checks the frame-rate figures that CFrametimeStats derives from frame times in microseconds.
 * AddFrame feeds two groups of them: the rates of a recent window, walked back from the newest
 * frame, and the lows, which come from a list of the longest frames and the total time. The tests
 * add known sequences and compare with rates worked out by hand as 1,000,000 divided by the
 * microseconds. Reset and FreeBuffers are checked by what they leave behind and by what the next
 * AddFrame then does.
 */
#include "Core/FrametimeStats.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

TEST(FrametimeStats, FirstFrameSetsEveryFigure)
{
    CFrametimeStats stats;
    // The lowest rate starts at the largest float so that the first frame's rate is below it and
    // replaces it; from a start at zero it could not fall.
    EXPECT_EQ(stats.lowestFps, std::numeric_limits<float>::max());
    stats.AddFrame(16667);
    const float expected = 1'000'000.0f / 16667.0f;
    EXPECT_NEAR(expected, 60.0f, 0.01f);
    // With one frame, the window and the longest-frame list hold the same single entry. Its 16667
    // us already pass 1% of the total, about 167 us, so the lows and their averages equal the
    // plain rate too.
    for (float figure :
         {stats.fps, stats.windowWorstFps, stats.lowestFps, stats.highestFps, stats.onePercentLowFps,
          stats.pointOnePercentLowFps, stats.onePercentLowAverageFps, stats.pointOnePercentLowAverageFps})
        EXPECT_FLOAT_EQ(figure, expected);
    EXPECT_EQ(stats.frameCount, 1u);
    EXPECT_EQ(stats.totalMicros, 16667u);
}

TEST(FrametimeStats, WholeRingInsideTheWindow)
{
    CFrametimeStats stats;
    for (int i = 0; i < 4096; ++i)
        stats.AddFrame(100);
    // 4096 frames of 100 us last 409,600 us, less than a second, so the ring's size and not the
    // time bounds the window.
    EXPECT_FLOAT_EQ(stats.fps, 10000.0f);
    // The ring wraps: older frames drop out of the window.
    for (int i = 0; i < 100; ++i)
        stats.AddFrame(200);
    EXPECT_FLOAT_EQ(stats.fps, 4096.0f * 1e6f / (100 * 200.0f + 3996 * 100.0f));
    // The rate has dropped to about 9762, but the highest figure keeps the earlier peak. The
    // window's worst is its longest frame: 1,000,000 / 200 = 5000.
    EXPECT_FLOAT_EQ(stats.highestFps, 10000.0f);
    EXPECT_FLOAT_EQ(stats.windowWorstFps, 5000.0f);
}

TEST(FrametimeStats, WindowEndsOnceItReachesOneSecond)
{
    CFrametimeStats stats;
    for (int i = 0; i < 40; ++i)
        stats.AddFrame(33334);
    // 29 frames come to 966,686 us and the 30th makes 1,000,020, so the frame that crosses the
    // second is counted and the ten older ones are not.
    EXPECT_FLOAT_EQ(stats.fps, 30.0f * 1'000'000.0f / 1'000'020.0f);
    // One long frame dominates the window and the worst figure.
    stats.AddFrame(250000);
    EXPECT_FLOAT_EQ(stats.windowWorstFps, 4.0f);
    // Back from the long frame, 22 short ones give 983,348 us and the 23rd 1,016,682: 24 frames,
    // about 23.6 fps. That is below the earlier rate of about 30, so it is also the new lowest.
    EXPECT_FLOAT_EQ(stats.fps, 24.0f * 1e6f / (250000.0f + 23 * 33334.0f));
    EXPECT_FLOAT_EQ(stats.lowestFps, stats.fps);
}

TEST(FrametimeStats, ZeroFrameEndsTheWindowWalk)
{
    CFrametimeStats stats;
    stats.AddFrame(10000);
    stats.AddFrame(10000);
    stats.AddFrame(0);
    // The newest frame is the zero, so the walk ends before any time is added, and the rate is 0
    // rather than a division by zero.
    EXPECT_EQ(stats.fps, 0.0f);
    EXPECT_FLOAT_EQ(stats.windowWorstFps, 100.0f) << "kept from the frame before";
    EXPECT_EQ(stats.lowestFps, 0.0f);
    stats.AddFrame(20000);
    EXPECT_FLOAT_EQ(stats.fps, 50.0f) << "the walk stops at the zero";
    EXPECT_EQ(stats.frameCount, 4u);
}

TEST(FrametimeStats, OnlyZeroFramesNeverSetTheLows)
{
    CFrametimeStats stats;
    stats.AddFrame(0);
    stats.AddFrame(0);
    EXPECT_EQ(stats.onePercentLowFps, 0.0f);
    EXPECT_EQ(stats.pointOnePercentLowFps, 0.0f);
    EXPECT_EQ(stats.sorted[0], 0u);
}

TEST(FrametimeStats, LowsAreMeasuredByTime)
{
    CFrametimeStats stats;
    // 990 frames of 1 ms and 10 frames of 5 ms: total 1,040,000 us, 1% = 10,400.
    for (int i = 0; i < 990; ++i)
        stats.AddFrame(1000);
    for (int i = 0; i < 10; ++i)
        stats.AddFrame(5000);
    // Longest first: 3 frames of 5 ms pass 10,400 us; 1 frame passes 1,040 us.
    EXPECT_FLOAT_EQ(stats.onePercentLowFps, 200.0f);
    EXPECT_FLOAT_EQ(stats.onePercentLowAverageFps, 200.0f);
    EXPECT_FLOAT_EQ(stats.pointOnePercentLowFps, 200.0f);

    // A 9 ms frame: 1% = 1,049,000 / 100 = 10,490, passed by 9000 + 5000 at the
    // second entry; 0.1% = 1,049 is passed by the 9 ms frame alone.
    stats.AddFrame(9000);
    EXPECT_FLOAT_EQ(stats.onePercentLowFps, 200.0f);
    // The plain low is the rate of the entry at which the sum passes the share, here a 5 ms frame.
    // The average takes the entries up to and including it: 14,000 us over 2 frames is 7000 us,
    // about 142.9 fps.
    EXPECT_FLOAT_EQ(stats.onePercentLowAverageFps, 1e6f / (14000.0f / 2.0f));
    EXPECT_FLOAT_EQ(stats.pointOnePercentLowFps, 1e6f / 9000.0f);
    EXPECT_FLOAT_EQ(stats.pointOnePercentLowAverageFps, 1e6f / 9000.0f);
}

TEST(FrametimeStats, SortedKeepsTheLongestFrames)
{
    CFrametimeStats stats;
    for (std::uint32_t i = 1; i <= CFrametimeStats::BufferSize; ++i)
        stats.AddFrame(i + 10);
    EXPECT_EQ(stats.sorted.front(), CFrametimeStats::BufferSize + 10);
    EXPECT_EQ(stats.sorted.back(), 11u);
    // Shorter than every kept frame: nothing changes.
    stats.AddFrame(5);
    EXPECT_EQ(stats.sorted.back(), 11u);
    // Equal to a kept frame: inserted beside it, the shortest falls out.
    stats.AddFrame(100);
    const auto at = std::find(stats.sorted.begin(), stats.sorted.end(), 100u);
    ASSERT_NE(at, stats.sorted.end());
    EXPECT_EQ(*(at + 1), 100u);
    EXPECT_EQ(stats.sorted.back(), 12u);
    // Reversed iterators make this a check for descending order, which the lows depend on because
    // they add up from the longest frame.
    EXPECT_TRUE(std::is_sorted(stats.sorted.rbegin(), stats.sorted.rend()));
}

TEST(FrametimeStats, ResetKeepsOnlyTheAverageLows)
{
    CFrametimeStats stats;
    stats.AddFrame(20000);
    stats.Reset();
    EXPECT_FLOAT_EQ(stats.onePercentLowAverageFps, 50.0f);
    EXPECT_FLOAT_EQ(stats.pointOnePercentLowAverageFps, 50.0f);
    EXPECT_EQ(stats.onePercentLowFps, 0.0f);
    EXPECT_EQ(stats.pointOnePercentLowFps, 0.0f);
    EXPECT_EQ(stats.fps, 0.0f);
    EXPECT_EQ(stats.windowWorstFps, 0.0f);
    EXPECT_EQ(stats.highestFps, 0.0f);
    EXPECT_EQ(stats.lowestFps, std::numeric_limits<float>::max());
    EXPECT_EQ(stats.totalMicros, 0u);
    EXPECT_EQ(stats.frameCount, 0u);
    EXPECT_EQ(stats.writeIndex, 0u);
    EXPECT_EQ(stats.ringSize, 4096u);
    EXPECT_EQ(stats.sortedCount, 4096);
    // Both buffers keep their full size and are zeroed. Since a zero entry ends the window walk,
    // frames from before the reset cannot enter the next window.
    EXPECT_EQ(std::count(stats.ring.begin(), stats.ring.end(), 0u), 4096);
    EXPECT_EQ(std::count(stats.sorted.begin(), stats.sorted.end(), 0u), 4096);
}

TEST(FrametimeStats, FreedBuffersOnlyCount)
{
    CFrametimeStats stats;
    stats.FreeBuffers();
    stats.AddFrame(1000);
    EXPECT_EQ(stats.frameCount, 1u);
    EXPECT_EQ(stats.fps, 0.0f);
    // Reset brings the buffers back: the next frame gives a rate again, where before it only
    // raised the count.
    stats.Reset();
    stats.AddFrame(1000);
    EXPECT_FLOAT_EQ(stats.fps, 1000.0f);
}
