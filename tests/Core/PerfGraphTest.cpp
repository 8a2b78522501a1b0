// The performance graphs: the legend's number texts, the range smoothing, the point
// buckets, and a frame of drawing in a bare interface context.
#include "Core/PerfGraph.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace
{
// With si set the value is scaled and the prefix follows, counting one already in the unit: 0.5 ms
// becomes 500 us and 1500 kHz becomes 1.50 MHz. Without it the unit stays as given, so 1234.5 s
// prints as 1234 s. Numbers are padded on the left to keep the legend's columns steady.
TEST(PerfGraphTest, FormatSI)
{
    struct Case
    {
        const char* label;
        float value;
        const char* unit;
        bool si;
        std::string text;
    };
    const std::vector<Case> cases{
        {"Avg: ", 0.0012f, "s", true, "Avg:  1.20 ms"},
        {"Max: ", 144.0f, "fps", true, "Max:  144 fps"},
        {"Min: ", 0.0f, "s", true, "Min:    0 s"},
        {"", 12.345f, "s", false, " 12.3 s"},
        {"", 1234.5f, "s", false, "1234 s"},
        {"", 2500000.0f, "s", true, " 2.50 Ms"},
        {"", 0.5f, "ms", true, " 500 us"},
        {"", 1500.0f, "kHz", true, " 1.50 MHz"},
        {"", -0.002f, "s", true, " -2.0 ms"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSI(c.label, c.value, c.unit, c.si), c.text) << c.value << c.unit;
}

TEST(PerfGraphTest, RangeSmoothingMovesHalfwayWithHalfSmoothing)
{
    // Sixty pushes fill the history, so the later sixty values of 20 displace each 10 and the
    // minimum becomes 20 as well.
    PerfGraphSeries s;
    for (int i = 0; i < 60; ++i)
        s.Push(10.0);
    PerfGraph graph;
    graph.AddSeries(&s);
    graph.smoothing = 0.5f;
    EXPECT_FLOAT_EQ(graph.UpdateRange(), 10.0f); // the first call takes the values as they are
    for (int i = 0; i < 60; ++i)
        s.Push(20.0);
    graph.UpdateRange();
    // Half of the old bound plus half of the new: 10 and 20 give 15, then 15 and 20 give 17.5.
    EXPECT_FLOAT_EQ(graph.rangeMin, 15.0f);
    EXPECT_FLOAT_EQ(graph.rangeMax, 15.0f);
    graph.UpdateRange();
    EXPECT_FLOAT_EQ(graph.rangeMin, 17.5f);

    // Fixed bounds stand in for the history's.
    s.flags = PerfGraphSeries::FlagFixedMin | PerfGraphSeries::FlagFixedMax;
    s.fixedMin = 0.0f;
    s.fixedMax = 100.0f;
    // Zero smoothing makes the range jump to its target in one call.
    graph.smoothing = 0.0f;
    graph.UpdateRange();
    EXPECT_FLOAT_EQ(graph.rangeMin, 0.0f);
    EXPECT_FLOAT_EQ(graph.rangeMax, 100.0f);
}

TEST(PerfGraphTest, PointsAndBuckets)
{
    PerfGraph graph;
    // A flat range plots nothing.
    EXPECT_EQ(graph.PointCount(500.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(graph.PointCount(500.0f, 0.0f, 1.0f), 60);
    // Narrower than 60 pixels in line mode: fewer points, each the mean of its bucket.
    EXPECT_EQ(graph.PointCount(30.0f, 0.0f, 1.0f), 30);
    PerfGraphSeries s;
    for (int i = 0; i < 60; ++i)
        s.Push(i);
    // Sixty samples in 30 buckets are two each: (0 + 1) / 2 = 0.5 for the first, (58 + 59) / 2 =
    // 58.5 for the last.
    EXPECT_FLOAT_EQ(PerfGraph::BucketValue(s, 0, 30, true), 0.5f);
    EXPECT_FLOAT_EQ(PerfGraph::BucketValue(s, 29, 30, true), 58.5f);
    graph.bars = true;
    EXPECT_EQ(graph.PointCount(70.0f, 0.0f, 1.0f), 10); // 7 pixels a bar
    graph.resample = false;
    EXPECT_EQ(graph.PointCount(70.0f, 0.0f, 1.0f), 10);
    // Without resampling the points are the newest samples: ten of sixty start at sample 50.
    EXPECT_FLOAT_EQ(PerfGraph::BucketValue(s, 0, 10, false), 50.0f);
}

TEST(PerfGraphTest, LegendGroupsJoinAndSeriesTakeColours)
{
    PerfGraphSeries a, b;
    EXPECT_NE(a.colour, b.colour);
    EXPECT_EQ(a.colour[3], 1.0f);
    // Held by pointer so that one graph can be destroyed while the other still uses the shared
    // group.
    auto first = std::make_unique<PerfGraph>();
    auto second = std::make_unique<PerfGraph>();
    second->JoinLegendGroup(*first);
    EXPECT_EQ(first->legendGroup, second->legendGroup);
    EXPECT_EQ(first->legendGroup->graphs.size(), 2u);
    // A destroyed graph must leave the group, or the group would go on listing a graph that no
    // longer exists.
    first.reset();
    EXPECT_EQ(second->legendGroup->graphs.size(), 1u);
}

TEST(PerfGraphTest, DrawsAFrameOfGraphs)
{
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing a settings file in the working folder.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Builds the font atlas, which NewFrame needs when no renderer backend has done it.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    PerfGraphSeries fps;
    fps.Reset("Fps", "fps", 0);
    PerfGraphSeries frame;
    frame.Reset("Frame time", "s", PerfGraphSeries::FlagSI);
    for (int i = 0; i < 60; ++i)
    {
        fps.Push(100 + i);
        frame.Push(0.01 + 0.0001 * i);
    }
    PerfGraph fpsGraph, frameGraph, flat;
    fpsGraph.AddSeries(&fps);
    frameGraph.AddSeries(&frame);
    frameGraph.AddSeries(&fps);
    frameGraph.stacked = true;
    frameGraph.bars = true;
    PerfGraphSeries same;
    for (int i = 0; i < 60; ++i)
        same.Push(5.0);
    // Equal samples give a range without height, so Show is also run on a graph that has no points
    // to plot.
    flat.AddSeries(&same);
    for (int f = 0; f < 2; ++f)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(600, 500));
        ImGui::Begin("Frame Statistics");
        for (PerfGraph* g : {&fpsGraph, &frameGraph, &flat})
        {
            // The range has to be current before Show draws with it.
            g->UpdateRange();
            g->Show();
        }
        ImGui::End();
        ImGui::Render();
    }
    EXPECT_TRUE(fpsGraph.legendGroup->measured);
    EXPECT_GT(fpsGraph.legendGroup->totalWidth, 0.0f);
    // The newest sample is 100 + 59. The first update takes it unsmoothed, and the unchanged
    // history keeps it there in the second frame.
    EXPECT_FLOAT_EQ(fpsGraph.rangeMax, 159.0f);
    EXPECT_FLOAT_EQ(flat.rangeMin, flat.rangeMax);
    // The graphs and series go out of scope after the context, so their destructors must not call
    // ImGui.
    ImGui::DestroyContext(context);
}
} // namespace
