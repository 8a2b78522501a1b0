/*
 * Formats figures with SI prefixes and plots series of samples beside a legend of maximum,
 * averages and minimum. UpdateRange works out the vertical range and stores it in the graph; Show
 * then measures the legend and passes that stored range to Draw, so a frame calls them in this
 * order. Draw asks PointCount how many points fit and BucketValue for each value, then writes the
 * legend through TextSI and FormatSI. Graphs share legend widths through a heap-allocated group
 * that its members own together.
 */
#include "Core/PerfGraph.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
float RoundedWidth(const char* text)
{
    return std::floor(ImGui::CalcTextSize(text).x + 0.99999f);
}

// Divides by the samples pushed so far, not by the capacity, so the zeros of an unfilled history
// don't pull the average down: 10, 20 and 30 give 60 / 3 = 20.
float Average(const PerfGraphSeries& s)
{
    return s.count > 0 ? s.sum / static_cast<float>(s.count) : 0.0f;
}
} // namespace

// Takes a prefix already in the unit, scales by thousands, then cuts the digits. For 0.0166 and
// "s", p goes from 3 to 2 and the value to 16.6; " 16.600" is cut to " 16.6" and the text ends in
// "16.6 ms".
void FormatSI(char* out, std::size_t size, const char* label, float value, const char* unit, bool si)
{
    static constexpr char Prefixes[] = "num kMGT";
    int p = 3;
    const std::size_t unitLength = std::strlen(unit);
    // A unit such as "ms" or "GHz" brings its own prefix: p starts there and the letter is
    // dropped, so 1500 "ms" becomes "1.50 s". "fps" matches neither form and stays whole.
    if (si && ((unitLength == 3 && std::strcmp(unit + 1, "Hz") == 0) || (unitLength == 2 && unit[1] == 's')))
    {
        switch (unit[0])
        {
        case 'n': p = 0; break;
        case 'u': p = 1; break;
        case 'm': p = 2; break;
        case 'k': p = 4; break;
        case 'M': p = 5; break;
        case 'G': p = 6; break;
        case 'T': p = 7; break;
        default: p = 3; break;
        }
        ++unit;
    }
    // Zero is left out because the second loop could not bring it up to 1 and would run down to
    // the "n" prefix.
    if (si && value != 0.0f)
    {
        const float sign = value < 0.0f ? -1.0f : 1.0f;
        float v = std::fabs(value);
        while (v > 1000.0f && p < 7)
        {
            ++p;
            v *= 0.001f;
        }
        while (v < 1.0f && p > 0)
        {
            --p;
            v *= 1000.0f;
        }
        value = sign * v;
    }
    char number[64];
    std::snprintf(number, sizeof number, " %.3lf", static_cast<double>(value));
    const std::size_t length = std::strlen(number);
    // Lengths include the leading blank. Short texts keep four characters after it, so 1.234 shows
    // as 1.23; from eight on, the point and the decimals go, so 123.456 shows as 123.
    if (length < 8)
    {
        if (std::strcmp(number, " 0.000") == 0)
            std::snprintf(number, sizeof number, "   0");
        else
            number[5] = '\0'; // the blank and four characters
    }
    else
    {
        number[length - 4] = '\0';
    }
    // Texts longer than eight characters lose their leading blank too.
    const char* shown = length > 8 ? number + 1 : number;
    const char prefix[2] = {p == 3 ? '\0' : Prefixes[p], '\0'};
    std::snprintf(out, size, "%s%s %s%s", label, shown, prefix, unit);
}

std::string FormatSI(const char* label, float value, const char* unit, bool si)
{
    char text[512];
    FormatSI(text, sizeof text, label, value, unit, si);
    return text;
}

void TextSI(float value, const char* unit, const char* label, bool si)
{
    char text[512];
    FormatSI(text, sizeof text, label, value, unit, si);
    ImGui::TextUnformatted(text);
}

