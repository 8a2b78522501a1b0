#include "Core/PerfSeries.h"

#include <algorithm>

void PerfGraphSeries::Push(double value)
{
    sum -= samples[0];
    std::copy(samples.begin() + 1, samples.end(), samples.begin());
    samples[Capacity - 1] = static_cast<float>(value);
    sum += samples[Capacity - 1];
    count = std::min(count + 1, Capacity);
}

void PerfGraphSeries::Reset(std::string seriesName, std::string seriesUnit, int seriesPrecision)
{
    name = std::move(seriesName);
    unit = std::move(seriesUnit);
    precision = seriesPrecision;
    samples.fill(0.0f);
    sum = 0.0f;
    count = 0;
    shown = true;
}
