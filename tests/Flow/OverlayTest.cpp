/*
 * Draws the performance overlay and the benchmark tick boxes in a test harness and checks the
 * texts, positions and colours that come out. The overlay tests pass a set of figures to
 * DrawOverlay, then look up a line by its text and the marker to the right of it. The tick box
 * tests click a label and read the shared selection, the icon pulses, the event trail and the
 * recorded sounds. That state outlives a test, so the fixture resets it before each one.
 */
#include "Flow/Overlay.h"

#include "Core/EventTrail.h"
#include "Core/TextRating.h"
#include "FlowTestSupport.h"
#include "ImGuiHarness.h"

#include <gtest/gtest.h>

namespace
{
// The colours are packed by the harness in the form its text runs carry, so they can be compared
// with ==.
const ImU32 Red = ImGuiHarness::Colour(1, 0, 0, 1);
const ImU32 Orange = ImGuiHarness::Colour(1, 0.549f, 0, 1);
const ImU32 Green = ImGuiHarness::Colour(0, 1, 0, 1);

// Figures as they stand once measuring has begun, with a healthy mouse rate. The tests change
// single fields, so a changed colour can be traced to one cause.
OverlayFigures Measured()
{
    OverlayFigures f;
    f.fpsText = "Fps 60 low 58 lowest 40";
    f.cpuText = "CPU 1.0% / 5% 100% boost 3.20 GHz";
    f.gpuText = "GPU 0.5% / 2%";
    f.displayText = "Display 60/60 Hz";
    f.mouseText = "Mouse 0 Hz max 1000 Hz";
    f.maxMouseRate = 1000;
    f.netText = "Net id 0 send 0 recv 0";
    f.timingText = "s5 iw:0.0";
    return f;
}

class OverlayTest : public ::testing::Test
{
protected:
    void Draw(const OverlayFigures& f)
    {
        ui.Frame([&] { DrawOverlay(f); });
    }
    // The marker drawn on the line of `text`: the run 24 pixels from the window's
    // right edge (the window is 400 wide, 10 from the left).
    std::optional<TextRun> MarkerOf(const std::string& text)
    {
        const auto line = ui.Find(text);
        if (!line) return std::nullopt;
        // The window's right edge is at 10 + 400 = 410 and a marker starts at 386; the range
        // begins at 385 for one pixel of slack. The heights may differ by less than 4 pixels,
        // which still keeps neighbouring lines apart.
        for (const TextRun& run : ui.Runs())
            if (std::fabs(run.min.y - line->min.y) < 4 && run.min.x >= 10 + 400 - 24 - 1 && run.min.x < 10 + 400)
                return run;
        return std::nullopt;
    }

    ImGuiHarness ui;
};

TEST_F(OverlayTest, ShowsInitializingAndTheVersionBeforeTheFirstSecond)
{
    Draw(OverlayFigures{});
    ASSERT_EQ(ui.Runs().size(), 2u) << ui.AllText();
    EXPECT_EQ(ui.Runs()[0].text, "Initializing ...");
    EXPECT_EQ(ui.Runs()[1].text, "Tarvoset v5.33");
    // The window sits 10 pixels from the bottom-left corner.
    const ImGuiWindow* window = ImGui::FindWindowByName("IMGui overlay");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Pos.x, 10.0f);
    // The bottom edge is 10 pixels above the end of a display 720 high, at 710. With the height of
    // 164 the window starts at 546.
    EXPECT_EQ(window->Pos.y + window->Size.y, 720.0f - 10.0f);
    EXPECT_EQ(window->Size.x, 400.0f);
    EXPECT_EQ(window->Size.y, 164.0f);
}

TEST(VersionLine, EndsWithTheDomainUnlessItIsCom)
{
    EXPECT_EQ(FormatVersionLine("com"), "Tarvoset v5.33");
    EXPECT_EQ(FormatVersionLine("de"), "Tarvoset v5.33 de");
}

// The CPU text stays at 1.0% while the load changes, so the colour must come from the number and
// not from the text. A medium load colours the marker alone; red colours the line too. A ratio of
// 57/60 = 0.95 is still red and so is 450 Hz: both limits have to be exceeded.
TEST_F(OverlayTest, MarksEachLineByItsLevel)
{
    const struct
    {
        const char* what;
        float cpuLoad;
        float refreshRatio;
        int maxMouseRate;
        const char* line;
        ImU32 marker;
        bool redText;
    } cases[] = {
        {"low load", 10.0f, 1.0f, 1000, "CPU 1.0%", Green, false},
        {"medium load", 50.0f, 1.0f, 1000, "CPU 1.0%", Orange, false},
        {"high load", 70.0f, 1.0f, 1000, "CPU 1.0%", Red, true},
        {"refresh 0.96", 0.0f, 0.96f, 1000, "Display", Green, false},
        {"refresh 0.94", 0.0f, 0.94f, 1000, "Display", Red, true},
        {"refresh 57/60", 0.0f, 57.0f / 60.0f, 1000, "Display", Red, true},
        {"mouse 450 Hz", 0.0f, 1.0f, 450, "Mouse", Red, true},
        {"mouse 451 Hz", 0.0f, 1.0f, 451, "Mouse", Green, false},
    };
    for (const auto& c : cases)
    {
        OverlayFigures f = Measured();
        f.cpuBackgroundLoad = c.cpuLoad;
        f.refreshRatio = c.refreshRatio;
        f.maxMouseRate = c.maxMouseRate;
        Draw(f);
        const auto line = ui.Find(c.line);
        const auto marker = MarkerOf(c.line);
        // Both lookups can come back empty, so the test stops here before they are dereferenced.
        ASSERT_TRUE(line && marker) << c.what << "\n" << ui.AllText();
        EXPECT_EQ(marker->colour, c.marker) << c.what;
        EXPECT_EQ(line->colour == Red, c.redText) << c.what;
    }
}

