#include "Benchmarks/Common/LatencyTest.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

TEST(LatencyTest, SizeLabels)
{
    std::vector<std::string> labels;
    for (std::uint32_t kib = LatencySmallestKib; kib <= LatencyLargestKib; kib *= 2)
        labels.push_back(LatencySizeLabel(kib));
    ASSERT_EQ(labels.size(), 19u);
    EXPECT_EQ(labels.front(), "1KB");
    EXPECT_EQ(labels[9], "512KB");
    EXPECT_EQ(labels[10], "1MB");
    EXPECT_EQ(labels[17], "128MB");
    EXPECT_EQ(labels.back(), "256MB");
}

// Follows the chain from element 0 and returns the elements visited before it
// comes back to 0 (or gives up after `limit` steps).
static std::vector<std::uint32_t> Walk(const std::vector<std::uint32_t>& elements, std::size_t limit)
{
    std::vector<std::uint32_t> visited{0};
    for (std::uint32_t at = elements[0]; at != 0 && visited.size() <= limit; at = elements[at])
        visited.push_back(at);
    return visited;
}

TEST(LatencyTest, ShuffledChainIsOneCycleThroughEveryElement)
{
    for (const std::uint32_t count : {1u, 2u, 256u, 4096u})
    {
        std::mt19937 random;
        std::vector<std::uint32_t> elements(count, 0xFFFFFFFF);
        BuildShuffledChain(elements.data(), count, random);
        const auto visited = Walk(elements, count);
        EXPECT_EQ(visited.size(), count) << count;
        EXPECT_EQ(std::set<std::uint32_t>(visited.begin(), visited.end()).size(), count) << count;
    }
    // Never seeded: the same order on every run, and not the identity order.
    std::mt19937 first;
    std::mt19937 second;
    std::vector<std::uint32_t> a(1024);
    std::vector<std::uint32_t> b(1024);
    BuildShuffledChain(a.data(), 1024, first);
    BuildShuffledChain(b.data(), 1024, second);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], 1u);
}

TEST(LatencyTest, StretchedChainVisitsTheBaseOrderAtTheStride)
{
    std::mt19937 random;
    const std::uint32_t baseCount = 512;
    const std::uint32_t stride = 8;
    std::vector<std::uint32_t> base(baseCount);
    BuildShuffledChain(base.data(), baseCount, random);
    std::vector<std::uint32_t> elements(baseCount * stride, 0);
    StretchChain(elements.data(), base.data(), baseCount, stride);

    const auto visited = Walk(elements, elements.size());
    ASSERT_EQ(visited.size(), baseCount);
    const auto baseOrder = Walk(base, baseCount);
    for (std::size_t k = 0; k < visited.size(); ++k)
    {
        EXPECT_EQ(visited[k] % stride, 0u);
        EXPECT_EQ(visited[k] / stride, baseOrder[k]);
    }
}

TEST(LatencyTest, ChaseCountsItsLoads)
{
    std::vector<std::uint32_t> elements{1, 2, 0};
    const ChaseTiming timing = ChaseChain(elements.data(), 10);
    // index = element[index] while i <= N: eleven loads for N = 10.
    EXPECT_EQ(timing.iterations, 11);
    EXPECT_EQ(timing.lastIndex, 0u); // element[0] first, then 11 more: 12 loads around a 3-cycle
}

TEST(LatencyTest, ShortChasesAreTimedBelowAMillisecond)
{
    // A thousand loads take microseconds: a clock of whole milliseconds read 0 here,
    // and the overhead subtraction then gave a latency of zero or less.
    std::vector<std::uint32_t> elements{1, 2, 0};
    const ChaseTiming timing = ChaseChain(elements.data(), 1000);
    EXPECT_GT(timing.ms, 0.0);
    double sink = 0;
    EXPECT_GT(CountingLoopMs(1000, sink), 0.0);
}

TEST(LatencyTest, AStepIsMeasuredAgainUntilItsOverheadIsBelowTheChase)
{
    // Scripted (chase ms, counting ms) pairs; the overhead is counting / 2.5.
    struct Case
    {
        const char* what;
        std::vector<std::pair<double, double>> rounds;
        int attempts;
        double ns; // per load of 1e6 loads
    };
    const Case cases[] = {
        {"overhead below the chase", {{100, 50}}, 1, 80},
        {"overhead above the chase (a busy machine), then below", {{10, 30}, {100, 50}}, 2, 80},
        {"overhead equal to the chase, twice", {{20, 50}, {100, 250}, {100, 0}}, 3, 100},
        {"never below: the overhead is left in", std::vector<std::pair<double, double>>(5, {10, 100}), 5, 10},
    };
    for (const Case& c : cases)
    {
        std::size_t at = 0;
        const LatencyStep step = MeasureLatencyStep([&] { return ChaseTiming{c.rounds[at].first, 1e6, 0}; },
                                                    [&] { return c.rounds[at++].second; });
        EXPECT_EQ(step.attempts, c.attempts) << c.what;
        EXPECT_EQ(at, static_cast<std::size_t>(c.attempts)) << c.what;
        EXPECT_DOUBLE_EQ(step.ns, c.ns) << c.what;
        EXPECT_GT(step.ns, 0.0) << c.what;
    }
}

TEST(LatencyTest, RescaleHasAFloor)
{
    EXPECT_DOUBLE_EQ(RescaleIterations(1000, 200), 500);
    EXPECT_DOUBLE_EQ(RescaleIterations(1000, 100), 1000);
    EXPECT_DOUBLE_EQ(RescaleIterations(1000, 1), 100000);
    // A chase under a millisecond counts as one: the count grows a hundredfold at
    // most, instead of becoming infinite.
    EXPECT_DOUBLE_EQ(RescaleIterations(1000, 0), 100000);
    EXPECT_DOUBLE_EQ(RescaleIterations(1000, 0.25), 100000);
}

TEST(LatencyTest, NanosecondsPerLoad)
{
    EXPECT_DOUBLE_EQ(ChaseNanoseconds(100, 20, 1e6), 80);
    EXPECT_DOUBLE_EQ(ChaseNanoseconds(150, 0, 1.5e6), 100);
}

TEST(LatencyTest, MainMemoryAdjustment)
{
    struct Step
    {
        std::uint32_t kib;
        double raw;
        double reported;
        bool transition;
    };
    // The 1 MiB latency (10) is the adjustment; the first rise above 65 % (at
    // 8 MiB) reports raw - 0.75 x 10, every later size (raw - 10) x 0.95.
    const Step curve[] = {
        {512, 4, 4, false},     {1024, 10, 10, false},  {2048, 12, 12, false},   {4096, 16, 16, false},
        {8192, 60, 52.5, true}, {16384, 90, 76, false}, {32768, 110, 95, false},
    };
    LatencyAdjuster adjuster;
    for (const auto& s : curve)
    {
        bool transition = false;
        EXPECT_DOUBLE_EQ(adjuster.Apply(s.kib, s.raw, transition), s.reported) << s.kib;
        EXPECT_EQ(transition, s.transition) << s.kib;
    }
    EXPECT_DOUBLE_EQ(adjuster.Adjustment(), 10);

    // A curve that never rises by more than 65 % stays unadjusted.
    LatencyAdjuster flat;
    double ns = 5;
    for (std::uint32_t kib = 1; kib <= LatencyLargestKib; kib *= 2, ns *= 1.6)
    {
        bool transition = false;
        EXPECT_DOUBLE_EQ(flat.Apply(kib, ns, transition), ns) << kib;
        EXPECT_FALSE(transition);
    }
    EXPECT_FALSE(flat.Transitioned());
}
