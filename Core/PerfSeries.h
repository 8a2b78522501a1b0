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
    // Flags: values with SI prefixes; fixedMin and fixedMax in place of the history's.
    static constexpr int FlagSI = 2;
    static constexpr int FlagFixedMin = 4;
    static constexpr int FlagFixedMax = 8;

    // Takes the next colour of the process-wide sequence (HSV hue 0.2 per series).
    PerfGraphSeries();

    std::string name;
    std::string unit;
    int flags = 0;
    bool shown = true;
    std::array<float, 4> colour{};
    float fixedMin = 0.0f;
    float fixedMax = 0.0f;
    std::array<float, Capacity> samples{};
    float sum = 0.0f;
    int count = 0;

    // Drops the oldest sample from the sum, shifts the ring and stores the new one.
    void Push(double value);
    void Reset(std::string seriesName, std::string seriesUnit, int seriesFlags);
    bool Empty() const { return count == 0; }
};
