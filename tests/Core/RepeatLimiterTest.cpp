#include "Core/RepeatLimiter.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace
{
// What a writer of `kind` lines would write, in order: "line@<time>" for a line let
// through and the summaries as they are.
struct Writer
{
    RepeatLimiter limiter{3, 1.0};
    std::vector<std::string> out;

    void Offer(std::string_view kind, double now)
    {
        const auto verdict = limiter.Offer(kind, now);
        if (!verdict.summary.empty()) out.push_back(verdict.summary);
        if (verdict.write) out.push_back(std::string(kind) + "@" + std::to_string(now).substr(0, 4));
    }
    void Due(double now)
    {
        for (auto& line : limiter.Due(now))
            out.push_back(line);
    }
};
} // namespace

TEST(RepeatLimiterTest, AFloodBecomesAFewLinesAndACount)
{
    Writer w;
    // 1000 lines in 0.5 s: three go through, the rest is counted.
    for (int i = 0; i < 1000; ++i)
        w.Offer("bad tag", 10.0 + i * 0.0005);
    EXPECT_EQ(w.out, (std::vector<std::string>{"bad tag@10.0", "bad tag@10.0", "bad tag@10.0"}));
    EXPECT_EQ(w.limiter.NextDue(), 11.0);

    // The window is not over yet: nothing to report.
    w.Due(10.9);
    EXPECT_EQ(w.out.size(), 3u);
    // Its end reports the count once, with the time the held lines spanned.
    w.Due(11.0);
    w.Due(12.0);
    ASSERT_EQ(w.out.size(), 4u);
    EXPECT_EQ(w.out[3], "W: 997 more \"bad tag\" lines not logged in 0.5 s");
    EXPECT_EQ(w.limiter.NextDue(), std::nullopt);

    // The next line of the kind opens a new window.
    w.Offer("bad tag", 12.5);
    EXPECT_EQ(w.out.back(), "bad tag@12.5");
}

TEST(RepeatLimiterTest, KindsAreCountedApartAndALateLineBringsTheCountFirst)
{
    Writer w;
    for (int i = 0; i < 5; ++i)
    {
        w.Offer("a", 1.0 + i * 0.1);
        w.Offer("b", 1.0 + i * 0.1);
    }
    // Three of each kind, whatever the other did.
    EXPECT_EQ(std::count(w.out.begin(), w.out.end(), "a@1.00"), 1);
    EXPECT_EQ(w.out.size(), 6u);
    // Without a Due call, the next line of "a" after its window brings the count.
    w.Offer("a", 2.5);
    ASSERT_EQ(w.out.size(), 8u);
    EXPECT_EQ(w.out[6], "W: 2 more \"a\" lines not logged in 0.4 s");
    EXPECT_EQ(w.out[7], "a@2.50");
    // "b" still holds its two; Drain reports them whatever the time.
    const auto rest = w.limiter.Drain();
    EXPECT_EQ(rest, (std::vector<std::string>{"W: 2 more \"b\" lines not logged in 0.4 s"}));
    EXPECT_TRUE(w.limiter.Drain().empty());
}

TEST(RepeatLimiterTest, AClockThatGoesBackStartsANewWindow)
{
    Writer w;
    for (int i = 0; i < 4; ++i)
        w.Offer("k", 100.0);
    // A reading before the window's start (another clock, a reset) cannot be held.
    w.Offer("k", 5.0);
    ASSERT_EQ(w.out.size(), 5u);
    EXPECT_EQ(w.out[3], "W: 1 more \"k\" lines not logged in 0.0 s");
    EXPECT_EQ(w.out[4], "k@5.00");
}
