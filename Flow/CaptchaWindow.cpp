/*
 * Draws the result window of the captcha and computes the numbers behind it. When CaptchaScore
 * asks for it, DrawCaptchaWindow calls RebuildCaptchaPlot, which fills the shared Data with random
 * samples, percentile markers and axis bounds. The histogram functions only read those samples, so
 * they need a rebuild first; until then the samples are all zero. The generator, its pair state
 * and Data are shared by the whole file, and a rebuild also reseeds the generator for other
 * callers of GaussianRandom.
 */
#include "Flow/CaptchaWindow.h"

#include "Core/QRXMath.h"
#include "Flow/InterfaceState.h"
#include "Flow/SessionFlow.h"
#include "Flow/Widgets.h"
#include "Platform/Toolkit/Plot.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace
{
Rand15 CaptchaRand;

// One accepted pair of the polar method. With phase 0 the next call draws a new pair; with phase 1
// it uses v2 and s, which must be unchanged since the call before.
struct GaussianState
{
    int phase = 0;
    double s = 0.0;
    double v1 = 0.0;
    double v2 = 0.0;
};
GaussianState Gaussian;

CaptchaPlotData Data;
} // namespace

const std::array<double, 12> CaptchaMarkerPercentiles{1, 8, 15, 25, 35, 45, 55, 65, 75, 85, 92, 99};
const std::array<const char*, 12> CaptchaBandNames{"Unclassified", "Kitten",    "Harmless",  "Dismal",
                                                   "Poor",         "Average",   "Adequate",  "Competent",
                                                   "Dangerous",    "Deadly",    "Immortal",  ""};

void SeedGaussianRandom(std::uint32_t seed)
{
    CaptchaRand.Seed(seed);
    // Dropping the half-used pair matters: with phase still 1, the first value after seeding would
    // come from the old sequence.
    Gaussian = {};
}

// Computes a value with mean 0 and deviation 1, then scales it: with mean 60 and deviation 10, an
// x of 1.5 gives 75.
double GaussianRandom(double mean, double deviation)
{
    double x = 0.0;
    if (Gaussian.phase == 0)
    {
        // Only points inside the unit circle count. An s of 0 is refused as well, since the
        // formula below divides by s and takes its logarithm.
        do
        {
            const double u1 = static_cast<double>(CaptchaRand.Next()) / Rand15::Max;
            const double u2 = static_cast<double>(CaptchaRand.Next()) / Rand15::Max;
            Gaussian.v1 = 2.0 * u1 - 1.0;
            Gaussian.v2 = 2.0 * u2 - 1.0;
            Gaussian.s = Gaussian.v1 * Gaussian.v1 + Gaussian.v2 * Gaussian.v2;
        } while (Gaussian.s >= 1.0 || Gaussian.s == 0.0);
        x = Gaussian.v1 * std::sqrt(-2.0 * std::log(Gaussian.s) / Gaussian.s);
    }
    else
    {
        x = Gaussian.v2 * std::sqrt(-2.0 * std::log(Gaussian.s) / Gaussian.s);
    }
    Gaussian.phase = 1 - Gaussian.phase;
    return x * deviation + mean;
}

const CaptchaPlotData& CaptchaPlot()
{
    return Data;
}

