/*
 * Keeps a sliding window of samples with a running sum, so an average needs no pass over the
 * history.
 */
#include "Core/PerfSeries.h"

#include <imgui.h>

#include <algorithm>

namespace
{
int ConstructedSeries = 0;
} // namespace

PerfGraphSeries::PerfGraphSeries()
{
    float r = 0.0f, g = 0.0f, b = 0.0f;
    ImGui::ColorConvertHSVtoRGB(0.2f * static_cast<float>(ConstructedSeries++), 0.8f, 0.8f, r, g, b);
    colour = {r, g, b, 1.0f};
}

void PerfGraphSeries::Push(double value)
{
    // Comes before the shift, which overwrites the oldest sample. Until the window is full that
    // sample is zero and changes nothing.
    sum -= samples[0];
    std::copy(samples.begin() + 1, samples.end(), samples.begin());
    samples[Capacity - 1] = static_cast<float>(value);
    sum += samples[Capacity - 1];
    count = std::min(count + 1, Capacity);
}

void PerfGraphSeries::Reset(std::string seriesName, std::string seriesUnit, int seriesFlags)
{
    name = std::move(seriesName);
    unit = std::move(seriesUnit);
    flags = seriesFlags;
    samples.fill(0.0f);
    sum = 0.0f;
    count = 0;
    shown = true;
}
