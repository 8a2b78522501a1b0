// The main window's decisions and dialogs: the launch press, the queue buckets, the
// progress texts, the Escape rule, the menu locks, the confirmation dialog, the
// captcha-requirement-1 window without menu bar, the credits file read once, and the
// main window's buttons reaching the host.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "Flow/LogConsole.h"
#include "Flow/MainMenu.h"
#include "Flow/SessionFlow.h"
#include "ImGuiHarness.h"
#include "tests/TempFolder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

namespace
{
// Takes the application's place behind the menu. Calls that would change something are only
// recorded, in order, so a test can compare a whole vector and so rule out a second call too.
// Queries answer from plain fields the test sets beforehand; SetFullScreen does not feed back into
// FullScreen, so the reported mode stays what the test chose.
class FakeHost final : public MenuHost
{
public:
    void RunCommand(std::int32_t code) override { commands.push_back(code); }
    bool FullScreen() const override { return fullScreen; }
    void SetFullScreen(bool on) override { fullScreenCalls.push_back(on); }
    bool MouseCaptured() const override { return captured; }
    void SetCaptureMouse(bool on) override { captureCalls.push_back(on); }
    void ResetWorld() override { ++resets; }
    void SetAudioOff(bool off) override { audioOff.push_back(off); }
    void SetEngineVolume(float volume) override { volumes.push_back(volume); }
    void PostMessages(const nlohmann::json& messages) override { posted.push_back(messages); }
    void SendInfo(const std::string& text) override { infos.push_back(text); }
    void RequestClose() override { ++closes; }
    void AddHudConsoleLine(const std::wstring& line) override { hudLines.push_back(line); }
    int LogConsoleLineCount() const override { return logLines; }
    int DrawPreBenchWindow(double, double) override { return prebenchResult; }
    void DrawFrameStatistics() override { ++statisticsDraws; }
    void OpenFolder(const std::string& folder) override { folders.push_back(folder); }
    std::string SelectionPayload() override { return "PSJT{}"; }

