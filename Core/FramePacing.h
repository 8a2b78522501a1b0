// The arithmetic of Tarvoset's frame pacing, apart from the clock so it can be
// checked with numbers:
//
//     target = FrameTargetRate(480, captured, playback, stress);   // 480 or 60
//     budget = PumpBudget(target, t2 - lastPresentEnd, lastPresentTime);
//     ... pump messages for at most `budget` ...
//     PreciseSleep(IdleTime(pumpElapsed, budget, !headless), UsePreciseSleep(...));
//
// Each frame's message pump gets the frame's remaining time minus 1.1 ms; those
// 1.1 ms, minus 22 us for the present, go to the sleep. All times in seconds.
#pragma once

#include <cstdint>

inline constexpr double FirstFrameTime = 1.0 / 480.0;
inline constexpr double PumpReserve = 0.0011;
inline constexpr double PresentAllowance = 0.000022;
inline constexpr double RelaxedFrameRate = 60.0;

// The set rate while the mouse is captured, a recorded flight plays or the stress test
// runs; 60 frames per second otherwise.
double FrameTargetRate(float targetRate, bool mouseCaptured, bool playbackActive, bool stressTestRunning);

double PumpBudget(double targetRate, double sinceLastPresentEnd, double lastPresentTime);

// The allowance for the present is kept only when a present follows: a headless
// frame presents nothing, and keeping it would run the loop about 1% fast at 480.
double IdleTime(double pumpElapsed, double budget, bool presentFollows);

// Only a game with a captured mouse, in a visible window, busy-waits the frame's end.
bool UsePreciseSleep(bool headless, bool preciseSleepDisabled, bool mouseCaptured);

// 1 / seconds, and 0 for a time that is not positive (a frame measured as taking no
// time must not turn into an infinite rate).
double SafeReciprocal(double seconds);

// round(1 / seconds) as a whole rate, 0 for a time that is not positive.
std::int64_t RoundedRate(double seconds);
