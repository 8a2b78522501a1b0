// The PreBench window and its JSON trees in a bare ImGui context: the trees' titles,
// lines and columns, the one-open-section rule with its trail codes, skipping, the
// memory section's single submit, and the load finder's actions over a fake window
// system (never another user's process, a minimised window offered "Close").
#include "Core/Clock.h"
#include "Core/EventTrail.h"
#include "Flow/JsonTreeView.h"
#include "Flow/PowerShellSession.h"
#include "Flow/PreBenchWindow.h"
#include "Flow/Widgets.h"
#include "FlowTestSupport.h"
#include "ImGuiHarness.h"
#include "Platform/Toolkit/Plot.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Stands in for the real window system: List serves whatever the test put in windows, and both
// actions write a text such as "min 42" to calls. A test can so check which window was acted on
// and how often, and no real window is touched.
class FakeDesktop final : public DesktopWindows
{
public:
    std::vector<TopWindow> windows;
    std::vector<std::string> calls;
    std::vector<TopWindow> List() override { return windows; }
    bool Minimise(std::uint64_t id) override
    {
        calls.push_back("min " + std::to_string(id));
        return true;
    }
    bool Close(std::uint64_t id) override
    {
        calls.push_back("close " + std::to_string(id));
        return true;
    }
    std::optional<bool> PointerAccelerated() override { return false; }
};

// Builds a table entry that passes the checks for a window action: a path that is not empty and a
// process of the own user. A test then spoils one of the two to see the action disappear.
ProcessLoadEntry Row(const std::string& name, std::vector<int> pids, bool ownUser = true)
{
    ProcessLoadEntry row;
    row.name = name;
    row.path = "/usr/bin/" + name;
    row.pids = std::move(pids);
    row.ownUser = ownUser;
    row.share = 12.5;
    return row;
}

// DrawPreBenchWindow works on globals, so SetUp puts them into a known state before each test and
// TearDown releases what the test left in them. Objects that a test creates itself, such as
// ShellSession, are dropped there too.
class PreBenchWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Plot::CreateContext();
        ResetPreBench();
        // The section count is one past the last section and means that no section is open.
        PreBenchWindow.openSection = static_cast<int>(PreBenchSectionCount);
        PreBenchFlags = {};
        // Fixed answers replace the queries of the machine, so the frames drawn do not depend on
        // the computer that runs the tests.
        PreBenchMachine.accelerationOn = [] { return false; };
        PreBenchMachine.power = [] { return PreBenchLive{}; };
        auto fake = std::make_unique<FakeDesktop>();
        // The raw pointer is taken before ownership moves to PreBenchDesktop. It stays usable
        // until TearDown resets that global, so tests may change the window list between frames.
        m_desktop = fake.get();
        PreBenchDesktop = std::move(fake);
        // Discards trail codes left from before, so a test that searches the trail finds its own
        // codes.
        EventTrail::Take();
    }
    void TearDown() override
    {
        ShellSession.reset();
        PreBenchDesktop.reset();
        PreBenchMachine = {};
        PreBenchFlags = {};
        Plot::DestroyContext();
        EventTrail::Take();
    }
    // The clock advances by the same 1/60 s that is passed as the step, and the new value is what
    // the window gets: the first frame sees 1/60, the second 2/60.
    void Draw() { m_result = DrawPreBenchWindow(PreBenchWindow, 500, 1000, 1.0 / 60, m_time += 1.0 / 60); }
    void Frame() { m_ui.Frame([this] { Draw(); }); }

    // Tall enough for the whole window, with room beside it. The point (1270, 1390), clicked to
    // close pop-ups, lies just inside the bottom right corner.
    ImGuiHarness m_ui{{1280, 1400}};
    FakeDesktop* m_desktop = nullptr;
    double m_time = 0;
    int m_result = 0;
};
} // namespace

