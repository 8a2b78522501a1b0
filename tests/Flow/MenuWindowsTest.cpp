// The windows the main window opens: the controls popup with its key texts, the
// captcha window's generator, samples, markers, histogram and line colours, and the
// run history window over fixture records.
#include "Core/EventTrail.h"
#include "Core/TextRating.h"
#include "Flow/CaptchaWindow.h"
#include "Flow/ControlsWindow.h"
#include "Flow/InterfaceState.h"
#include "Flow/MainMenu.h"
#include "Flow/RunHistoryWindow.h"
#include "ImGuiHarness.h"
#include "Network/Browser.h"
#include "Network/WebSession.h"
#include "Platform/Desktop.h"
#include "Platform/Toolkit/Plot.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
// ---- controls ------------------------------------------------------------------

TEST(ControlsWindowTest, KeyComboTexts)
{
    struct Case
    {
        std::uint32_t keys;
        const char* label;
        std::string text;
    };
    // Each value of keys packs four key codes, lowest byte first, with 0xFF for an unused byte:
    // 0xFFFF1E11 is 0x11 (W) and then 0x1E (A). The texts are compared down to the last space, so
    // " +S" in the three-key text and " + S" in the four-key one are both exact.
    const std::vector<Case> cases{
        {0xFFFFFF11u, " Boost", "W    Boost"},
        {0xFFFFFF11u, nullptr, "W"},
        {0xFFFF1E11u, nullptr, "W + A"},
        {0xFF1F1E11u, nullptr, "W + A +S"},
        {0x201F1E11u, nullptr, "W + A + S + D"},
        {0xFFFF1E11u, "Go", "W (Go + A)"},
        {0xFFFFFFFFu, "Nothing", ""},
        {0xFFFFFF5Du, nullptr, "Esc"}, // not on the drawn keyboard
    };
    for (const Case& c : cases)
    {
        char out[128];
        KeyComboText(c.keys, c.label, out, sizeof out);
        EXPECT_EQ(std::string(out), c.text) << std::hex << c.keys;
    }
    // A short buffer is cut, with its terminating zero.
    char shortOut[4];
    // Four bytes hold three characters and the zero, so the name of key 0x0E stops after its third
    // letter and the label is not reached.
    KeyComboText(0xFFFFFF0Eu, " Long label", shortOut, sizeof shortOut);
    EXPECT_EQ(std::string(shortOut), "Bac");
}

TEST(ControlsWindowTest, LayoutRowsAndControlRows)
{
    const auto& lengths = KeyboardRowLengths();
    EXPECT_EQ(lengths, (std::array<int, 6>{16, 17, 17, 13, 13, 8}));
    EXPECT_STREQ(KeyboardLayout()[0][0].name, "Esc");
    EXPECT_EQ(KeyboardLayout()[5][2].width, 260);
    ASSERT_EQ(ControlsHelpRowCount(), 6);
    // The mask takes the lowest byte, which is the first key of the combination. 17 is 0x11, the
    // code for W in the tests around this one.
    EXPECT_EQ(ControlsHelpRows()[0].keys & 0xFFu, 17u);
}

TEST(ControlsWindowTest, FirstOpeningSelectsTheFirstRowAndOnlyTheListSelects)
{
    // The selected row outlives a single test, so it is reset here to get a true first opening,
    // and again at the end for the tests that follow.
    ResetControlsWindow();
    ImGuiHarness ui({1280, 720});
    const auto draw = [] { DrawControlsWindow(ControlsHelpRows(), ControlsHelpRowCount()); };
    // OpenPopup is called in this first frame alone. Dear ImGui keeps the popup open as long as
    // the later frames go on drawing it.
    ui.Frame([&] {
        ImGui::OpenPopup("Controls");
        draw();
    });
    ui.Frame(draw);
    EXPECT_EQ(ControlsSelectedRow(), 0);
    EXPECT_TRUE(ControlsKeyLit(17));  // W
    EXPECT_FALSE(ControlsKeyLit(30)); // A
    ASSERT_TRUE(ui.Shows("Speed boost (high power drain)"));

    // A key of the keyboard does nothing.
    ui.Click(ui.Find("Q")->Centre(), draw);
    EXPECT_EQ(ControlsSelectedRow(), 0);
    // The list selects: "Roll left" lights A alone.
    ui.Click(ui.Find("Roll left")->Centre(), draw);
    EXPECT_EQ(ControlsSelectedRow(), 1);
    EXPECT_TRUE(ControlsKeyLit(30));
    EXPECT_FALSE(ControlsKeyLit(17));
    EXPECT_TRUE(ui.Shows("Rotate anti-clockwise around the fwd axis"));
    // Nothing at all without rows.
    ui.Frame([] { DrawControlsWindow(nullptr, 0); });
    ResetControlsWindow();
}

