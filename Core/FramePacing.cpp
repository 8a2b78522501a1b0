/*
 * Shares out a frame's time between message pump, sleep and drawing. The target rate feeds the
 * pump budget, and the pump's deviation from that budget then sets the sleep. Only DrawPacer keeps
 * state: the times of its last draws and the end of the input grace.
 */
#include "Core/FramePacing.h"

#include <cmath>

double FrameTargetRate(float targetRate, bool mouseCaptured, bool playbackActive, bool stressTestRunning,
                       bool softwareRenderer)
{
    if (mouseCaptured || playbackActive || stressTestRunning) return static_cast<double>(targetRate);
    return softwareRenderer ? SoftwareRelaxedFrameRate : RelaxedFrameRate;
}

double PumpBudget(double targetRate, double sinceLastPresentEnd, double lastPresentTime)
{
    return 1.0 / targetRate - sinceLastPresentEnd - lastPresentTime - PumpReserve;
}

double IdleTime(double pumpElapsed, double budget, bool presentFollows)
{
    // Pump overrun comes out of the sleep: 0.3 ms over budget with a present following leaves 1.1
    // - 0.3 - 0.022 = 0.778 ms. A large overrun makes the result negative.
    return PumpReserve - (pumpElapsed - budget) - (presentFollows ? PresentAllowance : 0.0);
}

bool UsePreciseSleep(bool headless, bool preciseSleepDisabled, bool mouseCaptured)
{
    return !headless && !preciseSleepDisabled && mouseCaptured;
}

double SafeReciprocal(double seconds)
{
    return seconds > 0.0 ? 1.0 / seconds : 0.0;
}

std::int64_t RoundedRate(double seconds)
{
    return static_cast<std::int64_t>(std::llround(SafeReciprocal(seconds)));
}

DrawChoice DrawPacer::Next(double now, bool quiet, bool input, bool sceneKept)
{
    if (input) m_inputUntil = now + InputGrace;
    DrawChoice choice;
    if (quiet)
    {
        choice.draw = now < m_inputUntil || now - m_lastDraw >= QuietDrawInterval;
        // The scene is renewed only in a frame that is drawn, so a stale scene waits for the next
        // draw.
        choice.scene = choice.draw && (!sceneKept || now - m_lastScene >= QuietSceneInterval);
    }
    if (choice.draw) m_lastDraw = now;
    if (choice.scene) m_lastScene = now;
    return choice;
}