TEST(JsonTreeViewTest, DiskTitlesLinesAndArrays)
{
    ImGuiHarness ui;
    // One member of each kind: text, number, array of objects, array of numbers, null, nested
    // object and an overlong key. The ordered type keeps the members in the order of the text,
    // which matters for the title.
    const auto disk = nlohmann::ordered_json::parse(
        R"({"Model":"X","Size GB":932,"Volumes":[{"Drive":"C:","Label":"None"}],"Flags":[1,2,3],"Note":null,
            "Inner":{"A":1},"AVeryLongKeyName":"v"})");
    const JsonTreeView view{"DD", 8, "", 5, "", {0, 1, 0, 1}};
    // A new window shows from its second frame.
    for (int i = 0; i < 2; ++i)
        ui.Frame(
            [&]
            {
                ImGui::Begin("t");
                view.Draw(disk, "", 0, 0);
                ImGui::End();
            });
    EXPECT_TRUE(ui.Shows("Model:"));
    EXPECT_TRUE(ui.Shows("Size GB:"));
    EXPECT_TRUE(ui.Shows("932"));
    EXPECT_TRUE(ui.Shows("Volumes"));
    EXPECT_TRUE(ui.Shows("C:"));
    EXPECT_TRUE(ui.Shows("[1,2,3]"));
    EXPECT_TRUE(ui.Shows("null"));
    EXPECT_TRUE(ui.Shows("Inner"));
    // Values line up at 8 x 9 + 1 pixels after the key's start; a longer key pushes its
    // value right after it.
    const auto key = ui.Find("Model:");
    const auto value = ui.Find("932");
    ASSERT_TRUE(key && value);
    // 8 x 9 + 1 = 73, with two pixels left for rounding. "Model:" and "Size GB:" differ in length,
    // so the distance from the start of one key to the value of the other shows a shared column.
    EXPECT_NEAR(value->min.x - key->min.x, 73.0f, 2.0f);
    const auto longKey = ui.Find("AVeryLongKeyName:");
    ASSERT_TRUE(longKey);
    EXPECT_LT(ui.Find("v")->min.x, longKey->max.x + 20.0f);

    // "Model" comes first in the text, so "X" is found. With a JSON type that sorts its keys,
    // "AVeryLongKeyName" would come first and the answer would be "v".
    EXPECT_EQ(FirstStringValue(disk), "X");
    EXPECT_EQ(FirstStringValue(nlohmann::ordered_json::parse(R"({"a":1})")), "");
    EXPECT_TRUE(ContainsNoCase("Samsung SSD", "ssd"));
    // An empty search text counts as not contained, unlike std::string::find, which finds it at
    // position 0.
    EXPECT_FALSE(ContainsNoCase("Samsung", ""));
    EXPECT_EQ(JsonValueText(nlohmann::ordered_json(true)), "true");
    // An empty array gives an empty text, not "[]".
    EXPECT_EQ(JsonValueText(nlohmann::ordered_json::array()), "");
}

// The node holds only a number, so no string can serve as its title. Without a key the placeholder
// appears, and with the key "Slot" that key does.
TEST(JsonTreeViewTest, ObjectsWithoutStringsAreTitledByKeyOrPlaceholder)
{
    ImGuiHarness ui;
    const auto node = nlohmann::ordered_json::parse(R"({"n":1})");
    const JsonTreeView view{"MM", 10, "", 0, "", {0, 1, 0, 1}};
    for (int i = 0; i < 2; ++i)
        ui.Frame(
            [&]
            {
                ImGui::Begin("t");
                view.Draw(node, "", 0, 0);
                view.Draw(node, "Slot", 1, 1);
                ImGui::End();
            });
    EXPECT_TRUE(ui.Shows("(object)"));
    EXPECT_TRUE(ui.Shows("Slot"));
    // Closed by default: no member lines.
    EXPECT_FALSE(ui.Shows("n:"));
}

