/*
 * Draws simple plots straight into the current ImGui window's draw list and remembers a little
 * state per plot id between frames. BeginPlot reserves the space, clears last frame's setup and
 * makes the plot current; the setup calls then only record wishes. The first item, query or
 * EndPlot runs Finish, which fixes the axis limits, lays out and draws the frame, axes and labels,
 * and clips to the plot area. Items are drawn at once through the pixel conversions and report
 * their values with See. EndPlot turns those values and the tag widths into the fit and margins
 * used by the next frame.
 */
#include "Platform/Toolkit/Plot.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Plot
{
namespace
{
// One axis of one plot. BeginPlot replaces the whole struct each frame and copies back a chosen
// few fields, so a new field that must outlive the frame has to be added to that copy as well.
struct AxisState
{
    // Kept from frame to frame.
    double min = 0, max = 1;
    // False until some frame has plotted a finite value on this axis; until then an axis without
    // given limits shows 0 to 1.
    bool haveFit = false;
    double fitMin = 0, fitMax = 1;
    float tagWidth = 0;     // the widest tag of the previous frame: the axis makes room for it
    float tagsSeenWidth = 0; // the widest tag so far this frame
    // Set up anew every frame.
    bool used = false;
    int flags = 0;
    std::string label;
    std::string format = "%g";
    bool limitsGiven = false;
    Cond cond = Cond::Once;
    double givenMin = 0, givenMax = 1;
    std::vector<double> ticks;
    std::vector<std::string> tickLabels;
    bool keepDefault = true;
    // Data seen this frame.
    double seenMin = std::numeric_limits<double>::infinity();
    // The range starts inverted, so seenMin <= seenMax holds only once a value has been seen;
    // EndPlot relies on this to detect an axis without data.
    double seenMax = -std::numeric_limits<double>::infinity();
};

struct PlotState
{
    // Set by the first Finish for this plot id. It covers the whole plot, not one axis: Cond::Once
    // limits are taken only while it is still false.
    bool initialised = false;
    AxisState axes[AxisCount];
};

constexpr float XTickSpacing = 60.0f;
constexpr float YTickSpacing = 40.0f;

struct Tick
{
    double value;
    std::string label;
};

// Everything the layer remembers: style and per-id state live as long as the context, while the
// remaining fields describe the plot now open and are set again by BeginPlot or Finish.
struct Context
{
    Style style;
    std::unordered_map<ImGuiID, PlotState> plots;
    // Points into `plots` between BeginPlot and EndPlot and is null otherwise. Elements of an
    // unordered_map stay in place when it rehashes, so the pointer survives later insertions.
    PlotState* current = nullptr;
    ImGuiID currentId = 0;
    std::string title;
    int flags = 0;
    ImRect frame, area;
    // Makes Finish run once per plot and frame; BeginPlot clears it.
    bool setupDone = false;
    bool hovered = false;
    Axis yAxis = Y1;
    // The three next* values wait for an item that uses them, which then resets them. Alpha 0
    // here, or 0 in the other two, means nothing was asked for.
    ImVec4 nextColour{0, 0, 0, 0};
    float nextWeight = 0;
    float nextMarker = 0;
    int colourIndex = 0;
    ImDrawList* drawList = nullptr;
    struct LegendEntry
    {
        std::string label;
        ImU32 colour;
    };
    std::vector<LegendEntry> legend;
    float legendTop = 0; // where the legend line goes, when the plot has one
};

std::unique_ptr<Context> Plots;

const ImVec4 AutoColours[] = {{0.298f, 0.447f, 0.690f, 1}, {0.867f, 0.518f, 0.322f, 1},
                                  {0.333f, 0.659f, 0.408f, 1}, {0.769f, 0.306f, 0.322f, 1},
                                  {0.506f, 0.447f, 0.702f, 1}, {0.576f, 0.471f, 0.376f, 1}};

// Throws rather than returning null, so callers need no check of their own.
Context& Ctx()
{
    if (!Plots) throw std::logic_error("Plot: no plot context");
    return *Plots;
}

// The guard for calls that make sense only in an open plot; it throws when BeginPlot returned
// false or EndPlot has already run.
Context& Current()
{
    Context& c = Ctx();
    if (!c.current) throw std::logic_error("Plot: outside BeginPlot/EndPlot");
    return c;
}

// The format must take exactly one double. Text beyond 63 characters is cut off.
std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Automatic ticks about every `spacing` pixels: closer on y axes, whose labels are
// one line high, than on the x axis, whose labels are as wide as their text.
std::vector<Tick> Ticks(const AxisState& axis, float pixels, float spacing)
{
    std::vector<Tick> ticks;
    // Fixed ticks come first. A tick without a label of its own, because no labels were given or
    // the list is shorter, gets the axis format. Values outside the limits stay in the list and
    // are skipped when drawing.
    for (std::size_t i = 0; i < axis.ticks.size(); ++i)
        ticks.push_back({axis.ticks[i], i < axis.tickLabels.size() ? axis.tickLabels[i]
                                                                    : Format(axis.format.c_str(), axis.ticks[i])});
    if (!axis.ticks.empty() && !axis.keepDefault) return ticks;
    const double lo = std::min(axis.min, axis.max), hi = std::max(axis.min, axis.max);
    const double range = hi - lo;
    // Written as !(range > 0) so that a NaN range is caught too; without a finite positive range
    // the logarithm and the loop below have no meaning.
    if (!(range > 0) || !std::isfinite(range)) return ticks;
    const double wanted = std::max(2.0, static_cast<double>(pixels) / spacing);
    // The step is the smallest of 1, 2, 5 or 10 times a power of ten that is not below the raw
    // spacing. For limits 0 to 100 on 480 pixels at 60 each, 8 ticks are wanted, raw is 12.5,
    // magnitude 10, and the step becomes 20: ticks at 0, 20, 40, 60, 80 and 100.
    const double raw = range / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * magnitude >= raw)
        {
            step = m * magnitude;
            break;
        }
    // Starts at the first multiple of the step inside the limits. Adding the step repeatedly
    // gathers rounding error, so the end has a tiny tolerance to keep a tick that falls on the
    // upper limit, and values next to zero are snapped to 0 so that the label does not read like
    // 1e-17.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
        ticks.push_back({std::abs(v) < step * 1e-9 ? 0.0 : v, Format(axis.format.c_str(), std::abs(v) < step * 1e-9 ? 0.0 : v)});
    return ticks;
}

// Linear from axis units to screen pixels. With limits 0 to 10 and an area 200 pixels wide
// starting at 100, x = 2.5 gives 150, or 250 when inverted. The result is not clamped to the area.
// Finish must have run: it sets the area and keeps max different from min, which the division
// needs.
float ToPixelX(const Context& c, double x)
{
    const AxisState& a = c.current->axes[X1];
    double t = (x - a.min) / (a.max - a.min);
    if (a.flags & AxisFlags_Invert) t = 1.0 - t;
    return c.area.Min.x + static_cast<float>(t) * c.area.GetWidth();
}

// As ToPixelX, but measured up from the bottom edge, because screen y grows downwards while an
// axis that is not inverted grows upwards.
float ToPixelY(const Context& c, double y, Axis axis)
{
    const AxisState& a = c.current->axes[axis];
    double t = (y - a.min) / (a.max - a.min);
    if (a.flags & AxisFlags_Invert) t = 1.0 - t;
    return c.area.Max.y - static_cast<float>(t) * c.area.GetHeight();
}

// The inverse of ToPixelX, with the inversion undone before scaling. Pixels outside the area give
// values outside the limits.
double FromPixelX(const Context& c, float px)
{
    const AxisState& a = c.current->axes[X1];
    double t = (px - c.area.Min.x) / std::max(1.0f, c.area.GetWidth());
    if (a.flags & AxisFlags_Invert) t = 1.0 - t;
    return a.min + t * (a.max - a.min);
}

double FromPixelY(const Context& c, float py, Axis axis)
{
    const AxisState& a = c.current->axes[axis];
    double t = (c.area.Max.y - py) / std::max(1.0f, c.area.GetHeight());
    if (a.flags & AxisFlags_Invert) t = 1.0 - t;
    return a.min + t * (a.max - a.min);
}

// The part of an item or axis label that is shown: up to "##"; empty for "##..." or null.
std::string ShownLabel(const char* label)
{
    if (!label) return {};
    const std::string text(label);
    // Without "##" find returns npos and substr keeps the whole text. "Score##2" gives "Score" and
    // "##Histo" gives an empty string.
    return text.substr(0, text.find("##"));
}

// Text that reads from bottom to top, its first character's lower left at `at`.
void AddTextUpright(ImDrawList* dl, ImVec2 at, ImU32 colour, const std::string& text)
{
    ImFont* font = ImGui::GetFont();
    // Glyph metrics are stored for the font's own size and are scaled to the size in use.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    const char* p = text.c_str();
    const char* end = p + text.size();
    // Distance already covered along the text, in scaled pixels; it moves up the screen, so `map`
    // subtracts it from y.
    float pen = 0;
    while (p < end)
    {
        unsigned int c = 0;
        const int bytes = ImTextCharFromUtf8(&c, p, end);
        // Stops at the end of the text; without progress in `p` the loop would not end.
        if (bytes <= 0) break;
        p += bytes;
        const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
        if (!g) continue;
        // A point (x, y) of the ordinary layout (x right, y down) goes to (at.x + y, at.y - x).
        const auto map = [&](float x, float y) { return ImVec2(at.x + y * scale, at.y - (pen + x * scale)); };
        if (g->Visible)
        {
            // One quad: six indices and four vertices, which must be reserved before PrimQuadUV
            // writes them. The corners are turned but keep their usual texture coordinates, so the
            // glyph image turns with them.
            dl->PrimReserve(6, 4);
            dl->PrimQuadUV(map(g->X0, g->Y0), map(g->X1, g->Y0), map(g->X1, g->Y1), map(g->X0, g->Y1),
                           ImVec2(g->U0, g->V0), ImVec2(g->U1, g->V0), ImVec2(g->U1, g->V1), ImVec2(g->U0, g->V1),
                           colour);
        }
        pen += g->AdvanceX * scale;
    }
}

// Entries are compared by shown text, so "A##1" and "A##2" share one entry, which keeps the colour
// of the first. Entries are collected whatever the plot flags; EndPlot decides whether to draw
// them.
void AddLegendEntry(const char* label, ImU32 colour)
{
    Context& c = Ctx();
    std::string shown = ShownLabel(label);
    if (shown.empty()) return;
    for (const auto& e : c.legend)
        if (e.label == shown) return;
    c.legend.push_back({std::move(shown), colour});
}

// Ends the setup phase; later calls in the same frame return at once. Limits come first, then the
// area, then the drawing, since tick labels depend on the limits and the area depends on the width
// of the labels.
void Finish()
{
    Context& c = Current();
    if (c.setupDone) return;
    c.setupDone = true;
    PlotState& p = *c.current;
    for (int i = 0; i < AxisCount; ++i)
    {
        AxisState& a = p.axes[i];
        // Given limits win over a fit. With Cond::Once they are copied on the plot's first frame
        // only, and after that the kept min and max stand. An axis without given limits takes the
        // range EndPlot stored, so new data shows one frame late.
        if (a.limitsGiven && (a.cond == Cond::Always || !p.initialised))
        {
            a.min = a.givenMin;
            a.max = a.givenMax;
        }
        else if (!a.limitsGiven && a.haveFit)
        {
            a.min = a.fitMin;
            a.max = a.fitMax;
        }
        // The pixel conversions divide by max - min. Limits of 5 and 5 become 5 to 6. A max below
        // min is left as it is and simply runs the axis the other way.
        if (a.max == a.min) a.max = a.min + 1.0;
    }
    // Set only after the loop, so that all axes of a new plot count as being in their first frame.
    p.initialised = true;

    const Style& s = c.style;
    const float textHeight = ImGui::GetTextLineHeight();
    const AxisState& x = p.axes[X1];
    const AxisState& y1 = p.axes[Y1];
    const AxisState& y2 = p.axes[Y2];
    const bool y2Shown = y2.used;
    // The area starts as the frame less its padding, and each shown part then cuts its strip off.
    // Heights are settled before widths, because the number of y ticks, and so the widest label,
    // depends on the height.
    ImRect area(c.frame.Min.x + s.plotPadding.x, c.frame.Min.y + s.plotPadding.y, c.frame.Max.x - s.plotPadding.x,
                c.frame.Max.y - s.plotPadding.y);
    const size_t hash = c.title.find("##");
    const std::string shownTitle = c.title.substr(0, hash);
    if (!(c.flags & PlotFlags_NoTitle) && !shownTitle.empty()) area.Min.y += textHeight + s.labelPadding.y;
    // Taken below the title but before the legend strip is cut off, so EndPlot can draw into that
    // strip.
    c.legendTop = area.Min.y;
    // The strip is reserved even if no entry follows, since the items that fill the legend have
    // not been plotted yet.
    if (c.flags & PlotFlags_LegendAbove) area.Min.y += textHeight + s.labelPadding.y;
    if (!(x.flags & AxisFlags_NoTickLabels)) area.Max.y -= textHeight + s.labelPadding.y;
    const std::string xLabel = ShownLabel(x.label.c_str());
    if (!xLabel.empty()) area.Max.y -= textHeight + s.labelPadding.y;
    // The room an axis needs beside the area: its widest tick label plus padding, or last frame's
    // widest tag if that is wider.
    const auto labelWidth = [&](const AxisState& a)
    {
        if (a.flags & AxisFlags_NoTickLabels) return a.tagWidth;
        float w = 0;
        for (const Tick& t : Ticks(a, area.GetHeight(), YTickSpacing))
            w = std::max(w, ImGui::CalcTextSize(t.label.c_str()).x);
        return std::max(w + s.labelPadding.x, a.tagWidth);
    };
    const bool y1Right = (y1.flags & AxisFlags_Opposite) != 0;
    const std::string y1Label = ShownLabel(y1.label.c_str());
    const std::string y2Label = y2Shown ? ShownLabel(y2.label.c_str()) : std::string();
    const float y1Width = labelWidth(y1) + (y1Label.empty() ? 0.0f : textHeight + s.labelPadding.x);
    const float y2Width = y2Shown ? labelWidth(y2) + (y2Label.empty() ? 0.0f : textHeight + s.labelPadding.x) : 0.0f;
    (y1Right ? area.Max.x : area.Min.x) += y1Right ? -y1Width : y1Width;
    if (y2Shown) ((y2.flags & AxisFlags_Opposite) || !y1Right ? area.Max.x : area.Min.x) -= y2Width;
    // In a very small frame the margins can use up everything; one pixel is kept so that the area
    // never has zero or negative size.
    if (area.Max.x < area.Min.x + 1) area.Max.x = area.Min.x + 1;
    if (area.Max.y < area.Min.y + 1) area.Max.y = area.Min.y + 1;
    c.area = area;

    ImDrawList* dl = c.drawList;
    if (!(c.flags & PlotFlags_NoFrame))
        dl->AddRectFilled(c.frame.Min, c.frame.Max, ImGui::GetColorU32(s.colours[Col_FrameBg]),
                          ImGui::GetStyle().FrameRounding);
    dl->AddRectFilled(area.Min, area.Max, ImGui::GetColorU32(s.colours[Col_PlotBg]));
    if (!(c.flags & PlotFlags_NoTitle) && !shownTitle.empty())
    {
        const float w = ImGui::CalcTextSize(shownTitle.c_str()).x;
        dl->AddText(ImVec2(c.frame.GetCenter().x - w / 2, c.frame.Min.y + s.plotPadding.y),
                    ImGui::GetColorU32(ImGuiCol_Text), shownTitle.c_str());
    }
    const ImU32 grid = ImGui::GetColorU32(ImGuiCol_Text, 0.25f);
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    for (const Tick& t : Ticks(x, area.GetWidth(), XTickSpacing))
    {
        const float px = ToPixelX(c, t.value);
        // Drops fixed ticks outside the limits, with half a pixel of slack so that rounding does
        // not lose a tick on the edge.
        if (px < area.Min.x - 0.5f || px > area.Max.x + 0.5f) continue;
        if (!(x.flags & AxisFlags_NoGridLines)) dl->AddLine(ImVec2(px, area.Min.y), ImVec2(px, area.Max.y), grid);
        if (!(x.flags & AxisFlags_NoTickMarks)) dl->AddLine(ImVec2(px, area.Max.y), ImVec2(px, area.Max.y - 5), text);
        if (!(x.flags & AxisFlags_NoTickLabels))
        {
            const float w = ImGui::CalcTextSize(t.label.c_str()).x;
            dl->AddText(ImVec2(px - w / 2, area.Max.y + s.labelPadding.y), text, t.label.c_str());
        }
    }
    // Draws one y axis. Tick marks point into the area and labels sit outside it, so `right` flips
    // both the direction of the mark and the alignment of the label.
    const auto drawY = [&](const AxisState& a, Axis axis, bool right)
    {
        for (const Tick& t : Ticks(a, area.GetHeight(), YTickSpacing))
        {
            const float py = ToPixelY(c, t.value, axis);
            if (py < area.Min.y - 0.5f || py > area.Max.y + 0.5f) continue;
            if (!(a.flags & AxisFlags_NoGridLines)) dl->AddLine(ImVec2(area.Min.x, py), ImVec2(area.Max.x, py), grid);
            const float edge = right ? area.Max.x : area.Min.x;
            if (!(a.flags & AxisFlags_NoTickMarks)) dl->AddLine(ImVec2(edge, py), ImVec2(edge + (right ? -5.0f : 5.0f), py), text);
            if (!(a.flags & AxisFlags_NoTickLabels))
            {
                const ImVec2 size = ImGui::CalcTextSize(t.label.c_str());
                const float tx = right ? edge + s.labelPadding.x : edge - s.labelPadding.x - size.x;
                dl->AddText(ImVec2(tx, py - size.y / 2), text, t.label.c_str());
            }
        }
    };
    drawY(y1, Y1, y1Right);
    if (y2Shown) drawY(y2, Y2, (y2.flags & AxisFlags_Opposite) || !y1Right);
    if (!xLabel.empty())
    {
        const float w = ImGui::CalcTextSize(xLabel.c_str()).x;
        // Below the tick labels, or in their place when they are hidden; this mirrors the heights
        // cut off the area above.
        const float top = area.Max.y + s.labelPadding.y +
                          ((x.flags & AxisFlags_NoTickLabels) ? 0.0f : textHeight + s.labelPadding.y);
        dl->AddText(ImVec2(area.GetCenter().x - w / 2, top), text, xLabel.c_str());
    }
    // Upright labels at the outer edge of their axis, centred on the plot area.
    const auto yLabel = [&](const std::string& label, bool right)
    {
        if (label.empty()) return;
        const float length = ImGui::CalcTextSize(label.c_str()).x;
        const float left = right ? c.frame.Max.x - s.plotPadding.x - textHeight : c.frame.Min.x + s.plotPadding.x;
        // The text runs upwards from its starting point, so it starts half its length below the
        // centre.
        AddTextUpright(dl, ImVec2(left, area.GetCenter().y + length / 2), text, label);
    };
    yLabel(y1Label, y1Right);
    if (y2Shown) yLabel(y2Label, (y2.flags & AxisFlags_Opposite) || !y1Right);

    // Worked out once per frame and kept for IsPlotHovered.
    c.hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(area.Min, area.Max);
    // Stays in force for the items and is popped by EndPlot. EndPlot calls Finish itself, so push
    // and pop match even for a plot without items.
    dl->PushClipRect(area.Min, area.Max, true);
}

// Widens the range that EndPlot turns into the next frame's fit; this frame's limits do not move.
// NaN and infinities are skipped, as one of them would spoil the whole range.
void See(Axis axis, double value)
{
    if (!std::isfinite(value)) return;
    AxisState& a = Current().current->axes[axis];
    a.seenMin = std::min(a.seenMin, value);
    a.seenMax = std::max(a.seenMax, value);
}

// Call once per item: it uses up the colour set by SetNextColour. Only automatic colours advance
// the index, so an explicit colour does not shift those of later items, and after the last palette
// entry the first comes round again.
ImU32 ItemColour()
{
    Context& c = Current();
    ImVec4 colour = c.nextColour;
    if (colour.w <= 0) colour = AutoColours[static_cast<std::size_t>(c.colourIndex++) % std::size(AutoColours)];
    c.nextColour = ImVec4(0, 0, 0, 0);
    return ImGui::GetColorU32(colour);
}

// Draws both bar directions. Even with a count of 0 or less the item takes its colour and its
// legend entry.
void Bars(const char* label, const double* xs, const double* ys, int count, double thickness, bool horizontal)
{
    Finish();
    Context& c = Current();
    const ImU32 colour = ItemColour();
    AddLegendEntry(label, colour);
    for (int i = 0; i < count; ++i)
    {
        // Vertical: position xs, value ys. Horizontal: position ys, value xs.
        const double at = horizontal ? ys[i] : xs[i];
        const double value = horizontal ? xs[i] : ys[i];
        const Axis position = horizontal ? c.yAxis : X1;
        const Axis length = horizontal ? X1 : c.yAxis;
        // The full thickness counts towards the fit, so outer bars are not cut in half: a bar at 3
        // with thickness 0.67 reports 2.665 and 3.335. Zero is reported on the value axis because
        // bars grow from there.
        See(position, at - thickness / 2);
        See(position, at + thickness / 2);
        See(length, 0.0);
        See(length, value);
        ImVec2 a, b;
        if (horizontal)
        {
            a = ImVec2(ToPixelX(c, 0.0), ToPixelY(c, at - thickness / 2, c.yAxis));
            b = ImVec2(ToPixelX(c, value), ToPixelY(c, at + thickness / 2, c.yAxis));
        }
        else
        {
            a = ImVec2(ToPixelX(c, at - thickness / 2), ToPixelY(c, 0.0, c.yAxis));
            b = ImVec2(ToPixelX(c, at + thickness / 2), ToPixelY(c, value, c.yAxis));
        }
        // A negative value or an inverted axis swaps the corners, so they are sorted into upper
        // left and lower right first.
        c.drawList->AddRectFilled(ImVec2(std::min(a.x, b.x), std::min(a.y, b.y)),
                                  ImVec2(std::max(a.x, b.x), std::max(a.y, b.y)), colour);
    }
}

// Draws a filled label outside the plot area at the given value. Tags do not call See, so they
// never change the fit.
void Tag(bool onX, double value, ImVec4 colour, const char* format, va_list args)
{
    Finish();
    Context& c = Current();
    char text[256];
    // Longer text is cut at 255 characters.
    std::vsnprintf(text, sizeof text, format, args);
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 pad(2, 1);
    ImVec2 at;
    if (onX)
        at = ImVec2(ToPixelX(c, value) - size.x / 2, c.area.Max.y);
    else
    {
        AxisState& axis = c.current->axes[c.yAxis];
        const bool right = (axis.flags & AxisFlags_Opposite) != 0 || c.yAxis == Y2;
        const float py = ToPixelY(c, value, c.yAxis) - size.y / 2;
        // The axis is widened for the tag from the next frame on; until then the tag
        // moves inwards rather than be cut at the frame.
        axis.tagsSeenWidth = std::max(axis.tagsSeenWidth, size.x + 2 * pad.x);
        at = ImVec2(right ? std::min(c.area.Max.x, c.frame.Max.x - size.x - 2 * pad.x)
                          : std::max(c.area.Min.x - size.x - 2 * pad.x, c.frame.Min.x),
                    py);
    }
    // Picks readable text from the brightness of the fill: pure red gives 0.299 and white text,
    // yellow gives 0.886 and black text.
    const float luminance = 0.299f * colour.x + 0.587f * colour.y + 0.114f * colour.z;
    ImDrawList* dl = c.drawList;
    // Passing false replaces the plot area's clip instead of intersecting with it; otherwise the
    // tag, which lies in the margin, would be cut away.
    dl->PushClipRect(c.frame.Min, c.frame.Max, false);
    dl->AddRectFilled(at, ImVec2(at.x + size.x + 2 * pad.x, at.y + size.y + 2 * pad.y), ImGui::GetColorU32(colour));
    dl->AddText(ImVec2(at.x + pad.x, at.y + pad.y), luminance > 0.5f ? IM_COL32_BLACK : IM_COL32_WHITE, text);
    dl->PopClipRect();
}

// Draws the line and, unless inputs are off, lets the mouse move it through an invisible button.
// Returns true only when the value differs from before.
bool DragLine(bool vertical, int id, double* value, ImVec4 colour, float thickness, int flags)
{
    Finish();
    Context& c = Current();
    const ImU32 col = ImGui::GetColorU32(colour);
    const float p = vertical ? ToPixelX(c, *value) : ToPixelY(c, *value, c.yAxis);
    bool changed = false;
    if (!(flags & DragFlags_NoInputs))
    {
        // The button moves ImGui's layout cursor, which is put back afterwards so that widgets
        // after the plot keep their place.
        const ImVec2 saved = ImGui::GetCursorScreenPos();
        // At least 4 pixels to each side, so that a thin line can still be caught.
        const float grab = std::max(4.0f, thickness);
        const ImVec2 at = vertical ? ImVec2(p - grab, c.area.Min.y) : ImVec2(c.area.Min.x, p - grab);
        const ImVec2 size = vertical ? ImVec2(2 * grab, c.area.GetHeight()) : ImVec2(c.area.GetWidth(), 2 * grab);
        ImGui::SetCursorScreenPos(at);
        ImGui::PushID(id);
        // The name differs by direction, so an x line and a y line may share the same id.
        ImGui::InvisibleButton(vertical ? "##dragx" : "##dragy", size);
        ImGui::PopID();
        if (ImGui::IsItemHovered() || ImGui::IsItemActive())
            ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
        // With a threshold of 0 the value follows from the moment the button is pressed. It is not
        // clamped, so dragging past the edge gives values outside the limits.
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f))
        {
            const ImVec2 mouse = ImGui::GetIO().MousePos;
            const double next = vertical ? FromPixelX(c, mouse.x) : FromPixelY(c, mouse.y, c.yAxis);
            changed = next != *value;
            *value = next;
        }
        ImGui::SetCursorScreenPos(saved);
    }
    // Converted again so that a dragged line appears at its new value in this very frame.
    const float q = vertical ? ToPixelX(c, *value) : ToPixelY(c, *value, c.yAxis);
    if (vertical)
        c.drawList->AddLine(ImVec2(q, c.area.Min.y), ImVec2(q, c.area.Max.y), col, thickness);
    else
        c.drawList->AddLine(ImVec2(c.area.Min.x, q), ImVec2(c.area.Max.x, q), col, thickness);
    return changed;
}
} // namespace

