// The real-time graphs of the Frame Statistics window: a framed plot of the last 60
// samples of one or more series (Core/PerfSeries.h), drawn with the ImGui draw list,
// with a legend on its right (Max, the averages, Min) whose values carry SI prefixes.
// Graphs that share a legend group line their legends up.
//
//     PerfGraph fps;  fps.AddSeries(&app.m_fpsSeries);
//     fps.UpdateRange();  fps.Show();              // each frame, inside a window
//     timers[1].JoinLegendGroup(timers[0]);        // one legend width for all
//
// The graph does not own its series. Main thread only, inside an ImGui frame.
#pragma once

#include "Core/PerfSeries.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class PerfGraph;

struct PerfGraphLegendGroup
{
    std::vector<PerfGraph*> graphs;
    float nameWidth = 0.0f;
    float valueWidth = 0.0f;
    float totalWidth = 0.0f;
    bool measured = false;

    // The legend widths of every series of every member, once.
    void MeasureLegend();
};

class PerfGraph
{
public:
    PerfGraph();
    ~PerfGraph();
    PerfGraph(const PerfGraph&) = delete;
    PerfGraph& operator=(const PerfGraph&) = delete;

    void AddSeries(PerfGraphSeries* s);
    // Moves this graph's group members into `other`'s group (the wider widths kept).
    void JoinLegendGroup(PerfGraph& other);
    // The range smoothing step; returns rangeMin.
    float UpdateRange();
    void Draw(const std::vector<PerfGraphSeries*>& list, int lines, float min, float max);
    void Show();

    std::vector<PerfGraphSeries*> series;
    std::vector<std::pair<float, float>> ranges;
    PerfGraphLegendGroup* legendGroup = nullptr;
    float rangeMin = 0.0f;
    float rangeMax = 0.0f;
    bool initialised = false;
    float barRounding = 0.0f;
    float smoothing = 0.0f;
    int heightLines = 4;
    int pointWidth = 6;
    int pointGap = 1;
    bool averageLines = false;
    bool onlyVisible = false;
    bool showNames = true;
    bool colouredLegend = false;
    bool unitFromFirst = true;
    bool showAverages = true;
    bool showMin = true;
    bool showMax = true;
    bool bars = false;
    bool stacked = false;
    bool rangeFromFirst = false;
    bool resample = true;

    // The number of points a draw of the given inner width plots (0 for a flat range).
    int PointCount(float innerWidth, float min, float max) const;
    // The value of point i of `points` for a series (mean of its bucket).
    static float BucketValue(const PerfGraphSeries& s, int i, int points, bool resampled);
};

// The legend text: label, the value with three significant decimals (SI-scaled when
// `si`), a blank, the prefix letter and the unit. Writes at most `size` - 1
// characters and a terminating zero.
void FormatSI(char* out, std::size_t size, const char* label, float value, const char* unit, bool si);
std::string FormatSI(const char* label, float value, const char* unit, bool si);
void TextSI(float value, const char* unit, const char* label, bool si);