// Setting openRequest does the work of a click on the section's header, and the next frames act on
// it. The trail then holds "PBo" for an opened or "PBs" for a skipped section, followed by the
// section's two letters.
TEST_F(PreBenchWindowTest, OneSectionOpenAtATimeAndSkipping)
{
    PreBenchWindow.data.done = true;
    Frame();
    Frame();
    // Only data.done was set, so the frames themselves must have raised this flag. The other tests
    // that need it set it directly.
    ASSERT_TRUE(PreBenchFlags.finished);
    // Open CL by its header, then DR: CL closes.
    PreBenchWindow.data.rows[SectionProcessorLoad].openRequest = true;
    Frame();
    EXPECT_EQ(PreBenchWindow.openSection, static_cast<int>(SectionProcessorLoad));
    PreBenchWindow.data.rows[SectionRefreshRate].openRequest = true;
    Frame();
    Frame();
    EXPECT_EQ(PreBenchWindow.openSection, static_cast<int>(SectionRefreshRate));
    std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find("PBoCL"), std::string::npos);
    EXPECT_NE(trail.find("PBoDR"), std::string::npos);

    // Skipping the open section closes it and shows "Skipped": CL's is the first SKIP.
    PreBenchWindow.data.rows[SectionProcessorLoad].openRequest = true;
    Frame();
    Frame();
    ASSERT_EQ(PreBenchWindow.openSection, static_cast<int>(SectionProcessorLoad));
    const auto skip = m_ui.Find("SKIP");
    ASSERT_TRUE(skip);
    m_ui.Click(skip->Centre(), [this] { Draw(); });
    EXPECT_TRUE(PreBenchFlags.skipped[SectionProcessorLoad]);
    // Nothing takes the place of the skipped section: the index goes back to the value for no open
    // section.
    EXPECT_EQ(PreBenchWindow.openSection, static_cast<int>(PreBenchSectionCount));
    Frame();
    EXPECT_TRUE(m_ui.Shows("Skipped"));
    trail = EventTrail::Take();
    EXPECT_NE(trail.find("PBsCL"), std::string::npos);
}