// ---- captcha -------------------------------------------------------------------

TEST(CaptchaWindowTest, Rand15IsTheClassicSequence)
{
    Rand15 r;
    r.Seed(1);
    // Each call moves the generator on, so the four values hold in this order and straight after
    // the seed.
    EXPECT_EQ(r.Next(), 41);
    EXPECT_EQ(r.Next(), 18467);
    EXPECT_EQ(r.Next(), 6334);
    EXPECT_EQ(r.Next(), 26500);
    // The loop carries on from the fifth value of the same sequence. ASSERT ends the test at the
    // first value out of range instead of reporting thousands.
    for (int i = 0; i < 100000; ++i)
    {
        const int v = r.Next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, Rand15::Max);
    }
}

TEST(CaptchaWindowTest, GaussianRandomHasItsMeanAndDeviation)
{
    // A fixed seed gives the same 20000 values on each run, so the tolerances below cannot fail by
    // chance. They are wide as well: the mean of 20000 values with deviation 10 is expected to
    // stray by about 10 / sqrt(20000) = 0.07.
    SeedGaussianRandom(123456);
    double sum = 0.0, squares = 0.0;
    constexpr int n = 20000;
    for (int i = 0; i < n; ++i)
    {
        const double v = GaussianRandom(50.0, 10.0);
        sum += v;
        squares += v * v;
    }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 50.0, 0.5);
    // The variance is the mean of the squares less the square of the mean: about 2600 - 2500 = 100
    // here, whose root is the deviation of 10.
    EXPECT_NEAR(std::sqrt(squares / n - mean * mean), 10.0, 0.5);
}

TEST(CaptchaWindowTest, RebuildsAreRepeatableAndRespectTheFloor)
{
    const auto [mean, deviation] = CaptchaKillTime(10);
    // The true asks for a recalculation, and RebuildCaptchaPlot clears it once the samples are
    // made.
    CaptchaScore = {10, 40, true, mean, deviation};
    RebuildCaptchaPlot();
    EXPECT_FALSE(CaptchaScore.recalculate);
    // This is a copy on purpose of the comparison below: a reference could show the data of the
    // second rebuild under both names, and the samples would then equal themselves.
    const CaptchaPlotData first = CaptchaPlot();
    for (const float v : first.samples)
        ASSERT_GE(v, 20.0f);
    // The markers are doubles and the bounds floats, hence the casts. Marker 0 gives the slow
    // bound and marker 11 the fast one.
    EXPECT_FLOAT_EQ(first.slowBound, static_cast<float>(first.markers[0]));
    EXPECT_FLOAT_EQ(first.fastBound, static_cast<float>(first.markers[11]));
    EXPECT_GT(first.slowBound, first.fastBound); // percentile 1 is the slow end
    EXPECT_GE(first.markers[10], 1.0);

    // The first rebuild cleared the flag, so it has to be set again. Equal samples then show that
    // a rebuild starts its random numbers from the same point rather than going on from the last
    // one.
    CaptchaScore.recalculate = true;
    RebuildCaptchaPlot();
    const CaptchaPlotData& second = CaptchaPlot();
    EXPECT_EQ(second.samples, first.samples);
    EXPECT_EQ(second.markers, first.markers);
    // The generation counts rebuilds, not changes: it goes up by one although samples and markers
    // are the same.
    EXPECT_EQ(second.plotGeneration, first.plotGeneration + 1);
}