    std::vector<std::int32_t> commands;
    std::vector<bool> fullScreenCalls, captureCalls, audioOff;
    std::vector<float> volumes;
    std::vector<nlohmann::json> posted;
    std::vector<std::string> infos, folders;
    std::vector<std::wstring> hudLines;
    bool fullScreen = true;
    bool captured = false;
    int resets = 0, closes = 0, logLines = 0, prebenchResult = 0, statisticsDraws = 0;
};

// The menu code works on globals: the session, the window and run flags, the event trail, the log
// file and the confirmation dialog. The fixture brings them to a known state around each test. A
// test that changes a global not covered here, such as LogConsoleOpen, the credits text or the
// working folder, has to put it back itself.
class MainMenuTest : public ::testing::Test
{
protected:
    // A failed ASSERT_TRUE leaves SetUp early and GoogleTest skips the test body but still runs
    // TearDown, which therefore has to cope with a Session that was never made.
    void SetUp() override
    {
        m_folder.emplace("qrx-menu-");
        ASSERT_TRUE(OpenLogFile(m_folder->Path() / "Tarvoset.log"));
        // The result is dropped on purpose: the call is here to empty the trail, so that a test
        // finds only its own events.
        EventTrail::Take();
        Session = std::make_unique<SessionFlow>(m_io, nullptr);
        ResetFlags();
    }
    // Runs after the locals of the test body are gone, among them its ImGuiHarness and the
    // variables a dialog callback captured by reference. So nothing here may draw or run such a
    // callback. The log file lies in the temporary folder and is closed before that folder is
    // given up.
    void TearDown() override
    {
        ConfirmDialog::Reset();
        Session.reset();
        ResetFlags();
        EventTrail::Take();
        LogFile.close();
        m_folder.reset();
    }
    static void ResetFlags()
    {
        NoCaptchaRequired = LaunchRequested = ServerDialogRequested = RunInProgress = false;
        EscapePressed = SystemMenuOpened = ServerPopupOpen = BenchHistoryOpen = PrebenchWindowOpen = false;
        SettingsWindowOpen = StatsWindowOpen = CreditsWindowOpen = ProMenuWasOpen = false;
        // The first progress call of a game mode replaces this with its own time; in ProgressTexts
        // -1 becomes 100.
        ProgressStartTime = -1.0f;
        ProgressTarget = 0.75f;
        ProgressExpected = 0;
        ProgressLinesAtStart = 0;
        BenchSelection = {};
    }
    // Opens the file a second time while LogFile still holds it open, so the checks depend on each
    // log line having been flushed by the time of the call.
    std::string Log() const
    {
        std::ifstream in(m_folder->Path() / "Tarvoset.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Moves the clock on by one frame step before passing it, so the absolute time agrees with the
    // frame time given beside it: 60 calls take it from 10 to about 11 seconds.
    void Draw() { DrawMainInterface(m_host, 1.0 / 60.0, m_clock += 1.0 / 60.0); }
    // Auto-sized windows take their size in their first frames.
    void Settle(ImGuiHarness& ui)
    {
        for (int i = 0; i < 3; ++i)
            ui.Frame([&] { Draw(); });
    }

    boost::asio::io_context m_io;
    std::optional<TempFolder> m_folder;
    FakeHost m_host;
    double m_clock = 10.0;
};

TEST_F(MainMenuTest, QueueButtonBuckets)
{
    // Both sides of each limit are tried: 9 and 10, 14 and 15, 19 and 20. Above 20 there is no
    // further bucket, as 99 shows.
    const std::vector<std::pair<int, int>> cases{{2, 0}, {9, 0}, {10, 1}, {14, 1}, {15, 2}, {19, 2}, {20, 3}, {99, 3}};
    for (const auto& [requirement, bucket] : cases)
        EXPECT_EQ(QueueBucket(requirement), bucket) << requirement;
}

TEST_F(MainMenuTest, LaunchPressByCaptchaRequirement)
{
    // No captcha: straight to Launch, with a fresh state stamp.
    NoCaptchaRequired = true;
    // Cleared first, so that the check below proves that PressLaunch itself raised it.
    Session->stateChanged = false;
    PressLaunch(*Session);
    EXPECT_EQ(Session->state, SessionState::Launch);
    EXPECT_TRUE(Session->stateChanged);

    // A captcha: the first press asks the server, the second opens the server dialog.
    NoCaptchaRequired = false;
    Session->state = SessionState::SelectBenchmarks;
    PressLaunch(*Session);
    EXPECT_EQ(Session->state, SessionState::WaitForServer);
    EXPECT_TRUE(LaunchRequested);
    EXPECT_FALSE(ServerDialogRequested);
    // Only the state is put back by hand. LaunchRequested stays true from the first press, which
    // is what differs between the two presses.
    Session->state = SessionState::SelectBenchmarks;
    PressLaunch(*Session);
    EXPECT_EQ(Session->state, SessionState::SelectBenchmarks);
    EXPECT_TRUE(ServerDialogRequested);
    EXPECT_EQ(EventTrail::Take().find("TLBen") != std::string::npos, true);
}

TEST_F(MainMenuTest, ProgressTexts)
{
    // A game mode: 75 % at the first frame, "soon" 45 s later.
    Session->mode = SessionMode::CubesGame;
    ProgressView v = RunProgress(*Session, 100.0, 0, 0.0f);
    EXPECT_EQ(v.text, "Benchmarks: 75%");
    EXPECT_FLOAT_EQ(ProgressStartTime, 100.0f);
    // 30 of the 45 seconds have passed, and the remaining quarter fills evenly: 0.75 + 0.25 * 30 /
    // 45 = 0.917, shown as 92%.
    v = RunProgress(*Session, 130.0, 0, 0.0f);
    EXPECT_EQ(v.text, "Benchmarks: 92%");
    v = RunProgress(*Session, 145.5, 0, 0.0f);
    EXPECT_EQ(v.text, "Should be done soon...");

    // The engine run: the PreBench's own fraction, then the console lines.
    Session->mode = SessionMode::EngineRun;
    Session->state = SessionState::RunningPrebench;
    v = RunProgress(*Session, 0.0, 0, 0.4f);
    EXPECT_FLOAT_EQ(v.fraction, 0.4f);
    EXPECT_EQ(v.text, "");
    Session->state = SessionState::CPU;
    ProgressLinesAtStart = 10;
    ProgressExpected = 100;
    // Lines are counted from the start of the run and scaled to the target: (50 - 10) / 100 * 0.75
    // = 0.3. With 500 lines the share would be 4.9, so it is capped at 1 and the bar stops at
    // 0.75.
    v = RunProgress(*Session, 0.0, 50, 0.0f);
    EXPECT_FLOAT_EQ(v.fraction, 0.3f);
    v = RunProgress(*Session, 0.0, 500, 0.0f);
    EXPECT_FLOAT_EQ(v.fraction, 0.75f);
    // No expected length yet: no division by zero.
    ProgressExpected = 0;
    v = RunProgress(*Session, 0.0, 10, 0.0f);
    EXPECT_FLOAT_EQ(v.fraction, 0.75f);
}

TEST_F(MainMenuTest, EscapeOpensTheSystemMenuButNotWithThePressThatClosedIt)
{
    EscapePressed = true;
    EXPECT_TRUE(EscapeOpensSystemMenu(false));
    EXPECT_FALSE(EscapePressed);
    // SystemMenuOpened remembers that the menu was open in an earlier frame, while the argument
    // says whether it is open now. The two differing is how the closing press is recognised.
    SystemMenuOpened = true;
    EXPECT_FALSE(EscapeOpensSystemMenu(true)); // open, no press
    // The Escape that closed the menu: seen in the first frame it is shut.
    EscapePressed = true;
    EXPECT_FALSE(EscapeOpensSystemMenu(false));
    EXPECT_FALSE(SystemMenuOpened);
    // The remembered state was cleared by the call before, so this press counts as a new one and
    // opens the menu again.
    EscapePressed = true;
    EXPECT_TRUE(EscapeOpensSystemMenu(false));
}

TEST_F(MainMenuTest, EscapeOpensTheSystemMenuInTheWindow)
{
    ImGuiHarness ui;
    Session->state = SessionState::Welcome;
    ui.Frame([&] { Draw(); });
    EXPECT_FALSE(ui.Shows("Exit to desktop"));
    EscapePressed = true;
    ui.Frame([&] { Draw(); });
    ui.Frame([&] { Draw(); });
    ui.Frame([&] { Draw(); });
    EXPECT_TRUE(ui.Shows("Exit to desktop"));
    EXPECT_TRUE(ui.Shows("Full screen") || ui.Shows("Window mode"));
    EXPECT_NE(EventTrail::Take().find("EscSM"), std::string::npos);
}

TEST_F(MainMenuTest, MenuLocksAndHistoryItem)
{
    NoCaptchaRequired = false;
    EXPECT_TRUE(ModeItemsLocked());
    EXPECT_FALSE(HistoryItemEnabled());
    NoCaptchaRequired = true;
    EXPECT_FALSE(ModeItemsLocked());
    EXPECT_TRUE(HistoryItemEnabled());
    RunInProgress = true;
    EXPECT_TRUE(ModeItemsLocked());
    EXPECT_FALSE(HistoryItemEnabled()); // a full run
    // Leaving out one part makes the selection partial. RunInProgress is still true here, so the
    // item is enabled because of the selection and not because the run ended.
    BenchSelection.gpu = false;
    EXPECT_TRUE(HistoryItemEnabled()); // a partial run leaves the history open
}

TEST_F(MainMenuTest, RequirementOneHasNoMenuBar)
{
    ImGuiHarness ui;
    Session->levelStats.level = 1;
    ui.Frame([&] { Draw(); });
    // Dear ImGui keeps a window's object for the life of the context and refreshes its flags each
    // time the window begins. The same pointer can therefore be read again after the next frame.
    ImGuiWindow* window = ImGui::FindWindowByName("##main_menu_id");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Flags & ImGuiWindowFlags_MenuBar, 0);
    Session->levelStats.level = 0;
    ui.Frame([&] { Draw(); });
    EXPECT_NE(window->Flags & ImGuiWindowFlags_MenuBar, 0);
    EXPECT_TRUE(ui.Shows("Pro"));
}

TEST_F(MainMenuTest, FinishedPreBenchPostsAndGoesOn)
{
    ImGuiHarness ui;
    PrebenchWindowOpen = true;
    // The fake returns this from DrawPreBenchWindow, and a single frame must then close the
    // window, post the messages and move the session to Launch.
    m_host.prebenchResult = 2;
    Session->levelStats.level = 1;
    // Gives the trail some content, so the posted array has a GCLog message to carry even without
    // a PreBench result.
    EventTrail::Add("TLPre");
    ui.Frame([&] { Draw(); });
    EXPECT_FALSE(PrebenchWindowOpen);
    EXPECT_EQ(Session->state, SessionState::Launch);
    ASSERT_EQ(m_host.posted.size(), 1u);
    ASSERT_EQ(m_host.posted[0].size(), 1u); // no PreBench result: the trail alone
    EXPECT_EQ(m_host.posted[0][0]["MT"], "GCLog");
}

TEST_F(MainMenuTest, ConfirmDialogYesCancelAndASecondRequest)
{
    ImGuiHarness ui;
    int called = 0;
    const auto draw = [&] { ConfirmDialog::Draw(); };
    ConfirmDialog::Open("exit", [&] { ++called; });
    // The callbacks add different amounts so that the count tells them apart: 1 after "Yes" means
    // the first request was kept, 100 would mean the second had replaced it.
    ConfirmDialog::Open("exit", [&] { called += 100; });
    ui.Frame(draw);
    ui.Frame(draw);
    ASSERT_TRUE(ui.Shows("Are you sure you want to exit?"));
    // Read after two drawn frames, so a message repeated by drawing would show up; equal first and
    // last positions mean it stands in the log once.
    const std::string log = Log();
    EXPECT_NE(log.find("E: Confirm dialog already active"), std::string::npos);
    EXPECT_EQ(log.find("already active"), log.rfind("already active")); // once

    ui.Click(ui.Find("Yes")->Centre(), draw);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(ConfirmDialog::Action(), "");
    // The last frame of the click may still have drawn the dialog before the button reported the
    // press, so its absence is checked one frame later.
    ui.Frame(draw);
    EXPECT_FALSE(ui.Shows("Are you sure"));

    ConfirmDialog::Open("remove run 7", [&] { ++called; });
    ui.Frame(draw);
    ui.Frame(draw);
    ASSERT_TRUE(ui.Shows("Are you sure you want to remove run 7?"));
    ui.Click(ui.Find("Cancel")->Centre(), draw);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(ConfirmDialog::Action(), "");
}

TEST_F(MainMenuTest, ExitToDesktopAsksThenCloses)
{
    ImGuiHarness ui;
    Session->state = SessionState::Welcome;
    Settle(ui);
    ui.Click(ui.Find("System menu")->Centre(), [&] { Draw(); });
    // The menu opened by the click needs frames of its own to take its size; only then does Find
    // give a place that can be clicked. The same holds for the dialog further down.
    Settle(ui);
    ui.Click(ui.Find("Exit to desktop")->Centre(), [&] { Draw(); });
    EXPECT_EQ(ConfirmDialog::Action(), "exit");
    Settle(ui);
    ui.Click(ui.Find("Yes")->Centre(), [&] { Draw(); });
    EXPECT_EQ(m_host.closes, 1);
    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find("TSM"), std::string::npos);
    EXPECT_NE(trail.find("SMExi"), std::string::npos);
    EXPECT_NE(Log().find("D: Confirm exit"), std::string::npos);
}

TEST_F(MainMenuTest, SystemMenuSwitchesTheWindowMode)
{
    ImGuiHarness ui;
    Session->state = SessionState::Welcome;
    // The menu offers the mode that is not active, so a full-screen host gets "Window mode", and
    // choosing it must ask for full screen off exactly once.
    m_host.fullScreen = true;
    Settle(ui);
    ui.Click(ui.Find("System menu")->Centre(), [&] { Draw(); });
    Settle(ui);
    ASSERT_TRUE(ui.Shows("Window mode"));
    ui.Click(ui.Find("Window mode")->Centre(), [&] { Draw(); });
    EXPECT_EQ(m_host.fullScreenCalls, std::vector<bool>{false});
}

TEST_F(MainMenuTest, ServerDialogOpensWithItsQueueButton)
{
    ImGuiHarness ui;
    Session->state = SessionState::SelectBenchmarks;
    // 12 lies between 10 and 14, which QueueButtonBuckets puts in bucket 1; the label carries the
    // number itself and the colour checked below goes with it.
    Session->levelStats.level = 12;
    ServerDialogRequested = true;
    ui.Frame([&] { Draw(); });
    ui.Frame([&] { Draw(); });
    EXPECT_TRUE(ServerPopupOpen);
    ASSERT_TRUE(ui.Shows("Join queue - 12"));
    EXPECT_EQ(ui.Find("Join queue - 12")->colour, ImGuiHarness::Colour(1.0f, 0.6795f, 0.0f, 1.0f));
    EXPECT_NE(EventTrail::Take().find("SvrDCap"), std::string::npos);
    ui.Click(ui.Find("Join queue - 12")->Centre(), [&] { Draw(); });
    EXPECT_EQ(m_host.commands, std::vector<std::int32_t>{AppCommand::StartCaptcha});
    EXPECT_FALSE(ServerPopupOpen);
}

TEST_F(MainMenuTest, WindowsTakeNoInputInTheFrameTheMouseIsCaptured)
{
    ImGuiHarness ui;
    SettingsWindowOpen = LogConsoleOpen = CreditsWindowOpen = BenchHistoryOpen = StatsWindowOpen = true;
    const char* const windows[] = {"Settings", "Log", "Credits", "Bench history", "Frame Statistics"};
    const ImGuiWindowFlags noInput =
        ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    // The captured pass comes first, so the second pass also proves that the flags are taken off
    // again. The comparison covers all three flags: each must be set in the first pass and none in
    // the second.
    for (const bool captured : {true, false})
    {
        m_host.captured = captured;
        Settle(ui);
        for (const char* name : windows)
        {
            const ImGuiWindow* window = ImGui::FindWindowByName(name);
            ASSERT_NE(window, nullptr) << name;
            EXPECT_EQ(window->Flags & noInput, captured ? noInput : 0) << name << " captured " << captured;
        }
    }
    // ResetFlags does not cover this flag, and drawing the Credits window has filled the cached
    // text; left alone, both would carry over into later tests.
    LogConsoleOpen = false;
    ResetCreditsText();
}

TEST_F(MainMenuTest, CreditsFileReadOnceAndMissingShowsALine)
{
    // A working folder without credits (the test's own): the window shows an error
    // line, and the file is not looked for again in later frames.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(m_folder->Path());
    // Drops a text cached by an earlier test, without which the window would not try to read the
    // file here.
    ResetCreditsText();
    ImGuiHarness ui;
    CreditsWindowOpen = true;
    for (int i = 0; i < 5; ++i)
        ui.Frame([&] { Draw(); });
    // The working folder belongs to the whole process. It is put back before the checks and before
    // TearDown gives up the temporary folder it pointed to. CreditsText below must still return
    // the error line, since the failed read is cached.
    std::filesystem::current_path(previous);
    const std::string log = Log();
    EXPECT_NE(log.find("E: Credits not read"), std::string::npos);
    EXPECT_EQ(log.find("Credits not read"), log.rfind("Credits not read"));
    EXPECT_NE(CreditsText().find("could not be read"), std::string::npos);
    ResetCreditsText();
}

TEST_F(MainMenuTest, TheShippedCreditsAreShown)
{
    // The program folder as built is the working folder of an installed program.
    const std::filesystem::path bin = QRX_TEST_BIN_DIR;
    // Checked before the working folder is changed, because a failed ASSERT returns at once and
    // would skip the line that restores it.
    ASSERT_TRUE(std::filesystem::is_regular_file(bin / "Media/OpenSourceCredits/SpecialThanks.txt"));
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(bin);
    ResetCreditsText();
    ImGuiHarness ui;
    CreditsWindowOpen = true;
    // The file has to be read while the working folder is still the program folder; the cached
    // text then serves the frames. Shows sees only what was drawn, so both texts must lie in the
    // visible part of the window.
    Settle(ui);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(ui.Shows("Special thanks to the following contributors:"));
    EXPECT_TRUE(ui.Shows("Dear ImGui")) << ui.AllText();
    EXPECT_FALSE(ui.Shows("could not be read"));
    EXPECT_EQ(Log().find("Credits not read"), std::string::npos);
    ResetCreditsText();
}

namespace
{
// Runs of blanks and tabs as one blank: the copyright files align their columns.
std::string OneBlank(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        const char d = c == '\t' ? ' ' : c;
        // A blank is dropped when the output already ends in one, so "a", tab, blank, "b" becomes
        // "a b". Line ends are kept, so a match cannot run across two lines.
        if (d == ' ' && !out.empty() && out.back() == ' ') continue;
        out += d;
    }
    return out;
}

// Binary mode keeps the bytes as they are, which the comparison of whole files relies on. A file
// that cannot be opened gives an empty string and no error.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CreditsEntry
{
    std::string package;
    std::string licence;
    std::vector<std::string> copyright;
};

std::vector<CreditsEntry> ReadCredits(const std::filesystem::path& path)
{
    std::vector<CreditsEntry> entries;
    std::istringstream in(ReadText(path));
    bool inCopyright = false;
    for (std::string line; std::getline(in, line);)
    {
        // rfind with position 0 tests for a prefix only: the key must stand at the line's start
        // behind exactly four blanks.
        const auto key = [&](const std::string& name) { return line.rfind("    " + name + ": ", 0) == 0; };
        // Cuts at the first ": ", which ends the key, so a later colon stays in the value.
        const auto value = [&] { return line.substr(line.find(": ") + 2); };
        if (key("Debian package"))
        {
            entries.push_back({value(), "", {}});
            inCopyright = false;
        }
        else if (key("Licence"))
            entries.back().licence = value();
        else if (key("Copyright"))
        {
            entries.back().copyright.push_back(value());
            inCopyright = true;
        }
        else if (inCopyright && line.rfind("               ", 0) == 0)
        {
            const std::string more = line.substr(line.find_first_not_of(' '));
            if (more.front() != '(') entries.back().copyright.push_back(more);
        }
        else
            inCopyright = false;
    }
    return entries;
}
} // namespace