TEST_F(PreBenchWindowTest, MemorySectionSubmitsItsScriptOnceAndShowsTheModules)
{
    PsSessionOptions options;
    // Shell commands take the place of the real queries. The sleep of 0.3 s keeps the memory query
    // unfinished while the test checks the pending state and the "Calculating" text.
    options.scripts = {{"MM", "sleep 0.3; echo '[{\"Brand\":\"Kingston\",\"Type\":\"DDR4\",\"Freq\":3200,\"Size GB\":16}]'"},
                       {"DD", "echo '[]'"}};
    ShellSession = std::make_unique<PowerShellSession>(options);
    PreBenchWindow.data.done = true;
    PreBenchFlags.finished = true;
    PreBenchWindow.data.rows[SectionMemory].openRequest = true;
    Frame();
    EXPECT_TRUE(ShellSession->IsPending(ScriptMemoryModules));
    // Asked again while queued: still one.
    EXPECT_FALSE(ShellSession->Submit(ScriptMemoryModules));
    Frame();
    EXPECT_TRUE(m_ui.Shows("Calculating"));
    // The frames have to go on while waiting, because drawing is what brings the script's output
    // into memoryModules. 300 rounds of 5 ms give at least 1.5 s, about five times the script's
    // sleep.
    for (int i = 0; i < 300 && IsEmptyDocument(PreBenchFlags.memoryModules); ++i)
    {
        Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Frame();
    // The frequency may be written with or without a thousands separator, so both forms are
    // accepted.
    EXPECT_TRUE(m_ui.Shows("16 GB DDR4 3200 MHz") || m_ui.Shows("16 GB DDR4 3,200 MHz")) << m_ui.AllText();
}

TEST_F(PreBenchWindowTest, WindowActionsForOwnProcessesOnly)
{
    const ProcessLoadEntry own = Row("editor", {10, 11});
    const ProcessLoadEntry other = Row("daemon", {20}, false);
    // The row owns the processes 10 and 11. Window 1 belongs to 10 and is not minimised, so it
    // gets "Min"; window 2 belongs to 11 and is minimised already, so it gets "Close". A process
    // outside the row, or process 0, gives no action whatever the flags allow.
    const std::vector<std::pair<TopWindow, std::string>> cases = {
        {{1, 10, "Doc", false, true, true}, "Min"},
        {{2, 11, "Doc", true, true, true}, "Close"},   // minimised: offered Close
        {{3, 10, "Fixed", false, false, false}, ""},   // neither allowed
        {{4, 12, "Other pid", false, true, true}, ""}, // not one of the row's processes
        {{5, 0, "No pid", false, true, true}, ""},
    };
    for (const auto& [window, action] : cases)
        EXPECT_EQ(WindowAction(window, own), action) << window.title;
    // The process matches and the window allows both actions, but the row belongs to another user,
    // and that alone rules the action out.
    EXPECT_EQ(WindowAction({6, 20, "Root's", false, true, true}, other), "");

    std::vector<ProcessLoadEntry> table = {own, other, Row("nopath", {30})};
    // This row matches window 7 and belongs to the own user. Only the missing path keeps it from
    // getting an action.
    table[2].path.clear();
    AttachWindows(table, {{7, 30, "x", false, true, true}, {8, 11, "First", false, true, true},
                          {9, 10, "Second", false, true, true}, {6, 20, "Root's", false, true, true}});
    // Windows 8 and 9 both belong to the editor's row. The first in the window list wins, although
    // its process 11 comes second in the row's own list.
    EXPECT_EQ(table[0].window, 8u);
    EXPECT_EQ(table[0].windowTitle, "First");
    EXPECT_EQ(table[1].action, "");
    EXPECT_EQ(table[2].action, "");
}

TEST_F(PreBenchWindowTest, LoadFinderMinimisesAfterCheckingTheWindowAgain)
{
    PreBenchWindow.data.done = true;
    PreBenchFlags.finished = true;
    // SetUp does not assign LoadFinder itself, so the test gives it a fresh value here and again
    // at its end.
    LoadFinder = {};
    LoadFinder.countdown = 3.0;
    LoadFinder.rescan = true;
    PreBenchWindow.data.processTable = {Row("editor", {10})};
    // Process 10 ties this window to the editor's row. The test never calls AttachWindows: the
    // frames below have to do the matching and fill in the action.
    m_desktop->windows = {{42, 10, "Notes", false, true, true}};
    PreBenchWindow.data.rows[SectionProcessorLoad].openRequest = true;
    Frame();
    Frame();
    ASSERT_EQ(PreBenchWindow.data.processTable[0].action, "Min");
    const auto min = m_ui.Find("Min");
    ASSERT_TRUE(min);
    m_ui.Click(min->Centre(), [this] { Draw(); });
    ASSERT_EQ(m_desktop->calls.size(), 1u);
    EXPECT_EQ(m_desktop->calls[0], "min 42");
    EXPECT_NE(EventTrail::Take().find("CLm[editor]"), std::string::npos);

    // Gone between the scan and the click: nothing happens.
    Frame();
    ASSERT_EQ(PreBenchWindow.data.processTable[0].action, "Min");
    // Only the window list changes, while the table still offers "Min" from the last scan, so the
    // button is there to click. The call count stays at one because the click looks for window 42
    // again before acting.
    m_desktop->windows.clear();
    const auto again = m_ui.Find("Min");
    ASSERT_TRUE(again);
    m_ui.Click(again->Centre(), [this] { Draw(); });
    EXPECT_EQ(m_desktop->calls.size(), 1u);
    LoadFinder = {};
}

TEST_F(PreBenchWindowTest, WindowTitlesKeepOnlyPrintableLatinCharacters)
{
    // Characters are dropped, not replaced, so the spaces around them stay: "Bad", two invalid
    // bytes and "bytes" leave two spaces in a row. The pair U+00FF and U+0100 marks the upper
    // limit, the first kept and the second removed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Notes - Caf\u00e9", "Notes - Caf\u00e9"},
        {"\u4E2D\u6587 Editor", " Editor"},       // above U+00FF
        {"Tab\there\r\n", "Tabhere"},             // control characters
        {"Bad \xFF\xFE bytes", "Bad  bytes"},      // no UTF-8
        {"\u00FF\u0100", "\u00FF"},
        {"", ""},
    };
    for (const auto& [title, shown] : cases)
        EXPECT_EQ(PrintableTitle(title), shown) << title;
    // The table takes the filtered title.
    std::vector<ProcessLoadEntry> table = {Row("editor", {10})};
    // The star goes and leaves a leading space; the dash goes and leaves two spaces between the
    // words.
    AttachWindows(table, {{1, 10, "\u2605 Draft \u2014 Editor", false, true, true}});
    EXPECT_EQ(table[0].windowTitle, " Draft  Editor");
}

