// The plot layer inside a real ImGui frame (no renderer): axis set-up, limits that
// hold from the first frame, and the mapping between plot units and the mouse.
#include "Platform/Toolkit/Plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace
{
class PlotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        Plot::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        io.Fonts->Build();
    }
    void TearDown() override
    {
        Plot::DestroyContext();
        ImGui::DestroyContext();
    }

    // One frame with one window holding the plot; `body` runs between BeginPlot and EndPlot.
    template <typename F>
    bool Frame(F&& body, ImVec2 mouse = ImVec2(-1, -1), int flags = Plot::PlotFlags_NoInputs)
    {
        ImGui::GetIO().MousePos = mouse;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("Window", nullptr, ImGuiWindowFlags_NoDecoration);
        const bool shown = Plot::BeginPlot("##Plot", ImVec2(400, 300), flags);
        if (shown)
        {
            body();
            Plot::EndPlot();
        }
        ImGui::End();
        ImGui::Render();
        return shown;
    }
};

TEST_F(PlotTest, LimitsGivenOnceHoldUntilANewId)
{
    double limitsSeen[2] = {};
    const auto body = [&](double min, double max)
    {
        return [&, min, max]
        {
            Plot::SetupAxisLimits(Plot::Y1, min, max);
            const Plot::Point y = Plot::GetAxisLimits(Plot::Y1);
            limitsSeen[0] = y.x;
            limitsSeen[1] = y.y;
        };
    };
    ASSERT_TRUE(Frame(body(2, 8)));
    EXPECT_EQ(limitsSeen[0], 2);
    EXPECT_EQ(limitsSeen[1], 8);
    ASSERT_TRUE(Frame(body(0, 100))); // Cond::Once: the first limits stay
    EXPECT_EQ(limitsSeen[1], 8);
}

TEST_F(PlotTest, UnsetAxesFitThePreviousFramesData)
{
    const double xs[] = {0, 1, 2, 3};
    const double ys[] = {5, 7, 6, 9};
    Plot::Point y{};
    for (int frame = 0; frame < 2; ++frame)
        Frame(
            [&]
            {
                y = Plot::GetAxisLimits(Plot::Y1);
                Plot::PlotBars("bars", xs, ys, 4, 0.5);
            });
    EXPECT_EQ(y.x, 0); // bars start at 0
    EXPECT_EQ(y.y, 9);
}

TEST_F(PlotTest, MousePositionFollowsAnInvertedAxis)
{
    Plot::Point top{}, bottom{};
    const auto body = [](Plot::Point& out)
    {
        return [&out]
        {
            Plot::SetupAxis(Plot::Y1, nullptr, Plot::AxisFlags_Invert | Plot::AxisFlags_NoDecorations);
            Plot::SetupAxis(Plot::X1, nullptr, Plot::AxisFlags_NoDecorations);
            Plot::SetupAxisLimits(Plot::Y1, 10, 20);
            Plot::SetupAxisLimits(Plot::X1, 0, 1);
            out = Plot::GetPlotMousePos();
        };
    };
    // Inverted: the top of the plot area is the low end.
    Frame(body(top), ImVec2(200, 20));
    Frame(body(bottom), ImVec2(200, 280));
    EXPECT_LT(top.y, bottom.y);
    EXPECT_GE(top.y, 10);
    EXPECT_LE(bottom.y, 20);
}

// The span in x (or y) of the vertices drawn in `colour` in the last rendered frame.
std::pair<float, float> SpanOfColour(ImVec4 colour, bool vertical = false)
{
    const ImU32 wanted = ImGui::ColorConvertFloat4ToU32(colour);
    float lo = 1e9f, hi = -1e9f;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int k = 0; k < data->CmdListsCount; ++k)
        for (const ImDrawVert& v : data->CmdLists[k]->VtxBuffer)
            if (v.col == wanted)
            {
                lo = std::min(lo, vertical ? v.pos.y : v.pos.x);
                hi = std::max(hi, vertical ? v.pos.y : v.pos.x);
            }
    return {lo, hi};
}

TEST_F(PlotTest, TheLegendAboveNamesLabelledItemsOnly)
{
    const ImVec4 red(0.9f, 0.1f, 0.1f, 1.0f), blue(0.1f, 0.1f, 0.9f, 1.0f);
    const double xs[] = {0, 1}, ys[] = {0.5, 0.5};
    const auto body = [&]
    {
        Plot::SetupAxisLimits(Plot::X1, 0, 1);
        Plot::SetupAxisLimits(Plot::Y1, 0, 1);
        Plot::SetNextColour(red);
        Plot::PlotLine("Named", xs, ys, 2);
        Plot::SetNextColour(blue);
        Plot::PlotLine("##unnamed", xs, ys, 2);
    };
    ASSERT_TRUE(Frame(body, ImVec2(-1, -1), Plot::PlotFlags_NoInputs | Plot::PlotFlags_LegendAbove));
    // Both lines lie on the same row; only the named one also has a square in the legend, above.
    const auto [redTop, redBottom] = SpanOfColour(red, true);
    const auto [blueTop, blueBottom] = SpanOfColour(blue, true);
    EXPECT_LT(redTop, blueTop - 50);
    EXPECT_NEAR(redBottom, blueBottom, 1.0f);
    // Without the flag there is no legend.
    ASSERT_TRUE(Frame(body));
    EXPECT_NEAR(SpanOfColour(red, true).first, SpanOfColour(blue, true).first, 1.0f);
}

TEST_F(PlotTest, AnAxisTagWiderThanTheTickLabelsIsNeverCut)
{
    const ImVec4 green(0.1f, 0.9f, 0.1f, 1.0f);
    Plot::Point mouse{};
    const auto body = [&]
    {
        Plot::SetupAxisLimits(Plot::X1, 0, 1);
        Plot::SetupAxisLimits(Plot::Y1, 0, 400);
        Plot::SetupAxisFormat(Plot::Y1, "%.0fs");
        Plot::TagY(31, green, "Your time %ds", 31);
        mouse = Plot::GetPlotMousePos();
    };
    const float frameLeft = ImGui::GetStyle().WindowPadding.x; // the window sits at x = 0
    // First frame: no room made yet, so the tag moves inwards instead of being cut.
    ASSERT_TRUE(Frame(body));
    EXPECT_GE(SpanOfColour(green).first, frameLeft - 0.5f);
    // From the next frame on the axis is as wide as the tag: the tag stays left of the plot area.
    ASSERT_TRUE(Frame(body));
    const auto [left, right] = SpanOfColour(green);
    EXPECT_GE(left, frameLeft - 0.5f);
    ASSERT_TRUE(Frame(body, ImVec2(right - 1, 150)));
    EXPECT_LT(mouse.x, 0.0); // left of the area's x = 0
}

TEST_F(PlotTest, CallsOutsideAPlotAreRefused)
{
    ImGui::NewFrame();
    EXPECT_THROW(Plot::SetupAxis(Plot::Y1), std::logic_error);
    EXPECT_THROW(Plot::EndPlot(), std::logic_error);
    ImGui::EndFrame();
}
} // namespace