TEST(CaptchaWindowTest, HistogramIsADensityAndTheMaximumFallsInTheLastBin)
{
    const auto [mean, deviation] = CaptchaKillTime(10);
    CaptchaScore = {10, 40, true, mean, deviation};
    RebuildCaptchaPlot();
    const auto& samples = CaptchaPlot().samples;
    const double hi = *std::max_element(samples.begin(), samples.end());
    // Two zero bounds stand for the whole range of the samples, so all 500 are inside and the last
    // bin ends at the largest one.
    const CaptchaHistogram h = BuildCaptchaHistogram(0.0, 0.0);
    EXPECT_EQ(h.inside, 500);
    double area = 0.0;
    // A density is a share of the samples divided by the bin width, so a bin with 5 of the 500
    // adds 0.01 to the area and the bins together add up to 1.
    for (const double d : h.densities)
        area += d * h.width;
    EXPECT_NEAR(area, 1.0, 1e-9);
    // The largest sample lies exactly on the upper edge. Plain division by the width would give it
    // index 50, one past the last bin, so it must be counted in bin 49.
    EXPECT_GT(h.densities[49], 0.0);
    EXPECT_NEAR(h.centres[49] + h.width / 2, hi, 1e-4);
    // A range that holds nothing gives no density rather than a division by zero.
    const CaptchaHistogram none = BuildCaptchaHistogram(1000.0, 1001.0);
    EXPECT_EQ(none.inside, 0);
    EXPECT_EQ(none.densities[0], 0.0);
}

TEST(CaptchaWindowTest, LineColourByPercentile)
{
    // The green channel alone tells the three colours apart. The steps lie between 32 and 33 and
    // between 65 and 66.
    EXPECT_EQ(CaptchaUserColour(32).g, 0.0f);   // red
    EXPECT_EQ(CaptchaUserColour(33).g, 0.68f);  // amber
    EXPECT_EQ(CaptchaUserColour(65).g, 0.68f);
    EXPECT_EQ(CaptchaUserColour(66).g, 0.923f); // green
}

TEST(CaptchaWindowTest, WindowButtons)
{
    ImGuiHarness ui({1280, 900});
    // The plot context is created after the harness and destroyed while the harness still exists,
    // so frames are drawn only between the two calls.
    Plot::CreateContext();
    const auto [mean, deviation] = CaptchaKillTime(5);
    CaptchaScore = {5, 1000, true, mean, deviation}; // far slower than the plot shows
    int result = 0;
    const auto draw = [&] { result = DrawCaptchaWindow(1.0); };
    ui.Frame(draw);
    ui.Frame(draw);
    ui.Frame(draw);
    // The real time on the tag though the line sits on the slow bound (the plot
    // layer clips the tag's front to the plot frame).
    EXPECT_TRUE(ui.Shows("1000s"));
    EXPECT_TRUE(ui.Shows("Immortal"));
    ui.Click(ui.Find("Restart captcha")->Centre(), draw);
    EXPECT_EQ(result, 1); // in the frame of the release
    // Each frame overwrites result, and a click takes several frames. Keeping the largest value
    // catches the 2 even if a later frame has already put result back to 0.
    int seen = 0;
    ui.Click(ui.Find("Launch benchmarks")->Centre(), [&] {
        draw();
        seen = std::max(seen, result);
    });
    EXPECT_EQ(seen, 2);
    Plot::DestroyContext();
}

// ---- run history ---------------------------------------------------------------