TEST_F(PreBenchWindowTest, TheCopyNoticeShowsForItsTimeAndTheCopyTooltipComesBack)
{
    PreBenchWindow.data.done = true;
    PreBenchFlags.finished = true;
    PreBenchWindow.data.monitorName = "DEL U2720Q";
    SoundRecorder sounds;
    Frame();
    Frame();
    const auto monitor = m_ui.Find("DEL U2720Q");
    ASSERT_TRUE(monitor) << m_ui.AllText();
    const auto draw = [this] { Draw(); };
    m_ui.Hover(monitor->Centre(), draw, 2);
    EXPECT_TRUE(m_ui.Shows("Copy"));

    m_ui.Click(monitor->Centre(), draw);
    Frame();
    // A reference, not a copy, so the position checks below read what the window stored at the
    // click.
    const CopyNotice& notice = PreBenchWindow.copyNotice;
    ASSERT_TRUE(notice.shown);
    // At its place beside the mouse, without the "Copy" tooltip.
    const auto copied = m_ui.Find("Copied");
    ASSERT_TRUE(copied) << m_ui.AllText();
    EXPECT_NEAR(copied->min.x, notice.position[0], 30.0f);
    EXPECT_NEAR(copied->min.y, notice.position[1], 20.0f);
    // "Copied" does not contain "Copy", so the notice itself cannot satisfy or spoil this check.
    EXPECT_FALSE(m_ui.Shows("Copy"));

    // Younger than 0.75 s it stays; older it goes, and hovering offers "Copy" again.
    PreBenchWindow.copyNotice.time = SteadyNanoseconds() - 700'000'000;
    Frame();
    EXPECT_TRUE(m_ui.Shows("Copied"));
    PreBenchWindow.copyNotice.time = SteadyNanoseconds() - 800'000'000;
    Frame();
    EXPECT_FALSE(PreBenchWindow.copyNotice.shown);
    EXPECT_FALSE(m_ui.Shows("Copied"));
    m_ui.Hover(monitor->Centre(), draw, 2);
    EXPECT_TRUE(m_ui.Shows("Copy")) << m_ui.AllText();

    // Copied, then a click on the PreBench window's background brings the window to
    // the front: the notice that still shows is drawn after (over) it.
    m_ui.Click(monitor->Centre(), draw);
    m_ui.Click(ImVec2(monitor->max.x + 150.0f, monitor->Centre().y), draw);
    ASSERT_TRUE(PreBenchWindow.copyNotice.shown);
    Frame();
    const auto& runs = m_ui.Runs();
    // Gives the index of the first text run that contains the text, or the number of runs when
    // there is none. Runs are listed as drawn, so a higher index lies on top.
    const auto at = [&](const std::string& text)
    {
        return std::find_if(runs.begin(), runs.end(),
                            [&](const TextRun& run) { return run.text.find(text) != std::string::npos; }) -
               runs.begin();
    };
    // Must come before the comparison: a missing "Copied" would give the highest index of all and
    // pass the next check.
    ASSERT_LT(at("Copied"), static_cast<std::ptrdiff_t>(runs.size())) << m_ui.AllText();
    EXPECT_GT(at("Copied"), at("DEL U2720Q"));
    PreBenchWindow.copyNotice = {};
}