// Runs at the first Show of a member, as it needs the current font. The flag then blocks further
// measuring, so series added later don't widen the legend.
void PerfGraphLegendGroup::MeasureLegend()
{
    if (measured) return;
    for (PerfGraph* graph : graphs)
        for (PerfGraphSeries* s : graph->series)
        {
            const float name = RoundedWidth(s->name.c_str());
            const float value = RoundedWidth("888. X") + RoundedWidth(s->unit.c_str());
            nameWidth = std::max(nameWidth, name);
            valueWidth = std::max(valueWidth, value);
            totalWidth = std::max(totalWidth, std::max(RoundedWidth("XXX"), name) + RoundedWidth(": ") + value);
        }
    measured = true;
}

PerfGraph::PerfGraph() : legendGroup(new PerfGraphLegendGroup)
{
    legendGroup->graphs.push_back(this);
}

// The last member out deletes the group; deleting it earlier would leave the others with a
// dangling pointer.
PerfGraph::~PerfGraph()
{
    std::erase(legendGroup->graphs, this);
    if (legendGroup->graphs.empty()) delete legendGroup;
}

// ranges runs parallel to series, index for index. The first UpdateRange gives these start values
// no weight, so series belong here before that call.
void PerfGraph::AddSeries(PerfGraphSeries* s)
{
    series.push_back(s);
    ranges.emplace_back(FLT_MAX, FLT_MIN);
}

void PerfGraph::JoinLegendGroup(PerfGraph& other)
{
    PerfGraphLegendGroup* from = legendGroup;
    PerfGraphLegendGroup* to = other.legendGroup;
    // Without this return the loop would append to the vector it walks, and the delete would free
    // the group still in use.
    if (from == to) return;
    to->nameWidth = std::max(to->nameWidth, from->nameWidth);
    to->valueWidth = std::max(to->valueWidth, from->valueWidth);
    to->totalWidth = std::max(to->totalWidth, from->totalWidth);
    for (PerfGraph* graph : from->graphs)
    {
        graph->legendGroup = to;
        to->graphs.push_back(graph);
    }
    delete from;
}

// Blends old and new range by smoothing, held between 0 and 1: with 0.9, an old maximum of 10 and
// a new one of 20 give 9 + 2 = 11. The first call uses 0, as there is no old range yet.
float PerfGraph::UpdateRange()
{
    float a = 0.0f;
    if (!initialised)
        initialised = true;
    else
        a = std::min(smoothing > 0.0f ? smoothing : 0.0f, 1.0f);
    const float b = 1.0f - a;
    float low = FLT_MAX;
    float high = FLT_MIN;
    for (std::size_t i = 0; i < series.size(); ++i)
    {
        const PerfGraphSeries& s = *series[i];
        const auto [lo, hi] = std::minmax_element(s.samples.begin(), s.samples.end());
        const float sMax = (s.flags & PerfGraphSeries::FlagFixedMax) ? s.fixedMax : *hi;
        const float sMin = (s.flags & PerfGraphSeries::FlagFixedMin) ? s.fixedMin : *lo;
        auto& [rMin, rMax] = ranges[i];
        rMin = a * rMin + b * sMin;
        rMax = b * sMax + a * rMax;
        low = std::min(low, sMin);
        high = std::max(high, sMax);
    }
    if (rangeFromFirst && !ranges.empty())
    {
        low = ranges[0].first;
        high = ranges[0].second;
    }
    else if (stacked)
    {
        // A stacked plot needs the largest sum at one sample position, not the largest single
        // value. The lower end stays the smallest single minimum.
        high = FLT_MIN;
        for (int p = 0; p < PerfGraphSeries::Capacity; ++p)
        {
            float sum = 0.0f;
            for (const PerfGraphSeries* s : series)
                sum += s->samples[static_cast<std::size_t>(p)];
            high = std::max(high, sum);
        }
    }
    rangeMin = a * rangeMin + b * low;
    rangeMax = b * high + a * rangeMax;
    return rangeMin;
}