TEST(RunHistoryWindowTest, TimeAgoAndStatusTexts)
{
    // Ages are in milliseconds. Units are cut, not rounded: 90 seconds is 1 min and 45 days is 1
    // month. The singular is used for 1 alone, so 0 gives "0 secs", and an age more than a day in
    // the future gives "n/a".
    constexpr std::int64_t s = 1000, day = 86400 * s;
    const std::vector<std::pair<std::int64_t, std::string>> ages{
        {-day - 1, "n/a"},       {90 * s, "1 min"},         {2 * day + 5 * 3600 * s, "2 days"},
        {45 * day, "1 month"},   {800 * day, "2 years"},    {61 * day, "2 months"},
        {day, "1 day"},          {3 * 3600 * s, "3 hrs"},   {3600 * s, "1 hr"},
        {5 * 60 * s, "5 mins"},  {1 * s, "1 sec"},          {30 * s, "30 secs"},
        {0, "0 secs"}};
    for (const auto& [ms, text] : ages)
        EXPECT_EQ(TimeAgoText(ms), text) << ms;
    EXPECT_EQ(StatusText(87), "Excellent (87th percentile)");
    EXPECT_EQ(StatusText(0), "Unclassified");
    EXPECT_STREQ(HistoryStatusGlyph(35), "\uE5CD");
    EXPECT_STREQ(HistoryStatusGlyph(36), "\uE5CA");
}

// A history held in memory. The window works on the runs, the selection and the rescan flag
// through references, so a test can set them up beforehand and read afterwards what the window did
// to them. Scan only notes its argument, which leaves the runs as the test made them.
class FixtureHistory final : public RunHistorySource
{
public:
    std::map<std::int32_t, HistoryRun>& Runs() override { return runs; }
    void Scan(bool keep) override { scans.push_back(keep); }
    bool SaveNote(int run, const std::string& note) override
    {
        runs[run].note = note;
        return true;
    }
    void RemoveSelected() override
    {
        // The erase needs the old id, so the selection is cleared after it. With 0 selected, the
        // window picks the newest remaining run in a later frame.
        runs.erase(selected);
        selected = 0;
    }
    std::int32_t& SelectedRunId() override { return selected; }
    bool& RescanPending() override { return rescan; }
    void OpenHistoryFolder() override {}

    std::map<std::int32_t, HistoryRun> runs;
    std::vector<bool> scans;
    std::int32_t selected = 0;
    bool rescan = false;
};

// The id becomes runId, which is separate from the key in the map: the run under key 12 has runId
// 120. The run with runId 0 is the one expected to show as "Selective".
HistoryRun FixtureRun(std::int64_t id, int status, std::int64_t ageMs)
{
    HistoryRun run;
    run.runId = id;
    run.status = status;
    run.partsText = "CPU GPU SSD RAM";
    // The age is taken back from the present time, so the "ago" texts depend on the clock. An age
    // of 90000 ms leaves 30 seconds before "1 min ago" would turn into 2 minutes.
    run.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    ageMs;
    run.components.push_back({"CPU", status, "https://h/c", "Fixture CPU", "", {{"Single", 100.0f}}, 1});
    return run;
}

TEST(RunHistoryWindowTest, SelectsTheNewestAndListsNewestFirst)
{
    FixtureHistory source;
    source.runs = {{3, FixtureRun(0, 40, 3 * 86400000LL)}, {7, FixtureRun(70, 70, 90000)}, {12, FixtureRun(120, 35, 1000)}};
    source.runs[12].note = std::string(80, 'n');
    // The window is given the address of a local object, so the source is set back to null before
    // the test ends.
    SetRunHistorySource(&source);
    ImGuiHarness ui({1400, 800});
    bool open = true;
    // The confirmation is drawn in the same frames as the window, because the "Yes" clicked
    // further down belongs to ConfirmDialog.
    const auto draw = [&] {
        DrawRunHistoryWindow(&open, 1.0);
        ConfirmDialog::Draw();
    };
    ui.Frame(draw);
    ui.Frame(draw);
    EXPECT_EQ(source.selected, 12);
    EXPECT_EQ(source.scans, std::vector<bool>{true}); // the window's first appearance
    // A smaller y is higher on the screen, so the comparisons below put the newest run at the top.
    const float y12 = ui.Find("12")->min.y;
    const float y7 = ui.Find("1 min ago")->min.y;
    const float y3 = ui.Find("3 days ago")->min.y;
    EXPECT_LT(y12, y7);
    EXPECT_LT(y7, y3);
    EXPECT_TRUE(ui.Shows("Full Suite"));
    EXPECT_TRUE(ui.Shows("Remove run (12)"));
    // The cross glyph's run in red for 35.
    EXPECT_TRUE(ui.Shows("35"));

    // Another run: selected, the selective run type shown.
    ui.Click(ui.Find("3 days ago")->Centre(), draw);
    EXPECT_EQ(source.selected, 3);
    ui.Frame(draw);
    EXPECT_TRUE(ui.Shows("Selective"));
    EXPECT_NE(EventTrail::Take().find("HstUR3"), std::string::npos);

    // Remove asks first, then the source removes it.
    ui.Click(ui.Find("Remove run (3)")->Centre(), draw);
    ui.Frame(draw);
    ui.Click(ui.Find("Yes")->Centre(), draw);
    EXPECT_EQ(source.runs.count(3), 0u);
    // Removing run 3 left the selection at 0. These frames let the window choose again, and of
    // runs 7 and 12 it takes the newer.
    ui.Frame(draw);
    ui.Frame(draw);
    EXPECT_EQ(source.selected, 12);
    ComponentDetailsWindows.clear();
    SetRunHistorySource(nullptr);
}

