/*
 * Reads the monotonic clock in several units and paces a loop with kernel sleeps whose lateness it
 * learns. Sleep picks the timer resolution, shortens the request by the recorded overshoots, times
 * the delay and passes the new overshoot to Record; precise mode then spins through the rest.
 * Callers of the free PreciseSleep share one sleeper, and with it the statistics and the mode.
 */
#include "Core/Clock.h"

#include "Core/Log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/prctl.h>
#include <time.h>

namespace
{
// Timer slack per 100 ns unit of the design's timer resolution: 1 ms (10000 units)
// lands on the kernel's default slack of 50 us, 0.5 ms halves it.
constexpr unsigned long SlackNanosecondsPerUnit = 5;
} // namespace

std::int64_t SteadyNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint32_t TimeGetTime()
{
    return static_cast<std::uint32_t>(SteadyNanoseconds() / 1'000'000);
}

double QpcSeconds()
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) LogLine("E: fatal qpc failure");
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SetTimerResolution(float milliseconds)
{
    const auto units = static_cast<std::uint32_t>(milliseconds * 10000.0f);
    // A slack of 0 would mean "back to the default", so the finest value asked for is 1 ns.
    const unsigned long slack = std::max(units * SlackNanosecondsPerUnit, 1ul);
    if (prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) != 0)
    {
        const int current = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        // Reverses the slack formula: 50000 ns / 5 / 10000 gives 1.0 ms. A failed query is
        // reported as 0.
        const double currentMs =
            current < 0 ? 0.0 : static_cast<double>(current) / SlackNanosecondsPerUnit / 10000.0;
        LogLine("W: Change Timer: set targetRes:{:.1f}ms newRes:{:.1f}ms status:{}", milliseconds, currentMs,
                "NOK");
    }
}

void DelayMilliseconds(double milliseconds)
{
    // The interval in 100 ns units, as the design's relative delay takes it.
    const auto units = static_cast<std::int64_t>(milliseconds * 10000.0);
    if (units <= 0) return;
    const std::int64_t ns = units * 100;
    // The nanosecond part must stay below one billion or the call is rejected, so 1500 ms becomes
    // 1 s and 500000000 ns.
    timespec request{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timespec remaining{};
    // The call returns its error code directly rather than through errno. An interrupted relative
    // sleep leaves the unslept time in remaining.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR)
        request = remaining;
}

PreciseSleeper::PreciseSleeper() : PreciseSleeper(Hooks{QpcSeconds, DelayMilliseconds, SetTimerResolution}) {}

PreciseSleeper::PreciseSleeper(Hooks hooks) : m_hooks(std::move(hooks)) {}

float PreciseSleeper::MeanOversleep() const
{
    if (m_stats.sampleCount == 0) return 0.0f;
    const auto n = std::min(m_stats.sampleCount, OversleepStatistics::RingSize);
    return m_stats.oversleepSum / static_cast<float>(n);
}

void PreciseSleeper::Record(float oversleep)
{
    // sampleCount still excludes the new value, so this slot holds the oldest one once the ring is
    // full: sample 128 replaces sample 0. The old value must leave both sums before it is
    // overwritten.
    const std::size_t slot = m_stats.sampleCount % OversleepStatistics::RingSize;
    m_stats.oversleepSum += oversleep;
    m_stats.oversleepSquares += oversleep * oversleep;
    if (m_stats.sampleCount >= OversleepStatistics::RingSize)
    {
        const float old = m_stats.ring[slot];
        m_stats.oversleepSum -= old;
        m_stats.oversleepSquares -= old * old;
    }
    m_stats.ring[slot] = oversleep;
    ++m_stats.sampleCount;
}

void PreciseSleeper::Sleep(double seconds, bool precise)
{
    if (seconds < 0) return;
    // Timer slack belongs to a thread, so the first request waits for the first Sleep and applies
    // to the thread that sleeps.
    if (m_resolutionPending)
    {
        m_resolutionPending = false;
        m_hooks.setTimerResolution(1.0f);
    }
    if (precise != m_preciseMode)
    {
        m_hooks.setTimerResolution(precise ? 0.5f : 1.0f);
        m_preciseMode = precise;
    }

    const auto n = std::min(m_stats.sampleCount, OversleepStatistics::RingSize);
    const float mean = MeanOversleep();
    float margin = 0.0f;
    if (precise && n >= 2)
    {
        const auto nf = static_cast<float>(n);
        // Sample variance from the running sums, which needs two samples because of n - 1.
        // Overshoots of 0.1 and 0.3 ms give 0.10 - 0.16 / 2 = 0.02, hence a margin of about 0.28
        // ms.
        const float variance = m_stats.oversleepSquares / (nf - 1.0f) -
                               m_stats.oversleepSum * m_stats.oversleepSum / ((nf - 1.0f) * nf);
        // A variance pushed below zero by rounding gives NaN here, which fails the test
        // below: that call then busy-waits for all of its time.
        margin = 2.0f * std::sqrt(variance);
    }
    const auto sleepMs = static_cast<float>(seconds * 1000.0 - mean - margin);

    // A wait too short to survive the deductions skips the kernel sleep and records no sample;
    // normal mode then returns at once.
    if (sleepMs > 0)
    {
        const double t0 = m_hooks.now();
        m_hooks.delayMilliseconds(sleepMs);
        const double t1 = m_hooks.now();
        // Overshoot is measured against the shortened request, not the time the caller asked for.
        Record(static_cast<float>((t1 - t0) * 1000.0 - sleepMs));
        seconds -= t1 - t0;
    }

    if (precise && seconds > 0)
    {
        const double t = m_hooks.now();
        while (m_hooks.now() - t < seconds)
        {
        }
    }
}

PreciseSleeper& ProgramSleeper()
{
    static PreciseSleeper sleeper;
    return sleeper;
}

void PreciseSleep(double seconds, bool precise)
{
    ProgramSleeper().Sleep(seconds, precise);
}