// With the default 6 + 1 pixels a point, 350 pixels hold 50. Resampled bars then take min(50, 60)
// = 50 points and resampled lines min(350, 60) = 60. The result never exceeds Capacity, which Draw
// relies on for its stack array.
int PerfGraph::PointCount(float innerWidth, float min, float max) const
{
    const int limit = min != max ? PerfGraphSeries::Capacity : 0;
    const float w = innerWidth / static_cast<float>(pointWidth + pointGap);
    if (resample || static_cast<int>(w) > limit)
        return bars ? std::min(static_cast<int>(w), limit) : std::min(static_cast<int>(innerWidth), limit);
    return static_cast<int>(w);
}

// When resampled, point i averages the samples from i * n / points up to the next point's start:
// of 50 points, point 4 covers samples 4 and 5. Otherwise the newest samples are taken one to one,
// so 50 points show samples 10 to 59.
float PerfGraph::BucketValue(const PerfGraphSeries& s, int i, int points, bool resampled)
{
    constexpr int n = PerfGraphSeries::Capacity;
    if (!resampled) return s.samples[static_cast<std::size_t>(std::clamp(n - points + i, 0, n - 1))];
    const int start = i * n / points;
    const int end = (i + 1) * n / points;
    // With more points than samples some buckets are empty; they repeat the sample at their start
    // instead of dividing by zero.
    if (end <= start) return s.samples[static_cast<std::size_t>(std::min(start, n - 1))];
    float sum = 0.0f;
    for (int k = start; k < end; ++k)
        sum += s.samples[static_cast<std::size_t>(k)];
    return sum / static_cast<float>(end - start);
}