// Calling this again replaces the context, which drops the style and all remembered plots.
void CreateContext()
{
    Plots = std::make_unique<Context>();
}

void DestroyContext()
{
    Plots.reset();
}

bool HasContext()
{
    return Plots != nullptr;
}

// The reference is valid until the context is destroyed or replaced.
Style& GetStyle()
{
    return Ctx().style;
}

// Call EndPlot only when this returns true. It returns false for a plot that is scrolled out of
// view, before anything becomes current, so the remembered limits and fit stay untouched.
bool BeginPlot(const char* titleId, ImVec2 size, int flags)
{
    Context& c = Ctx();
    if (c.current) throw std::logic_error("Plot: BeginPlot inside a plot");
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // A width of 0 or less counts back from the available width: -1 with 600 pixels available
    // gives 599. A height of 0 or less becomes 300.
    const ImVec2 shape(size.x > 0 ? size.x : std::max(1.0f, avail.x + size.x),
                       size.y > 0 ? size.y : 300.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the rectangle in the window's layout; the drawing later goes over it without moving
    // the cursor.
    ImGui::Dummy(shape);
    if (!ImGui::IsItemVisible()) return false;
    // Hashed from the full title, including any "##" part, together with the window's id stack, so
    // the same title in another window has its own state.
    const ImGuiID id = ImGui::GetID(titleId);
    PlotState& p = c.plots[id];
    // Setup is not remembered: labels, flags, ticks and given limits must be set again each frame,
    // while limits in use, fit and tag width carry over.
    for (AxisState& a : p.axes)
    {
        const AxisState kept = a;
        a = AxisState{};
        a.min = kept.min;
        a.max = kept.max;
        a.haveFit = kept.haveFit;
        a.fitMin = kept.fitMin;
        a.fitMax = kept.fitMax;
        a.tagWidth = kept.tagWidth;
    }
    p.axes[X1].used = p.axes[Y1].used = true;
    c.current = &p;
    c.currentId = id;
    c.title = titleId;
    c.flags = flags;
    c.frame = ImRect(at, ImVec2(at.x + shape.x, at.y + shape.y));
    c.area = c.frame;
    c.setupDone = false;
    c.hovered = false;
    c.yAxis = Y1;
    c.nextColour = ImVec4(0, 0, 0, 0);
    c.nextWeight = 0;
    c.nextMarker = 0;
    c.colourIndex = 0;
    c.legend.clear();
    c.drawList = ImGui::GetWindowDrawList();
    return true;
}

// Closes the plot: draws the legend, hands this frame's measurements to the next one and allows
// another BeginPlot.
void EndPlot()
{
    Finish();
    Context& c = Current();
    // Ends the clip pushed by Finish, so the legend above the area can be seen.
    c.drawList->PopClipRect();
    if ((c.flags & PlotFlags_LegendAbove) && !c.legend.empty())
    {
        // One line of entries, each a colour square and its name, centred above the area.
        const float h = ImGui::GetTextLineHeight();
        const float square = h * 0.6f, gap = 4.0f, spacing = 12.0f;
        float width = 0;
        for (const auto& e : c.legend)
            width += square + gap + ImGui::CalcTextSize(e.label.c_str()).x + spacing;
        // The last entry has no neighbour, so its trailing space is taken off to centre the line
        // exactly.
        width -= spacing;
        float x = c.area.GetCenter().x - width / 2;
        const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
        for (const auto& e : c.legend)
        {
            const float y = c.legendTop + (h - square) / 2;
            c.drawList->AddRectFilled(ImVec2(x, y), ImVec2(x + square, y + square), e.colour);
            x += square + gap;
            c.drawList->AddText(ImVec2(x, c.legendTop), text, e.label.c_str());
            x += ImGui::CalcTextSize(e.label.c_str()).x + spacing;
        }
    }
    for (AxisState& a : c.current->axes)
    {
        // Replaced, not widened, so the margin shrinks again once a wide tag is gone.
        a.tagWidth = std::exchange(a.tagsSeenWidth, 0.0f);
        // An axis that saw no data this frame keeps its earlier fit.
        if (a.seenMin <= a.seenMax)
        {
            a.haveFit = true;
            a.fitMin = a.seenMin;
            // A single distinct value is given a range of 1: only 5s gives 5 to 6.
            a.fitMax = a.seenMax == a.seenMin ? a.seenMin + 1.0 : a.seenMax;
        }
    }
    c.current = nullptr;
}

// Replaces flags and label together. The setup calls must come before Finish to shape this frame's
// layout.
void SetupAxis(Axis axis, const char* label, int flags)
{
    AxisState& a = Current().current->axes[axis];
    a.used = true;
    a.flags = flags;
    a.label = label ? label : "";
}

// Only records the limits; Finish decides from `cond` whether they apply.
void SetupAxisLimits(Axis axis, double min, double max, Cond cond)
{
    AxisState& a = Current().current->axes[axis];
    a.used = true;
    a.limitsGiven = true;
    a.givenMin = min;
    a.givenMax = max;
    a.cond = cond;
}

void SetupAxisFormat(Axis axis, const char* format)
{
    Current().current->axes[axis].format = format ? format : "%g";
}

// Values and labels are copied, so the arrays need not outlive the call. When given, `labels` must
// hold `count` entries; a null entry gives a tick without text.
void SetupAxisTicks(Axis axis, const double* values, int count, const char* const labels[], bool keepDefault)
{
    AxisState& a = Current().current->axes[axis];
    a.ticks.assign(values, values + std::max(count, 0));
    a.tickLabels.clear();
    if (labels)
        for (int i = 0; i < count; ++i)
            a.tickLabels.emplace_back(labels[i] ? labels[i] : "");
    a.keepDefault = keepDefault;
}

// Also applies to tags, text and drag lines. A second y axis gets its room and labels only if it
// is marked as used before Finish runs.
void SetAxis(Axis y)
{
    Context& c = Current();
    if (y == X1) throw std::invalid_argument("Plot: SetAxis takes a y axis");
    c.yAxis = y;
    c.current->axes[y].used = true;
}

void SetNextColour(ImVec4 colour)
{
    Current().nextColour = colour;
}

void SetNextLineWeight(float weight)
{
    Current().nextWeight = weight;
}

void SetNextMarkerSize(float size)
{
    Current().nextMarker = size;
}

// Builds the positions itself: start 0.5 with three values puts bars at 0.5, 1.5 and 2.5. A
// negative count is treated as 0.
void PlotBars(const char* label, const double* values, int count, double barWidth, double start)
{
    std::vector<double> xs(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        xs[static_cast<std::size_t>(i)] = start + i;
    Bars(label, xs.data(), values, count, barWidth, false);
}

void PlotBars(const char* label, const double* xs, const double* ys, int count, double barWidth)
{
    Bars(label, xs, ys, count, barWidth, false);
}

void PlotBarsH(const char* label, const double* xs, const double* ys, int count, double barHeight)
{
    Bars(label, xs, ys, count, barHeight, true);
}

void PlotLine(const char* label, const double* xs, const double* ys, int count)
{
    Finish();
    Context& c = Current();
    const ImU32 colour = ItemColour();
    // A weight that was set is used for this line only; bars and scatter leave it waiting for the
    // next line.
    const float weight = c.nextWeight > 0 ? std::exchange(c.nextWeight, 0.0f) : c.style.lineWeight;
    const float marker = std::exchange(c.nextMarker, 0.0f);
    AddLegendEntry(label, colour);
    for (int i = 0; i < count; ++i)
    {
        See(X1, xs[i]);
        See(c.yAxis, ys[i]);
        const ImVec2 at(ToPixelX(c, xs[i]), ToPixelY(c, ys[i], c.yAxis));
        if (i > 0)
            c.drawList->AddLine(ImVec2(ToPixelX(c, xs[i - 1]), ToPixelY(c, ys[i - 1], c.yAxis)), at, colour, weight);
    }
    // A second pass, so that the markers lie on top of all the segments.
    if (marker > 0)
        for (int i = 0; i < count; ++i)
            c.drawList->AddCircleFilled(ImVec2(ToPixelX(c, xs[i]), ToPixelY(c, ys[i], c.yAxis)), marker, colour);
}

// Takes no colour, makes no legend entry and does not count towards the fit.
void PlotText(const char* text, double x, double y, ImVec2 offset)
{
    Finish();
    Context& c = Current();
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 at(ToPixelX(c, x) - size.x / 2 + offset.x, ToPixelY(c, y, c.yAxis) - size.y / 2 + offset.y);
    c.drawList->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text);
}

// Marker size comes from the style; a size from SetNextMarkerSize stays pending for the next line.
void PlotScatter(const char* label, const double* xs, const double* ys, int count)
{
    Finish();
    Context& c = Current();
    const ImU32 colour = ItemColour();
    AddLegendEntry(label, colour);
    for (int i = 0; i < count; ++i)
    {
        See(X1, xs[i]);
        See(c.yAxis, ys[i]);
        c.drawList->AddCircleFilled(ImVec2(ToPixelX(c, xs[i]), ToPixelY(c, ys[i], c.yAxis)), c.style.markerSize,
                                    colour);
    }
}

bool DragLineX(int id, double* x, ImVec4 colour, float thickness, int flags)
{
    return DragLine(true, id, x, colour, thickness, flags);
}

bool DragLineY(int id, double* y, ImVec4 colour, float thickness, int flags)
{
    return DragLine(false, id, y, colour, thickness, flags);
}

void TagX(double x, ImVec4 colour, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Tag(true, x, colour, format, args);
    va_end(args);
}

void TagY(double y, ImVec4 colour, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Tag(false, y, colour, format, args);
    va_end(args);
}

// Ends the setup phase like an item does, because the area must be known first.
bool IsPlotHovered()
{
    Finish();
    return Current().hovered;
}

// Not clamped: a mouse outside the area gives values beyond the limits.
Point GetPlotMousePos(Axis y)
{
    Finish();
    Context& c = Current();
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    return {FromPixelX(c, mouse.x), FromPixelY(c, mouse.y, y)};
}

// The limits in use this frame, not the range being gathered for the next fit.
Point GetAxisLimits(Axis axis)
{
    Finish();
    const AxisState& a = Current().current->axes[axis];
    return {a.min, a.max};
}
} // namespace Plot
