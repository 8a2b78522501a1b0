/*
 * Places values on a logarithmic scale and turns a label's histogram on that scale into a run
 * count, a median and a best. StandingOf reads single values back from the buckets by rank, so it
 * relies on their ascending order; nothing is kept between calls.
 */
#include "StandIns/WebService/ScoreStandings.h"

#include <cmath>

namespace
{
// The value at `rank` (from 0, ascending) of the buckets' runs, spread evenly within
// its bucket.
double ValueAtRank(const std::vector<StandingBucket>& buckets, long long rank)
{
    for (const StandingBucket& bucket : buckets)
    {
        // A lone run gives its high, as runs - 1 would divide by zero. Three runs from 10 to 14
        // give 10, 12 and 14.
        if (rank < bucket.runs)
            return bucket.runs == 1 ? bucket.high
                                    : bucket.low + (bucket.high - bucket.low) * static_cast<double>(rank) /
                                                       static_cast<double>(bucket.runs - 1);
        rank -= bucket.runs;
    }
    return buckets.empty() ? 0.0 : buckets.back().high;
}

// Steps of 1/32 octave from 2^-20.
constexpr int StepsPerOctave = 32;
constexpr int LowestOctave = -20;
} // namespace

int StandingStep(double value)
{
    constexpr int Below = LowestOctave * StepsPerOctave - 1;
    // Negated so that NaN lands below too. 1.0 gives step 0, 2.0 step 32.
    if (!(value >= std::ldexp(1.0, LowestOctave))) return Below;
    return static_cast<int>(std::floor(std::log2(std::min(value, MaxScoreValue)) * StepsPerOctave));
}

ScoreStats StandingOf(const std::vector<StandingBucket>& buckets)
{
    ScoreStats stats;
    for (const StandingBucket& bucket : buckets)
        stats.runs += bucket.runs;
    if (stats.runs == 0) return stats;
    const long long middle = stats.runs / 2;
    stats.median = stats.runs % 2 == 1
                       ? ValueAtRank(buckets, middle)
                       : (ValueAtRank(buckets, middle - 1) + ValueAtRank(buckets, middle)) / 2.0;

    const int below = StandingStep(0.0);
    const long long nothing = !buckets.empty() && buckets.front().step == below ? buckets.front().runs : 0;
    const long long measured = stats.runs - nothing;
    // Without a value above the lowest step there is no spread to draw a fence from.
    if (measured == 0)
    {
        stats.best = buckets.back().high;
        return stats;
    }
    // Ranks by the nearest-rank rule among the runs above zero.
    const auto quantile = [&](long long percent)
    { return ValueAtRank(buckets, nothing + (measured * percent + 99) / 100 - 1); };
    const double m = std::log2(quantile(50));
    const double q3 = std::log2(quantile(75));
    // In octaves: a median of 8 and an upper quartile of 16 give min(4 + max(3, 2), 3 + 8) = 7, a
    // fence at 128.
    const double fence = std::min(q3 + std::max(3.0 * (q3 - m), 2.0), m + 8.0);
    const int fenceStep = static_cast<int>(std::floor(fence * StepsPerOctave));
    // The fence's own step counts whole, so the best may lie slightly above the fence.
    for (auto bucket = buckets.rbegin(); bucket != buckets.rend(); ++bucket)
        if (bucket->step <= fenceStep)
        {
            stats.best = bucket->high;
            break;
        }
    return stats;
}