void PerfGraph::Draw(const std::vector<PerfGraphSeries*>& list, int lines, float min, float max)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    // The plot gets the width the legend leaves over, so the group must have been measured before;
    // Show sees to that.
    const float width = std::max(ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorPosX() -
                                     style.WindowPadding.x - legendGroup->totalWidth - 8.0f,
                                 0.0f);
    const float height = std::max((ImGui::GetFontSize() + 2.0f) * static_cast<float>(lines), 0.0f);
    const ImRect box(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + width, window->DC.CursorPos.y + height));
    const ImRect inner(ImVec2(box.Min.x + style.FramePadding.x, box.Min.y + style.FramePadding.y),
                       ImVec2(box.Max.x - style.FramePadding.x, box.Max.y - style.FramePadding.y));
    ImGui::ItemSize(box, style.FramePadding.y);
    if (!ImGui::ItemAdd(box, 0)) return;
    ImGui::ItemHoverable(box, 0);
    ImGui::RenderFrame(box.Min, box.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), true, style.FrameRounding);

    ImDrawList* draw = window->DrawList;
    const float innerWidth = inner.GetWidth();
    const float innerHeight = inner.GetHeight();
    const int limit = min != max ? PerfGraphSeries::Capacity : 0;
    // Repeats the test in PointCount and must stay equal to it, or BucketValue would read the
    // samples in another way than they were counted.
    const bool resampled = resample || static_cast<int>(innerWidth / static_cast<float>(pointWidth + pointGap)) > limit;
    const int points = PointCount(innerWidth, min, max);
    if (points > 0)
    {
        // Bars split the width into equal slots. Lines have one gap fewer than points, which puts
        // the last point on the right edge.
        const float step = bars ? innerWidth / static_cast<float>(points)
                                : (points > 1 ? innerWidth / static_cast<float>(points - 1) : 0.0f);
        const float scale = innerHeight / (max - min);
        float stack[PerfGraphSeries::Capacity]{};
        for (const PerfGraphSeries* s : list)
        {
            if (onlyVisible && !s->shown) continue;
            const ImU32 colour = ImGui::ColorConvertFloat4ToU32(ImVec4(s->colour[0], s->colour[1], s->colour[2], s->colour[3]));
            ImVec2 previous;
            for (int i = 0; i < points; ++i)
            {
                float value = BucketValue(*s, i, points, resampled) + stack[i];
                if (stacked) stack[i] = value;
                const ImVec2 point(std::clamp(inner.Min.x + static_cast<float>(i) * step, inner.Min.x, inner.Max.x),
                                   std::clamp(inner.Max.y - (value - min) * scale, inner.Min.y, inner.Max.y));
                // A bar ends just before the next one, so the bar of point i - 1 is drawn once
                // point i is known, and the last bar after the loop.
                if (i > 0)
                {
                    if (bars)
                        draw->AddRectFilled(previous, ImVec2(point.x - static_cast<float>(pointGap), inner.Max.y), colour,
                                            barRounding);
                    else
                        draw->AddLine(previous, point, colour, 1.0f);
                }
                previous = point;
            }
            if (bars)
                draw->AddRectFilled(previous, ImVec2(inner.Max.x - static_cast<float>(pointGap), inner.Max.y), colour,
                                    barRounding);
            if (averageLines)
            {
                const float y = std::clamp(inner.Max.y - (Average(*s) - min) * scale, inner.Min.y, inner.Max.y);
                draw->AddLine(ImVec2(inner.Min.x, y), ImVec2(inner.Max.x, y), colour, 1.0f);
            }
        }
    }

    // The legend.
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 2.0f));
    const char* unit = unitFromFirst && !list.empty() ? list[0]->unit.c_str() : "";
    const bool si = unitFromFirst && !list.empty() && (list[0]->flags & PerfGraphSeries::FlagSI) != 0;
    const auto colourOf = [](const PerfGraphSeries& s)
    { return ImVec4(s.colour[0], s.colour[1], s.colour[2], s.colour[3]); };
    if (list.size() == 1)
    {
        const PerfGraphSeries& s = *list[0];
        if (colouredLegend) ImGui::PushStyleColor(ImGuiCol_Text, colourOf(s));
        if (showNames) ImGui::TextUnformatted(s.name.c_str());
        if (showMax) TextSI(max, unit, "Max: ", si);
        if (showAverages) TextSI(Average(s), unit, "Avg: ", si);
        if (showMin) TextSI(min, unit, "Min: ", si);
        if (colouredLegend) ImGui::PopStyleColor();
    }
    else if (!list.empty())
    {
        if (showMax) TextSI(max, unit, "Max: ", si);
        if (showNames || showAverages)
        {
            // The series stacked last comes first, as it lies on top; unstacked, the largest
            // average leads and equal ones keep their order. Sorting a copy leaves the caller's
            // list alone.
            std::vector<const PerfGraphSeries*> order(list.begin(), list.end());
            if (stacked)
                std::reverse(order.begin(), order.end());
            else
                std::stable_sort(order.begin(), order.end(),
                                 [](const PerfGraphSeries* x, const PerfGraphSeries* y) { return Average(*x) > Average(*y); });
            for (const PerfGraphSeries* s : order)
            {
                if (colouredLegend) ImGui::PushStyleColor(ImGuiCol_Text, colourOf(*s));
                if (showNames && showAverages)
                    TextSI(Average(*s), unit, (s->name + " ").c_str(), si);
                else if (showNames)
                    ImGui::TextUnformatted(s->name.c_str());
                else
                    TextSI(Average(*s), unit, "Avg: ", si);
                if (colouredLegend) ImGui::PopStyleColor();
            }
        }
        if (showMin)
        {
            // Min moves down to the last text line of the plot, unless a long list has already
            // passed it.
            const float bottom = box.Max.y - ImGui::GetTextLineHeight();
            if (ImGui::GetCursorScreenPos().y < bottom) ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bottom));
            TextSI(min, unit, "Min: ", si);
        }
    }
    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

void PerfGraph::Show()
{
    legendGroup->MeasureLegend();
    if (ImGui::GetCurrentWindow()->SkipItems) return;
    Draw(series, heightLines, rangeMin, rangeMax);
}