TEST(CreditsTest, EachEntryIsAsItsDebianCopyrightFileStatesIt)
{
    const std::vector<CreditsEntry> entries =
        ReadCredits(std::filesystem::path(QRX_TEST_SOURCE_DIR) / "Media/OpenSourceCredits/SpecialThanks.txt");
    // Without a lower limit, a changed layout that yields no entries would let the loop below pass
    // with nothing checked.
    ASSERT_GE(entries.size(), 20u);
    int checked = 0;
    for (const CreditsEntry& entry : entries)
    {
        const std::filesystem::path copyright = "/usr/share/doc/" + entry.package + "/copyright";
        // A package that is not installed has no file to compare with and is passed over;
        // `checked` counts the others, so that a machine without any reports a skip, not a pass.
        if (!std::filesystem::exists(copyright)) continue;
        ++checked;
        const std::string text = OneBlank(ReadText(copyright));
        EXPECT_FALSE(entry.licence.empty()) << entry.package;
        EXPECT_FALSE(entry.copyright.empty()) << entry.package;
        // Machine-readable files name the licence of a stanza; the others somewhere.
        const bool machineReadable = text.rfind("Format: ", 0) == 0;
        // A file that begins with "Format: " must have the name right after "License: ", so a
        // mention in running text is not enough there.
        EXPECT_NE(text.find(machineReadable ? "License: " + entry.licence : entry.licence), std::string::npos)
            << entry.package << ": " << entry.licence;
        for (const std::string& line : entry.copyright)
            EXPECT_NE(text.find(OneBlank(line)), std::string::npos) << entry.package << ": " << line;
        // The folder the window's "Open" shows holds the file itself.
        EXPECT_EQ(ReadText(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media/OpenSourceCredits" /
                           (entry.package + ".copyright.txt")),
                  ReadText(copyright))
            << entry.package;
    }
    if (checked == 0) GTEST_SKIP() << "no Debian copyright files on this machine";
}