TEST_F(OverlayTest, AFailedNetworkTurnsTheNetworkLineRed)
{
    OverlayFigures f = Measured();
    Draw(f);
    EXPECT_NE(ui.Find("Net id")->colour, Red);
    f.netStatusText = " connect failed";
    Draw(f);
    // The status text is joined to the end of the network text, so the whole line is searched for
    // as one run.
    const auto net = ui.Find("Net id 0 send 0 recv 0 connect failed");
    ASSERT_TRUE(net) << ui.AllText();
    EXPECT_EQ(net->colour, Red);
}

TEST_F(OverlayTest, ARedLineShowsItsHintAfterTheHoverDelay)
{
    OverlayFigures f = Measured();
    f.maxMouseRate = 100;
    Draw(f);
    const auto mouse = ui.Find("Mouse");
    ASSERT_TRUE(mouse);
    // This short hover ends before the delay has passed, so no hint may show yet. The longer one
    // below stays on the line until it does.
    ui.Hover(mouse->Centre(), [&] { DrawOverlay(f); });
    EXPECT_FALSE(ui.Shows("report/poll rate"));
    ui.Hover(mouse->Centre(), [&] { DrawOverlay(f); }, 30);
    EXPECT_TRUE(ui.Shows("report/poll rate")) << ui.AllText();
}

class SelectionPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The selection, the pulses and the trail are global. Taking the trail empties it, so a
        // test sees only its own events.
        SelectAllBenchmarks();
        BenchIconPulse = {};
        EventTrail::Take();
    }
    void TearDown() override { SelectAllBenchmarks(); }

    void Click(const char* label, bool exclusive = false)
    {
        const auto draw = [&]
        {
            ImGui::SetNextWindowSize(ImVec2(400, 100));
            ImGui::Begin("panel");
            DrawBenchmarkSelection(exclusive);
            ImGui::End();
        };
        // One frame is drawn before the click, since the label's position is known only after it
        // has been drawn. The click then draws the same panel in its own frames.
        ui.Frame(draw);
        const auto box = ui.Find(label);
        ASSERT_TRUE(box) << ui.AllText();
        ui.Click(box->Centre(), draw);
    }
    int ErrorSounds() const
    {
        // A refused click is recognised by sound entry 6, so other sounds do not count.
        return static_cast<int>(std::count_if(sounds.played.begin(), sounds.played.end(),
                                              [](const PlayedSound& s) { return s.entry == 6; }));
    }

    ImGuiHarness ui;
    SoundRecorder sounds;
};

TEST_F(SelectionPanelTest, AChangeIsTrailedAndPulsesItsIcon)
{
    Click("GPU");
    EXPECT_FALSE(BenchSelection.gpu);
    EXPECT_EQ(SelectedBenchmarksLabel(), "CPU SSD RAM");
    // The pulses are in the order CPU, GPU, SSD, RAM: index 1 belongs to GPU and index 3 to RAM.
    EXPECT_EQ(BenchIconPulse, (std::array<float, 4>{0, 1, 0, 0}));
    Click("RAM");
    EXPECT_EQ(BenchIconPulse[3], 1.0f);
    EXPECT_EQ(ErrorSounds(), 0);
    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find(",GPU"), std::string::npos) << trail;
    EXPECT_NE(trail.find(",RAM"), std::string::npos) << trail;
}

TEST_F(SelectionPanelTest, TheLastTickedBoxStaysTicked)
{
    BenchSelection = {true, false, false, false};
    Click("CPU");
    EXPECT_TRUE(BenchSelection.cpu);
    EXPECT_EQ(ErrorSounds(), 1);
    // A refused click leaves nothing behind but the sound: no event in the trail and no pulse.
    EXPECT_EQ(EventTrail::Take(), "");
    EXPECT_EQ(BenchIconPulse, (std::array<float, 4>{}));
}

TEST_F(SelectionPanelTest, ExclusiveRefusesTheFourthBox)
{
    BenchSelection = {true, true, false, true};
    Click("SSD", true);
    EXPECT_FALSE(BenchSelection.ssd);
    EXPECT_EQ(ErrorSounds(), 1);
    // Without exclusive the same tick stands.
    Click("SSD", false);
    EXPECT_TRUE(AllBenchmarksSelected());
    // The count is still the 1 from the refused click, so the accepted one played no error sound.
    EXPECT_EQ(ErrorSounds(), 1);
}
} // namespace
