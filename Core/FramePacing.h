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
// A software renderer draws with the processor: every frame costs tens of
// milliseconds of it, so outside games it draws half as often.
inline constexpr double SoftwareRelaxedFrameRate = 30.0;

// The set rate while the mouse is captured, a recorded flight plays or the stress test
// runs; 60 frames per second otherwise (30 on a software renderer).
double FrameTargetRate(float targetRate, bool mouseCaptured, bool playbackActive, bool stressTestRunning,
                       bool softwareRenderer = false);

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

// Which frames are drawn while drawing must stay out of the way: a software renderer
// while the engine measures the processor or the memory, whose figures the drawing
// would take its share of. Such a frame still runs its update, network poll and
// message pump, so the engine's lines and the user's input are taken as they come;
// it draws the interface a few times a second over the 3-D scene drawn last, and the
// scene itself anew every few seconds or when it is stale (another state, another
// size). A click, key or wheel turn draws every frame for a moment, so the interface
// answers at once.
//
//     const DrawChoice c = pacer.Next(now, quiet, inputSinceLastFrame, sceneKept);
//     if (c.draw) { c.scene ? RenderBenchScene(...) : RenderOverKeptScene(...); Present(); }
struct DrawChoice
{
    bool draw = true;  // draw and present this frame
    bool scene = true; // draw the 3-D scene anew (else the kept one is shown)
};

class DrawPacer
{
public:
    static constexpr double QuietDrawInterval = 0.15; // about 6 drawn frames a second at 30
    static constexpr double QuietSceneInterval = 5.0; // the 3-D scene
    static constexpr double InputGrace = 0.5;         // every frame after a click or key

    // now: the frame clock (seconds); quiet: drawing must stay out of the way;
    // input: a click, key or wheel turn arrived since the last frame; sceneKept: the
    // scene target still holds the scene drawn last, for the same state and size.
    DrawChoice Next(double now, bool quiet, bool input, bool sceneKept);

private:
    double m_lastDraw = -1e300;
    double m_lastScene = -1e300;
    double m_inputUntil = -1e300;
};