TEST(RunHistoryWindowTest, FullSuiteOpensTheRunsPageOnTheServicePort)
{
    FixtureHistory source;
    source.runs = {{12, FixtureRun(120, 70, 1000)}};
    SetRunHistorySource(&source);
    std::vector<std::string> opened;
    // The starter is replaced so that the address is recorded and no browser opens. It refers to a
    // local vector, so the usual starter is put back before the test ends.
    BrowserStarter = [&](const std::string& address)
    {
        opened.push_back(address);
        return true;
    };
    ImGuiHarness ui({1400, 800});
    bool open = true;
    const auto draw = [&] { DrawRunHistoryWindow(&open, 1.0); };
    ui.Frame(draw);
    ui.Frame(draw);
    const auto link = ui.Find("Full Suite");
    ASSERT_TRUE(link) << ui.AllText();
    ui.Click(link->Centre(), draw);
    // The address ends in 120, the runId, and not in 12, the key under which the window lists the
    // run.
    EXPECT_EQ(opened, std::vector<std::string>{"https://" + WebSession.host + ":" + WebSession.port + "/UserRun/120"});
    BrowserStarter = [](const std::string& address) { return Platform::OpenWithDesktop(address); };
    SetRunHistorySource(nullptr);
}

TEST(RunHistoryWindowTest, ReadsTheFolderAgainEachTimeItOpens)
{
    FixtureHistory source;
    source.runs = {{3, FixtureRun(0, 40, 1000)}};
    SetRunHistorySource(&source);
    ImGuiHarness ui({1400, 800});
    bool open = true;
    // A frame is run even while the window is closed. That is how Dear ImGui notices that the
    // window was not drawn and counts the next drawing as a new appearance.
    const auto frame = [&] { ui.Frame([&] { if (open) DrawRunHistoryWindow(&open, 1.0); }); };
    frame();
    frame();
    EXPECT_EQ(source.scans, std::vector<bool>{true});
    // Closed (not drawn) for a while, then opened again: a new run may have arrived.
    open = false;
    frame();
    frame();
    open = true;
    frame();
    frame();
    EXPECT_EQ(source.scans, (std::vector<bool>{true, true}));
    // A pending rescan is one more.
    source.rescan = true;
    frame();
    EXPECT_EQ(source.scans, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(source.rescan);
    SetRunHistorySource(nullptr);
}

TEST(RunHistoryWindowTest, AnEmptyHistoryShowsTheHeaderOnly)
{
    FixtureHistory source;
    SetRunHistorySource(&source);
    ImGuiHarness ui({1400, 800});
    bool open = true;
    ui.Frame([&] { DrawRunHistoryWindow(&open, 1.0); });
    ui.Frame([&] { DrawRunHistoryWindow(&open, 1.0); });
    EXPECT_TRUE(ui.Shows("When"));
    EXPECT_FALSE(ui.Shows("Run Type"));
    // With no run to choose, the selection stays at 0 and the source gets no id that its map
    // lacks.
    EXPECT_EQ(source.selected, 0);
    SetRunHistorySource(nullptr);
}
} // namespace
