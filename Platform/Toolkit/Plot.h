// A small plot layer over the Dear ImGui draw list: one plot area with an x axis and
// two y axes, vertical and horizontal bars, lines, markers, drag lines and axis
// tags; only what Tarvoset's windows draw.
//
//     if (Plot::BeginPlot("##Scores", ImVec2(560, 400), Plot::PlotFlags_NoInputs))
//     {
//         Plot::SetupAxis(Plot::Y1, nullptr, Plot::AxisFlags_Invert | Plot::AxisFlags_NoGridLines);
//         Plot::SetupAxisLimits(Plot::Y1, fast, slow);            // once per plot id
//         Plot::SetupAxisFormat(Plot::Y1, "%.0fs");
//         Plot::PlotBarsH("##Histo", lengths, centres, count, height);
//         Plot::DragLineY(0, &y, red, 1.0f, Plot::DragFlags_NoInputs);
//         Plot::TagY(y, red, "Your time %ds", seconds);
//         Plot::EndPlot();
//     }
//
// Setup calls come first, between BeginPlot and the first item; then items draw at
// once, in plot units, on the x axis and the current y axis (SetAxis). An item's
// label names it in the legend (PlotFlags_LegendAbove); a label starting "##" keeps
// it out. Axis labels are drawn under the x axis and beside the y axes (upright). An axis whose
// limits are never given fits the data of the previous frame. Limits given with
// Cond::Once hold from the plot's first frame on (a new id starts over). The
// plot context (CreateContext/DestroyContext) keeps the style and the per-id state.
// Main thread only, inside an ImGui frame.
#pragma once

#include <imgui.h>

namespace Plot
{
enum Axis
{
    X1 = 0,
    Y1 = 1,
    Y2 = 2,
    AxisCount = 3,
};

enum PlotFlags : int
{
    PlotFlags_None = 0,
    PlotFlags_NoInputs = 1, // no hover highlight; queries still answer
    PlotFlags_NoTitle = 2,
    PlotFlags_NoFrame = 4,
    PlotFlags_LegendAbove = 8, // a one-line legend above the plot area
};

enum AxisFlags : int
{
    AxisFlags_None = 0,
    AxisFlags_Invert = 1,      // y grows downwards (x leftwards)
    AxisFlags_Opposite = 2,    // labels on the right (y) or top (x)
    AxisFlags_NoGridLines = 4,
    AxisFlags_NoTickMarks = 8,
    AxisFlags_NoTickLabels = 16,
    AxisFlags_NoDecorations = AxisFlags_NoGridLines | AxisFlags_NoTickMarks | AxisFlags_NoTickLabels,
};

enum DragFlags : int
{
    DragFlags_None = 0,
    DragFlags_NoInputs = 1,
};

enum class Cond
{
    Once,
    Always,
};

enum StyleColour
{
    Col_FrameBg = 0,
    Col_PlotBg,
    Col_LegendBg,
    Col_Count,
};

struct Style
{
    ImVec4 colours[Col_Count] = {ImVec4(1, 1, 1, 0.07f), ImVec4(0, 0, 0, 0.5f), ImVec4(0.08f, 0.08f, 0.08f, 0.94f)};
    float lineWeight = 1.0f;
    float markerSize = 4.0f;
    ImVec2 plotPadding{10, 10};
    ImVec2 labelPadding{5, 5};
};

struct Point
{
    double x = 0, y = 0;
};

void CreateContext();
void DestroyContext();
bool HasContext();
Style& GetStyle();

bool BeginPlot(const char* titleId, ImVec2 size = ImVec2(-1, 0), int flags = PlotFlags_None);
void EndPlot();

void SetupAxis(Axis axis, const char* label = nullptr, int flags = AxisFlags_None);
void SetupAxisLimits(Axis axis, double min, double max, Cond cond = Cond::Once);
void SetupAxisFormat(Axis axis, const char* format);
// Fixed ticks at `values`, labelled by `labels` (or the axis format when null);
// `keepDefault` keeps the automatic ticks too.
void SetupAxisTicks(Axis axis, const double* values, int count, const char* const labels[] = nullptr,
                    bool keepDefault = false);
// The y axis of the items that follow (Y1 unless set).
void SetAxis(Axis y);

// The colour of the next item (bars: fill; lines and markers: line). Alpha 0 = automatic.
void SetNextColour(ImVec4 colour);
// The line weight of the next line (the style's otherwise).
void SetNextLineWeight(float weight);
// Circle markers of this radius on the points of the next line, in its colour.
void SetNextMarkerSize(float size);

// Vertical bars: bar i at x = start + i, height values[i].
void PlotBars(const char* label, const double* values, int count, double barWidth = 0.67, double start = 0.0);
// Vertical bars at xs[i] with heights ys[i].
void PlotBars(const char* label, const double* xs, const double* ys, int count, double barWidth);
// Horizontal bars at ys[i] with lengths xs[i].
void PlotBarsH(const char* label, const double* xs, const double* ys, int count, double barHeight);
void PlotLine(const char* label, const double* xs, const double* ys, int count);
void PlotScatter(const char* label, const double* xs, const double* ys, int count);
// Text centred on the point (x, y), moved by `offset` pixels (y down).
void PlotText(const char* text, double x, double y, ImVec2 offset = ImVec2(0, 0));

// Lines across the plot at x or y; without DragFlags_NoInputs they follow the mouse
// while dragged. True when the value changed.
bool DragLineX(int id, double* x, ImVec4 colour, float thickness = 1.0f, int flags = DragFlags_None);
bool DragLineY(int id, double* y, ImVec4 colour, float thickness = 1.0f, int flags = DragFlags_None);
// A label on the axis at the value, in the colour given.
void TagX(double x, ImVec4 colour, const char* format, ...) IM_FMTARGS(3);
void TagY(double y, ImVec4 colour, const char* format, ...) IM_FMTARGS(3);

bool IsPlotHovered();
// The mouse in plot units of the x axis and `y`.
Point GetPlotMousePos(Axis y = Y1);
// The current limits of an axis.
Point GetAxisLimits(Axis axis);
} // namespace Plot