void RebuildCaptchaPlot()
{
    CaptchaScore.recalculate = false;
    const double mean = CaptchaScore.mean;
    const double deviation = CaptchaScore.deviation;
    Data.percentile = static_cast<int>(PercentileOf(CaptchaScore.seconds, mean, deviation));
    // The fixed seed makes the samples depend on mean, deviation and kills alone.
    SeedGaussianRandom(123456);
    // Nobody finishes faster than 2 s per kill.
    const double floor = 2.0 * CaptchaScore.kills;
    for (float& sample : Data.samples)
    {
        double v = GaussianRandom(mean, deviation);
        // A distribution lying wholly below the floor would never end: a few thousand
        // draws are plenty for any real one.
        for (int tries = 0; v < floor && tries < 100000; ++tries)
            v = GaussianRandom(mean, deviation);
        // Reached with v below the floor only when the tries ran out; the sample then sits on the
        // floor. With 10 kills no sample is under 20 s.
        sample = static_cast<float>(std::max(v, floor));
    }
    for (std::size_t j = 0; j < Data.markers.size(); ++j)
    {
        const double m = NormalAtPercentile(CaptchaMarkerPercentiles[j], mean, deviation);
        // A wide distribution can put a percentile below zero seconds; such a marker is moved to
        // 0.
        Data.markers[j] = m > 0.0 ? m : 0.0;
    }
    // Keeps this marker apart from the last one when both were moved to 0.
    Data.markers[10] = std::max(Data.markers[10], 1.0);
    Data.slowBound = static_cast<float>(Data.markers[0]);
    Data.fastBound = static_cast<float>(Data.markers[11]);
    // The number is part of the plot's id, so the plot library sees a new plot after each rebuild
    // and takes over nothing it kept for the old one.
    ++Data.plotGeneration;
}

CaptchaLineColour CaptchaUserColour(int percentile)
{
    if (percentile < 33) return {1.0f, 0.0f, 0.0f, 1.0f};
    if (percentile < 66) return {1.0f, 0.68f, 0.0f, 1.0f};
    return {0.105f, 0.923f, 0.105f, 1.0f};
}

// Counts the samples into bins, then divides by count and width so that the bar areas add up to 1.
// With 500 samples inside and bins 2 s wide, a bin of 50 gets 50 / (500 x 2) = 0.05. A range whose
// minimum is above its maximum counts nothing.
CaptchaHistogram BuildCaptchaHistogram(double rangeMin, double rangeMax)
{
    CaptchaHistogram h;
    if (rangeMin == 0.0 && rangeMax == 0.0)
    {
        const auto [lo, hi] = std::minmax_element(Data.samples.begin(), Data.samples.end());
        rangeMin = *lo;
        rangeMax = *hi;
    }
    h.width = (rangeMax - rangeMin) / 50.0;
    for (std::size_t i = 0; i < 50; ++i)
        h.centres[i] = rangeMin + (static_cast<double>(i) + 0.5) * h.width;
    for (const float sample : Data.samples)
    {
        const double v = sample;
        if (v < rangeMin || v > rangeMax) continue;
        int bin = h.width > 0.0 ? static_cast<int>((v - rangeMin) / h.width) : 0;
        // A sample equal to rangeMax computes bin 50 and belongs to the last bin.
        bin = std::clamp(bin, 0, 49);
        h.densities[static_cast<std::size_t>(bin)] += 1.0;
        ++h.inside;
    }
    // An empty or flat range has no density to speak of.
    const double density = h.inside > 0 && h.width > 0.0 ? 1.0 / (h.inside * h.width) : 0.0;
    for (double& count : h.densities)
        count *= density;
    return h;
}

// A range of 0 and 0 is replaced by the samples' extent and handed back through the references, so
// the caller learns what was plotted.
void PlotCaptchaHistogram(double& rangeMin, double& rangeMax, double barScale)
{
    if (rangeMin == 0.0 && rangeMax == 0.0)
    {
        const auto [lo, hi] = std::minmax_element(Data.samples.begin(), Data.samples.end());
        rangeMin = *lo;
        rangeMax = *hi;
    }
    const CaptchaHistogram h = BuildCaptchaHistogram(rangeMin, rangeMax);
    Plot::PlotBarsH("##ScorecardFrequencyHisto", h.densities.data(), h.centres.data(), 50, h.width * barScale);
}

void PlotFrequencyBars(double a, double b, double c, double d, double barWidth, double first)
{
    const double values[4]{a, b, c, d};
    Plot::PlotBars("plot_freq_bar_id", values, 4, barWidth, first);
}