TEST_F(PreBenchWindowTest, TheDrivesSectionOpensTheDiskTool)
{
    PsSessionOptions options;
    options.scripts = {{"MM", "echo '[]'"}, {"DD", "echo '[]'"}};
    ShellSession = std::make_unique<PowerShellSession>(options);
    std::vector<std::pair<ShellTarget, std::string>> shell;
    // The handler records the request instead of opening a program. It refers to the local list
    // shell, so it has to be cleared before the test returns.
    ShellOpenHandler = [&](ShellTarget target, const std::string& what) { shell.emplace_back(target, what); };
    SoundRecorder sounds;
    PreBenchWindow.data.done = true;
    PreBenchFlags.finished = true;
    PreBenchWindow.data.rows[SectionDrives].openRequest = true;
    Frame();
    Frame();
    // The button's glyph (the atlas's fallback here) begins the line of "Disks, Volumes".
    const auto line = std::find_if(m_ui.Runs().begin(), m_ui.Runs().end(),
                                   [](const TextRun& run) { return run.text.find("Disks, Volumes") != std::string::npos; });
    ASSERT_NE(line, m_ui.Runs().end()) << m_ui.AllText();
    ASSERT_EQ(line->text.front(), '?') << line->text;
    // The first mark spans the button's glyph alone. The middle of the whole line would hit the
    // words after it, not the button.
    const TextRun::Mark glyph = line->marks.front();
    EventTrail::Take();
    // Opening the section may have left codes and sounds. Without them the exact checks below
    // cover the click alone.
    sounds.played.clear();
    m_ui.Click(ImVec2((glyph.left + glyph.right) / 2, line->Centre().y), [this] { Draw(); });
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].first, ShellTarget::DiskManagement);
    EXPECT_EQ(shell[0].second, "diskmgmt.msc");
    EXPECT_NE(EventTrail::Take().find(",PBeDM"), std::string::npos);
    EXPECT_EQ(sounds.Entries(), std::vector<int>{18});
    ShellOpenHandler = nullptr;
}

TEST_F(PreBenchWindowTest, AProcessPopupResumesOnlyTheRefreshItPaused)
{
    PreBenchWindow.data.done = true;
    PreBenchFlags.finished = true;
    LoadFinder = {};
    LoadFinder.countdown = 3.0;
    PreBenchWindow.data.processTable = {Row("editor", {10}), Row("player", {11}), Row("shell", {12})};
    PreBenchWindow.data.rows[SectionProcessorLoad].openRequest = true;
    const auto draw = [this] { Draw(); };
    for (int i = 0; i < 3; ++i)
        Frame();
    // Closed pop-ups leave nothing behind.
    EXPECT_TRUE(LoadFinder.pausedBy.empty());

    // Opened while live: paused until it closes (a click outside it).
    m_ui.Click(m_ui.Find("editor")->Centre(), draw);
    EXPECT_FALSE(LoadFinder.live);
    // The set names the pop-up that stopped the refresh, with the row's name as part of its id.
    // Closing that pop-up removes the entry and sets live again.
    EXPECT_EQ(LoadFinder.pausedBy, std::set<std::string>{"cpu_proc_popup_editor_id"});
    m_ui.Click(ImVec2(1270, 1390), draw);
    EXPECT_TRUE(LoadFinder.live);
    EXPECT_TRUE(LoadFinder.pausedBy.empty());

    // Opened while the user had paused the table: it stays paused after.
    LoadFinder.live = false;
    m_ui.Click(m_ui.Find("player")->Centre(), draw);
    // The table was not live when the pop-up opened, so the pop-up records nothing and has nothing
    // to resume when it closes.
    EXPECT_TRUE(LoadFinder.pausedBy.empty());
    m_ui.Click(ImVec2(1270, 1390), draw);
    EXPECT_FALSE(LoadFinder.live);
    LoadFinder = {};
}
