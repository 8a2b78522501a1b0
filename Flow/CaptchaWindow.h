// The "Captcha completed" window: a horizontal histogram of the completion times that
// people need for the same number of kills (500 draws of a normal distribution with a
// fixed seed, so every user with that kill count sees the same picture), the user's
// time marked on it, the percentile bands on the right axis, and the buttons "Restart
// captcha" and "Launch benchmarks". Also the program's Gaussian generator over its
// own 15-bit generator, and the bar plot of the PreBench's frequency steps.
//
//     CaptchaScore = {kills, seconds, true, mean, deviation};   // PassedCaptcha
//     switch (DrawCaptchaWindow(clock)) { case 1: restart; case 2: launch; }
//
// Main thread only, inside an ImGui frame with a plot context (Platform/Toolkit/Plot.h).
#pragma once

#include <array>
#include <cstdint>

// The classic 15-bit linear congruential generator (seed x 214013 + 2531011, bits
// 16..30), so the captcha's samples are the same on every machine and C library.
class Rand15
{
public:
    static constexpr int Max = 32767;
    void Seed(std::uint32_t seed) { m_state = seed; }
    int Next()
    {
        m_state = m_state * 214013u + 2531011u;
        return static_cast<int>((m_state >> 16) & 0x7FFFu);
    }

private:
    std::uint32_t m_state = 1;
};

// Marsaglia's polar method on the captcha's Rand15; every second call uses the pair
// of the call before.
double GaussianRandom(double mean, double deviation);
// Seeds the captcha's generator and starts a new pair.
void SeedGaussianRandom(std::uint32_t seed);

// What the window shows, rebuilt when CaptchaScore.recalculate is set.
struct CaptchaPlotData
{
    int percentile = 0;
    std::array<float, 500> samples{};
    std::array<double, 12> markers{};
    float slowBound = 0.0f;
    float fastBound = 0.0f;
    int plotGeneration = 0;
};
const CaptchaPlotData& CaptchaPlot();
// Rebuilds from CaptchaScore (and clears its recalculate flag).
void RebuildCaptchaPlot();

// The percentiles of the markers and their band names.
extern const std::array<double, 12> CaptchaMarkerPercentiles;
extern const std::array<const char*, 12> CaptchaBandNames;

// 0 nothing pressed, 1 "Restart captcha", 2 "Launch benchmarks".
int DrawCaptchaWindow(double clockSeconds);

// Colour of the user's line by percentile: red below 33, amber below 66, else green.
struct CaptchaLineColour
{
    float r, g, b, a;
};
CaptchaLineColour CaptchaUserColour(int percentile);

// The histogram: 50 bins over the range (the samples' extent when both are 0),
// scaled to a probability density. Bins and counts are returned for checks.
struct CaptchaHistogram
{
    std::array<double, 50> centres{};
    std::array<double, 50> densities{};
    double width = 0.0;
    int inside = 0;
};
CaptchaHistogram BuildCaptchaHistogram(double rangeMin, double rangeMax);
void PlotCaptchaHistogram(double& rangeMin, double& rangeMax, double barScale);

// Four vertical bars at x = first .. first + 3, labelled "plot_freq_bar_id".
void PlotFrequencyBars(double a, double b, double c, double d, double barWidth, double first);