int DrawCaptchaWindow(double clockSeconds)
{
    // ImGui wants End even when Begin returns false. A collapsed window also leaves the
    // recalculate flag set, and the rebuild waits until the window shows again.
    if (!ImGui::Begin("Captcha completed", nullptr,
                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
    {
        ImGui::End();
        return 0;
    }
    if (CaptchaScore.recalculate) RebuildCaptchaPlot();

    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    const std::string id = fmt::format("##ScorecardFrequency_plotid:{}", Data.plotGeneration);
    if (Plot::BeginPlot(id.c_str(), ImVec2(ImGui::GetStyle().ItemSpacing.x + 550.0f, 400.0f),
                        Plot::PlotFlags_NoInputs))
    {
        const double fast = Data.fastBound;
        const double slow = Data.slowBound;
        Plot::SetupAxis(Plot::X1, nullptr, Plot::AxisFlags_NoDecorations);
        Plot::SetupAxis(Plot::Y1, nullptr,
                        Plot::AxisFlags_Invert | Plot::AxisFlags_NoGridLines | Plot::AxisFlags_NoTickMarks);
        Plot::SetupAxisFormat(Plot::Y1, "%.0fs");
        Plot::SetupAxisLimits(Plot::Y1, fast, slow);
        Plot::SetupAxis(Plot::Y2, nullptr,
                        Plot::AxisFlags_Opposite | Plot::AxisFlags_Invert | Plot::AxisFlags_NoGridLines);
        Plot::SetupAxisLimits(Plot::Y2, fast, slow);
        Plot::SetupAxisTicks(Plot::Y2, Data.markers.data(), 12, CaptchaBandNames.data(), false);

        // The plot's first automatic colour, at a quarter of its strength.
        Plot::SetNextColour(ImVec4(0.298f, 0.447f, 0.690f, 0.25f));
        // Copies, because the histogram call takes its range by reference and may write to it.
        double lo = fast;
        double hi = slow;
        PlotCaptchaHistogram(lo, hi, 1.0);

        Plot::SetAxis(Plot::Y1);
        // Only the line is held within the axis, so a very slow or fast time still shows at the
        // edge; the tag prints the real seconds.
        double y = std::clamp(static_cast<double>(CaptchaScore.seconds), std::min(fast, slow), std::max(fast, slow));
        const CaptchaLineColour c = CaptchaUserColour(Data.percentile);
        const ImVec4 colour(c.r, c.g, c.b, c.a);
        Plot::DragLineY(0, &y, colour, 1.0f, Plot::DragFlags_NoInputs);
        Plot::TagY(y, colour, "Your time %ds", CaptchaScore.seconds);

        if (Plot::IsPlotHovered())
        {
            const Plot::Point mouse = Plot::GetPlotMousePos(Plot::Y1);
            // For axis limits, x and y of the point are the two ends of the range, not a position.
            const Plot::Point xs = Plot::GetAxisLimits(Plot::X1);
            const Plot::Point ys = Plot::GetAxisLimits(Plot::Y1);
            if (mouse.x >= std::min(xs.x, xs.y) && mouse.x <= std::max(xs.x, xs.y) &&
                mouse.y >= std::min(ys.x, ys.y) && mouse.y <= std::max(ys.x, ys.y))
                ImGui::SetTooltip("time %.0fs", mouse.y);
        }
        Plot::EndPlot();
    }
    // Stands outside the plot's block because the colour was pushed whether or not BeginPlot
    // succeeded.
    ImGui::PopStyleColor();
    ImGui::Spacing();

    int result = 0;
    if (ImGui::Button(fmt::format("{}  {}", "\uE042", "Restart captcha").c_str(), LargeButtonSize)) result = 1;
    ImGui::SameLine();
    if (PulsingSizedButton("\uE037", "Launch benchmarks", LargeButtonSize, true, clockSeconds)) result = 2;
    ImGui::End();
    return result;
}