TEST_F(MainMenuTest, ModeItemChosenRunsItsCommand)
{
    ImGuiHarness ui;
    // Mode items are locked while a captcha is required, as MenuLocksAndHistoryItem shows, so this
    // has to be set for the click to have an effect.
    NoCaptchaRequired = true;
    Session->state = SessionState::Welcome;
    BenchHistoryOpen = false;
    // Any non-empty value serves; the check at the end needs something that choosing a mode can
    // clear.
    Session->resultLink = "https://x/UserRun/1";
    Settle(ui);
    ui.Click(ui.Find("Pro")->Centre(), [&] { Draw(); });
    Settle(ui);
    // The submenu opens on hovering, without a click, and the extra frames let it appear and take
    // its size before "Stress" is looked up.
    ui.Hover(ui.Find("Mode")->Centre(), [&] { Draw(); }, 3);
    ASSERT_TRUE(ui.Shows("Stress"));
    ui.Click(ui.Find("Stress")->Centre(), [&] { Draw(); });
    EXPECT_EQ(m_host.commands, std::vector<std::int32_t>{AppCommand::SwitchToStress});
    EXPECT_EQ(m_host.audioOff, std::vector<bool>{false});
    EXPECT_EQ(Session->resultLink, "");
    EXPECT_NE(EventTrail::Take().find("TPM"), std::string::npos);
}
} // namespace
