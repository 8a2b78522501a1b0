// One series of the performance graphs: the last 60 samples of a figure with their
// running sum. The frame loop pushes one sample a second; the graphs draw them.
//
// Main thread only.
#pragma once

#include <array>
#include <string>

struct PerfGraphSeries
{
    static constexpr int Capacity = 60;

    std::string name;
    std::string unit;
    int precision = 0;
    bool shown = true;
    std::array<float, Capacity> samples{};
    float sum = 0.0f;
    int count = 0;

    // Drops the oldest sample from the sum, shifts the ring and stores the new one.
    void Push(double value);
    void Reset(std::string seriesName, std::string seriesUnit, int seriesPrecision);
    bool Empty() const { return count == 0; }
};
