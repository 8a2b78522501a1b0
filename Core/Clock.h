// The program's clocks and its paced sleep.
//
// SteadyNanoseconds and QpcSeconds both read CLOCK_MONOTONIC: the log's time stamps,
// the event trail and the frame timing share one clock. Only differences matter.
//
// PreciseSleep is how the frame loop spends the idle rest of a frame. It sleeps in the
// kernel for a little less than asked, learning how much each timed sleep overshoots
// (a running mean and deviation over the last 128 sleeps), and in precise mode finishes
// with a busy wait on the clock:
//
//     PreciseSleep(idleSeconds, /*precise=*/mouseCaptured && !headless);
//
// Normal mode shortens each sleep by the mean overshoot, so frames end on target on
// average; precise mode also subtracts two standard deviations so the sleep almost never
// overshoots, and busy-waits for the rest. The timer resolution of the design (1 ms
// normal, 0.5 ms precise) maps to the calling thread's timer slack.
//
// Main thread only: the sleep statistics have no lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

std::int64_t SteadyNanoseconds();

// 32-bit unsigned milliseconds of the same clock, as the multimedia timer gave
// them; wraps after 49.7 days, so differences must be taken in unsigned arithmetic.
std::uint32_t TimeGetTime();

// Seconds on the monotonic clock, arbitrary origin.
double QpcSeconds();

// Sets the calling thread's timer slack for a timer resolution of `milliseconds`
// (1 ms corresponds to the kernel's default slack of 50 us). A refusal is logged
// as a warning; nothing else happens.
void SetTimerResolution(float milliseconds);

// Sleeps on the monotonic clock for the interval truncated to whole 100 ns units,
// resuming after signals.
void DelayMilliseconds(double milliseconds);

// Oversleep record of the timed sleeps: the newest min(sampleCount, 128) values in
// milliseconds, slot = sample number mod 128, with their running sum and sum of squares.
struct OversleepStatistics
{
    static constexpr std::uint64_t RingSize = 128;
    std::uint64_t sampleCount = 0;
    float oversleepSum = 0.0f;
    float oversleepSquares = 0.0f;
    std::array<float, RingSize> ring{};
};

// The sleep with its statistics and its three outside effects injectable, so the
// arithmetic can be checked against a scripted clock.
class PreciseSleeper
{
public:
    struct Hooks
    {
        std::function<double()> now;                   // seconds
        std::function<void(double)> delayMilliseconds; // kernel sleep
        std::function<void(float)> setTimerResolution; // milliseconds
    };

    // Hooks default to QpcSeconds, DelayMilliseconds and SetTimerResolution.
    PreciseSleeper();
    explicit PreciseSleeper(Hooks hooks);

    void Sleep(double seconds, bool precise);

    const OversleepStatistics& Statistics() const { return m_stats; }
    // Mean oversleep of the recorded window in milliseconds (0 before the first sample).
    float MeanOversleep() const;

private:
    void Record(float oversleep);

    Hooks m_hooks;
    bool m_resolutionPending = true;
    bool m_preciseMode = false;
    OversleepStatistics m_stats;
};

// The process-wide sleeper used by the frame loop.
PreciseSleeper& ProgramSleeper();
void PreciseSleep(double seconds, bool precise);
