/*
 * Tests the frame sleeper against a simulated clock, then the real clock functions with loose
 * bounds. ScriptedTime hands the sleeper three callbacks, for reading time, delaying and setting
 * the timer resolution, and records what they are asked. A delay moves the simulated time by its
 * length plus a scripted oversleep, from which the sleeper learns how much to shorten later
 * sleeps.
 */
#include "Core/Clock.h"

#include <deque>
#include <gtest/gtest.h>

namespace
{
// A scripted clock: each kernel delay lasts the asked time plus the next scripted
// oversleep; each clock read advances by `tick` so busy waits end.
struct ScriptedTime
{
    double now = 100.0;
    // At zero, time moves in delays alone, so a busy wait would not end. Tests that reach one set
    // a small step first.
    double tick = 0.0;
    std::deque<double> oversleepsMs;
    std::vector<double> delaysMs;
    std::vector<float> resolutions;

    // The callbacks keep a pointer to this object, so it must outlive the sleeper and stay where
    // it is.
    PreciseSleeper MakeSleeper()
    {
        return PreciseSleeper({[this] { return now += tick; },
                               [this](double ms)
                               {
                                   delaysMs.push_back(ms);
                                   double over = 0.0;
                                   // Once the script is used up, delays last exactly as long as
                                   // asked.
                                   if (!oversleepsMs.empty())
                                   {
                                       over = oversleepsMs.front();
                                       oversleepsMs.pop_front();
                                   }
                                   now += (ms + over) / 1000.0;
                               },
                               [this](float ms) { resolutions.push_back(ms); }});
    }
};
} // namespace

TEST(PreciseSleep, NegativeIdleTimeTouchesNothing)
{
    ScriptedTime time;
    auto sleeper = time.MakeSleeper();
    sleeper.Sleep(-0.001, true);
    EXPECT_TRUE(time.resolutions.empty());
    EXPECT_TRUE(time.delaysMs.empty());
    EXPECT_EQ(sleeper.Statistics().sampleCount, 0u);
}

TEST(PreciseSleep, ResolutionIsSetOnFirstUseAndOnEachModeChange)
{
    struct Case
    {
        std::vector<bool> modes;
        std::vector<float> expected;
    };
    // The first use sets 1.0 ms whatever the mode, and a precise first sleep then adds 0.5. A
    // repeated mode adds nothing: false false true true false gives 1.0, 0.5, 1.0.
    const Case cases[] = {
        {{false}, {1.0f}},
        {{true}, {1.0f, 0.5f}},
        {{false, false, true, true, false}, {1.0f, 0.5f, 1.0f}},
    };
    for (const auto& c : cases)
    {
        ScriptedTime time;
        time.tick = 1e-6;
        auto sleeper = time.MakeSleeper();
        for (bool precise : c.modes)
            sleeper.Sleep(0.002, precise);
        EXPECT_EQ(time.resolutions, c.expected);
    }
}

TEST(PreciseSleep, NormalModeShortensSleepsByTheMeanOversleep)
{
    ScriptedTime time;
    time.oversleepsMs = {0.3, 0.3, 0.3};
    auto sleeper = time.MakeSleeper();
    sleeper.Sleep(0.002, false); // no history yet: sleeps the whole 2 ms
    sleeper.Sleep(0.002, false);
    ASSERT_EQ(time.delaysMs.size(), 2u);
    EXPECT_NEAR(time.delaysMs[0], 2.0, 1e-6);
    EXPECT_NEAR(time.delaysMs[1], 1.7, 1e-5);
    EXPECT_NEAR(sleeper.MeanOversleep(), 0.3f, 1e-5);
}

TEST(PreciseSleep, IdleBelowTheMeanOversleepSkipsTheTimedSleep)
{
    ScriptedTime time;
    time.oversleepsMs = {0.3};
    auto sleeper = time.MakeSleeper();
    sleeper.Sleep(0.002, false);
    const double before = time.now;
    // 0.1 ms of idle time is less than the learned 0.3 ms, so even the shortest delay would be
    // expected to end late. No delay is made and no sample is added.
    sleeper.Sleep(0.0001, false);
    EXPECT_EQ(time.delaysMs.size(), 1u);
    EXPECT_EQ(sleeper.Statistics().sampleCount, 1u);
    EXPECT_EQ(time.now, before); // normal mode returns at once
}

TEST(PreciseSleep, PreciseModeSubtractsTwoDeviationsAndBusyWaitsTheRest)
{
    ScriptedTime time;
    // After two samples the mean is 0.2 and the sample deviation sqrt((0.01 + 0.01) / 1) = 0.1414,
    // taken twice as a margin. The first two sleeps overshoot their 2 ms, so they need no busy
    // wait and can run with a tick of zero.
    time.oversleepsMs = {0.1, 0.3, 0.0};
    auto sleeper = time.MakeSleeper();
    sleeper.Sleep(0.002, true); // no history: the whole 2 ms
    sleeper.Sleep(0.002, true); // one sample: the mean only, no margin
    time.tick = 1e-6;
    const double start = time.now;
    sleeper.Sleep(0.002, true); // mean 0.2, deviation sqrt(0.02): 2 - 0.2 - 0.28284
    ASSERT_EQ(time.delaysMs.size(), 3u);
    EXPECT_NEAR(time.delaysMs[0], 2.0, 1e-6);
    EXPECT_NEAR(time.delaysMs[1], 1.9, 1e-5);
    EXPECT_NEAR(time.delaysMs[2], 1.51716, 1e-4);
    EXPECT_GE(time.now - start, 0.002); // the busy wait fills the rest
    EXPECT_LT(time.now - start, 0.002 + 1e-5);
}

TEST(PreciseSleep, TheRingKeepsTheNewest128Sleeps)
{
    ScriptedTime time;
    auto sleeper = time.MakeSleeper();
    for (int i = 0; i < 128; ++i)
    {
        time.oversleepsMs = {1.0};
        sleeper.Sleep(0.010, false);
    }
    EXPECT_NEAR(sleeper.Statistics().oversleepSum, 128.0f, 1e-2);
    // Sample 129 overwrites slot 0, which held 1.0: the sum becomes 128 - 1 + 2 = 129 and the
    // squares 128 - 1 + 4 = 131.
    time.oversleepsMs = {2.0};
    sleeper.Sleep(0.010, false);
    const auto& s = sleeper.Statistics();
    EXPECT_EQ(s.sampleCount, 129u);
    EXPECT_NEAR(s.ring[0], 2.0f, 1e-3);
    EXPECT_NEAR(s.oversleepSum, 129.0f, 1e-2);
    EXPECT_NEAR(s.oversleepSquares, 127.0f + 4.0f, 1e-1);
}

TEST(Clock, QpcSecondsFollowsTheSteadyClock)
{
    const double a = QpcSeconds();
    // Read between the two calls, so all three values lie close together on one time line.
    const std::int64_t ns = SteadyNanoseconds();
    const double b = QpcSeconds();
    EXPECT_LE(a, b);
    EXPECT_NEAR(static_cast<double>(ns) * 1e-9, a, 0.01);
}

TEST(Clock, RealDelaySleepsAtLeastTheInterval)
{
    const double a = QpcSeconds();
    DelayMilliseconds(2.0);
    EXPECT_GE(QpcSeconds() - a, 0.002);
}
